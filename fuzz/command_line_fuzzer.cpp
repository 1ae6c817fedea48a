// The command-line splitter on any text: it must not fail, and what it
// splits must come back unchanged through the quoter, in UTF-8 and in wide
// text alike.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/processes/command_line.h"

namespace {

template <typename Char>
void CheckRoundTrip(std::basic_string_view<Char> text) {
  const auto arguments = portavo::SplitArguments<Char>(text);
  const auto line = portavo::JoinArguments<Char>(arguments);
  if (portavo::SplitArguments<Char>(line) != arguments) {
    std::abort();
  }
  auto whole = portavo::SplitCommandLine<Char>(text);
  if (whole.empty() || whole.front().find(Char('"')) != std::basic_string<Char>::npos) {
    return;
  }
  // The program in quotes and the arguments quoted read back the same.
  std::basic_string<Char> rebuilt(1, Char('"'));
  rebuilt += whole.front();
  rebuilt += Char('"');
  rebuilt += Char(' ');
  whole.erase(whole.begin());
  rebuilt += portavo::JoinArguments<Char>(whole);
  auto again = portavo::SplitCommandLine<Char>(rebuilt);
  again.erase(again.begin());
  if (again != whole) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  CheckRoundTrip<char>(text);
  const std::wstring wide(text.begin(), text.end());
  CheckRoundTrip<wchar_t>(wide);
  return 0;
}
