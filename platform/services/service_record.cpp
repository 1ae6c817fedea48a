/*
 * Turns a service's status record into text and back. Parsing is strict: the fixed header, then
 * six key=value lines in one order, each number held to its own limit, and nothing after the last
 * line feed. Formatting writes the same lines in the same order, so the parser's field table and
 * the formatter must change together. Salvaging scans a text that need not be a record and shares
 * only the number check with the parser.
 */
#include "platform/services/service_record.h"

namespace portavo::service_detail {
namespace {

constexpr std::string_view kHeader = "portavo-service-status 1";
constexpr std::uint64_t kMaxSigned64 = ~0ULL >> 1;

bool ParseNumber(std::string_view text, std::uint64_t limit, std::uint64_t& number) {
  // Nineteen digits are at most 9999999999999999999, which is below 2^64, so the sum cannot
  // overflow before the limit is checked. A leading zero is refused: "0" passes, "07" does not.
  if (text.empty() || text.size() > 19 || (text.size() > 1 && text.front() == '0')) {
    return false;
  }
  number = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return number <= limit;
}

}  // namespace

std::optional<StatusRecord> ParseServiceRecord(std::string_view text) {
  if (text.size() > kMaxServiceRecordSize) {
    return std::nullopt;
  }
  // Takes one line off the front of `text`. A last line without its line feed counts as missing,
  // so a record cut short fails.
  const auto nextLine = [&text](std::string_view& line) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      return false;
    }
    line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return true;
  };
  std::string_view line;
  if (!nextLine(line) || line != kHeader) {
    return std::nullopt;
  }
  const struct {
    std::string_view key;
    std::uint64_t limit;
  } fields[] = {{"state", 7},        {"checkpoint", 0xFFFFFFFFu}, {"waithint", 0xFFFFFFFFu},
                {"pid", 0x7FFFFFFF}, {"starttime", kMaxSigned64}, {"sequence", kMaxSigned64}};
  std::uint64_t values[6] = {};
  for (std::size_t i = 0; i < 6; ++i) {
    if (!nextLine(line)) {
      return std::nullopt;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos || line.substr(0, equals) != fields[i].key ||
        !ParseNumber(line.substr(equals + 1), fields[i].limit, values[i])) {
      return std::nullopt;
    }
  }
  // The table holds upper limits only, so state 0 is refused here.
  if (!text.empty() || values[0] < 1) {
    return std::nullopt;
  }
  StatusRecord record;
  record.state = static_cast<std::uint32_t>(values[0]);
  record.checkPoint = static_cast<std::uint32_t>(values[1]);
  record.waitHint = static_cast<std::uint32_t>(values[2]);
  record.processId = static_cast<int>(values[3]);
  record.startTime = values[4];
  record.sequence = values[5];
  return record;
}

std::optional<int> SalvageServiceRecordPid(std::string_view text) {
  std::optional<int> found;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    std::uint64_t pid = 0;
    // An unusable pid line is passed over and does not count as a second one: "pid=0" followed by
    // "pid=12" still gives 12.
    if (!line.starts_with("pid=") || !ParseNumber(line.substr(4), 0x7FFFFFFF, pid) || pid == 0) {
      continue;
    }
    if (found) {
      return std::nullopt;
    }
    found = static_cast<int>(pid);
  }
  return found;
}

std::string FormatServiceRecord(const StatusRecord& record) {
  std::string text(kHeader);
  text += "\nstate=" + std::to_string(record.state);
  text += "\ncheckpoint=" + std::to_string(record.checkPoint);
  text += "\nwaithint=" + std::to_string(record.waitHint);
  text += "\npid=" + std::to_string(record.processId);
  text += "\nstarttime=" + std::to_string(record.startTime);
  text += "\nsequence=" + std::to_string(record.sequence) + "\n";
  return text;
}

}  // namespace portavo::service_detail
