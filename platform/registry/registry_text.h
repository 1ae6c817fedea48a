// Text conversions private to the registry code: the platform layer stands on
// nothing of ours, so it carries the few it needs. Thread-safe, no state.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace portavo::registry_detail {

inline bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
inline bool IsEncodable(wchar_t c) {
  const auto u = static_cast<char32_t>(c);
  return u <= 0x10FFFF && !IsSurrogate(u);
}

// Appends `text` as UTF-16 code units; false (nothing appended) for a
// surrogate or a value above U+10FFFF.
bool AppendUtf16(std::wstring_view text, std::u16string& units);
// Appends the UTF-16LE bytes of `units`.
void AppendLittleEndian(std::u16string_view units, std::vector<std::uint8_t>& bytes);
// Strict UTF-16 decoding: false for an unpaired surrogate.
bool DecodeUtf16(std::u16string_view units, std::wstring& text);
// Units of UTF-16LE bytes (an odd last byte is dropped).
std::u16string UnitsOfLittleEndian(const std::uint8_t* bytes, std::size_t size);

// UTF-8 for the store's names. Encoding is only called for checked names.
std::string ToUtf8(std::wstring_view text);
// Strict decoding; false for anything that is not well-formed UTF-8.
bool FromUtf8(std::string_view utf8, std::wstring& text);

}  // namespace portavo::registry_detail
