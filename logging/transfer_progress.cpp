/*
 * Extends the logger with a memory of its warnings and errors and with a COM callback held in the
 * global interface table. Both kinds are formatted once, collected under collectedLock_ and then
 * passed to the base logger's level rule, so they can be read back even when no log is open.
 * OpenLog adds a file writer per distinct folder, begins a new file and sets the callback. A
 * callbackCookie_ of 0 means that no callback is registered.
 */
#include "logging/transfer_progress.h"

#include <algorithm>

#include "logging/file_log_writer.h"
#include "util/format.h"
#include "util/path.h"
#include "util/text.h"

namespace portavo {
namespace {

// A log folder as one writer per folder tells them apart: on Windows "/"
// and "\" are the same separator and letter case does not count.
std::wstring FolderKey(std::wstring folder) {
#ifdef _WIN32
  std::replace(folder.begin(), folder.end(), L'/', L'\\');
  folder = ToLowerText(folder);
#endif
  return folder;
}

}  // namespace

static_assert(KTransferProgress::kLogFileOptions == KFileLogWriter::TimeStampedFiles);

KTransferProgress::KTransferProgress(const Clock& clock)
    : KTransferProgress(ProcessGlobalInterfaceTable(), clock) {}

KTransferProgress::KTransferProgress(ComPtr<IGlobalInterfaceTable> table, const Clock& clock)
    : KLogger(clock), interfaceTable_(std::move(table)) {}

KTransferProgress::~KTransferProgress() {
  // The registration would otherwise keep the client's object referenced
  // until the process ends, after its owner is gone.
  ReleaseCallback();
  // Only after ReleaseCallback, which needs the table to revoke the cookie.
  interfaceTable_.Reset();
  Shutdown();
}

void KTransferProgress::Collect(const std::wstring& text, bool error) {
  std::lock_guard lock(collectedLock_);
  if (!collectedText_.empty()) {
    collectedText_.push_back(L'\n');
  }
  collectedText_.append(text);
  collected_.push_back({error, text});
}

std::size_t KTransferProgress::CollectedCount() const {
  std::lock_guard lock(collectedLock_);
  return collected_.size();
}

// A CollectedCount() taken earlier serves as `since`. Errors come first, then warnings, each in
// order of arrival: with warning A, error B, warning C and error D collected, `since` 1 gives B,
// D, C on separate lines. A `since` at or past the count gives an empty text.
std::wstring KTransferProgress::ReasonText(std::size_t since) const {
  std::lock_guard lock(collectedLock_);
  std::wstring text;
  for (const bool errors : {true, false}) {
    for (std::size_t i = std::min(since, collected_.size()); i < collected_.size(); ++i) {
      if (collected_[i].error == errors) {
        if (!text.empty()) {
          text.push_back(L'\n');
        }
        text.append(collected_[i].text);
      }
    }
  }
  return text;
}

std::wstring KTransferProgress::CollectedText() const {
  std::lock_guard lock(collectedLock_);
  return collectedText_;
}

// At the initial level 0 a warning is collected but not queued, since it needs level 2; an error
// is queued at every level.
int KTransferProgress::LogWarningArgs(std::wstring_view source, std::wstring_view format,
                                      WideFormatArgs args) {
  // Collected at every level, also before the log is open.
  std::wstring text = VFormatWide(format, args);
  Collect(text, false);
  return LogText(KLogKind::kWarning, source, std::move(text));
}

int KTransferProgress::LogErrorArgs(std::wstring_view source, std::wstring_view format,
                                    WideFormatArgs args) {
  std::wstring text = VFormatWide(format, args);
  Collect(text, true);
  return LogText(KLogKind::kError, source, std::move(text));
}

HRESULT KTransferProgress::OpenLog(std::wstring_view logFolder, IUnknown* callback) {
  std::wstring folder(logFolder);
  AppendBackslash(folder);
  const std::wstring key = FolderKey(folder);
  // Every writer receives every message, so a second one for the same folder would write each line
  // twice.
  if (std::find(openedFolders_.begin(), openedFolders_.end(), key) == openedFolders_.end()) {
    AddFileLogWriter(folder, kLogFileName, true, kLogFileOptions);
    openedFolders_.push_back(key);
  } else {
    // The new-file command below needs a worker to be queued.
    StartWorker();
  }
  // Every start of the log begins a new file and prunes the old ones.
  StartNewLogFile();
  return SetCallback(callback);
}

HRESULT KTransferProgress::SetCallback(IUnknown* callback) {
  if (callback == nullptr) {
    return ReleaseCallback();
  }
  if (!interfaceTable_) {
    return E_POINTER;
  }
  // The old registration goes first, so a failed new one leaves no callback at all.
  if (callbackCookie_ != 0) {
    interfaceTable_->RevokeInterfaceFromGlobal(callbackCookie_);
    callbackCookie_ = 0;
  }
  std::uint32_t cookie = 0;
  const HRESULT result =
      interfaceTable_->RegisterInterfaceInGlobal(callback, kIidIProgressCallback, &cookie);
  callbackCookie_ = Succeeded(result) ? cookie : 0;
  return result;
}

ComPtr<IUnknown> KTransferProgress::Callback() const {
  ComPtr<IUnknown> callback;
  if (callbackCookie_ != 0 && interfaceTable_) {
    interfaceTable_->GetInterfaceFromGlobal(callbackCookie_, kIidIUnknown, callback.ReceiveVoid());
  }
  return callback;
}

HRESULT KTransferProgress::ReleaseCallback() {
  // Checked before the table, so releasing nothing succeeds even without one.
  if (callbackCookie_ == 0) {
    return S_OK;
  }
  if (!interfaceTable_) {
    return E_POINTER;
  }
  interfaceTable_->RevokeInterfaceFromGlobal(callbackCookie_);
  callbackCookie_ = 0;
  return S_OK;
}

}  // namespace portavo
