// What each system gives GetSystemErrorText (util/system_error.h): its own
// backend, system_error_posix.cpp or system_error_win32.cpp.
#pragma once

#include <cstdint>
#include <string>

namespace portavo::system_error_backend {

// The calling thread's last error: errno, or GetLastError() on Windows.
std::int32_t LastError();

// The system's text of `code`, possibly with line breaks; empty when it has
// none.
std::wstring TextOf(std::int32_t code);

}  // namespace portavo::system_error_backend
