// The text form of identifiers, as read from the registry and the wire: any
// input either fails to parse or parses to an identifier whose text form
// reads back the same, ignoring the case of the hexadecimal digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/component/com_types.h"
#include "util/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::wstring text =
      portavo::Utf8ToWideLenient(std::string_view(reinterpret_cast<const char*>(data), size));
  const auto guid = portavo::ParseGuid(text);
  if (!guid) {
    return 0;
  }
  const std::wstring again = portavo::GuidToString(*guid);
  if (portavo::ToLowerText(again) != portavo::ToLowerText(text) ||
      portavo::ParseGuid(again) != guid) {
    std::abort();
  }
  return 0;
}
