// One-line texts for system error codes.
//
// Codes below 1000 are the operating system's (errno values). The platform
// layer's own numbers follow the Windows ones where callers test them: the
// service manager's (1051 and up) and the component runtime's result codes
// (HRESULTs, negative as 32-bit signed values) have texts of their own here.
// Thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace portavo {

// The text of `code`; -1 stands for the calling thread's last error (errno)
// at the moment of the call. Code 0 gives an empty text. Line breaks of the
// text become blanks; with `withCode`, " (0x%08x)" with the code follows. A
// code without a text gives the code in decimal, and `withCode` adds nothing.
std::wstring GetSystemErrorText(std::int32_t code, bool withCode);

}  // namespace portavo
