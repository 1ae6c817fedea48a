/*
 * Gathers what log writers receive into one list behind a mutex, which tests copy out, render as
 * text or wait on.
 */
#include "testing/memory_log_writer.h"

#include "util/text.h"

namespace portavo::testing {

void MemoryLogRecord::Add(const std::string& writer, bool command, const KLogEntry& entry) {
  {
    std::lock_guard lock(mutex_);
    entries_.push_back({writer, command, entry});
  }
  // Notified after the lock is released, so a woken waiter can take it; all are woken because each
  // may await a different count.
  changed_.notify_all();
}

std::vector<ReceivedEntry> MemoryLogRecord::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

std::size_t MemoryLogRecord::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::vector<std::string> MemoryLogRecord::Trace() const {
  std::vector<std::string> trace;
  // Works on the copy from entries(), so the mutex is free while lines are built; a command of
  // type 3 from writer "a" gives "a cmd:3".
  for (const ReceivedEntry& received : entries()) {
    std::string line = received.writer.empty() ? std::string() : received.writer + " ";
    line += received.command ? "cmd:" + std::to_string(received.entry.type)
                             : "msg:" + WideToUtf8Lenient(received.entry.text);
    trace.push_back(std::move(line));
  }
  return trace;
}

bool MemoryLogRecord::WaitFor(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so entries that came earlier count too.
  return changed_.wait_for(lock, timeout, [&] { return entries_.size() >= count; });
}

bool MemoryLogRecord::destroyed() const {
  std::lock_guard lock(mutex_);
  return destroyed_;
}

void MemoryLogRecord::MarkDestroyed() {
  std::lock_guard lock(mutex_);
  destroyed_ = true;
}

}  // namespace portavo::testing
