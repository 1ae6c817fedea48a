// Arbitrary wide formats against a fixed set of arguments: the formatting
// helper's quick path must give exactly what fmt's printf gives (or the
// format itself where fmt refuses it), and never read past its arguments.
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
