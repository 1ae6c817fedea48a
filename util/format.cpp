#include "util/format.h"

#include <algorithm>
#include <string>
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

// fmt's printf output, kept up to kMaxFormattedLength characters. A width or
// precision of hundreds of millions would otherwise be written out whole
// before the cut: once the kept text is full, the next flush stops the
// formatting with OutputFull, so the work is bounded by the maximum length,
// not by the widths in the format. In counting mode nothing is kept and the
// formatting runs to the end (used to learn whether the format is sound).
class BoundedBuffer final : public fmt::detail::buffer<wchar_t> {
 public:
  struct OutputFull {};

  BoundedBuffer(std::wstring& text, bool stopWhenFull) : text_(text), stop_(stopWhenFull) {
    set(chunk_, kChunk);
  }

  // Moves what is still in the chunk to the text; true when it all fit.
  bool Flush() {
    const std::size_t pending = size();
    clear();
    const std::size_t room = kMaxFormattedLength - std::min(text_.size(), kMaxFormattedLength);
    if (!stop_) {
      return true;
    }
    text_.append(chunk_, std::min(pending, room));
    return pending <= room;
  }

 protected:
  void grow(std::size_t) override {
    if (size() == kChunk && !Flush()) {
      throw OutputFull{};
    }
  }

 private:
  static constexpr std::size_t kChunk = 512;
  std::wstring& text_;
  bool stop_;
  wchar_t chunk_[kChunk];
};

// The format with every literal number that lies past kMaxFormattedLength
// (and within what fmt takes as a width or precision) brought down to just
// past it, leading zeros (the zero flag) kept. fmt refuses or accepts a
// format for the same reasons whatever such a number is, so formatting the
// rewritten text tells cheaply whether the original is sound.
std::wstring WithBoundedNumbers(std::wstring_view format) {
  constexpr unsigned long long kIntMax = 2147483647ULL;
  const std::wstring bound = std::to_wstring(kMaxFormattedLength + 1);
  std::wstring result;
  result.reserve(format.size());
  std::size_t i = 0;
  while (i < format.size()) {
    if (format[i] < L'0' || format[i] > L'9') {
      result.push_back(format[i++]);
      continue;
    }
    while (i < format.size() && format[i] == L'0') {
      result.push_back(format[i++]);
    }
    const std::size_t start = i;
    unsigned long long value = 0;
    while (i < format.size() && format[i] >= L'0' && format[i] <= L'9') {
      if (value <= kIntMax) {
        value = value * 10 + static_cast<unsigned long long>(format[i] - L'0');
      }
      ++i;
    }
    if (value > kMaxFormattedLength && value <= kIntMax) {
      result.append(bound);
    } else {
      result.append(format.substr(start, i - start));
    }
  }
  return result;
}

// fmt's printf result cut to the maximum length; the format itself (cut)
// when fmt refuses the format.
std::wstring FormatWithFmt(std::wstring_view format, WideFormatArgs args) {
  std::wstring text;
  try {
    BoundedBuffer buffer(text, true);
    try {
      fmt::detail::vprintf(buffer, fmt::basic_string_view<wchar_t>(format.data(), format.size()),
                           args);
      buffer.Flush();
      return text;
    } catch (const BoundedBuffer::OutputFull&) {
    }
    // The text is full, but fmt might still refuse a conversion further on,
    // which makes the result the format itself: run the whole format again,
    // keeping nothing, with numbers that cannot change the verdict made small.
    const std::wstring bounded = WithBoundedNumbers(format);
    std::wstring unused;
    BoundedBuffer counter(unused, false);
    fmt::detail::vprintf(counter, fmt::basic_string_view<wchar_t>(bounded.data(), bounded.size()),
                         args);
    return text;
  } catch (const fmt::format_error&) {
    text.assign(format.substr(0, std::min(format.size(), kMaxFormattedLength)));
    return text;
  }
}

}  // namespace

std::wstring VFormatWide(std::wstring_view format, WideFormatArgs args) {
  std::wstring text;
  text.reserve(format.size() + 64);
  if (!FastFormatter(text, args).Run(format)) {
    return FormatWithFmt(format, args);
  }
  if (text.size() > kMaxFormattedLength) {
    text.resize(kMaxFormattedLength);
  }
  return text;
}

}  // namespace portavo
