#include "util/system_error_backend.h"

#include <windows.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "util/text.h"

namespace portavo {
namespace {

// The system's text of `code`, a Win32 error or an HRESULT; empty when the
// system has none.
std::wstring SystemText(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text;
  if (length != 0 && buffer != nullptr) {
    text.assign(buffer, length);
  }
  ::LocalFree(buffer);
  return text;
}

// The C runtime's text of an errno value; empty for a number it does not
// know.
std::wstring ErrnoText(int code) {
  const char* text = std::strerror(code);
  if (text == nullptr || std::string_view(text).starts_with("Unknown error")) {
    return {};
  }
  return Utf8ToWideLenient(text);
}

}  // namespace

namespace system_error_backend {

// The interfaces report errno values on Windows too (util/windows_error.h
// translates a Win32 error where one failed).
std::int32_t LastError() { return errno; }

std::wstring TextOf(std::int32_t code) {
  const auto number = static_cast<DWORD>(code);
  if (number < 1000) {
    return ErrnoText(code);
  }
  std::wstring text = SystemText(number);
  // An HRESULT that wraps a Win32 error reads as that error where the
  // system has no text of its own for it.
  if (text.empty() && (number & 0xFFFF0000u) == 0x80070000u) {
    text = SystemText(number & 0xFFFFu);
  }
  return text;
}

}  // namespace system_error_backend

}  // namespace portavo
