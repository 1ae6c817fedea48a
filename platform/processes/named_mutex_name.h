// The rules of a named mutex's name, the same on every system (see
// named_mutex.h): which namespace it lives in, and which names are refused.
// Shared by the systems' backends; not for use outside this folder.
#pragma once

#include <optional>
#include <string_view>

namespace portavo {

struct MutexName {
  std::string_view space;  // "Global" or "Local" (a bare name is a local one)
  std::string_view name;   // the name without its namespace prefix
};

// `full` split into namespace and name; nothing, with errno EINVAL or
// ENAMETOOLONG, when the name is refused. Both views point into `full`.
std::optional<MutexName> ParseMutexName(std::string_view full);

}  // namespace portavo
