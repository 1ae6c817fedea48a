/*
 * Converts identifiers to and from their fixed 38-character text. Both directions work one
 * hexadecimal digit at a time, highest first, and keep the last eight bytes in array order, so
 * formatting a parsed text gives it back in upper case.
 */
#include "platform/component/com_types.h"

#include "util/text.h"

namespace portavo {
namespace {

constexpr wchar_t kHexDigits[] = L"0123456789ABCDEF";

void AppendHex(std::wstring& text, std::uint64_t value, int digits) {
  // Leading zeros are kept, which the fixed layout needs: 0x40DC with 4 digits uses shifts 12, 8,
  // 4, 0 and gives "40DC", while 0 gives "0000".
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    text.push_back(kHexDigits[(value >> shift) & 0xF]);
  }
}

// Reads `digits` hexadecimal digits of `text` from `at`.
std::optional<std::uint64_t> ReadHex(std::wstring_view text, std::size_t at, int digits) {
  std::uint64_t value = 0;
  for (int i = 0; i < digits; ++i) {
    // No bounds check here: the caller must have checked the length of the text.
    const int digit = HexDigitValue(text[at + static_cast<std::size_t>(i)]);
    if (digit < 0) {
      return std::nullopt;
    }
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

}  // namespace

std::wstring GuidToString(const GUID& guid) {
  std::wstring text;
  text.reserve(38);
  text.push_back(L'{');
  AppendHex(text, guid.data1, 8);
  text.push_back(L'-');
  AppendHex(text, guid.data2, 4);
  text.push_back(L'-');
  AppendHex(text, guid.data3, 4);
  text.push_back(L'-');
  AppendHex(text, guid.data4[0], 2);
  AppendHex(text, guid.data4[1], 2);
  text.push_back(L'-');
  for (std::size_t i = 2; i < 8; ++i) {
    AppendHex(text, guid.data4[i], 2);
  }
  text.push_back(L'}');
  return text;
}

std::optional<GUID> ParseGuid(std::wstring_view text) {
  // {XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}
  // 0        9    14   19   24           37
  if (text.size() != 38 || text[0] != L'{' || text[37] != L'}' || text[9] != L'-' ||
      text[14] != L'-' || text[19] != L'-' || text[24] != L'-') {
    return std::nullopt;
  }
  // The length was tested before any character, so every fixed position from here on exists.
  GUID guid;
  const auto data1 = ReadHex(text, 1, 8);
  const auto data2 = ReadHex(text, 10, 4);
  const auto data3 = ReadHex(text, 15, 4);
  if (!data1 || !data2 || !data3) {
    return std::nullopt;
  }
  guid.data1 = static_cast<std::uint32_t>(*data1);
  guid.data2 = static_cast<std::uint16_t>(*data2);
  guid.data3 = static_cast<std::uint16_t>(*data3);
  // The gap from 22 to 25 steps over the hyphen at 24; the last pair, 35 and 36, ends just before
  // the brace.
  const std::size_t byteStarts[8] = {20, 22, 25, 27, 29, 31, 33, 35};
  for (std::size_t i = 0; i < 8; ++i) {
    const auto byte = ReadHex(text, byteStarts[i], 2);
    if (!byte) {
      return std::nullopt;
    }
    guid.data4[i] = static_cast<std::uint8_t>(*byte);
  }
  return guid;
}

}  // namespace portavo
