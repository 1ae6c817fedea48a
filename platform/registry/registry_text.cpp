/*
 * Takes text to the registry's byte form in two steps, wide text to UTF-16 units and units to
 * bytes, low byte first, and takes bytes back to units.
 */
#include "platform/registry/registry_text.h"

#include "util/text.h"

namespace portavo::registry_detail {

bool AppendUtf16(std::wstring_view text, std::u16string& units) {
  std::u16string converted;
  // Converts into a temporary, so a failure leaves `units` as it was.
  if (!WideToUtf16(text, converted)) {
    return false;
  }
  units += converted;
  return true;
}

void AppendLittleEndian(std::u16string_view units, std::vector<std::uint8_t>& bytes) {
  bytes.reserve(bytes.size() + units.size() * 2);
  for (const char16_t u : units) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
}

std::u16string UnitsOfLittleEndian(const std::uint8_t* bytes, std::size_t size) {
  std::u16string units;
  units.reserve(size / 2);
  // Stops while a full pair remains: 5 bytes give 2 units.
  for (std::size_t i = 0; i + 1 < size; i += 2) {
    units.push_back(static_cast<char16_t>(bytes[i] | (bytes[i + 1] << 8)));
  }
  return units;
}

}  // namespace portavo::registry_detail
