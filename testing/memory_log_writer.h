// A log writer for tests: counts and keeps every entry and command it
// receives, in order, into a record that outlives the writer (the logger
// deletes its writers at shutdown). Thread-safe, so a test may read the
// record while the logger's worker delivers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "logging/logger.h"

namespace portavo::testing {

struct ReceivedEntry {
  std::string writer;    // the name of the writer that received it
  bool command = false;  // came through HandleCommand
  KLogEntry entry;
};

class MemoryLogRecord {
 public:
  void Add(const std::string& writer, bool command, const KLogEntry& entry);
  std::vector<ReceivedEntry> entries() const;
  std::size_t size() const;
  // "msg:TEXT" for ordinary entries and "cmd:CODE" for commands, in order,
  // each prefixed with "WRITER " when the writer has a name.
  std::vector<std::string> Trace() const;
  // Waits until at least `count` entries arrived; false on time-out.
  bool WaitFor(std::size_t count, std::chrono::milliseconds timeout) const;
  bool destroyed() const;
  void MarkDestroyed();

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<ReceivedEntry> entries_;
  bool destroyed_ = false;
};

class MemoryLogWriter final : public IfcLogWriter {
 public:
  explicit MemoryLogWriter(std::shared_ptr<MemoryLogRecord> record, std::string name = {})
      : record_(std::move(record)), name_(std::move(name)) {}
  ~MemoryLogWriter() override { record_->MarkDestroyed(); }

  int WriteEntry(const KLogEntry& entry) override {
    record_->Add(name_, false, entry);
    return 0;
  }
  int HandleCommand(const KLogEntry& entry) override {
    record_->Add(name_, true, entry);
    return 0;
  }

 private:
  std::shared_ptr<MemoryLogRecord> record_;
  std::string name_;
};

}  // namespace portavo::testing
