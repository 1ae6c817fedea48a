// What a backend of the registry (registry_posix.cpp, registry_win32.cpp)
// gives the portable parts.
#pragma once

#include <string>

#include "platform/registry/registry.h"

namespace portavo::registry_detail {

// The one-line text of a result that has no text of ours: the system's text
// on Windows, where results are the system's error numbers; "Registry error
// N." where the system has none for it.
std::wstring OtherResultText(RegStatus status);

}  // namespace portavo::registry_detail
