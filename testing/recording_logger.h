// A KLoggerInterface for tests: applies the pass rules at a level the test
// sets, formats what passes like the real logger, and keeps every message
// with its kind, type code, level and source.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "logging/logger_interface.h"

namespace portavo::testing {

struct RecordedMessage {
  KLogKind kind;
  std::uint32_t typeCode;
  std::uint32_t level;
  std::wstring source;
  std::wstring text;
};

class RecordingLogger final : public KLoggerInterface {
 public:
  explicit RecordingLogger(std::uint32_t level = KLOGLEVEL_DEBUG) : level_(level) {}

  void set_level(std::uint32_t level) { level_ = level; }
  std::uint32_t GetLogLevel() const override { return level_; }

  int LogInfoArgs(std::wstring_view source, std::wstring_view format, WideFormatArgs args) override;
  int LogWarningArgs(std::wstring_view source, std::wstring_view format,
                     WideFormatArgs args) override;
  int LogErrorArgs(std::wstring_view source, std::wstring_view format, WideFormatArgs args) override;
  int LogDebugArgs(std::wstring_view source, std::wstring_view format, WideFormatArgs args) override;

  const std::vector<RecordedMessage>& messages() const { return messages_; }
  // The texts of the messages of one kind, in order.
  std::vector<std::wstring> Texts(KLogKind kind) const;
  // How many times a message was formatted (calls that passed the level).
  int formatted() const { return formatted_; }
  void Clear() { messages_.clear(); }

 private:
  int Record(KLogKind kind, std::wstring_view source, std::wstring_view format, WideFormatArgs args);

  std::uint32_t level_;
  std::vector<RecordedMessage> messages_;
  int formatted_ = 0;
};

}  // namespace portavo::testing
