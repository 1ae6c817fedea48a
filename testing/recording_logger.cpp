/*
 * Keeps log messages in memory for tests: each level's call hands its kind to Record, which
 * filters, formats and stores, and Texts reads the results back by kind.
 */
#include "testing/recording_logger.h"

namespace portavo::testing {

int RecordingLogger::Record(KLogKind kind, std::wstring_view source, std::wstring_view format,
                            WideFormatArgs args) {
  // A kind the level filters out returns 0 here, before its text is formatted, and leaves both the
  // count and the stored messages unchanged.
  if (!PassesLevel(kind, level_)) {
    return 0;
  }
  ++formatted_;
  const KLogKindTraits traits = TraitsOf(kind);
  // The source is only a view of the caller's characters, so it is copied to outlive the call.
  messages_.push_back({kind, traits.typeCode, traits.messageLevel, std::wstring(source),
                       VFormatWide(format, args)});
  return 1;
}

int RecordingLogger::LogInfoArgs(std::wstring_view source, std::wstring_view format,
                                 WideFormatArgs args) {
  return Record(KLogKind::kInfo, source, format, args);
}
int RecordingLogger::LogWarningArgs(std::wstring_view source, std::wstring_view format,
                                    WideFormatArgs args) {
  return Record(KLogKind::kWarning, source, format, args);
}
int RecordingLogger::LogErrorArgs(std::wstring_view source, std::wstring_view format,
                                  WideFormatArgs args) {
  return Record(KLogKind::kError, source, format, args);
}
int RecordingLogger::LogDebugArgs(std::wstring_view source, std::wstring_view format,
                                  WideFormatArgs args) {
  return Record(KLogKind::kDebug, source, format, args);
}

// Keeps the order of recording; empty when no message of that kind passed the level.
std::vector<std::wstring> RecordingLogger::Texts(KLogKind kind) const {
  std::vector<std::wstring> texts;
  for (const RecordedMessage& message : messages_) {
    if (message.kind == kind) {
      texts.push_back(message.text);
    }
  }
  return texts;
}

}  // namespace portavo::testing
