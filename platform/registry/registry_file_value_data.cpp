// The data of registry file values: quoted strings, dword:, hex: and
// hex(N): lists.
#include "platform/registry/registry_file_reading.h"
#include "platform/registry/registry_text.h"
#include "util/text.h"

namespace portavo::registry_detail {
namespace {

// The length is tested first, so a text shorter than the prefix never matches. ParseValueData then
// cuts the prefix off by its length, such as 6 characters for "dword:".
bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && RegistryNamesEqual(text.substr(0, prefix.size()), prefix);
}

// Parses 1 to 8 hexadecimal digits.
bool ParseHexNumber(std::wstring_view text, std::uint32_t& number) {
  // Each digit brings four bits, so eight digits just fill the 32-bit number and nothing is
  // shifted out. Leading zeros count as digits too: "000000001" is refused although its value is
  // 1.
  if (text.empty() || text.size() > 8) {
    return false;
  }
  number = 0;
  for (const wchar_t c : text) {
    const int digit = HexDigitValue(c);
    if (digit < 0) {
      return false;
    }
    number = (number << 4) | static_cast<std::uint32_t>(digit);
  }
  return true;
}

// "text": REG_SZ.
bool ParseStringData(FileReading& reading, std::wstring_view data, RegistryValue& value) {
  std::wstring text;
  std::wstring_view rest;
  // ParseQuoted has already recorded its failure in `reading`, so false is simply passed on.
  if (!ParseQuoted(reading, data, text, rest)) {
    return false;
  }
  // Blanks may follow the closing quote, but nothing else: `"a"  ` is taken and `"a" b` is
  // refused.
  if (!TrimBlanks(rest).empty()) {
    return reading.Fail(L"Unexpected text follows the string.");
  }
  value.type = kRegSz;
  if (!EncodeRegistryString(text, value.data)) {
    return reading.Fail(L"The string cannot be stored as UTF-16.");
  }
  return true;
}

// The digits after "dword:".
bool ParseDwordData(FileReading& reading, std::wstring_view digits, RegistryValue& value) {
  std::uint32_t number = 0;
  if (!ParseHexNumber(TrimBlanks(digits), number)) {
    return reading.Fail(L"The dword value is not 1 to 8 hexadecimal digits.");
  }
  value.type = kRegDword;
  value.data = EncodeRegistryDword(number);
  return true;
}

// Appends the entries of one line of a hex list, its continuation backslash
// removed. Only the end of a line, or of the list, may follow a comma.
bool AppendHexLine(FileReading& reading, std::wstring_view text, RegistryValue& value) {
  // An empty last entry is accepted, so "01,02," adds two bytes and an empty text adds none, while
  // "01,,02" fails. Bytes are appended to what `value.data` already holds; this is how the lines
  // of a list accumulate, and it requires the caller to start with empty data.
  for (std::size_t start = 0;;) {
    const std::size_t comma = text.find(L',', start);
    const bool last = comma == std::wstring_view::npos;
    const std::wstring_view token =
        TrimBlanks(text.substr(start, last ? std::wstring_view::npos : comma - start));
    if (token.empty()) {
      if (!last) {
        return reading.Fail(L"The hex list has an empty entry.");
      }
    } else {
      std::uint32_t byte = 0;
      // ParseHexNumber alone would take up to eight digits. With at most two, the number stays
      // within 0 to 255 and the cast below loses nothing; a single digit such as "a" gives 10.
      if (token.size() > 2 || !ParseHexNumber(token, byte)) {
        return reading.Fail(L"The hex list holds '" + std::wstring(token.substr(0, 16)) +
                            L"', which is not a byte.");
      }
      // Checked before each byte is added, so a list of many continued lines stops at the limit
      // too. Data of exactly the limit is accepted.
      if (value.data.size() >= kMaxValueDataSize) {
        return reading.Fail(L"The value's data is larger than " +
                            std::to_wstring(kMaxValueDataSize) + L" bytes.");
      }
      value.data.push_back(static_cast<std::uint8_t>(byte));
    }
    if (last) {
      return true;
    }
    start = comma + 1;
  }
}

// Comma-separated bytes, continued on the next line after a trailing "\".
bool ParseHexList(FileReading& reading, std::wstring_view text, RegistryValue& value) {
  // After the first line `text` is a view into this string, so it must outlive each round of the
  // loop.
  std::wstring continuation;
  while (true) {
    // Trimmed before the test for the backslash, so blanks after it do not hide the continuation.
    text = TrimBlanks(text);
    const bool more = !text.empty() && text.back() == L'\\';
    if (more) {
      text.remove_suffix(1);
    }
    if (!AppendHexLine(reading, text, value)) {
      return false;
    }
    if (!more) {
      return true;
    }
    // Next returns false at the end of the input as well as on an error. Only when the result is
    // still ok was it the end, which needs a message of its own here.
    if (!reading.lines.Next(continuation, reading.result)) {
      return reading.result.ok() ? reading.Fail(L"The file ends inside a hex list.") : false;
    }
    text = continuation;
  }
}

// In REGEDIT4 files string data in hex form is single-byte text; the
// registry holds UTF-16.
void ConvertSingleByteText(const FileReading& reading, RegistryValue& value) {
  if (!reading.regedit4 ||
      (value.type != kRegSz && value.type != kRegExpandSz && value.type != kRegMultiSz)) {
    return;
  }
  bool ok = true;
  const std::wstring text = DecodeSingleByte(
      std::string_view(reinterpret_cast<const char*>(value.data.data()), value.data.size()), false,
      ok);
  std::u16string units;
  AppendUtf16(text, units);
  // Cleared only now, because the decoding above reads its bytes straight from this buffer.
  value.data.clear();
  AppendLittleEndian(units, value.data);
}

// What follows "hex(": the type number, "):" and the list.
bool ParseTypedHexData(FileReading& reading, std::wstring_view data, RegistryValue& value) {
  // For "2):41,00" the closing mark is at 1, the type is 2 and the list starts at 3. The type is
  // read as hexadecimal, so "a" means 10, and it must be set before the conversion below looks at
  // it.
  const std::size_t close = data.find(L"):");
  if (close == std::wstring_view::npos || !ParseHexNumber(data.substr(0, close), value.type)) {
    return reading.Fail(L"The value type hex(N) is malformed.");
  }
  if (!ParseHexList(reading, data.substr(close + 2), value)) {
    return false;
  }
  ConvertSingleByteText(reading, value);
  return true;
}

}  // namespace

