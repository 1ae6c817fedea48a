#include "util/format.h"

#include <type_traits>

namespace portavo {
namespace {

// The conversions that log calls use all the time ("%s", "%d", "%i", "%u",
// "%x", "%X", a zero flag and a width on numbers, "%%") are done here
// directly; anything else, and any argument that is not of the plain kind its
// conversion expects, goes to fmt's printf, which decides the result. So the
// output is fmt's in every case, only faster where it matters.
class FastFormatter {
 public:
  FastFormatter(std::wstring& out, WideFormatArgs args) : out_(out), args_(args) {}

  // False when the format needs fmt's printf.
  bool Run(std::wstring_view format) {
    std::size_t i = 0;
    while (i < format.size()) {
      const std::size_t percent = format.find(L'%', i);
      if (percent == std::wstring_view::npos) {
        out_.append(format.substr(i));
        return true;
      }
      out_.append(format.substr(i, percent - i));
      i = percent + 1;
      if (i < format.size() && format[i] == L'%') {
        out_.push_back(L'%');
        ++i;
        continue;
      }
      zeroPad_ = i < format.size() && format[i] == L'0';
      if (zeroPad_) {
        ++i;
      }
      width_ = 0;
      while (i < format.size() && format[i] >= L'0' && format[i] <= L'9') {
        width_ = width_ * 10 + static_cast<std::size_t>(format[i] - L'0');
        if (width_ > 64) {
          return false;
        }
        ++i;
      }
      if (i >= format.size()) {
        return false;
      }
      conversion_ = format[i++];
      const auto arg = args_.get(next_++);
      if (!arg || !fmt::visit_format_arg(*this, arg)) {
        return false;
      }
    }
    return true;
  }

  // One argument for the conversion at hand; false to hand over to fmt.
  template <typename T>
  bool operator()(T value) {
    if constexpr (std::is_same_v<T, fmt::basic_string_view<wchar_t>>) {
      return String(std::wstring_view(value.data(), value.size()));
    } else if constexpr (std::is_same_v<T, const wchar_t*>) {
      return value != nullptr && String(std::wstring_view(value));
    } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, long long>) {
      if ((conversion_ != L'd' && conversion_ != L'i') || value < 0) {
        return false;
      }
      return Number(static_cast<unsigned long long>(value), 10);
    } else if constexpr (std::is_same_v<T, unsigned> || std::is_same_v<T, unsigned long long>) {
      switch (conversion_) {
        case L'u':
          return Number(value, 10);
        case L'x':
        case L'X':
          return Number(value, 16);
        default:
          return false;
      }
    } else {
      return false;
    }
  }

 private:
  bool String(std::wstring_view text) {
    if (conversion_ != L's' || width_ != 0 || zeroPad_) {
      return false;
    }
    out_.append(text);
    return true;
  }

  bool Number(unsigned long long value, unsigned base) {
    const wchar_t* digits = conversion_ == L'X' ? L"0123456789ABCDEF" : L"0123456789abcdef";
    wchar_t buffer[24];
    std::size_t length = 0;
    do {
      buffer[length++] = digits[value % base];
      value /= base;
    } while (value != 0);
    for (std::size_t pad = length; pad < width_; ++pad) {
      out_.push_back(zeroPad_ ? L'0' : L' ');
    }
    while (length > 0) {
      out_.push_back(buffer[--length]);
    }
    return true;
  }

  std::wstring& out_;
  WideFormatArgs args_;
  int next_ = 0;
  bool zeroPad_ = false;
  std::size_t width_ = 0;
  wchar_t conversion_ = 0;
};

}  // namespace

std::wstring VFormatWide(std::wstring_view format, WideFormatArgs args) {
  std::wstring text;
  text.reserve(format.size() + 64);
  if (!FastFormatter(text, args).Run(format)) {
    try {
      text = fmt::vsprintf(format, args);
    } catch (const fmt::format_error&) {
      text.assign(format);
    }
  }
  if (text.size() > kMaxFormattedLength) {
    text.resize(kMaxFormattedLength);
  }
  return text;
}

}  // namespace portavo
