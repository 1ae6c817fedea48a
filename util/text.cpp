#include "util/text.h"

namespace portavo {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
bool IsScalarValue(char32_t c) { return c <= 0x10FFFF && !IsSurrogate(c); }

// Decodes one UTF-8 sequence at `pos`. On success stores the code point and
// advances `pos`; on failure advances `pos` past the longest invalid prefix
// (at least one byte), so lenient decoding emits one U+FFFD per bad sequence.
bool DecodeUtf8(std::string_view in, std::size_t& pos, char32_t& out) {
  // Plain char may be signed; without the cast, bytes from 0x80 up could compare as negative.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in[i]); };
  const unsigned char lead = byte(pos);
  if (lead < 0x80) {
    out = lead;
    ++pos;
    return true;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // C0 and C1 could only start overlong forms of ASCII, 80 to BF are continuation bytes, and leads
  // above F4 would pass U+10FFFF; these all end in the last branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1Fu;
    minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0Fu;
    minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07u;
    minimum = 0x10000;
  } else {
    ++pos;
    return false;
  }
  // Each continuation byte adds six bits: for E2 82 AC the value goes from 2 to 0x82 to 0x20AC.
  std::size_t i = 1;
  for (; i < length; ++i) {
    if (pos + i >= in.size() || (byte(pos + i) & 0xC0u) != 0x80u) {
      break;
    }
    value = (value << 6) | (byte(pos + i) & 0x3Fu);
  }
  if (i < length) {
    // `pos` stops at the byte that broke the sequence, so that byte is read afresh: E2 82 41 gives
    // one U+FFFD and then "A".
    pos += i;
    return false;
  }
  pos += length;
  // Well formed but still refused: E0 80 80 gives 0, below the minimum 0x800, and ED A0 80 gives
  // the surrogate D800. The bytes are already consumed, so each counts as one invalid sequence.
  if (value < minimum || !IsScalarValue(value)) {
    return false;
  }
  out = value;
  return true;
}

// Does not check `c`: the conversion templates pass only what a decoder accepted, or kReplacement.
void EncodeUtf8(char32_t c, std::string& out) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0u | (c >> 6)));
    out.push_back(static_cast<char>(0x80u | (c & 0x3Fu)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0u | (c >> 12)));
    out.push_back(static_cast<char>(0x80u | ((c >> 6) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | (c & 0x3Fu)));
  } else {
    out.push_back(static_cast<char>(0xF0u | (c >> 18)));
    out.push_back(static_cast<char>(0x80u | ((c >> 12) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | ((c >> 6) & 0x3Fu)));
    out.push_back(static_cast<char>(0x80u | (c & 0x3Fu)));
  }
}

// Decodes one UTF-16 unit or pair at `pos`; false for an unpaired surrogate.
template <typename Unit>
bool DecodeUtf16Units(std::basic_string_view<Unit> in, std::size_t& pos, char32_t& out) {
  const auto unit = static_cast<char32_t>(in[pos++]);
  if (unit < 0xD800 || unit > 0xDFFF) {
    out = unit;
    return true;
  }
  // Fails for a low surrogate in first place and for a high one without a low one after it. Only
  // the first unit is consumed, so the next is decoded on its own.
  if (unit >= 0xDC00 || pos >= in.size() || static_cast<char32_t>(in[pos]) < 0xDC00 ||
      static_cast<char32_t>(in[pos]) > 0xDFFF) {
    return false;
  }
  // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  out = 0x10000 + ((unit - 0xD800) << 10) + (static_cast<char32_t>(in[pos]) - 0xDC00);
  ++pos;
  return true;
}

// A plain function, because the conversion templates cannot deduce their `decode` type from the
// name of a template.
bool DecodeUtf16(std::u16string_view in, std::size_t& pos, char32_t& out) {
  return DecodeUtf16Units(in, pos, out);
}