// The first character is taken to be the opening quote and is skipped unchecked; the caller must
// have tested it. `rest` is set only on success and points into `text`.
bool ParseQuoted(FileReading& reading, std::wstring_view text, std::wstring& out,
                 std::wstring_view& rest) {
  out.clear();
  for (std::size_t i = 1; i < text.size(); ++i) {
    const wchar_t c = text[i];
    if (c == L'"') {
      rest = text.substr(i + 1);
      return true;
    }
    if (c == L'\\') {
      if (i + 1 >= text.size()) {
        break;
      }
      // Stepping over the escaped character keeps an escaped quote from ending the string:
      // `"a\"b"` gives `a"b`.
      const wchar_t next = text[++i];
      if (next != L'\\' && next != L'"') {
        return reading.Fail(L"The string holds an unknown escape sequence '\\" +
                            std::wstring(1, next) + L"'.");
      }
      out.push_back(next);
      continue;
    }
    out.push_back(c);
  }
  return reading.Fail(L"The string is not terminated.");
}

// `data` must start directly with the quote or the type word, as no blanks are skipped here. On
// failure `value` may already hold a type or part of the data.
bool ParseValueData(FileReading& reading, std::wstring_view data, RegistryValue& value) {
  if (!data.empty() && data.front() == L'"') {
    return ParseStringData(reading, data, value);
  }
  if (StartsWithNoCase(data, L"dword:")) {
    return ParseDwordData(reading, data.substr(6), value);
  }
  if (StartsWithNoCase(data, L"hex:")) {
    value.type = kRegBinary;
    return ParseHexList(reading, data.substr(4), value);
  }
  if (StartsWithNoCase(data, L"hex(")) {
    return ParseTypedHexData(reading, data.substr(4), value);
  }
  return reading.Fail(L"The value has an unknown type.");
}

}  // namespace portavo::registry_detail
