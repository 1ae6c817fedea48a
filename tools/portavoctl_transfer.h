// portavoctl's export and import: the watch over a running transfer (its
// progress and a cancel from the keyboard) and the run through PortavoConfig.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/component/automation_types.h"
#include "platform/system/secret.h"
#include "tools/progress_view.h"

namespace portavo {

// Exit codes of portavoctl.
inline constexpr int kExitDone = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitCancelled = 130;

// Watches one transfer: shows each progress report in the view and, once
// `cancel` is set, says once what the cancel will do and answers every later
// report with "cancel". Used on the thread that waits for the transfer.
class TransferWatch {
 public:
  TransferWatch(ProgressView& view, const std::atomic<bool>& cancel)
      : view_(view), cancel_(cancel) {}

  // The handler of the progress callback: true to go on, false to cancel.
  bool OnProgress(std::int32_t step, std::int32_t max, std::wstring_view info);
  // Called from another thread when the server has said nothing for a
  // while after a call: says once that the server is busy, unless a report
  // has come by then.
  void NoteSilence();

  bool cancelRequested() const { return cancel_.load(); }
  // Whether the server has heard the cancel.
  bool cancelSent() const { return noticed_; }

  // The line said when the cancel is first passed on, after the step
  // `lastStep` was reported.
  static std::string CancellingText(std::string_view lastStep);
  // The line said after a cancelled call returned `result` (S_OK or S_FALSE)
  // with GetLastError's text `lastError`, for the verb "export", "import" or
  // "restore" and the archive `archive`.
  static std::string CancelledText(std::string_view verb, HRESULT result,
                                   std::wstring_view lastError, std::string_view archive);

 private:
  ProgressView& view_;
  const std::atomic<bool>& cancel_;
  bool noticed_ = false;
  // OnProgress and NoteSilence run on two threads and share the view.
  std::mutex mutex_;
  bool heard_ = false;
  bool silenceNoted_ = false;
};

enum class TransferVerb { kExport, kImport, kRestore };

// "export", "import" or "restore".
const char* VerbName(TransferVerb verb);

struct TransferRequest {
  TransferVerb verb = TransferVerb::kImport;
  std::string archive;     // as given; made absolute here (for a restore: the backup)
  std::string installDir;  // as given
  int logLevel = 3;        // information: every step
  bool quiet = false;
  // An import or restore: only its plan (PreviewImport), changing nothing;
  // with the configuration files' diffs; the server's JSON document as it
  // came instead of text.
  bool dryRun = false;
  bool diff = false;
  bool json = false;
  // --only: the kImportOnly... flags of the groups an import or restore (or
  // its dry run) takes; 0 for all of them.
  std::int32_t groups = 0;
  // --always: an import or restore that would change nothing still stops
  // the server, applies and starts it again; without, it does nothing and
  // says so.
  bool always = false;
};

// The groups of `--only GROUPS`, a comma list of "config", "registry" and
// "databases" (letter case aside, each at most once), as kImportOnly...
// flags into `flags`. Nothing, or why the list is refused.
std::optional<std::string> ParseOnlyGroups(std::string_view text, std::int32_t& flags);

// What an import or restore that changed nothing says, instead of what it
// imported: the server was left alone.
inline constexpr char kNothingToChangeText[] = "Nothing to change; the server was not stopped.";

// Runs one export, import or restore through PortavoConfig with the progress shown on
// standard error and the cancel handlers installed; returns the exit code.
// A dry run prints the plan on standard output and exits with
// kExitNothingWouldChange or kExitWouldChange (tools/portavoctl_preview.h),
// kExitFailed when the archive is refused.
// A `passphrase` (empty: none) is handed to the object for the transfer
// (IPortavoConfig4::SetPassphrase).
int RunTransfer(const TransferRequest& request, const SecretText& passphrase = {});

}  // namespace portavo
