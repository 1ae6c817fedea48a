// KTransferProgress: the logger of a transfer. A KLogger that also
//  - collects the text of every warning and error logged through it, before
//    and whatever the level rule decides, so that a failed transfer can
//    report what went wrong;
//  - opens the transfer log "KConfigTransfer.log" (time-stamped files, the
//    last few kept) in the log folder it is given;
//  - keeps the client's callback object registered in the global interface
//    table under the interface identifier of IProgressCallback, from OpenLog
//    until ReleaseCallback, and hands it out (Callback) to whoever reports
//    a transfer's progress to the client.
//
// Threads: OpenLog, SetCallback and ReleaseCallback belong to the owning
// thread. The log operations may come from any thread; the collected text
// has a lock of its own.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "interface/portavo_ids.h"
#include "logging/logger.h"
#include "platform/component/com_types.h"
#include "platform/component/global_interface_table.h"

namespace portavo {

class KTransferProgress : public KLogger {
 public:
  // The file name of the transfer log and its writer's options.
  static constexpr std::wstring_view kLogFileName = L"KConfigTransfer.log";
  static constexpr std::uint32_t kLogFileOptions = 8;  // KFileLogWriter::TimeStampedFiles

  // Uses the process's global interface table.
  explicit KTransferProgress(const Clock& clock = SystemClock());
  // Uses `table`, which may be null (then every use of the table fails with
  // E_POINTER, as when the process has none).
  KTransferProgress(ComPtr<IGlobalInterfaceTable> table, const Clock& clock);
  // Revokes a callback registration still held, then shuts the logger down.
  ~KTransferProgress() override;

  // Collect, then log as KLogger does.
  int LogWarningArgs(std::wstring_view source, std::wstring_view format,
                     WideFormatArgs args) override;
  int LogErrorArgs(std::wstring_view source, std::wstring_view format,
                   WideFormatArgs args) override;

  // Adds the writer of the transfer log in `logFolder` (the installation's
  // logs folder, "/" at the end or not), starts a new file and hands
  // `callback` to SetCallback. The result of SetCallback; the log file
  // itself is never reported missing (its writer retries each line). A
  // second call for the same folder reuses the writer it added before, so
  // no line is written twice into one file; a call for another folder adds
  // a writer there (both folders then get every line).
  HRESULT OpenLog(std::wstring_view logFolder, IUnknown* callback);

  // With a callback: drops the registration held and registers `callback`
  // under kIidIProgressCallback. With null: drops the registration held.
  // S_OK (also for a null callback with nothing held), the table's failure
  // when it refused the registration (no registration is then held), and
  // E_POINTER when there is no table.
  HRESULT SetCallback(IUnknown* callback);
  // Drops the registration held, if any. S_OK, or E_POINTER with no table.
  HRESULT ReleaseCallback();
  // The registered callback (a new reference); null when none is held.
  ComPtr<IUnknown> Callback() const;

  // The formatted texts of all warnings and errors so far, oldest first,
  // separated by one line feed. Never cleared.
  std::wstring CollectedText() const;
  // How many warnings and errors were collected so far: a mark for
  // ReasonText.
  std::size_t CollectedCount() const;
  // The warnings and errors collected since the mark `since`, the errors
  // first (the reason a transfer failed), then the warnings, each group
  // oldest first, separated by line feeds.
  std::wstring ReasonText(std::size_t since) const;
  // The cookie of the registration held; 0 when none.
  std::uint32_t callbackCookie() const { return callbackCookie_; }

 private:
  void Collect(const std::wstring& text, bool error);

  mutable std::mutex collectedLock_;
  std::wstring collectedText_;  // guarded by collectedLock_
  struct CollectedEntry {
    bool error = false;
    std::wstring text;
  };
  std::vector<CollectedEntry> collected_;  // guarded by collectedLock_
  std::uint32_t callbackCookie_ = 0;
  // Each with a separator at the end, as FolderKey in the source compares
  // them.
  std::vector<std::wstring> openedFolders_;
  ComPtr<IGlobalInterfaceTable> interfaceTable_;
};

}  // namespace portavo
