// The status record of a service, as the file run/services/NAME holds it:
//
//   portavo-service-status 1
//   state=4
//   checkpoint=0
//   waithint=0
//   pid=1234
//   starttime=567890
//   sequence=17
//
// Lines end with a line feed, fields come in this order, numbers are decimal.
// Private to the service manager and its tests. Thread-safe, no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace portavo::service_detail {

struct StatusRecord {
  std::uint32_t state = 1;  // 1 to 7
  std::uint32_t checkPoint = 0;
  std::uint32_t waitHint = 0;
  int processId = 0;
  std::uint64_t startTime = 0;  // of the process, see ReadProcessStartTime
  std::uint64_t sequence = 0;   // counts every write, so a control sees answers

  bool operator==(const StatusRecord&) const = default;
};

// The largest record text read.
inline constexpr std::size_t kMaxServiceRecordSize = 4096;

// The record of `text`; nothing when it is not one exactly. A record is
// written whole and flushed before it takes its name, so a file that is not
// one has been damaged since.
std::optional<StatusRecord> ParseServiceRecord(std::string_view text);

// The process id that a damaged record text may still name: the value of its
// one "pid=N" line (N from 1 to 2^31 - 1); nothing when there is no such
// line, or more than one. Only a hint: the process must be checked before
// it is taken for the service's.
std::optional<int> SalvageServiceRecordPid(std::string_view text);

// The text of `record`, which ParseServiceRecord reads back as `record`
// when its state lies in 1 to 7 and its numbers in their ranges.
std::string FormatServiceRecord(const StatusRecord& record);

}  // namespace portavo::service_detail
