#include "engine/unified_diff.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>
#include <dtl/dtl.hpp>

#include "util/text.h"

namespace portavo {

bool IsText(const std::string& bytes) {
  std::wstring wide;
  return bytes.find('\0') == std::string::npos && Utf8ToWide(bytes, wide);
}

namespace {

// Unchanged lines shown around each change, as diff -u shows them.
constexpr std::size_t kDiffContext = 3;

// The lines of `text`, each with its line end; the last may have none.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::size_t length = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return lines;
}

// One side of a hunk's header as diff -u writes it: lines from `start`
// (0-based), the count left out when it is 1; an empty range names the line
// before it.
std::string HunkRange(char sign, std::size_t start, std::size_t count) {
  std::string text = fmt::format("{}{}", sign, count == 0 ? start : start + 1);
  if (count != 1) {
    text += fmt::format(",{}", count);
  }
  return text;
}

}  // namespace

std::string UnifiedDiff(const std::string& before, const std::string& after,
                        const std::string& from, const std::string& to) {
  dtl::Diff<std::string> diff(SplitLines(before), SplitLines(after));
  diff.onHuge();
  diff.compose();
  const auto script = diff.getSes().getSequence();
  const std::size_t n = script.size();
  // Lines of each side before the script's element i.
  std::vector<std::size_t> oldAt(n + 1, 0);
  std::vector<std::size_t> newAt(n + 1, 0);
  for (std::size_t i = 0; i < n; ++i) {
    oldAt[i + 1] = oldAt[i] + (script[i].second.type != dtl::SES_ADD ? 1 : 0);
    newAt[i + 1] = newAt[i] + (script[i].second.type != dtl::SES_DELETE ? 1 : 0);
  }
  const auto common = [&script](std::size_t i) { return script[i].second.type == dtl::SES_COMMON; };
  std::string text = "--- " + from + "\n+++ " + to + "\n";
  for (std::size_t at = 0;;) {
    while (at < n && common(at)) {
      ++at;
    }
    if (at == n) {
      return text;
    }
    const std::size_t start = at >= kDiffContext ? at - kDiffContext : 0;
    std::size_t end = at;
    for (;;) {
      while (end < n && !common(end)) {
        ++end;
      }
      std::size_t next = end;
      while (next < n && common(next)) {
        ++next;
      }
      if (next < n && next - end <= 2 * kDiffContext) {
        end = next;
        continue;
      }
      end = std::min(next, end + kDiffContext);
      break;
    }
    text += "@@ " + HunkRange('-', oldAt[start], oldAt[end] - oldAt[start]) + " " +
            HunkRange('+', newAt[start], newAt[end] - newAt[start]) + " @@\n";
    for (std::size_t i = start; i < end; ++i) {
      const dtl::edit_t type = script[i].second.type;
      text += type == dtl::SES_ADD ? '+' : type == dtl::SES_DELETE ? '-' : ' ';
      text += script[i].first;
      if (!script[i].first.ends_with('\n')) {
        text += "\n\\ No newline at end of file\n";
      }
    }
    at = end;
  }
}

}  // namespace portavo
