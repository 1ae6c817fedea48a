// KLogger: the logging engine behind KLoggerInterface.
//
// A log call checks the level rule, formats its message in the caller's
// thread, stamps it with the local time into a KLogEntry and appends it to a
// queue. One worker thread per logger takes the queue in batches and hands
// each entry to the logger's writers, so file output never holds up the
// caller. Writer commands (type codes from kLogCommandBase on) travel through
// the same queue, in order with the messages, and reach every writer.
//
// Threads: log calls and QueueEntry may come from any thread. AddLogWriter,
// AddFileLogWriter, StartNewLogFile, StartWorker and Shutdown belong to the
// thread that owns the logger. Writers are called only by the worker, one
// call at a time; their destructors run on the thread that calls Shutdown.
//
// Locks: `queueLock` guards the queue and the stop request; `writersLock`
// guards the writers and their routes. `writersLock` may be taken while
// `queueLock` is held, never the other way round.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "logging/log_levels.h"
#include "logging/logger_interface.h"
#include "platform/system/clock.h"

namespace portavo {

// Writer command: start a new file. The entry's source names the writer it
// is meant for; an empty source addresses every writer.
inline constexpr std::int32_t kLogCommandStartNewFile = 65539;

// One queued message or writer command; owned by the queue, then by the
// worker, which deletes it after delivery.
struct KLogEntry {
  KLogEntry() = default;
  KLogEntry(const KLogEntry&) = default;
  KLogEntry& operator=(const KLogEntry&) = default;
  virtual ~KLogEntry() = default;

  bool IsCommand() const { return type >= static_cast<std::int32_t>(kLogCommandBase); }

  std::int32_t type = 0;   // message type code, or a command code
  std::int32_t level = 0;  // the message's level value; 0 for commands
  std::wstring source;     // empty for commands meant for every writer
  std::wstring text;       // the formatted message
  LocalTime time;          // local time of the log call
  std::int32_t param = 0;  // numeric argument of a command; 0 here
};

// What the logger core calls. Not thread-safe itself: the core calls one
// writer from one thread at a time. Results are ignored by the core.
class IfcLogWriter {
 public:
  virtual ~IfcLogWriter() = default;
  // Writes one ordinary entry.
  virtual int WriteEntry(const KLogEntry& entry) = 0;
  // Acts on one command entry; ignores anything else.
  virtual int HandleCommand(const KLogEntry& entry) = 0;
};

class KLogger : public KLoggerInterface {
 public:
  // `clock` stamps the entries and names the files of the writers added
  // through AddFileLogWriter; it must outlive the logger.
  explicit KLogger(const Clock& clock = SystemClock());
  KLogger(const KLogger&) = delete;
  KLogger& operator=(const KLogger&) = delete;
  // Shutdown: entries already queued are written, then the writers go.
  virtual ~KLogger();

  std::uint32_t GetLogLevel() const override;
  int LogInfoArgs(std::wstring_view source, std::wstring_view format, WideFormatArgs args) override;
  int LogWarningArgs(std::wstring_view source, std::wstring_view format,
                     WideFormatArgs args) override;
  int LogErrorArgs(std::wstring_view source, std::wstring_view format,
                   WideFormatArgs args) override;
  int LogDebugArgs(std::wstring_view source, std::wstring_view format,
                   WideFormatArgs args) override;

  // 0 when accepted; -1 (level unchanged, nothing logged) above
  // KLOGLEVEL_DEBUG. A change queues "Loglevel changed to: <name>" whatever
  // the old and new levels are; setting the current level queues nothing.
  int SetLogLevel(std::uint32_t level);
  static std::wstring_view GetLogLevelName(std::uint32_t level);

  // Queues an entry stamped with the time now. 0 when queued, or dropped
  // because the logger is stopping; -1 when no worker exists (never started,
  // or shut down) or the entry could not be made.
  int QueueEntry(std::int32_t level, std::int32_t type, std::wstring_view source,
                 std::wstring text);

  // Starts the worker if there is none and returns once it runs: 0. After
  // Shutdown the logger stays shut down and this returns -1.
  int StartWorker();

  // Takes the writer and files it under the route "*", after those already
  // there. A writer offered while no worker runs (not started, or stopping)
  // is destroyed at once. Returns 0.
  int AddLogWriter(std::unique_ptr<IfcLogWriter> writer);

  // Starts the worker and adds a KFileLogWriter (logging/file_log_writer.h)
  // for `fileName` in `folder` with the option bits `options`; keepOpen false
  // adds the option to close the file after each line. Returns 0 whatever
  // happens to the file later.
  int AddFileLogWriter(std::wstring_view folder, std::wstring_view fileName, bool keepOpen,
                       std::uint32_t options);

  // Queues the command "start a new file" for every writer; messages queued
  // before it go to the old file, those after it to the new one. The result
  // of QueueEntry.
  int StartNewLogFile();

  // Stops the worker after it has delivered every entry queued so far, then
  // destroys all writers. Later log calls are dropped with -1. A second call
  // does nothing. Returns 0.
  int Shutdown();

  const Clock& clock() const { return clock_; }

 protected:
  // Applies the level rule of `kind` and queues the already formatted
  // `text` unchanged (it is not read as a format). For the overrides of the
  // log operations that need the formatted text themselves.
  int LogText(KLogKind kind, std::wstring_view source, std::wstring text);

 private:
  class KLoggerEventHandler;

  int LogArgs(KLogKind kind, std::wstring_view source, std::wstring_view format,
              WideFormatArgs args);
  int QueueMessage(KLogKind kind, std::wstring_view source, std::wstring text);

  const Clock& clock_;
  std::atomic<std::uint32_t> level_{KLOGLEVEL_CRITICAL};

  std::mutex queueLock_;
  std::vector<std::unique_ptr<KLogEntry>> queue_;  // guarded by queueLock_
  // Delivered entries handed back by the worker for reuse; guarded by
  // queueLock_.
  std::vector<std::unique_ptr<KLogEntry>> spareEntries_;
  bool stopRequested_ = true;              // guarded by queueLock_
  bool workerPresent_ = false;             // guarded by queueLock_
  bool workerRunning_ = false;             // guarded by queueLock_
  std::condition_variable workerStarted_;  // with queueLock_

  std::unique_ptr<KLoggerEventHandler> worker_;  // owner thread only
  bool shutDown_ = false;                        // owner thread only

  std::mutex writersLock_;
  std::vector<std::unique_ptr<IfcLogWriter>> writers_;  // guarded by writersLock_
  // Route key -> writers (owned by writers_). Guarded by writersLock_.
  std::map<std::wstring, std::vector<IfcLogWriter*>, std::less<>> routes_;
};

}  // namespace portavo
