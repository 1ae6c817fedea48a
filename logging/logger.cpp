#include "logging/logger.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "logging/thread_object.h"
#include "platform/system/debug_output.h"
#include "util/format.h"

namespace portavo {
namespace {

// The worker wakes at least this often, also when nobody logs.
constexpr std::chrono::milliseconds kWakeInterval{1000};

constexpr std::wstring_view kRouteAll = L"*";

// Delivered entries kept for reuse by later log calls, and the largest text
// capacity an entry may have to be kept.
constexpr std::size_t kMaxSpareEntries = 4096;
constexpr std::size_t kMaxSpareText = 1024;

// The source up to its first "::", or the whole source.
std::wstring_view RouteKey(std::wstring_view source) {
  const std::size_t at = source.find(L"::");
  return at == std::wstring_view::npos ? source : source.substr(0, at);
}

}  // namespace

// The worker: takes the queue in batches and delivers each entry.
class KLogger::KLoggerEventHandler final : public KThreadObject {
 public:
  explicit KLoggerEventHandler(KLogger& logger) : logger_(logger) {}
  ~KLoggerEventHandler() override { WaitFinished(); }

  void Signal() { wakeEvent_.Set(); }

  // Requests the stop, wakes the worker and waits until it has delivered
  // what was queued and ended.
  void Terminate();

 protected:
  void Execute() override;

 private:
  void Deliver(std::vector<std::unique_ptr<KLogEntry>>& batch);
  void DispatchEntry(const KLogEntry& entry);
  void BroadcastCommand(const KLogEntry& entry);

