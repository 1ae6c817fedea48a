// The registry's UTF-16LE data: its values and registry files hold text as
// UTF-16 code units in little-endian bytes. The conversions between wide
// text, UTF-8 and UTF-16 themselves are util/text.h's. Thread-safe, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace portavo::registry_detail {

// Whether one wide character can be written as UTF-16 by itself (not a
// surrogate, not above U+10FFFF).
inline bool IsEncodable(wchar_t c) {
  const auto u = static_cast<char32_t>(c);
  return u <= 0x10FFFF && !(u >= 0xD800 && u <= 0xDFFF);
}

// Appends `text` as UTF-16 code units; false (nothing appended) for a
// surrogate or a value above U+10FFFF.
bool AppendUtf16(std::wstring_view text, std::u16string& units);
// Appends the UTF-16LE bytes of `units`.
void AppendLittleEndian(std::u16string_view units, std::vector<std::uint8_t>& bytes);
// Units of UTF-16LE bytes (an odd last byte is dropped).
std::u16string UnitsOfLittleEndian(const std::uint8_t* bytes, std::size_t size);

}  // namespace portavo::registry_detail
