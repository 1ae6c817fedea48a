#include "util/format.h"

namespace portavo {

std::wstring VFormatWide(std::wstring_view format, WideFormatArgs args) {
  std::wstring text;
  try {
    text = fmt::vsprintf(format, args);
  } catch (const fmt::format_error&) {
    text.assign(format);
  }
  if (text.size() > kMaxFormattedLength) {
    text.resize(kMaxFormattedLength);
  }
  return text;
}

}  // namespace portavo