  KLogger& logger_;
  KAutoResetEvent wakeEvent_;
};

void KLogger::KLoggerEventHandler::Execute() {
  bool stop = false;
  {
    std::lock_guard lock(logger_.queueLock_);
    stop = logger_.stopRequested_;
    logger_.workerRunning_ = true;
  }
  logger_.workerStarted_.notify_all();

  // Reused across rounds: swapping it with the queue hands the queue an
  // empty vector that keeps its capacity.
  std::vector<std::unique_ptr<KLogEntry>> batch;
  // Delivered entries waiting to go back to the callers for reuse.
  std::vector<std::unique_ptr<KLogEntry>> returned;
  while (!stop) {
    wakeEvent_.Wait(kWakeInterval);
    {
      std::lock_guard lock(logger_.queueLock_);
      stop = logger_.stopRequested_;
      // One swap each way, so callers never wait on more than that.
      if (logger_.spareEntries_.empty()) {
        logger_.spareEntries_.swap(returned);
      }
      batch.swap(logger_.queue_);
    }
    // Once the stop is requested nothing more can be queued, so what this
    // last round took is everything left; it is delivered like any batch, so
    // no line is lost at shutdown.
    Deliver(batch);
    for (std::unique_ptr<KLogEntry>& entry : batch) {
      // An entry whose text grew large is not kept, so the spares stay small.
      if (returned.size() < kMaxSpareEntries && entry->text.capacity() <= kMaxSpareText) {
        returned.push_back(std::move(entry));
      }
    }
    batch.clear();
  }

  std::lock_guard lock(logger_.queueLock_);
  logger_.workerRunning_ = false;
}

void KLogger::KLoggerEventHandler::Deliver(std::vector<std::unique_ptr<KLogEntry>>& batch) {
  for (std::unique_ptr<KLogEntry>& entry : batch) {
    if (entry->IsCommand()) {
      BroadcastCommand(*entry);
    } else {
      DispatchEntry(*entry);
    }
  }
}

void KLogger::KLoggerEventHandler::DispatchEntry(const KLogEntry& entry) {
  std::lock_guard lock(logger_.writersLock_);
  const auto& routes = logger_.routes_;
  const std::vector<IfcLogWriter*>* served = nullptr;
  if (const auto own = routes.find(RouteKey(entry.source)); own != routes.end()) {
    for (IfcLogWriter* writer : own->second) {
      writer->WriteEntry(entry);
    }
    served = &own->second;
  }
  const auto all = routes.find(kRouteAll);
  if (all == routes.end() || &all->second == served) {
    return;
  }
  for (IfcLogWriter* writer : all->second) {
    if (served == nullptr || std::find(served->begin(), served->end(), writer) == served->end()) {
      writer->WriteEntry(entry);
    }
  }
}

void KLogger::KLoggerEventHandler::BroadcastCommand(const KLogEntry& entry) {
  std::lock_guard lock(logger_.writersLock_);
  for (const std::unique_ptr<IfcLogWriter>& writer : logger_.writers_) {
    writer->HandleCommand(entry);
  }
}

void KLogger::KLoggerEventHandler::Terminate() {
  WriteDebugOutput("Terminating thread\n");
  {
    std::lock_guard lock(logger_.queueLock_);
    logger_.stopRequested_ = true;
  }
  Signal();
  WaitFinished();
  WriteDebugOutput("Terminating thread done\n");
}

KLogger::KLogger(const Clock& clock) : clock_(clock) {}

KLogger::~KLogger() { Shutdown(); }

std::uint32_t KLogger::GetLogLevel() const { return level_.load(std::memory_order_relaxed); }

std::wstring_view KLogger::GetLogLevelName(std::uint32_t level) { return LogLevelName(level); }

int KLogger::LogArgs(KLogKind kind, std::wstring_view source, std::wstring_view format,
                     WideFormatArgs args) {
  // The level rule first: a message it stops is never formatted.
  if (!PassesLevel(kind, GetLogLevel())) {
    return 0;
  }
  return QueueMessage(kind, source, VFormatWide(format, args));
}

int KLogger::LogText(KLogKind kind, std::wstring_view source, std::wstring text) {
  if (!PassesLevel(kind, GetLogLevel())) {
    return 0;
  }
  return QueueMessage(kind, source, std::move(text));
}

int KLogger::QueueMessage(KLogKind kind, std::wstring_view source, std::wstring text) {
  const KLogKindTraits traits = TraitsOf(kind);
  return QueueEntry(static_cast<std::int32_t>(traits.messageLevel),
                    static_cast<std::int32_t>(traits.typeCode), source, std::move(text));
}

int KLogger::LogInfoArgs(std::wstring_view source, std::wstring_view format, WideFormatArgs args) {
  return LogArgs(KLogKind::kInfo, source, format, args);
}
int KLogger::LogWarningArgs(std::wstring_view source, std::wstring_view format,
                            WideFormatArgs args) {
  return LogArgs(KLogKind::kWarning, source, format, args);
}
int KLogger::LogErrorArgs(std::wstring_view source, std::wstring_view format, WideFormatArgs args) {
  return LogArgs(KLogKind::kError, source, format, args);
}
int KLogger::LogDebugArgs(std::wstring_view source, std::wstring_view format, WideFormatArgs args) {
  return LogArgs(KLogKind::kDebug, source, format, args);
}

int KLogger::SetLogLevel(std::uint32_t level) {
  if (level > KLOGLEVEL_DEBUG) {
    return -1;
  }
  if (level != GetLogLevel()) {
    const KLogKindTraits info = TraitsOf(KLogKind::kInfo);
    QueueEntry(static_cast<std::int32_t>(info.messageLevel),
               static_cast<std::int32_t>(info.typeCode), kLevelChangeSource,
               FormatWide(kLevelChangeFormat, LogLevelName(level)));
  }
  level_.store(level, std::memory_order_relaxed);
  return 0;
}

int KLogger::QueueEntry(std::int32_t level, std::int32_t type, std::wstring_view source,
                        std::wstring text) {
  // Stamped under the queue's lock: entries of several threads reach the
  // files in the order of their times, never with a time going backwards.
  std::unique_lock lock(queueLock_);
  const LocalTime time = clock_.Now();
  if (!workerPresent_) {
    return -1;
  }
  if (stopRequested_) {
    return 0;
  }
  try {
    std::unique_ptr<KLogEntry> entry;
    if (!spareEntries_.empty()) {
      entry = std::move(spareEntries_.back());
      spareEntries_.pop_back();
    } else {
      entry = std::make_unique<KLogEntry>();
    }
    entry->type = type;
    entry->level = level;
    entry->source.assign(source);
    // The text's buffer moves into the entry and the entry's old one is freed
    // by this thread when `text` goes: the buffers are allocated and freed by
    // the calling thread only, so the worker never frees what a caller
    // allocated (which would cost both threads the allocator's lock).
    entry->text.swap(text);
    entry->time = time;
    entry->param = 0;
    const bool wasEmpty = queue_.empty();
    queue_.push_back(std::move(entry));
    // The worker takes the whole queue each time it wakes, so only the first
    // entry after a hand-over needs to wake it. Signalled under the lock, so
    // the worker cannot be deleted in between.
    if (wasEmpty) {
      worker_->Signal();
    }
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return 0;
}

int KLogger::StartWorker() {
  if (worker_) {
    return 0;
  }
  if (shutDown_) {
    return -1;
  }
  {
    std::lock_guard lock(queueLock_);
    workerRunning_ = false;
    stopRequested_ = false;
  }
  auto worker = std::make_unique<KLoggerEventHandler>(*this);
  KLoggerEventHandler* started = worker.get();
  {
    std::lock_guard lock(queueLock_);
    worker_ = std::move(worker);
    workerPresent_ = true;
  }
  started->Start();
  std::unique_lock lock(queueLock_);
  workerStarted_.wait(lock, [this] { return workerRunning_; });
  return 0;
}

int KLogger::AddLogWriter(std::unique_ptr<IfcLogWriter> writer) {
  if (!writer) {
    return 0;
  }
  {
    std::lock_guard lock(queueLock_);
    if (stopRequested_) {
      return 0;
    }
  }
  std::lock_guard lock(writersLock_);
  routes_[std::wstring(kRouteAll)].push_back(writer.get());
  writers_.push_back(std::move(writer));
  return 0;
}

int KLogger::StartNewLogFile() { return QueueEntry(0, kLogCommandStartNewFile, {}, {}); }

int KLogger::Shutdown() {
  shutDown_ = true;
  if (worker_) {
    worker_->Terminate();
    std::unique_ptr<KLoggerEventHandler> stopped;
    {
      std::lock_guard lock(queueLock_);
      workerPresent_ = false;
      stopped = std::move(worker_);
    }
    stopped.reset();
  }
  std::lock_guard lock(writersLock_);
  routes_.clear();
  while (!writers_.empty()) {
    std::unique_ptr<IfcLogWriter> first = std::move(writers_.front());
    writers_.erase(writers_.begin());
    first.reset();
  }
  return 0;
}

}  // namespace portavo
