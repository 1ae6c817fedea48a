// The installation's transfer lock: one transfer at a time on an
// installation, whatever system root or process it comes from. An
// installation is one folder; the lock lives there, so two roots whose
// registries name the same folder meet at the same lock.
#include <cerrno>
#include <thread>

#include "engine/config_transfer.h"
#include "engine/import_transaction.h"
#include "logging/logger_interface.h"
#include "platform/system/file_lock.h"
#include "util/path.h"
#include "util/system_error.h"
#include "util/text.h"

namespace portavo {
namespace {

// This pause bounds how late a freed lock or a cancel is noticed: about a tenth of a second, plus
// the time the observer takes.
constexpr std::chrono::milliseconds kLockRetry{100};

// An empty folder means the current directory, so the lock's name is then joined to "./".
std::string LockPath(const std::wstring& installFolder) {
  return JoinNativePath(WideToUtf8Lenient(installFolder.empty() ? L"./" : installFolder),
                        transfer_names::kInstallationLockName);
}

}  // namespace

// Makes a single attempt without waiting or logging; an error and a lock held elsewhere both come
// back as false.
bool KConfigTransfer::TryLockInstallation(FileLock& lock) {
  return lock.TryAcquire(LockPath(installFolder_)) == 0;
}

bool KConfigTransfer::LockInstallation(FileLock& lock, std::wstring_view source,
                                       std::chrono::milliseconds limit) {
  // Both are reset before the first report, so that a cancel or a step left from an earlier run
  // does not carry over into this wait.
  cancelRequested_ = false;
  reportedStep_.clear();
  const std::string path = LockPath(installFolder_);
  // The steady clock keeps the limit right when the system time is changed during the wait.
  const auto start = std::chrono::steady_clock::now();
  bool told = false;
  for (;;) {
    const int error = lock.TryAcquire(path);
    if (error == 0) {
      return true;
    }
    // Only EWOULDBLOCK means that another holder has the lock and is worth waiting for; any other
    // error ends the attempt at once.
    if (error != EWOULDBLOCK) {
      logger_->LogError(source,
                        L"Unable to lock the installation '%s' for the transfer. Reason: %s",
                        installFolder_, GetSystemErrorText(error, true));
      return false;
    }
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    if (!told) {
      logger_->LogInfo(source, L"Another transfer runs on the installation '%s'; waiting for it",
                       installFolder_);
      told = true;
    }
    // The report comes before the limit check, so even a limit of zero gives one attempt and one
    // report, and a cancel wins when both apply.
    if (!ReportProgress(transfer_steps::kWait, 0, 0)) {
      logger_->LogError(source,
                        L"The transfer was cancelled while it waited for another transfer on the "
                        L"installation '%s'; nothing was changed.",
                        installFolder_);
      return false;
    }
    // With a limit of 300 ms, attempts fall at roughly 0, 100, 200 and 300 ms, and the last one
    // gives up. The message shows whole seconds, cut off: 1999 ms reads as 1.
    if (waited >= limit) {
      logger_->LogError(source,
                        L"Another transfer has been running on the installation '%s' for %d "
                        L"seconds; nothing was changed. Try again when it has ended.",
                        installFolder_, static_cast<int>(waited.count() / 1000));
      return false;
    }
    std::this_thread::sleep_for(kLockRetry);
  }
}

}  // namespace portavo
