#include "tools/portavoctl_transfer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "automation/portavo_client.h"
#include "contract/server_contract.h"
#include "engine/interrupted_imports.h"
#include "engine/transfer_observer.h"
#include "platform/system/file_system.h"
#include "tools/portavoctl_cancel.h"
#include "tools/portavoctl_console.h"
#include "tools/portavoctl_paths.h"
#include "tools/portavoctl_preview.h"
#include "util/system_error.h"
#include "util/terminal_text.h"
#include "util/text.h"

namespace portavo {

namespace {

std::string Utf8(std::wstring_view text) { return WideToUtf8Lenient(text); }

// The reports after which the directory server is down: a cancel answered
// there is too late, the import is completed or rolled back, never left. The
// "stop" report is not one of them: it comes before the server is stopped,
// and a cancel answered there keeps it from being stopped.
bool ServerIsDown(std::string_view step) {
  for (const std::wstring_view down :
       {transfer_steps::kApply, transfer_steps::kRegistry, transfer_steps::kRestart}) {
    if (Utf8(down) == step) {
      return true;
    }
  }
  return false;
}

// The server runs in a folder of its own: paths go to it absolute.
std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(PathFromUtf8(path), error);
  // When the path cannot be made absolute, the text goes on as given. Otherwise dots are resolved
  // by text alone: "/srv/a/../b.zip" becomes "/srv/b.zip".
  return error ? path : absolute.lexically_normal().string();
}

// While a call of ours waits in the server's queue (it runs one call at a
// time), the server cannot report: after a while of silence the watch says
// so once.
class SilenceWatch {
 public:
  SilenceWatch(TransferWatch& watch, bool enabled) {
    if (enabled) {
      thread_ = std::thread([this, &watch] {
        std::unique_lock lock(mutex_);
        if (!ended_.wait_for(lock, std::chrono::seconds(3), [this] { return done_; })) {
          lock.unlock();
          watch.NoteSilence();
        }
      });
    }
  }
  ~SilenceWatch() {
    {
      const std::lock_guard lock(mutex_);
      done_ = true;
    }
    ended_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
  }
  SilenceWatch(const SilenceWatch&) = delete;
  SilenceWatch& operator=(const SilenceWatch&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  bool done_ = false;
  std::thread thread_;
};

// The server died in the middle of a transfer: says so, and what it left
// in the installation, which the next run there finishes or rolls back
// before anything else. Nothing is changed here.
void ReportAfterServerLoss(const char* verb, HRESULT failure, const std::string& folder) {
  std::cerr << "portavoctl: the server ended in the middle of the " << verb << " ("
            << Utf8(GetSystemErrorText(failure, true)) << ")\n";
  // The connection drops as the process ends; its last moments must not
  // make its files look like those of a transfer that still runs.
  std::vector<std::wstring> found;
  for (int attempt = 0; attempt < 20; ++attempt) {
    found = DescribeInterruptedImports(SystemFileSystem(), folder);
    if (!found.empty()) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (found.empty()) {
    std::cerr << "portavoctl: nothing is left half-done in " << folder
              << ": it is as the last completed transfer left it\n";
    return;
  }
  std::cerr << "portavoctl: what it left in " << folder
            << " (the next export, import or restore there finishes it first):\n";
  for (const std::wstring& line : found) {
    std::cerr << TerminalLines(line, "  ");
  }
}

}  // namespace

bool TransferWatch::OnProgress(std::int32_t step, std::int32_t max, std::wstring_view info) {
  const std::lock_guard lock(mutex_);
  heard_ = true;
  view_.Update(step, max, info);
  if (!cancel_.load()) {
    return true;
  }
  if (!noticed_) {
    noticed_ = true;
    view_.Message(CancellingText(view_.step()));
  }
  return false;
}

void TransferWatch::NoteSilence() {
  const std::lock_guard lock(mutex_);
  if (heard_ || silenceNoted_) {
    return;
  }
  silenceNoted_ = true;
  view_.Message(
      "portavoctl: waiting for the server: it runs one call at a time, and another client's "
      "transfer comes first");
}

std::optional<std::string> ParseOnlyGroups(std::string_view text, std::int32_t& flags) {
  flags = 0;
  constexpr std::pair<std::string_view, std::int32_t> kGroups[] = {
      {"config", kImportOnlyConfig},
      {"registry", kImportOnlyRegistry},
      {"databases", kImportOnlyDatabases}};
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = std::min(text.find(',', start), text.size());
    const std::string_view given = text.substr(start, end - start);
    const std::string name = Utf8(ToLowerText(Utf8ToWideLenient(given)));
    const auto group = std::find_if(std::begin(kGroups), std::end(kGroups),
                                    [&name](const auto& known) { return known.first == name; });
    // The name as given, safe to print (TerminalText quotes what it escapes).
    const std::string shown = TerminalText(given);
    const std::string quoted = shown.starts_with('"') ? shown : "'" + shown + "'";
    if (group == std::end(kGroups)) {
      flags = 0;
      return (given.empty() ? std::string("an empty group") : "the group " + quoted) +
             " is none of config, registry, databases";
    }
    if ((flags & group->second) != 0) {
      flags = 0;
      return "the group " + quoted + " is named twice";
    }
    flags |= group->second;
    if (end == text.size()) {
      return std::nullopt;
    }
    start = end + 1;
  }
}

const char* VerbName(TransferVerb verb) {
  switch (verb) {
    case TransferVerb::kExport:
      return "export";
    case TransferVerb::kImport:
      // Import shares the return after the switch, which also gives a value outside the
      // enumeration a valid text.
      break;
    case TransferVerb::kRestore:
      return "restore";
  }
  return "import";
}

std::string TransferWatch::CancellingText(std::string_view lastStep) {
  if (ServerIsDown(lastStep)) {
    return "portavoctl: cancelling: the server is already stopped, so the change will be "
           "completed or rolled back; waiting for it to finish";
  }
  return "portavoctl: cancelling: nothing will be changed; waiting for the server to stop the "
         "transfer";
}

std::string TransferWatch::CancelledText(std::string_view verb, HRESULT result,
                                         std::wstring_view lastError, std::string_view archive) {
  if (result == S_OK) {
    return verb == "export"
               ? "portavoctl: the cancel came too late: the archive was already written: " +
                     std::string(archive)
               : "portavoctl: the cancel came too late: the " + std::string(verb) +
                     " had already been applied";
  }
  const auto line = [](std::wstring_view text) {
    if (!text.empty() && text.back() == L'\r') {
      text.remove_suffix(1);
    }
    return text;
  };
  const std::wstring_view first = line(lastError.substr(0, lastError.find(L'\n')));
  std::string text =
      "portavoctl: cancelled: " +
      (first.empty() ? std::string("the server gave no state") : TerminalText(first));
  // A cancel after the stop that ended in a rollback: its reason comes
  // first, and the line that says it was rolled back is said too.
  for (std::size_t at = lastError.find(L'\n'); at != std::wstring_view::npos;) {
    const std::size_t end = lastError.find(L'\n', at + 1);
    const std::wstring_view next = line(lastError.substr(at + 1, end - at - 1));
    if (next.find(L"rolled back") != std::wstring_view::npos) {
      text += "\nportavoctl: " + TerminalText(next);
      break;
    }
    at = end;
  }
  return text;
}

namespace {

// The transfer's call: its result and whether it was cancelled; an exit
// code when the run ends with it (cancelled before the call, the server
// lost during it).
struct CallOutcome {
  HRESULT result = S_OK;
  bool cancelled = false;
  // An import or restore asked to leave the server alone found nothing to
  // change.
  bool unchanged = false;
  std::optional<int> exitCode;
};

// What the call did, on standard output and error.
void ReportCall(const TransferRequest& request, PortavoClient& client, const CallOutcome& call,
                const std::string& archive) {
  const char* verb = VerbName(request.verb);
  const bool exporting = request.verb == TransferVerb::kExport;
  const std::wstring lastError = call.result == S_FALSE ? client.LastError() : std::wstring();
  // The backup the server says it wrote, never one guessed from the
  // folder: a server that cannot say (one older than IPortavoConfig3)
  // gets no line.
  std::wstring backup;
  if (!exporting && call.result == S_OK) {
    client.GetLastBackup(backup);
  }
  if (call.unchanged) {
    // Also when a cancel came meanwhile: nothing was done either way.
    if (!request.quiet) {
      std::cout << kNothingToChangeText << "\n";
    }
  } else if (call.cancelled) {
    std::cerr << TransferWatch::CancelledText(verb, call.result, lastError, archive) << "\n";
    // Too late to cancel: the way back is that backup.
    if (!backup.empty()) {
      std::cout << "backup " << Utf8(backup) << "\n";
    }
  } else if (call.result == S_FALSE) {
    // The server's text quotes names and texts of the archive: each of its
    // lines indented and escaped, so that none passes for a line of ours.
    std::cerr << "portavoctl: " << verb << " of " << archive << " failed:\n"
              << TerminalLines(lastError, "  ");
  } else if (call.result == S_OK && !request.quiet) {
    std::cout << (exporting                                ? "exported "
                  : request.verb == TransferVerb::kRestore ? "restored "
                                                           : "imported ")
              << archive << "\n";
    if (!backup.empty()) {
      std::cout << "backup " << Utf8(backup) << "\n";
    }
  }
}

// A dry run's answer, on standard output and error; its exit code.
int ReportPreview(const TransferRequest& request, PortavoClient& client, const CallOutcome& call,
                  const std::string& plan, const std::string& archive) {
  if (call.cancelled) {
    std::cerr << "portavoctl: cancelled; nothing was changed\n";
    return kExitCancelled;
  }
  if (call.result == S_FALSE) {
    std::cerr << "portavoctl: " << VerbName(request.verb) << " of " << archive << " refused:\n"
              << TerminalLines(client.LastError(), "  ");
    return kExitFailed;
  }
  const PreviewText text = RenderPreview(plan);
  if (!text.valid) {
    std::cerr << "portavoctl: " << text.text << "\n";
    return kExitFailed;
  }
  std::cout << (request.json ? plan : text.text);
  std::cout.flush();
  return text.changed ? kExitWouldChange : kExitNothingWouldChange;
}

// Export, Import or Restore on the initialized object. An import or
// restore of some groups, or one that is to leave the server alone when it
// would change nothing (the default), goes through ImportArchive, which
// says whether it changed nothing (`unchanged`).
HRESULT CallImportOrExport(const TransferRequest& request, PortavoClient& client,
                           const std::wstring& path, bool& unchanged) {
  unchanged = false;
  if (request.verb == TransferVerb::kExport) {
    return client.Export(path);
  }
  const bool restore = request.verb == TransferVerb::kRestore;
  if (request.always && request.groups == 0) {
    return restore ? client.Restore(path) : client.Import(path);
  }
  bool applied = false;
  const HRESULT result = client.ImportArchive(
      path,
      (restore ? kImportRestore : 0) | request.groups | (request.always ? 0 : kImportIfChanged),
      applied);
  unchanged = result == S_OK && !applied;
  return result;
}

// Export, Import or Restore on the initialized object, and its report.
CallOutcome CallTransfer(const TransferRequest& request, PortavoClient& client, ProgressView& view,
                         std::optional<SilenceWatch>& silence, const std::string& folder) {
  const char* verb = VerbName(request.verb);
  const std::atomic<bool>& cancel = CancelRequestedFlag();
  CallOutcome call;
  if (cancel.load()) {
    client.Exit();
    std::cerr << "portavoctl: cancelled before the " << verb << " began; nothing was changed\n";
    call.exitCode = kExitCancelled;
    return call;
  }
  const std::string archive = AbsolutePath(request.archive);
  const std::wstring path = Utf8ToWideLenient(archive);
  if (request.dryRun) {
    std::string plan;
    call.result =
        client.PreviewImport(path,
                             (request.verb == TransferVerb::kRestore ? kPreviewRestore : 0) |
                                 (request.diff ? kPreviewWithDiff : 0) | request.groups,
                             plan);
    silence.reset();
    view.Finish();
    if (call.result == S_OK || call.result == S_FALSE) {
      call.cancelled = cancel.load();
      const int code = ReportPreview(request, client, call, plan, archive);
      if (Failed(client.Exit())) {
        return call;  // EndTransfer says so
      }
      call.exitCode = code;
    } else if (PeerGone(call.result)) {
      std::cerr << "portavoctl: the server ended in the middle of the dry run ("
                << Utf8(GetSystemErrorText(call.result, true)) << "); nothing was changed\n";
      call.exitCode = kExitFailed;
    } else if (call.result == DISP_E_UNKNOWNNAME) {
      std::cerr << "portavoctl: the server cannot make a dry run (a server older than "
                   "IPortavoConfig5)\n";
    }
    return call;
  }
  call.result = CallImportOrExport(request, client, path, call.unchanged);
  silence.reset();
  view.Finish();
  if (call.result == DISP_E_UNKNOWNNAME) {
    std::cerr << "portavoctl: the server cannot take --only or leave an unchanged installation "
                 "alone (a server older than IPortavoConfig6); --always without --only "
                 "imports as before\n";
  }
  if (PeerGone(call.result)) {
    ReportAfterServerLoss(verb, call.result, folder);
    call.exitCode = kExitFailed;
    return call;
  }
  call.cancelled = cancel.load() && (call.result == S_OK || call.result == S_FALSE);
  ReportCall(request, client, call, archive);
  return call;
}

// The exit code of a call that failed as a call (not as a transfer): a
// usage error's, except in a dry run, whose 2 says that something would
// change.
int CallFailedCode(const TransferRequest& request) {
  return request.dryRun ? kExitFailed : kExitUsage;
}

// Ends the connection (Exit) and gives the run's exit code.
int EndTransfer(const TransferRequest& request, PortavoClient& client, const CallOutcome& call) {
  const HRESULT ended = client.Exit();
  if (Failed(call.result) || Failed(ended)) {
    const HRESULT failure = Failed(call.result) ? call.result : ended;
    std::cerr << "portavoctl: the call to PortavoConfig failed: "
              << Utf8(GetSystemErrorText(failure, true))
              << "; the server may have ended, try again\n";
    return CallFailedCode(request);
  }
  if (call.cancelled) {
    return kExitCancelled;
  }
  return call.result == S_OK ? kExitDone : kExitFailed;
}

}  // namespace

int RunTransfer(const TransferRequest& request, const SecretText& passphrase) {
  const ProgressView::Mode mode = request.quiet               ? ProgressView::Mode::kQuiet
                                  : StandardErrorIsTerminal() ? ProgressView::Mode::kTerminal
                                                              : ProgressView::Mode::kLines;
  ProgressView view(std::cerr, SystemClock(), mode, VerbName(request.verb));
  if (!InstallCancelHandlers()) {
    std::cerr << "portavoctl: cannot catch Ctrl-C: " << Utf8(GetSystemErrorText(-1, false)) << "\n";
  }
  TransferWatch watch(view, CancelRequestedFlag());

  // A server busy with another client's call holds back our activation as
  // it holds back any call: the watch runs from the first.
  std::optional<SilenceWatch> silence;
  silence.emplace(watch, !request.quiet);
  PortavoClient client;
  const HRESULT activated = client.Activate();
  if (Failed(activated)) {
    silence.reset();
    std::cerr << "portavoctl: " << Utf8(ActivationAdvice(activated)) << "\n";
    return CallFailedCode(request);
  }
  ComPtr<ProgressCallback> callback = ProgressCallback::Create(
      [&watch](std::int32_t step, std::int32_t max, std::wstring_view info) {
        return watch.OnProgress(step, max, info);
      });
  const std::string folder = AbsolutePath(request.installDir);
  CallOutcome call;
  call.result = client.Init(Utf8ToWideLenient(folder), request.logLevel, callback.get());
  if (call.result == S_FALSE) {
    silence.reset();
    std::cerr << "portavoctl: the installation folder was refused: no "
              << Utf8(server::kExecutableName) << " in " << folder << "\n";
    client.Exit();
    return kExitFailed;
  }
  // After Init, which drops any passphrase the object held.
  if (call.result == S_OK && !passphrase.empty()) {
    if (const HRESULT handed = client.SetPassphrase(passphrase.view()); handed != S_OK) {
      silence.reset();
      std::cerr << "portavoctl: the server cannot take the passphrase: "
                << Utf8(GetSystemErrorText(handed, true))
                << (handed == DISP_E_UNKNOWNNAME ? " (a server older than IPortavoConfig4)" : "")
                << "\n";
      client.Exit();
      return CallFailedCode(request);
    }
  }
  if (call.result == S_OK) {
    call = CallTransfer(request, client, view, silence, folder);
    if (call.exitCode) {
      return *call.exitCode;
    }
  }
  return EndTransfer(request, client, call);
}

}  // namespace portavo
