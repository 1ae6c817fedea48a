// PortavoConfig: the automation object that clients of Portavo talk to. It
// is the transfer engine itself, with the transfer logger, the last-error
// text and the server controller beside it, behind the dual interface
// IPortavoConfig (and its successors, which add Restore, GetLastBackup,
// SetPassphrase, PreviewImport, ImportArchive and the script form).
//
// A client calls Init with the installation folder, a log level and its
// callback, then Export or Import any number of times, reads GetLastError
// after S_FALSE and ends with Exit. Every method answers S_OK or S_FALSE;
// the reason of a failure travels only through GetLastError. The script
// form of IPortavoConfig7 (LastError, Open, ExportTo, ImportFrom,
// RestoreFrom), reached by name, raises an automation exception instead,
// which is how a script host learns of a failure. Every client
// gets an object of its own, so its installation, log, level, callback and
// last error are never another client's; all calls of all clients come on
// the server's main thread, one at a time, so two transfers never
// interleave. An object keeps the server process alive while it is held.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "automation/local_server.h"
#include "engine/config_transfer.h"
#include "interface/portavo_ids.h"
#include "logging/transfer_progress.h"
#include "platform/component/automation_types.h"
#include "platform/component/type_library.h"
#include "server_control/server_controller.h"

namespace portavo {

// What the object works with; the defaults are the machine's own.
struct PortavoConfigSystem {
  ServerControllerSystem controller;
  // The engine's clock (manifest time, backup name) and the logger's.
  Clock* clock = &SystemClock();
};

// IUnknown: IUnknown, IPortavoConfig, IPortavoConfig2 to IPortavoConfig7
// and IDispatch, all the same pointer; the object holds a
// process lock while anyone holds it.
class PortavoConfig final
    : public KConfigTransfer,
      public ServerProcessObject<IDispatch, kIidIDispatch, kIidIPortavoConfig, kIidIPortavoConfig2,
                                 kIidIPortavoConfig3, kIidIPortavoConfig4, kIidIPortavoConfig5,
                                 kIidIPortavoConfig6, kIidIPortavoConfig7>,
      private TransferObserver {
 public:
  // A new object with one reference for the caller.
  static ComPtr<PortavoConfig> Create(PortavoConfigSystem system = {});

  // IDispatch, from the type information of IPortavoConfig7. An out
  // parameter takes a variant by reference too (a script's variable); a
  // method of the script form that fails answers DISP_E_EXCEPTION with
  // `exception` filled as ScriptFailure says.
  HRESULT GetTypeInfoCount(std::uint32_t* count) override;
  HRESULT GetTypeInfo(std::uint32_t index, std::uint32_t locale, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(const IID& iid, const char16_t* const* names, std::uint32_t count,
                        std::uint32_t locale, DISPID* ids) override;
  HRESULT Invoke(DISPID id, const IID& iid, std::uint32_t locale, std::uint16_t flags,
                 DispParams* params, Variant* result, ExcepInfo* exception,
                 std::uint32_t* argumentError) override;

  // IPortavoConfig. Strings: null reads as empty, a copy ends at the first
  // NUL.
  //
  // Binds the object to the installation: S_FALSE when the engine rejects
  // the folder (no server executable there; the last-error text says so,
  // nothing else changes), else
  // opens the transfer log in the folder's "logs" (created when missing),
  // registers the callback (null drops the one held) and sets the log
  // level (a value outside 0 to 4 is ignored); S_OK.
  HRESULT Init(BSTR sVelaAppPath, std::int32_t lLogLevel, IUnknown* pCallBack);
  // Drops the callback registration. S_OK; the log stays open.
  HRESULT Exit();
  // Applies an archive: unpack and check it, back up, stop the server,
  // apply, start the server again, remove the scratch folder. S_OK, or
  // S_FALSE with the last-error text set.
  HRESULT Import(BSTR sFilePathExport);
  // Writes an archive. S_OK, or S_FALSE with the last-error text set to
  // everything the logger collected.
  HRESULT Export(BSTR sFilePathImport);
  // IPortavoConfig2: brings the installation back exactly to what a backup
  // (or any full export) holds, the way Import applies an archive and with
  // a backup of its own first: the catalogue's files the backup lacks are
  // removed and the server's registry branches replaced whole. S_OK, or
  // S_FALSE with the last-error text set.
  HRESULT Restore(BSTR sBackupPath);
  // A new automation string with the last-error text (empty, never null,
  // while there is none), for the caller to free. S_OK; E_POINTER for a
  // null place.
  HRESULT GetLastError(BSTR* sError);
  // IPortavoConfig3: a new automation string with the path of the backup
  // the last Import or Restore of this object wrote and kept (empty while
  // there is none: no import yet, or one refused or cancelled before the
  // server was stopped, whose backup is removed again), for the caller to
  // free. S_OK; E_POINTER for a null place.
  HRESULT GetLastBackup(BSTR* sBackupPath);
  // IPortavoConfig4: the passphrase of this object's next Export, Import or
  // Restore (null or empty: none). The export encrypts its archive with it;
  // the import opens an encrypted archive with it and encrypts its backup
  // with it. It is kept as UTF-8 in memory of its own (see
  // platform/system/secret.h), never logged, and wiped when that transfer
  // ends, at Exit, at the next Init and with the object; the caller's
  // string is wiped too (an unpaired surrogate in it reads as U+FFFD).
  // S_OK; RPC_E_CALL_REJECTED while a transfer runs.
  HRESULT SetPassphrase(BSTR sPassphrase);
  // SetPassphrase of a string's `count` UTF-16 units, which are wiped (the
  // system's string, on Windows).
  HRESULT SetPassphraseUnits(char16_t* units, std::size_t count);
  // IPortavoConfig5: what an Import (lFlags without kPreviewRestore) or a
  // Restore (with it) of `sFilePath` would change, with each changed
  // configuration file's diff when lFlags has kPreviewWithDiff; changes
  // nothing (no backup, no stop, no scratch folder left, no log file but
  // Init's). Takes the installation's lock and finishes interrupted imports
  // first, as a transfer does, and uses (then drops) the passphrase set by
  // SetPassphrase. S_OK with `sPlan` a new automation string for the caller
  // to free: ImportPreviewJson's document and, at its top level, "server":
  // {"runs": "service" | "process" | "stopped service" | "not running",
  // "wouldBeStopped": the import would stop the server and start it again
  // the same way}. S_FALSE with `sPlan` empty and the last-error text set
  // when the import would be refused (the import's own reasons, also when
  // how the server runs cannot be told). With kImportOnlyConfig,
  // kImportOnlyRegistry or kImportOnlyDatabases in lFlags, the plan of an
  // import of only those groups ("groups" in the document). E_POINTER for a
  // null place; E_INVALIDARG for a flag it does not know;
  // RPC_E_CALL_REJECTED while a transfer runs.
  HRESULT PreviewImport(BSTR sFilePath, std::int32_t lFlags, BSTR* sPlan);
  // IPortavoConfig6: an Import (lFlags without kImportRestore) or a Restore
  // (with it) of `sFilePath`, as those are, but of only the groups named by
  // kImportOnlyConfig, kImportOnlyRegistry and kImportOnlyDatabases (none:
  // all): the others stay exactly as they are, the archive is checked
  // whole and the backup holds everything. With kImportIfChanged an import
  // that would change nothing in those groups does nothing (no backup, no
  // stop; "Nothing to change; the server was not stopped." is logged).
  // `plApplied` 1 when the archive was applied, 0 when not (S_FALSE too).
  // S_OK or S_FALSE as Import answers; E_POINTER for a null place;
  // E_INVALIDARG for a flag it does not know; RPC_E_CALL_REJECTED while a
  // transfer runs.
  HRESULT ImportArchive(BSTR sFilePath, std::int32_t lFlags, std::int32_t* plApplied);

  // IPortavoConfig7, the script form. Open is Init without a callback,
  // except that a rejected folder's reason becomes the last-error text (Init
  // leaves that text as it was). Its answer is Init's.
  HRESULT Open(BSTR sVelaAppPath, std::int32_t lLogLevel);
  // Whether `answer`, what a method answered for the script form's call
  // (Open: its own, ExportTo: Export's, ImportFrom: Import's, RestoreFrom:
  // Restore's), is a failure, and if so the automation exception that
  // reports it: source kPortavoProgIdIndependent, the last-error text and
  // kPortavoTransferFailed for S_FALSE; for a refusal (a failure code) its
  // code and words of its own.
  bool ScriptFailure(HRESULT answer, ExcepInfo& exception) const;
  // The method `id` with the arguments Invoke checked against its
  // description (`params` as they came, for the passphrase's wiping).
  HRESULT CallMethod(DISPID id, DispatchArguments& arguments, DispParams* params);

  // For tests and the host.
  const std::wstring& lastError() const { return lastError_; }
  KTransferProgress& progress() { return progress_; }
  ServerController& controller() { return controller_; }

 private:
  explicit PortavoConfig(PortavoConfigSystem system);
  ~PortavoConfig() override;

#ifdef _WIN32
  // Windows: the object's dual interface as the system sees it, its methods
  // in their table slots and IDispatch served from the registered type
  // library (automation/portavo_config_win32.cpp).
  HRESULT QueryOtherInterface(const IID& iid, void** object) override;
#endif

  HRESULT InitText(std::wstring_view installFolder, std::int32_t logLevel, IUnknown* callback);
  HRESULT OpenText(std::wstring_view installFolder, std::int32_t logLevel);
  // Import and Restore (of `groups`; with `unchanged`, not when nothing would
  // change, which it then says): the steps below, in their order.
  HRESULT ImportText(std::wstring_view archivePath, ImportMode mode, ImportGroups groups = {},
                     bool* unchanged = nullptr);
  HRESULT ImportArchiveText(std::wstring_view archivePath, std::int32_t flags,
                            std::int32_t& applied);
  // What the steps of one Import or Restore share.
  struct ImportCall {
    ImportCall(std::wstring_view archive, ImportMode importMode, std::size_t collected);
    std::wstring_view archivePath;
    ImportMode mode;
    std::wstring_view source;  // of the messages: "PortavoConfig::Import" or "...::Restore"
    const wchar_t* verb;       // "import" or "restore"
    std::size_t mark;          // the logger's collected count before the call
    std::wstring scratch;      // the engine's scratch folder, once there is one
    // Asked: whether the import would change nothing (it is then not
    // prepared); null: it goes ahead whatever it changes.
    bool* unchanged = nullptr;
  };
  // Each step answers whether the import goes on; a step that ends it has
  // set the last-error text. Lock the installation, finish what interrupted
  // imports left and make sure the server can be stopped and started again.
  bool BeginImport(ImportCall& call, FileLock& lock);
  // How the server runs, surveyed; when that cannot be told, says why as
  // `source` and in the last-error text, and answers false.
  bool SurveyServer(std::wstring_view source);
  // The engine's first stage (unpack, check, back up, stage).
  bool PrepareStep(ImportCall& call);
  // The server's state journaled, then the server stopped; a stop asked for
  // until then discards the prepared import.
  bool StopStep(ImportCall& call);
  // The engine's second stage, the server's stopped state journaled first.
  bool FinalStep(ImportCall& call);
  // The server started again the way it ran; its reason comes before the
  // apply's (`applied` false) in the last-error text.
  bool RestartStep(ImportCall& call, bool applied);
  // A stop asked for once the server was stopped changed nothing: says so.
  void TellStopAskedTooLate(const ImportCall& call, bool applied, bool restarted);
  // The end of an import that stopped before the server was stopped: the
  // scratch folder removed; S_FALSE.
  HRESULT EndUnapplied(const ImportCall& call);
  HRESULT ExportText(std::wstring_view archivePath);
  // PreviewImport's work; `plan` the JSON document on S_OK, else empty.
  HRESULT PreviewText(std::wstring_view archivePath, std::int32_t flags, std::string& plan);
  // Tells the client's callback (ProgressInfo: KiB done, KiB in all, the
  // step); false when it answers E_ABORT, is gone or no longer answers.
  bool Progress(std::wstring_view step, std::uint64_t done, std::uint64_t total) override;
  // Finishes or undoes what imports that died left in the installation and
  // starts their servers again the way they ran.
  void FinishInterruptedImports();

  KTransferProgress progress_;
  std::wstring lastError_;
  std::wstring lastBackup_;  // GetLastBackup's answer
  ServerController controller_;
  bool callbackSilent_ = false;  // this transfer's callback hears no more
  // An Export or Import runs: Init, Exit, Export and Import from the
  // client's callback are refused with RPC_E_CALL_REJECTED meanwhile, and so
  // are the transfers of other objects that reach the same thread then.
  bool transferRunning_ = false;
};

// The compiled-in type library PortavoLib 1.0: IProgressCallback,
// IPortavoConfig, IPortavoConfig2 to IPortavoConfig7 and the class
// PortavoConfig.
const TypeLibraryDescription& PortavoTypeLibrary();

// The class table entry of the local server: "PortavoConfig Class",
// version "1.0", creating one PortavoConfig with `system`.
LocalServerClass PortavoConfigClass(PortavoConfigSystem system = {});

}  // namespace portavo
