/*
 * Builds and reads length-prefixed UTF-16 strings, and makes and clears the variants that carry
 * them. One block holds a byte count, the units and a closing zero unit, and callers get a pointer
 * just past the count. Reading the length and freeing both step back over that header, so they
 * need a pointer made here or null. A variant made here owns its string or object reference until
 * it is cleared.
 */
#include "platform/component/automation_types.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "util/text.h"

namespace portavo {
namespace {

// The header in front of the units: the length in bytes.
constexpr std::size_t kHeaderSize = sizeof(std::uint32_t);

}  // namespace

BSTR AllocAutomationStringUnits(std::u16string_view units) {
  // The byte length must fit its 32-bit header.
  if (units.size() > (std::numeric_limits<std::uint32_t>::max() - 8) / 2) {
    return nullptr;
  }
  const std::size_t bytes = units.size() * sizeof(char16_t);
  // The limit above keeps this sum from wrapping even where size_t has 32 bits: at most 4294967286
  // + 4 + 2 = 4294967292.
  void* block = std::malloc(kHeaderSize + bytes + sizeof(char16_t));
  if (block == nullptr) {
    return nullptr;
  }
  const auto length = static_cast<std::uint32_t>(bytes);
  std::memcpy(block, &length, kHeaderSize);
  auto* text = reinterpret_cast<char16_t*>(static_cast<unsigned char*>(block) + kHeaderSize);
  // An empty view may hold a null pointer, which memcpy must not get even for zero bytes.
  if (bytes != 0) {
    std::memcpy(text, units.data(), bytes);
  }
  text[units.size()] = u'\0';
  return text;
}

BSTR AllocAutomationString(std::wstring_view text) {
  return AllocAutomationStringUnits(WideToUtf16Lenient(text));
}

void FreeAutomationString(BSTR text) {
  if (text != nullptr) {
    std::free(reinterpret_cast<unsigned char*>(text) - kHeaderSize);
  }
}

std::uint32_t AutomationStringLength(const char16_t* text) {
  if (text == nullptr) {
    return 0;
  }
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, reinterpret_cast<const unsigned char*>(text) - kHeaderSize, kHeaderSize);
  return bytes / 2;
}

std::u16string_view AutomationStringUnits(const char16_t* text) {
  if (text == nullptr) {
    return {};
  }
  return {text, AutomationStringLength(text)};
}

std::wstring AutomationStringToWide(const char16_t* text) {
  std::u16string_view units = AutomationStringUnits(text);
  const std::size_t zero = units.find(u'\0');
  if (zero != std::u16string_view::npos) {
    units = units.substr(0, zero);
  }
  return Utf16ToWideLenient(units);
}

void ClearVariant(Variant& value) {
  if (value.type == kVtBstr) {
    FreeAutomationString(value.text);
  } else if ((value.type == kVtUnknown || value.type == kVtDispatch) && value.object != nullptr) {
    value.object->Release();
  }
  // By-reference types reach this line with nothing freed, as their places belong to the caller.
  // The reset drops the old pointers, so a second clear does nothing.
  value = Variant{};
}

Variant MakeIntVariant(std::int32_t value) {
  Variant result;
  result.type = kVtI4;
  result.intValue = value;
  return result;
}

Variant MakeStringVariant(std::wstring_view text) {
  Variant result;
  result.type = kVtBstr;
  // Null when memory runs out; the variant keeps type kVtBstr and reads as an empty string.
  result.text = AllocAutomationString(text);
  return result;
}

Variant MakeObjectVariant(IUnknown* object) {
  Variant result;
  result.type = kVtUnknown;
  result.object = object;
  if (object != nullptr) {
    object->AddRef();
  }
  return result;
}

}  // namespace portavo
