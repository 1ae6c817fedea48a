/*
 * Turns an error code into one line of text: the backend supplies the wording, GetSystemErrorText
 * flattens it and can append the code in hex.
 */
#include "util/system_error.h"

#include "util/format.h"
#include "util/system_error_backend.h"

namespace portavo {

std::wstring GetSystemErrorText(std::int32_t code, bool withCode) {
  // Resolved before the test for 0, so that a last error of 0 also gives an empty text.
  if (code == -1) {
    code = system_error_backend::LastError();
  }
  if (code == 0) {
    return {};
  }
  const std::wstring text = system_error_backend::TextOf(code);
  if (text.empty()) {
    return FormatWide(L"%i", code);
  }
  std::wstring line;
  line.reserve(text.size());
  for (const wchar_t c : text) {
    if (c == L'\n') {
      line.push_back(L' ');
    } else if (c != L'\r') {
      line.push_back(c);
    }
  }
  while (!line.empty() && line.back() == L' ') {
    line.pop_back();
  }
  if (withCode) {
    line += FormatWide(L" (0x%08x)", static_cast<std::uint32_t>(code));
  }
  return line;
}

}  // namespace portavo
