#include "tools/portavoctl_transfer.h"

#include <filesystem>
#include <iostream>

#include "automation/portavo_client.h"
#include "contract/server_contract.h"
#include "tools/portavoctl_cancel.h"
#include "tools/portavoctl_console.h"
#include "tools/portavoctl_paths.h"
#include "util/system_error.h"
#include "util/terminal_text.h"
#include "util/text.h"

namespace portavo {

namespace {

std::string Utf8(std::wstring_view text) { return WideToUtf8Lenient(text); }

// The steps after which the directory server is down: from there on an
// import is completed or rolled back, never left.
bool ServerIsDown(std::string_view step) {
  return step == "stop" || step == "apply" || step == "registry" || step == "restart";
}

// The server runs in a folder of its own: paths go to it absolute.
std::string AbsolutePath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(PathFromUtf8(path), error);
  return error ? path : absolute.lexically_normal().string();
}

}  // namespace

bool TransferWatch::OnProgress(std::int32_t step, std::int32_t max, std::wstring_view info) {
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

const char* VerbName(TransferVerb verb) {
  switch (verb) {
    case TransferVerb::kExport:
      return "export";
    case TransferVerb::kImport:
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
  std::wstring_view first = lastError.substr(0, lastError.find(L'\n'));
  if (!first.empty() && first.back() == L'\r') {
    first.remove_suffix(1);
  }
  return "portavoctl: cancelled: " +
         (first.empty() ? std::string("the server gave no state") : TerminalText(first));
}

int RunTransfer(const TransferRequest& request) {
  const char* verb = VerbName(request.verb);
  const bool exporting = request.verb == TransferVerb::kExport;
  const ProgressView::Mode mode = request.quiet               ? ProgressView::Mode::kQuiet
                                  : StandardErrorIsTerminal() ? ProgressView::Mode::kTerminal
                                                              : ProgressView::Mode::kLines;
  ProgressView view(std::cerr, SystemClock(), mode, verb);
  std::atomic<bool>& cancel = CancelRequestedFlag();
  if (!InstallCancelHandlers()) {
    std::cerr << "portavoctl: cannot catch Ctrl-C: " << Utf8(GetSystemErrorText(-1, false)) << "\n";
  }
  TransferWatch watch(view, cancel);

  PortavoClient client;
  const HRESULT activated = client.Activate();
  if (Failed(activated)) {
    std::cerr << "portavoctl: " << Utf8(ActivationAdvice(activated)) << "\n";
    return kExitUsage;
  }
  ComPtr<ProgressCallback> callback = ProgressCallback::Create(
      [&watch](std::int32_t step, std::int32_t max, std::wstring_view info) {
        return watch.OnProgress(step, max, info);
      });
  const std::string folder = AbsolutePath(request.installDir);
  HRESULT result = client.Init(Utf8ToWideLenient(folder), request.logLevel, callback.get());
  if (result == S_FALSE) {
    std::cerr << "portavoctl: the installation folder was refused: no "
              << Utf8(server::kExecutableName) << " in " << folder << "\n";
    client.Exit();
    return kExitFailed;
  }
  const std::string archive = AbsolutePath(request.archive);
  bool cancelled = false;
  std::wstring lastError;
  if (result == S_OK) {
    if (cancel.load()) {
      client.Exit();
      std::cerr << "portavoctl: cancelled before the " << verb << " began; nothing was changed\n";
      return kExitCancelled;
    }
    const std::wstring path = Utf8ToWideLenient(archive);
    result = exporting                                ? client.Export(path)
             : request.verb == TransferVerb::kRestore ? client.Restore(path)
                                                      : client.Import(path);
    view.Finish();
    cancelled = cancel.load() && (result == S_OK || result == S_FALSE);
    if (result == S_FALSE) {
      lastError = client.LastError();
    }
    if (cancelled) {
      std::cerr << TransferWatch::CancelledText(verb, result, lastError, archive) << "\n";
    } else if (result == S_FALSE) {
      // The server's text quotes names and texts of the archive: each of its
      // lines indented and escaped, so that none passes for a line of ours.
      std::cerr << "portavoctl: " << verb << " of " << archive << " failed:\n"
                << TerminalLines(lastError, "  ");
    } else if (result == S_OK && !request.quiet) {
      std::cout << (exporting                                ? "exported "
                    : request.verb == TransferVerb::kRestore ? "restored "
                                                             : "imported ")
                << archive << "\n";
      // The backup the server says it wrote, never one guessed from the
      // folder: a server that cannot say (one older than IPortavoConfig3)
      // gets no line.
      std::wstring backup;
      if (!exporting && Succeeded(client.GetLastBackup(backup)) && !backup.empty()) {
        std::cout << "backup " << Utf8(backup) << "\n";
      }
    }
  }
  const HRESULT ended = client.Exit();
  if (Failed(result) || Failed(ended)) {
    const HRESULT failure = Failed(result) ? result : ended;
    std::cerr << "portavoctl: the call to PortavoConfig failed: "
              << Utf8(GetSystemErrorText(failure, true))
              << "; the server may have ended, try again\n";
    return kExitUsage;
  }
  if (cancelled) {
    return kExitCancelled;
  }
  return result == S_OK ? kExitDone : kExitFailed;
}

}  // namespace portavo
