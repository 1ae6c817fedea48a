#include "automation/portavo_config.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "contract/server_contract.h"
#include "engine/import_preview.h"
#include "platform/system/file_lock.h"
#include "platform/system/file_system.h"
#include "util/files.h"
#include "util/format.h"
#include "util/text.h"

namespace portavo {

namespace {

// The transfers running on this thread, of whatever object. The thread may
// pump its messages in the middle of one (while it waits for the server to
// start) and so be handed a call of another client's object: a transfer
// that came so cannot wait for the one below it, which waits for it.
thread_local int transfersOnThisThread = 0;

// Marks a transfer of the object as running while it lives; at its end the
// passphrase handed for it is dropped (and wiped), and the groups it took
// are all of them again.
class TransferRunning {
 public:
  TransferRunning(bool& flag, KConfigTransfer& engine) : flag_(flag), engine_(engine) {
    flag_ = true;
    ++transfersOnThisThread;
  }
  ~TransferRunning() {
    engine_.SetPassphrase({});
    engine_.SetImportGroups({});
    flag_ = false;
    --transfersOnThisThread;
  }
  TransferRunning(const TransferRunning&) = delete;
  TransferRunning& operator=(const TransferRunning&) = delete;

 private:
  bool& flag_;
  KConfigTransfer& engine_;
};

// How the server runs, for the log.
const wchar_t* RunModeText(ServerRunMode mode) {
  switch (mode) {
    case ServerRunMode::kStoppedService:
      return L"a service, stopped";
    case ServerRunMode::kRunningService:
      return L"a service, running";
    case ServerRunMode::kNoService:
      return L"not running, no service";
    case ServerRunMode::kPlainProcess:
      return L"a plain process, running";
    case ServerRunMode::kUndetermined:
      break;
  }
  return L"undetermined";
}

// How the server runs, as PreviewImport's "server" tells it; empty when
// that cannot be told.
const char* PreviewRunsText(ServerRunMode mode) {
  switch (mode) {
    case ServerRunMode::kRunningService:
      return "service";
    case ServerRunMode::kPlainProcess:
      return "process";
    case ServerRunMode::kStoppedService:
      return "stopped service";
    case ServerRunMode::kNoService:
      return "not running";
    case ServerRunMode::kUndetermined:
      break;
  }
  return "";
}

const InterfaceDescription& ConfigDescription() {
  return *PortavoTypeLibrary().FindInterface(kIidIPortavoConfig7);
}

// Whether the method is one of the script form's, which raise an automation
// exception where the others answer S_FALSE.
bool RaisesForScript(DISPID id) {
  return id == kDispidOpen || id == kDispidExportTo || id == kDispidImportFrom ||
         id == kDispidRestoreFrom;
}

constexpr std::int32_t kOnlyFlags = kImportOnlyConfig | kImportOnlyRegistry | kImportOnlyDatabases;

// The groups the flags name; none of them: all.
ImportGroups GroupsOf(std::int32_t flags) {
  if ((flags & kOnlyFlags) == 0) {
    return ImportGroups{};
  }
  return ImportGroups{(flags & kImportOnlyConfig) != 0, (flags & kImportOnlyRegistry) != 0,
                      (flags & kImportOnlyDatabases) != 0};
}

// Creates the log folder of a fresh installation; the log writer creates no
// folders, and without it the transfer log would go nowhere.
void EnsureLogFolder(FileSystem& files, const std::wstring& folder) {
  files.MakeFolder(WideToUtf8Lenient(folder), 0755);
}

}  // namespace

ComPtr<PortavoConfig> PortavoConfig::Create(PortavoConfigSystem system) {
  return ComPtr<PortavoConfig>(new PortavoConfig(std::move(system)));
}

PortavoConfig::PortavoConfig(PortavoConfigSystem system)
    : KConfigTransfer(*system.clock),
      progress_(*system.clock),
      controller_(std::move(system.controller)) {
  UseLogger(progress_);
  SetObserver(this);
}

bool PortavoConfig::Progress(std::wstring_view step, std::uint64_t done, std::uint64_t total) {
  if (callbackSilent_) {
    return true;
  }
  const ComPtr<IUnknown> callback = progress_.Callback();
  ComPtr<IDispatch> dispatch =
      callback ? QueryAs<IDispatch>(callback.get(), kIidIDispatch) : ComPtr<IDispatch>();
  if (!dispatch) {
    callbackSilent_ = true;  // nobody to tell, or a callback that cannot be called
    return true;
  }
  // ProgressInfo(lStep, lMax, bszInfo): KiB done and KiB in all.
  const auto kib = [](std::uint64_t bytes) {
    return static_cast<std::int32_t>(std::min<std::uint64_t>(bytes / 1024, INT32_MAX));
  };
  Variant arguments[3];  // the last first
  arguments[0] = MakeStringVariant(std::wstring(step));
  arguments[1] = MakeIntVariant(kib(total));
  arguments[2] = MakeIntVariant(kib(done));
  DispParams params{arguments, nullptr, 3, 0};
  const HRESULT answer = dispatch->Invoke(kDispidProgressInfo, kIidNull, 0, kDispatchMethod,
                                          &params, nullptr, nullptr, nullptr);
  ClearVariant(arguments[0]);
  if (answer == E_ABORT) {
    return false;  // the client asks the transfer to stop
  }
  if (PeerGone(answer)) {
    // The client is gone, or no longer answers: its transfer stops the
    // same way.
    callbackSilent_ = true;
    progress_.LogInfo(L"PortavoConfig::Progress",
                      answer == RPC_E_TIMEOUT
                          ? L"The client's progress callback did not answer in time (0x%08X); the "
                            L"transfer stops."
                          : L"The client's progress callback is gone (0x%08X); the transfer stops.",
                      static_cast<std::uint32_t>(answer));
    return false;
  }
  if (Failed(answer)) {
    callbackSilent_ = true;  // it cannot take progress: it hears no more
    progress_.LogInfo(L"PortavoConfig::Progress",
                      L"The client's progress callback failed (0x%08X); it hears no more progress.",
                      static_cast<std::uint32_t>(answer));
  }
  return true;
}

PortavoConfig::~PortavoConfig() = default;

HRESULT PortavoConfig::GetTypeInfoCount(std::uint32_t* count) {
  if (count == nullptr) {
    return E_POINTER;
  }
  *count = 1;
  return S_OK;
}

HRESULT PortavoConfig::GetTypeInfo(std::uint32_t index, std::uint32_t, ITypeInfo** info) {
  if (info == nullptr) {
    return E_POINTER;
  }
  *info = nullptr;
  if (index != 0) {
    return DISP_E_BADINDEX;
  }
  *info = CreateTypeInfo(ConfigDescription()).Detach();
  return S_OK;
}

HRESULT PortavoConfig::GetIDsOfNames(const IID&, const char16_t* const* names, std::uint32_t count,
                                     std::uint32_t, DISPID* ids) {
  return IdsOfNamesFromDescription(ConfigDescription(), names, count, ids);
}

HRESULT PortavoConfig::Invoke(DISPID id, const IID& iid, std::uint32_t, std::uint16_t flags,
                              DispParams* params, Variant* result, ExcepInfo* exception,
                              std::uint32_t* argumentError) {
  const HRESULT called = InvokeFromDescription(
      ConfigDescription(), id, iid, flags, params, result, argumentError,
      [this, params](const MethodDescription& method, DispatchArguments& arguments) {
        return CallMethod(method.id, arguments, params);
      });
  // The dispatcher's own refusals (a wrong argument) stay as they are.
  ExcepInfo failure;
  if (!RaisesForScript(id) || called == DISP_E_BADPARAMCOUNT || called == DISP_E_TYPEMISMATCH ||
      called == DISP_E_MEMBERNOTFOUND || called == DISP_E_NONAMEDARGS ||
      called == DISP_E_UNKNOWNINTERFACE || !ScriptFailure(called, failure)) {
    return called;
  }
  if (exception != nullptr) {
    *exception = std::move(failure);
  }
  return DISP_E_EXCEPTION;
}

HRESULT PortavoConfig::CallMethod(DISPID id, DispatchArguments& arguments, DispParams* params) {
  switch (id) {
    case kDispidInit:
      return InitText(arguments.String(0), arguments.Int32(1), arguments.Object(2));
    case kDispidExit:
      return Exit();
    case kDispidImport:
      return ImportText(arguments.String(0), ImportMode::kMerge);
    case kDispidRestore:
      return ImportText(arguments.String(0), ImportMode::kExact);
    case kDispidExport:
      return ExportText(arguments.String(0));
    case kDispidGetLastError:
      arguments.SetOutString(0, lastError_);
      return S_OK;
    case kDispidGetLastBackup:
      arguments.SetOutString(0, lastBackup_);
      return S_OK;
    case kDispidSetPassphrase:
      // The description checked that the one argument is a string.
      arguments.WipeString(0);
      return SetPassphrase(params->arguments[0].text);
    case kDispidPreviewImport: {
      std::string plan;
      const HRESULT answer = PreviewText(arguments.String(0), arguments.Int32(1), plan);
      arguments.SetOutString(2, Utf8ToWideLenient(plan));
      return answer;
    }
    case kDispidImportArchive: {
      std::int32_t applied = 0;
      const HRESULT answer = ImportArchiveText(arguments.String(0), arguments.Int32(1), applied);
      arguments.SetOutInt32(2, applied);
      return answer;
    }
    case kDispidLastError:
      arguments.SetOutString(0, lastError_);
      return S_OK;
    case kDispidOpen:
      return OpenText(arguments.String(0), arguments.Int32(1));
    case kDispidExportTo:
      return ExportText(arguments.String(0));
    case kDispidImportFrom:
      return ImportText(arguments.String(0), ImportMode::kMerge);
    case kDispidRestoreFrom:
      return ImportText(arguments.String(0), ImportMode::kExact);
    default:
      return DISP_E_MEMBERNOTFOUND;
  }
}

bool PortavoConfig::ScriptFailure(HRESULT answer, ExcepInfo& exception) const {
  if (answer == S_OK) {
    return false;
  }
  exception = ExcepInfo{};
  exception.source = kPortavoProgIdIndependent;
  if (answer == S_FALSE) {
    exception.result = kPortavoTransferFailed;
    exception.description = lastError_;
    if (exception.description.empty()) {
      exception.description = L"The call failed, and no reason was given.";
    }
    return true;
  }
  exception.result = Failed(answer) ? answer : kPortavoTransferFailed;
  exception.description =
      answer == RPC_E_CALL_REJECTED
          ? std::wstring(L"A transfer of this object is running; the call was refused.")
          : FormatWide(L"The call was refused (0x%08X).", static_cast<std::uint32_t>(answer));
  return true;
}

HRESULT PortavoConfig::Init(BSTR sVelaAppPath, std::int32_t lLogLevel, IUnknown* pCallBack) {
  return InitText(AutomationStringToWide(sVelaAppPath), lLogLevel, pCallBack);
}

HRESULT PortavoConfig::Exit() {
  if (transferRunning_) {
    return RPC_E_CALL_REJECTED;
  }
  KConfigTransfer::SetPassphrase({});
  // Without a global interface table there is nothing held to drop.
  progress_.ReleaseCallback();
  return S_OK;
}

HRESULT PortavoConfig::Import(BSTR sFilePathExport) {
  return ImportText(AutomationStringToWide(sFilePathExport), ImportMode::kMerge);
}

HRESULT PortavoConfig::Restore(BSTR sBackupPath) {
  return ImportText(AutomationStringToWide(sBackupPath), ImportMode::kExact);
}

HRESULT PortavoConfig::Export(BSTR sFilePathImport) {
  return ExportText(AutomationStringToWide(sFilePathImport));
}

HRESULT PortavoConfig::GetLastError(BSTR* sError) {
  if (sError == nullptr) {
    return E_POINTER;
  }
  *sError = AllocAutomationString(lastError_);
  return *sError == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT PortavoConfig::GetLastBackup(BSTR* sBackupPath) {
  if (sBackupPath == nullptr) {
    return E_POINTER;
  }
  *sBackupPath = AllocAutomationString(lastBackup_);
  return *sBackupPath == nullptr ? E_OUTOFMEMORY : S_OK;
}

HRESULT PortavoConfig::SetPassphrase(BSTR sPassphrase) {
  return SetPassphraseUnits(sPassphrase,
                            sPassphrase == nullptr ? 0 : AutomationStringLength(sPassphrase));
}

HRESULT PortavoConfig::SetPassphraseUnits(char16_t* units, std::size_t count) {
  const std::u16string_view text(units, count);
  SecretText passphrase;
  AppendUtf16AsUtf8(passphrase, text);
  WipeSecretBytes(units, count * sizeof(char16_t));
  if (transferRunning_) {
    return RPC_E_CALL_REJECTED;
  }
  KConfigTransfer::SetPassphrase(std::move(passphrase));
  return S_OK;
}

HRESULT PortavoConfig::PreviewImport(BSTR sFilePath, std::int32_t lFlags, BSTR* sPlan) {
  if (sPlan == nullptr) {
    return E_POINTER;
  }
  std::string plan;
  const HRESULT answer = PreviewText(AutomationStringToWide(sFilePath), lFlags, plan);
  *sPlan = AllocAutomationString(Utf8ToWideLenient(plan));
  return *sPlan == nullptr ? E_OUTOFMEMORY : answer;
}

HRESULT PortavoConfig::ImportArchive(BSTR sFilePath, std::int32_t lFlags, std::int32_t* plApplied) {
  if (plApplied == nullptr) {
    return E_POINTER;
  }
  return ImportArchiveText(AutomationStringToWide(sFilePath), lFlags, *plApplied);
}

HRESULT PortavoConfig::ImportArchiveText(std::wstring_view archivePath, std::int32_t flags,
                                         std::int32_t& applied) {
  applied = 0;
  if ((flags & ~(kImportRestore | kOnlyFlags | kImportIfChanged)) != 0) {
    return E_INVALIDARG;
  }
  bool unchanged = false;
  const HRESULT answer = ImportText(
      archivePath, (flags & kImportRestore) != 0 ? ImportMode::kExact : ImportMode::kMerge,
      GroupsOf(flags), (flags & kImportIfChanged) != 0 ? &unchanged : nullptr);
  applied = answer == S_OK && !unchanged ? 1 : 0;
  return answer;
}

HRESULT PortavoConfig::Open(BSTR sVelaAppPath, std::int32_t lLogLevel) {
  return OpenText(AutomationStringToWide(sVelaAppPath), lLogLevel);
}

HRESULT PortavoConfig::OpenText(std::wstring_view installFolder, std::int32_t logLevel) {
  const std::size_t mark = progress_.CollectedCount();
  const HRESULT answer = InitText(installFolder, logLevel, nullptr);
  if (answer == S_FALSE) {
    lastError_ = progress_.ReasonText(mark);
  }
  return answer;
}

HRESULT PortavoConfig::InitText(std::wstring_view installFolder, std::int32_t logLevel,
                                IUnknown* callback) {
  // The client's callback may call in while a transfer of this object waits
  // for it: nothing may change the transfer under its feet.
  if (transferRunning_) {
    return RPC_E_CALL_REJECTED;
  }
  KConfigTransfer::SetPassphrase({});
  if (!KConfigTransfer::Init(installFolder)) {
    return S_FALSE;
  }
  // The engine's folder ends in a separator now.
  const std::wstring logFolder = this->installFolder() + std::wstring(server::kLogFolder);
  EnsureLogFolder(files(), logFolder);
  // A callback the table refuses is ignored: Init still succeeds.
  progress_.OpenLog(logFolder + L"/", callback);
  // A level outside 0 to 4 (a negative one too) leaves the level as it was.
  progress_.SetLogLevel(static_cast<std::uint32_t>(logLevel));
  // The recovery holds the installation's lock like any transfer. While
  // another transfer holds it, what dead ones left waits for this object's
  // first transfer, which recovers under the lock before anything else.
  FileLock lock;
  if (TryLockInstallation(lock)) {
    FinishInterruptedImports();
  } else {
    progress_.LogInfo(L"PortavoConfig::Init",
                      L"Another transfer runs on the installation '%s'; interrupted imports are "
                      L"looked for when this object's transfer begins",
                      this->installFolder());
  }
  return S_OK;
}

void PortavoConfig::FinishInterruptedImports() {
  // Before anything else on this installation: an import whose process
  // died is finished or undone, and its server started again the way it
  // ran.
  std::vector<std::string> records;
  RecoverInterruptedImports(records);
  for (const std::string& record : records) {
    if (!controller_.RestoreRunRecord(record) ||
        controller_.runMode() == ServerRunMode::kUndetermined) {
      continue;
    }
    // A stop the dead import asked for may still be under way: the server
    // is down once it has ended, and is started again then.
    if (controller_.runMode() == ServerRunMode::kRunningService) {
      controller_.WaitWhileServiceStops();
    }
    if (controller_.IsServerRunning()) {
      continue;
    }
    if (controller_.RestartServer()) {
      progress_.LogInfo(L"PortavoConfig::Init",
                        L"Started the server again after an interrupted import: %s",
                        controller_.serverExecutable());
    } else {
      progress_.LogError(L"PortavoConfig::Init",
                         L"Unable to start the server again after an interrupted import: %s",
                         controller_.errorText());
    }
  }
}

HRESULT PortavoConfig::ImportText(std::wstring_view archivePath, ImportMode mode,
                                  ImportGroups groups, bool* unchanged) {
  if (transferRunning_ || transfersOnThisThread > 0) {
    return RPC_E_CALL_REJECTED;
  }
  const TransferRunning running(transferRunning_, *this);
  SetImportGroups(groups);
  ImportCall call(archivePath, mode, progress_.CollectedCount());
  call.unchanged = unchanged;
  FileLock lock;
  if (!BeginImport(call, lock) || !PrepareStep(call)) {
    return EndUnapplied(call);
  }
  if (call.unchanged != nullptr && *call.unchanged) {
    progress_.LogInfo(call.source, L"Nothing to change; the server was not stopped.");
    return S_OK;
  }
  if (!StopStep(call)) {
    return EndUnapplied(call);
  }
  const bool applied = FinalStep(call);
  const bool restarted = RestartStep(call, applied);
  FinishImport(call.scratch);
  TellStopAskedTooLate(call, applied, restarted);
  return applied && restarted ? S_OK : S_FALSE;
}

PortavoConfig::ImportCall::ImportCall(std::wstring_view archive, ImportMode importMode,
                                      std::size_t collected)
    : archivePath(archive),
      mode(importMode),
      source(importMode == ImportMode::kExact ? L"PortavoConfig::Restore"
                                              : L"PortavoConfig::Import"),
      verb(importMode == ImportMode::kExact ? L"restore" : L"import"),
      mark(collected) {}

HRESULT PortavoConfig::EndUnapplied(const ImportCall& call) {
  if (!call.scratch.empty()) {
    DeleteFolderTree(call.scratch);
  }
  return S_FALSE;
}

bool PortavoConfig::SurveyServer(std::wstring_view source) {
  if (controller_.Survey()) {
    return true;
  }
  std::wstring reason = controller_.errorText();
  if (reason.empty()) {
    reason = L"How the server runs cannot be told; nothing was changed.";
  }
  progress_.LogError(source, L"%s", reason);
  lastError_ = std::move(reason);
  return false;
}

bool PortavoConfig::BeginImport(ImportCall& call, FileLock& lock) {
  callbackSilent_ = false;
  lastBackup_.clear();
  // One transfer at a time on the installation, from whatever system root;
  // what interrupted ones left is finished first.
  if (!LockInstallation(lock, call.source)) {
    lastError_ = progress_.ReasonText(call.mark);
    return false;
  }
  FinishInterruptedImports();
  // A server that could not be stopped and started again the way it runs
  // gets nothing, not even a backup, and the work of unpacking is spared.
  if (!SurveyServer(call.source)) {
    return false;
  }
  if (call.mode == ImportMode::kExact) {
    progress_.LogInfo(call.source,
                      L"Restoring the installation exactly as '%s' holds it: the catalogue's "
                      L"files it lacks are removed, the server's registry branches replaced",
                      call.archivePath);
  }
  return true;
}

bool PortavoConfig::PrepareStep(ImportCall& call) {
  if (!ImportPrepare(call.archivePath, call.scratch, call.mode, call.unchanged)) {
    // A failure without any reason would leave the client guessing.
    if (progress_.CollectedCount() == call.mark) {
      progress_.LogError(call.source,
                         L"Unable to apply the archive '%s': it cannot be opened, or its "
                         L"manifest is missing or refused",
                         call.archivePath);
    }
    // Nothing of the archive is applied, so the server is left alone.
    lastError_ = progress_.ReasonText(call.mark);
    return false;
  }
  // The engine knows the backup it wrote; the client is told, never left to
  // guess from the folder. An import that changes nothing wrote none.
  if (call.unchanged == nullptr || !*call.unchanged) {
    lastBackup_ = lastBackupPath();
  }
  return true;
}

bool PortavoConfig::StopStep(ImportCall& call) {
  // The last moment a stop asked for leaves everything as it was.
  if (!ReportProgress(transfer_steps::kStop)) {
    DiscardPreparedImport(call.scratch);
    lastBackup_.clear();
    progress_.LogError(call.source,
                       L"The %s of '%s' was cancelled before the server was stopped; "
                       L"nothing was changed.",
                       call.verb, call.archivePath);
    lastError_ = progress_.ReasonText(call.mark);
    return false;
  }
  // How the server runs goes into the journal before it is stopped, so that
  // whatever happens from here on, the server can be started again.
  controller_.Survey();
  if (!ServerStopping(call.scratch, controller_.RunRecord())) {
    lastError_ = progress_.ReasonText(call.mark);
    return false;
  }
  progress_.LogInfo(call.source, L"Stopping the server '%s' (%s)", controller_.serverExecutable(),
                    RunModeText(controller_.runMode()));
  if (!controller_.StopServer()) {
    AbandonImport(call.scratch);
    lastError_ = controller_.errorText();
    if (lastError_.empty()) {
      lastError_ = L"The server could not be stopped; nothing was changed.";
    }
    return false;
  }
  return true;
}

bool PortavoConfig::FinalStep(ImportCall& call) {
  if (!ServerStopped(call.scratch, controller_.RunRecord()) || !ImportFinal(call.scratch)) {
    lastError_ = progress_.ReasonText(call.mark);
    return false;
  }
  return true;
}

bool PortavoConfig::RestartStep(ImportCall& call, bool applied) {
  ReportProgress(transfer_steps::kRestart);
  progress_.LogInfo(call.source, L"Starting the server '%s' again the way it ran (%s)",
                    controller_.serverExecutable(), RunModeText(controller_.runMode()));
  if (controller_.RestartServer()) {
    return true;
  }
  std::wstring reason = controller_.errorText();
  if (reason.empty()) {
    reason =
        FormatWide(L"The server '%s' could not be started again.", controller_.serverExecutable());
  }
  lastError_ = applied ? reason : reason + L"\n" + lastError_;
  return false;
}

void PortavoConfig::TellStopAskedTooLate(const ImportCall& call, bool applied, bool restarted) {
  if (cancelRequested()) {
    progress_.LogWarning(
        call.source, L"The %s was asked to stop after the server had been stopped; %s.", call.verb,
        !applied    ? L"it failed and was rolled back"
        : restarted ? L"it went through"
                    : L"it went through, but the server could not be started "
                      L"again");
  }
}

HRESULT PortavoConfig::ExportText(std::wstring_view archivePath) {
  if (transferRunning_ || transfersOnThisThread > 0) {
    return RPC_E_CALL_REJECTED;
  }
  const TransferRunning running(transferRunning_, *this);
  callbackSilent_ = false;
  const std::size_t mark = progress_.CollectedCount();
  FileLock lock;
  if (!LockInstallation(lock, L"PortavoConfig::Export")) {
    lastError_ = progress_.ReasonText(mark);
    return S_FALSE;
  }
  FinishInterruptedImports();
  if (!KConfigTransfer::Export(archivePath)) {
    lastError_ = progress_.ReasonText(mark);
    return S_FALSE;
  }
  return S_OK;
}

HRESULT PortavoConfig::PreviewText(std::wstring_view archivePath, std::int32_t flags,
                                   std::string& plan) {
  plan.clear();
  if (transferRunning_ || transfersOnThisThread > 0) {
    return RPC_E_CALL_REJECTED;
  }
  // A transfer in all but its changes: its lock, its recovery first, and
  // the passphrase handed for it dropped at its end.
  if ((flags & ~(kPreviewRestore | kPreviewWithDiff | kOnlyFlags)) != 0) {
    return E_INVALIDARG;
  }
  const TransferRunning running(transferRunning_, *this);
  SetImportGroups(GroupsOf(flags));
  callbackSilent_ = false;
  const ImportMode mode = (flags & kPreviewRestore) != 0 ? ImportMode::kExact : ImportMode::kMerge;
  const std::wstring_view source = L"PortavoConfig::PreviewImport";
  const std::size_t mark = progress_.CollectedCount();
  FileLock lock;
  if (!LockInstallation(lock, source)) {
    lastError_ = progress_.ReasonText(mark);
    return S_FALSE;
  }
  FinishInterruptedImports();
  // The import itself is refused when how the server runs cannot be told:
  // so is its plan.
  if (!SurveyServer(source)) {
    return S_FALSE;
  }
  const ServerRunMode runMode = controller_.runMode();
  ImportPreview preview;
  if (!KConfigTransfer::PreviewImport(archivePath, mode, (flags & kPreviewWithDiff) != 0,
                                      preview)) {
    if (progress_.CollectedCount() == mark) {
      progress_.LogError(source,
                         L"Unable to preview the archive '%s': it cannot be opened, or its "
                         L"manifest is missing or refused",
                         archivePath);
    }
    lastError_ = progress_.ReasonText(mark);
    return S_FALSE;
  }
  nlohmann::json document = nlohmann::json::parse(ImportPreviewJson(preview));
  // Only a server that runs is stopped; an import that changes nothing
  // leaves it alone.
  const bool runs =
      runMode == ServerRunMode::kRunningService || runMode == ServerRunMode::kPlainProcess;
  document["server"] = {{"runs", PreviewRunsText(runMode)},
                        {"wouldBeStopped", runs && preview.changed()}};
  plan = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  return S_OK;
}

namespace {

// IPortavoConfig, then each later interface: the one before it with one
// more method (the last with the script form's); every method keeps its id.
// An interface after the first: its name and id, and the methods it adds
// to the one before it.
struct Successor {
  const wchar_t* name;
  const IID& iid;
  std::vector<MethodDescription> added;
};

// IPortavoConfig's methods.
std::vector<MethodDescription> FirstMethods() {
  return {
      {L"Init",
       kDispidInit,
       {{L"sVelaAppPath", ParamType::kString, ParamDirection::kIn},
        {L"lLogLevel", ParamType::kInt32, ParamDirection::kIn},
        {L"pCallBack", ParamType::kUnknown, ParamDirection::kIn}}},
      {L"Exit", kDispidExit, {}},
      {L"Import", kDispidImport, {{L"sFilePathExport", ParamType::kString, ParamDirection::kIn}}},
      {L"Export", kDispidExport, {{L"sFilePathImport", ParamType::kString, ParamDirection::kIn}}},
      {L"GetLastError",
       kDispidGetLastError,
       {{L"sError", ParamType::kString, ParamDirection::kOut}}},
  };
}

// Each later interface, in order.
std::vector<Successor> Successors() {
  return {
      {L"IPortavoConfig2",
       kIidIPortavoConfig2,
       {{L"Restore", kDispidRestore, {{L"sBackupPath", ParamType::kString, ParamDirection::kIn}}}}},
      {L"IPortavoConfig3",
       kIidIPortavoConfig3,
       {{L"GetLastBackup",
         kDispidGetLastBackup,
         {{L"sBackupPath", ParamType::kString, ParamDirection::kOut}}}}},
      {L"IPortavoConfig4",
       kIidIPortavoConfig4,
       {{L"SetPassphrase",
         kDispidSetPassphrase,
         {{L"sPassphrase", ParamType::kString, ParamDirection::kIn}}}}},
      {L"IPortavoConfig5",
       kIidIPortavoConfig5,
       {{L"PreviewImport",
         kDispidPreviewImport,
         {{L"sFilePath", ParamType::kString, ParamDirection::kIn},
          {L"lFlags", ParamType::kInt32, ParamDirection::kIn},
          {L"sPlan", ParamType::kString, ParamDirection::kOut}}}}},
      {L"IPortavoConfig6",
       kIidIPortavoConfig6,
       {{L"ImportArchive",
         kDispidImportArchive,
         {{L"sFilePath", ParamType::kString, ParamDirection::kIn},
          {L"lFlags", ParamType::kInt32, ParamDirection::kIn},
          {L"lApplied", ParamType::kInt32, ParamDirection::kOut}}}}},
      // The script form: a property and the methods that raise an
      // automation exception on failure.
      {L"IPortavoConfig7",
       kIidIPortavoConfig7,
       {{L"LastError",
         kDispidLastError,
         {{L"sError", ParamType::kString, ParamDirection::kRetval}},
         true},
        {L"Open",
         kDispidOpen,
         {{L"sVelaAppPath", ParamType::kString, ParamDirection::kIn},
          {L"lLogLevel", ParamType::kInt32, ParamDirection::kIn}}},
        {L"ExportTo", kDispidExportTo, {{L"sFilePath", ParamType::kString, ParamDirection::kIn}}},
        {L"ImportFrom",
         kDispidImportFrom,
         {{L"sFilePath", ParamType::kString, ParamDirection::kIn}}},
        {L"RestoreFrom",
         kDispidRestoreFrom,
         {{L"sBackupPath", ParamType::kString, ParamDirection::kIn}}}}},
  };
}

std::vector<InterfaceDescription> ConfigInterfaces() {
  constexpr std::uint32_t kConfigFlags =
      kTypeFlagDual | kTypeFlagOleAutomation | kTypeFlagNonExtensible;
  std::vector<MethodDescription> methods = FirstMethods();
  std::vector<InterfaceDescription> interfaces = {
      InterfaceDescription{L"IPortavoConfig", kIidIPortavoConfig, kConfigFlags, true, methods}};
  for (const Successor& successor : Successors()) {
    methods.insert(methods.end(), successor.added.begin(), successor.added.end());
    interfaces.push_back(
        InterfaceDescription{successor.name, successor.iid, kConfigFlags, true, methods});
  }
  return interfaces;
}

}  // namespace

const TypeLibraryDescription& PortavoTypeLibrary() {
  static const TypeLibraryDescription* library = [] {
    std::vector<InterfaceDescription> interfaces = {
        InterfaceDescription{L"IProgressCallback",
                             kIidIProgressCallback,
                             kTypeFlagOleAutomation | kTypeFlagNonExtensible,
                             false,
                             {{L"ProgressInfo",
                               kDispidProgressInfo,
                               {{L"lStep", ParamType::kInt32, ParamDirection::kIn},
                                {L"lMax", ParamType::kInt32, ParamDirection::kIn},
                                {L"bszInfo", ParamType::kString, ParamDirection::kIn}}}}}};
    for (InterfaceDescription& config : ConfigInterfaces()) {
      interfaces.push_back(std::move(config));
    }
    return new TypeLibraryDescription{
        L"PortavoLib",
        kPortavoLibraryId,
        kPortavoLibraryMajor,
        kPortavoLibraryMinor,
        std::move(interfaces),
        {ClassDescription{L"PortavoConfig", kClsidPortavoConfig, kIidIPortavoConfig}}};
  }();
  return *library;
}

LocalServerClass PortavoConfigClass(PortavoConfigSystem system) {
  LocalServerClass entry;
  entry.registration = {kClsidPortavoConfig, L"PortavoConfig Class",   kPortavoLibraryId, L"1.0",
                        kPortavoProgId,      kPortavoProgIdIndependent};
  entry.typeLibrary = &PortavoTypeLibrary();
  // Each client its own object: one client's Init never becomes another
  // client's installation.
  entry.objectPerClient = true;
  entry.create = [system = std::move(system)](ComPtr<IUnknown>& object) {
    object =
        ComPtr<IUnknown>::Adopt(static_cast<IDispatch*>(PortavoConfig::Create(system).Detach()));
    return S_OK;
  };
  return entry;
}

}  // namespace portavo