// Wide text is UTF-16 where wchar_t has 16 bits (Windows) and UTF-32
// elsewhere; these two read and write one code point of it.
constexpr bool kWideIsUtf16 = sizeof(wchar_t) == 2;

// Decodes one code point at `pos`; false for a surrogate that is not part of
// a pair (UTF-16) or any surrogate or value past U+10FFFF (UTF-32).
bool DecodeWide(std::wstring_view in, std::size_t& pos, char32_t& out) {
  if constexpr (kWideIsUtf16) {
    return DecodeUtf16Units(in, pos, out);
  } else {
    out = static_cast<char32_t>(in[pos++]);
    return IsScalarValue(out);
  }
}

void AppendWide(char32_t c, std::wstring& out) {
  if (kWideIsUtf16 && c >= 0x10000) {
    // The reverse of the pair decoding: 0x1F600 less 0x10000 is 0xF600, whose upper bits 0x3D and
    // lower ten bits 0x200 give D83D DE00.
    out.push_back(static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10)));
    out.push_back(static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  } else {
    out.push_back(static_cast<wchar_t>(c));
  }
}

void AppendUtf16(char32_t c, std::u16string& out) {
  if (c < 0x10000) {
    out.push_back(static_cast<char16_t>(c));
  } else {
    out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  }
}

// Converts all of `in` from one encoding into another: `decode` reads one
// code point at `pos` (false for an invalid sequence), `encode` appends one.
// False (and `out` empty) at the first invalid sequence.
template <typename Out, typename In, typename Decode, typename Encode>
bool ConvertStrict(In in, Out& out, Decode decode, Encode encode) {
  out.clear();
  // Built aside, so that a failure halfway leaves `out` empty and not partly filled.
  Out result;
  result.reserve(in.size());
  for (std::size_t pos = 0; pos < in.size();) {
    char32_t c = 0;
    if (!decode(in, pos, c)) {
      return false;
    }
    encode(c, result);
  }
  out = std::move(result);
  return true;
}

// The same, each invalid sequence becoming U+FFFD.
template <typename Out, typename In, typename Decode, typename Encode>
Out ConvertLenient(In in, Decode decode, Encode encode) {
  Out result;
  result.reserve(in.size());
  for (std::size_t pos = 0; pos < in.size();) {
    char32_t c = 0;
    // The return value decides, not `c`: DecodeWide can store a value that it refuses.
    encode(decode(in, pos, c) ? c : kReplacement, result);
  }
  return result;
}

bool IsWhiteSpace(char32_t c) {
  return c == U' ' || c == U'\t' || c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r';
}

template <typename Char>
std::basic_string<Char> Trim(std::basic_string_view<Char> text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsWhiteSpace(static_cast<char32_t>(text[begin]))) {
    ++begin;
  }
  // Stopping at `begin` keeps the length from going below zero when the text is all white space;
  // the result is then empty.
  while (end > begin && IsWhiteSpace(static_cast<char32_t>(text[end - 1]))) {
    --end;
  }
  return std::basic_string<Char>(text.substr(begin, end - begin));
}

}  // namespace

std::size_t SplitText(std::wstring_view text, std::wstring_view separator,
                      std::list<std::wstring>& pieces) {
  std::size_t count = 0;
  std::wstring_view rest = text;
  while (!rest.empty()) {
    // An empty separator counts as not found; find would report position 0 each time, nothing
    // would be removed and the loop would not end.
    const std::size_t at = separator.empty() ? std::wstring_view::npos : rest.find(separator);
    if (at == std::wstring_view::npos) {
      pieces.emplace_back(rest);
      ++count;
      break;
    }
    pieces.emplace_back(rest.substr(0, at));
    ++count;
    // After a final separator the rest is empty and the loop ends: "a;b;" gives "a" and "b", while
    // "a;;b" gives an empty piece in the middle.
    rest.remove_prefix(at + separator.size());
  }
  return count;
}

