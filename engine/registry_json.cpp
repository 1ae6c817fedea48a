/*
 * Turns the raw bytes of a registry value into a JSON value whose kind follows the value's type,
 * with hexadecimal text as the fallback.
 */
#include "engine/registry_json.h"

#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "util/text.h"

namespace portavo {

nlohmann::json RegistryDataJson(const RegistryValue& value) {
  using nlohmann::json;

  switch (value.type) {
    case kRegSz:
    case kRegExpandSz:
      return WideToUtf8Lenient(DecodeRegistryString(value.data));
    case kRegMultiSz: {
      // Made an array explicitly: a default-constructed json would show an empty list as null, not
      // [].
      json items = json::array();
      for (const std::wstring& item : DecodeRegistryMultiString(value.data)) {
        items.push_back(WideToUtf8Lenient(item));
      }
      return items;
    }
    case kRegDword:
    case kRegQword:
      if (const std::optional<std::uint64_t> number = DecodeRegistryNumber(value)) {
        return *number;
      }
      [[fallthrough]];
    default: {
      std::string hex;
      for (const std::uint8_t byte : value.data) {
        // Two digits per byte, in stored order: 0A FF gives "0AFF"; empty data gives an empty
        // string.
        hex += fmt::format("{:02X}", byte);
      }
      return hex;
    }
  }
}

}  // namespace portavo
