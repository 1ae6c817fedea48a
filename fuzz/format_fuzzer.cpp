// Arbitrary wide formats against a fixed set of arguments: the formatting
// helper must give exactly what fmt's printf gives (or the format itself
// where fmt refuses it), cut to the maximum length, and never read past its
// arguments.
//
// The oracle formats the whole text, so its time and memory grow with the
// widths and precisions in the format: it is asked only while every number
// in the format stays below kOracleBound (a few times the maximum length, so
// the helper's cut-off path is still compared). Larger numbers are formatted
// by the helper alone, which must stay bounded and must not crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_seeds.h"
#include "util/format.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  portavo::fuzz::WriteSeedsIfAsked([] {
    const auto wide = [](std::wstring_view text) {
      return std::string(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    };
    return portavo::fuzz::Seeds{
        {"common", wide(L"Add <%s> %d %i %u %08x %X %%")},
        {"fallback", wide(L"%-5s %+d %.2f %c %lld")},
        {"past-maximum", wide(L"%-50000s|%.44000d|%*x %49000c")},
        // A width of hundreds of millions, once a gigabyte and 20 s a run.
        {"huge-width", std::string("\x00\x73\x00\xf9\xff\x63\x07\x00\x3d\x00\x00\x00\x20\x00"
                                   "\x25\x00\x25\x00\x00\x00\x36\x00\x00\x00\x38\x00\x00\x60"
                                   "\x30\x00\x03\x00\x38\x00\x00\x60\x30\x00\x03\x00\x38\x00"
                                   "\x00\x60\x30\x00\x03\x00\x38\x00\x00\x60\x73\x00\x03\xff"
                                   "\xff\xff",
                                   58)},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::wstring format(size / sizeof(wchar_t), L'\0');
  for (std::size_t i = 0; i < format.size(); ++i) {
    std::uint32_t unit = 0;
    for (std::size_t b = 0; b < sizeof(wchar_t); ++b) {
      unit |= static_cast<std::uint32_t>(data[i * sizeof(wchar_t) + b]) << (8 * b);
    }
    format[i] = static_cast<wchar_t>(unit & 0x10FFFF);
  }
  const std::wstring text = L"/srv/vela";
  const auto result = portavo::FormatWide(format, text, -7, 42u, 0xBEEFu, L"x", 3LL);
  constexpr std::size_t kOracleBound = 4 * portavo::kMaxFormattedLength;
  std::size_t number = 0;
  for (const wchar_t c : format) {
    number = c >= L'0' && c <= L'9' ? number * 10 + static_cast<std::size_t>(c - L'0') : 0;
    if (number >= kOracleBound) {
      if (result.size() > portavo::kMaxFormattedLength) {
        std::abort();
      }
      return 0;
    }
  }
  std::wstring expected;
  try {
    expected = fmt::sprintf(std::wstring_view(format), text, -7, 42u, 0xBEEFu, L"x", 3LL);
  } catch (const fmt::format_error&) {
    expected = format;
  }
  if (expected.size() > portavo::kMaxFormattedLength) {
    expected.resize(portavo::kMaxFormattedLength);
  }
  if (result != expected) {
    std::abort();
  }
  return 0;
}
