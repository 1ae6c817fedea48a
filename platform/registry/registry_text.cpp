#include "platform/registry/registry_text.h"

namespace portavo::registry_detail {

bool AppendUtf16(std::wstring_view text, std::u16string& units) {
  const std::size_t start = units.size();
  for (const wchar_t wc : text) {
    if (!IsEncodable(wc)) {
      units.resize(start);
      return false;
    }
    const auto c = static_cast<char32_t>(wc);
    if (c < 0x10000) {
      units.push_back(static_cast<char16_t>(c));
    } else {
      const char32_t v = c - 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    }
  }
  return true;
}

void AppendLittleEndian(std::u16string_view units, std::vector<std::uint8_t>& bytes) {
  bytes.reserve(bytes.size() + units.size() * 2);
  for (const char16_t u : units) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
}

bool DecodeUtf16(std::u16string_view units, std::wstring& text) {
  text.clear();
  text.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t u = units[i];
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        return false;
      }
      const char32_t c = 0x10000 + ((static_cast<char32_t>(u) - 0xD800) << 10) +
                         (static_cast<char32_t>(units[i + 1]) - 0xDC00);
      text.push_back(static_cast<wchar_t>(c));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    } else {
      text.push_back(static_cast<wchar_t>(u));
    }
  }
  return true;
}

std::u16string UnitsOfLittleEndian(const std::uint8_t* bytes, std::size_t size) {
  std::u16string units;
  units.reserve(size / 2);
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return units;
}

std::string ToUtf8(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (const wchar_t wc : text) {
    auto c = static_cast<char32_t>(wc);
    if (!IsEncodable(wc)) {
      c = 0xFFFD;
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool FromUtf8(std::string_view utf8, std::wstring& text) {
  text.clear();
  text.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      text.push_back(static_cast<wchar_t>(b));
      ++i;
      continue;
    }
    std::size_t extra = 0;
    char32_t c = 0;
    char32_t min = 0;
    if ((b & 0xE0) == 0xC0) {
      extra = 1, c = b & 0x1Fu, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      extra = 2, c = b & 0x0Fu, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      extra = 3, c = b & 0x07u, min = 0x10000;
    } else {
      return false;
    }
    if (extra > utf8.size() - i - 1) {
      return false;
    }
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto n = static_cast<unsigned char>(utf8[i + k]);
      if ((n & 0xC0) != 0x80) {
        return false;
      }
      c = (c << 6) | (n & 0x3Fu);
    }
    if (c < min || c > 0x10FFFF || IsSurrogate(c)) {
      return false;
    }
    text.push_back(static_cast<wchar_t>(c));
    i += extra + 1;
  }
  return true;
}

}  // namespace portavo::registry_detail
