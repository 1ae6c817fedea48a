/*
 * Splits a full mutex name into its namespace and the rest, then refuses a rest that could not
 * serve as one plain file name.
 */
#include "platform/processes/named_mutex_name.h"

#include <cerrno>

#include "platform/processes/named_mutex.h"

namespace portavo {

std::optional<MutexName> ParseMutexName(std::string_view full) {
  MutexName parsed{"Local", full};
  // Prefixes match by exact case: "global\x" counts as a bare name and is then refused for its
  // backslash.
  if (full.starts_with(kGlobalNamespacePrefix)) {
    parsed = {"Global", full.substr(kGlobalNamespacePrefix.size())};
  } else if (full.starts_with(kLocalNamespacePrefix)) {
    parsed = {"Local", full.substr(kLocalNamespacePrefix.size())};
  }
  const std::string_view name = parsed.name;
  // The explicit length 3 keeps the zero character in the searched set.
  if (name.empty() || name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    errno = EINVAL;
    return std::nullopt;
  }
  if (name.size() > kMaxMutexNameLength) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  return parsed;
}

}  // namespace portavo