void WideToNarrow(std::wstring_view wide, std::string& narrow) {
  // Filled with zeros first, so that stopping early leaves the tail zero: "a", U+20AC, "b" becomes
  // the byte of "a" and two zeros.
  narrow.assign(wide.size(), '\0');
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const auto c = static_cast<char32_t>(wide[i]);
    if (c > 0xFF) {
      break;
    }
    narrow[i] = static_cast<char>(static_cast<unsigned char>(c));
  }
}

bool Utf8ToWide(std::string_view utf8, std::wstring& wide) {
  return ConvertStrict(utf8, wide, DecodeUtf8, AppendWide);
}

std::wstring Utf8ToWideLenient(std::string_view utf8) {
  return ConvertLenient<std::wstring>(utf8, DecodeUtf8, AppendWide);
}

bool WideToUtf8(std::wstring_view wide, std::string& utf8) {
  return ConvertStrict(wide, utf8, DecodeWide, EncodeUtf8);
}

std::string WideToUtf8Lenient(std::wstring_view wide) {
  return ConvertLenient<std::string>(wide, DecodeWide, EncodeUtf8);
}

bool Utf16ToWide(std::u16string_view utf16, std::wstring& wide) {
  return ConvertStrict(utf16, wide, DecodeUtf16, AppendWide);
}

std::wstring Utf16ToWideLenient(std::u16string_view utf16) {
  return ConvertLenient<std::wstring>(utf16, DecodeUtf16, AppendWide);
}

bool WideToUtf16(std::wstring_view wide, std::u16string& utf16) {
  return ConvertStrict(wide, utf16, DecodeWide, AppendUtf16);
}

std::u16string WideToUtf16Lenient(std::wstring_view wide) {
  return ConvertLenient<std::u16string>(wide, DecodeWide, AppendUtf16);
}

std::optional<std::size_t> Utf8ToUtf16Units(std::string_view utf8, char16_t* out) {
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < utf8.size();) {
    char32_t c = 0;
    if (!DecodeUtf8(utf8, pos, c)) {
      return std::nullopt;
    }
    char16_t units[2] = {static_cast<char16_t>(c), 0};
    std::size_t n = 1;
    if (c >= 0x10000) {
      units[0] = static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      units[1] = static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      n = 2;
    }
    for (std::size_t i = 0; i < n; ++i, ++count) {
      if (out != nullptr) {
        out[count] = units[i];
      }
    }
  }
  return count;
}

void Utf16ToUtf8Bytes(std::u16string_view utf16, const std::function<void(char)>& put) {
  for (std::size_t pos = 0; pos < utf16.size();) {
    char32_t c = 0;
    if (!DecodeUtf16(utf16, pos, c)) {
      c = 0xFFFD;  // DecodeUtf16 has passed the unpaired unit
    }
    // At most four bytes: they stay in the string's own small buffer, which
    // is wiped once they are handed on.
    std::string bytes;
    EncodeUtf8(c, bytes);
    for (char& byte : bytes) {
      put(byte);
      *static_cast<volatile char*>(&byte) = 0;
    }
  }
}

std::string TrimWhiteSpace(std::string_view text) { return Trim(text); }
std::wstring TrimWhiteSpace(std::wstring_view text) { return Trim(text); }

std::wstring ToLowerText(std::wstring_view text) {
  std::wstring result(text);
  for (wchar_t& c : result) {
    // Compared by range, so that the result does not depend on the process locale.
    if (c >= L'A' && c <= L'Z') {
      c = static_cast<wchar_t>(c - L'A' + L'a');
    }
  }
  return result;
}

int HexDigitValue(wchar_t c) {
  if (c >= L'0' && c <= L'9') {
    return c - L'0';
  }
  if (c >= L'A' && c <= L'F') {
    return c - L'A' + 10;
  }
  if (c >= L'a' && c <= L'f') {
    return c - L'a' + 10;
  }
  return -1;
}

}  // namespace portavo
