/*
 * Rewrites text for printing in two passes: a scan decides whether anything in it calls for
 * quotes, and only then is it rebuilt, escape by escape. Both passes walk with Utf8Sequence, so
 * they agree on which bytes are valid. Wide text is first encoded as UTF-8, and text of several
 * lines is cut up before each line goes the same way.
 */
#include "util/terminal_text.h"

#include <cstdint>

#include "util/text.h"

namespace portavo {
namespace {

// The length of the valid UTF-8 sequence at the start of `text` (1 to 4),
// its code point in `point`; 0 when the bytes there are no valid sequence
// (a stray continuation byte, a truncated or overlong form, a surrogate,
// a value past U+10FFFF).
std::size_t Utf8Sequence(std::string_view text, char32_t& point) {
  // `text` must not be empty, since its first byte is read unchecked. The cast matters where char
  // is signed: 0xC3 would be negative and pass for ASCII.
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t min = 0;
  if (lead < 0x80) {
    point = lead;
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    min = 0x80;
    point = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    min = 0x800;
    point = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    min = 0x10000;
    point = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return 0;
    }
    point = point << 6 | (byte(i) & 0x3F);
  }
  // E0 80 AF decodes to 0x2F, below the 0x800 that three bytes must reach, so it is refused as
  // overlong.
  if (point < min || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) {
    return 0;
  }
  return length;
}

// Takes a code point, not a byte: 0x9B is CSI only as U+009B (C2 9B), while in C3 9B it is part of
// a letter.
bool IsControl(char32_t point) { return point < 0x20 || (point >= 0x7F && point <= 0x9F); }

bool NeedsQuoting(std::string_view text) {
  if (!text.empty() && text.front() == '"') {
    return true;
  }
  std::size_t at = 0;
  while (at < text.size()) {
    char32_t point = 0;
    const std::size_t length = Utf8Sequence(text.substr(at), point);
    if (length == 0 || IsControl(point)) {
      return true;
    }
    at += length;
  }
  return false;
}

// Three digits even for small values, so that a digit following in the text cannot be read as part
// of the escape: 0x9B gives 2, 3, 3.
void AppendOctal(std::string& out, unsigned char byte) {
  out += '\\';
  out += static_cast<char>('0' + (byte >> 6));
  out += static_cast<char>('0' + ((byte >> 3) & 7));
  out += static_cast<char>('0' + (byte & 7));
}

// The escape of the ASCII character `c` within quotes; empty for one that
// stands for itself.
std::string_view NamedEscape(char c) {
  switch (c) {
    case '\a':
      return "\\a";
    case '\b':
      return "\\b";
    case '\t':
      return "\\t";
    case '\n':
      return "\\n";
    case '\v':
      return "\\v";
    case '\f':
      return "\\f";
    case '\r':
      return "\\r";
    case '"':
      return "\\\"";
    case '\\':
      return "\\\\";
    default:
      return {};
  }
}

}  // namespace

std::string TerminalText(std::string_view utf8) {
  if (!NeedsQuoting(utf8)) {
    return std::string(utf8);
  }
  std::string out = "\"";
  std::size_t at = 0;
  while (at < utf8.size()) {
    char32_t point = 0;
    const std::size_t length = Utf8Sequence(utf8.substr(at), point);
    if (length == 0) {
      // Only one byte is passed, so the bytes after a broken start are examined afresh and a valid
      // character among them survives.
      AppendOctal(out, static_cast<unsigned char>(utf8[at]));
      ++at;
      continue;
    }
    if (const std::string_view named = length == 1 ? NamedEscape(utf8[at]) : std::string_view();
        !named.empty()) {
      out += named;
    } else if (IsControl(point)) {
      for (std::size_t i = 0; i < length; ++i) {
        AppendOctal(out, static_cast<unsigned char>(utf8[at + i]));
      }
    } else {
      out.append(utf8.substr(at, length));
    }
    at += length;
  }
  out += '"';
  return out;
}

std::string TerminalText(std::wstring_view text) { return TerminalText(WideToUtf8Lenient(text)); }

std::string TerminalLines(std::wstring_view text, std::string_view indent) {
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(L'\n', start);
    if (end == std::wstring_view::npos) {
      end = text.size();
    }
    std::wstring_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == L'\r') {
      line.remove_suffix(1);
    }
    out += indent;
    out += TerminalText(line);
    out += '\n';
    // Lies past the end when no LF was found, which ends the loop; an LF at the very end likewise
    // starts no further line.
    start = end + 1;
  }
  return out;
}

}  // namespace portavo
