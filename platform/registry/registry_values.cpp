// The parts of the registry interface that need no store: root names, name
// folding, the Windows value encodings, environment expansion, error texts
// and the typed conveniences.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <initializer_list>

#include "platform/registry/registry.h"
#include "platform/registry/registry_backend.h"
#include "platform/registry/registry_text.h"
#include "util/text.h"

namespace portavo {

using registry_detail::AppendLittleEndian;
using registry_detail::AppendUtf16;
using registry_detail::UnitsOfLittleEndian;

// Every comparison of names as the registry sees them rests on this folding: RegistryNamesEqual
// uses it, and so do the Windows store's listings to drop duplicates and to sort. A change here
// changes which names count as the same.
std::wstring FoldRegistryName(std::wstring_view name) { return ToLowerText(name); }

// `maxLength` counts wchar_t units, and an empty name passes, so callers that need a name must
// check for that themselves, as IsValidRegistryKeyPath does. The set of forbidden characters is
// given its length of 3 because it begins with a zero character; measured as a C string it would
// be empty and forbid nothing.
bool IsValidRegistryName(std::wstring_view name, std::size_t maxLength) {
  // A line break could never be written to a registry file and read back.
  if (name.size() > maxLength ||
      name.find_first_of(std::wstring_view(L"\0\r\n", 3)) != std::wstring_view::npos) {
    return false;
  }
  // Surrogate pairs are fine where wide text is UTF-16; unpaired ones are
  // not.
  std::u16string units;
  // Only the success of the conversion matters; the units are thrown away.
  return WideToUtf16(name, units);
}

// The empty path is valid and means the root itself. Otherwise names are separated by single
// backslashes, and a leading, trailing or doubled one fails because it leaves an empty name
// between separators.
bool IsValidRegistryKeyPath(std::wstring_view path) {
  if (path.empty()) {
    return true;
  }
  std::size_t depth = 0;
  for (;;) {
    const std::size_t end = path.find(L'\\');
    const std::wstring_view name = path.substr(0, end);
    // The depth is counted last, after the name has passed, so a path of exactly kMaxKeyDepth
    // names is still valid.
    if (name.empty() || !IsValidRegistryName(name, kMaxKeyNameLength) || ++depth > kMaxKeyDepth) {
      return false;
    }
    if (end == std::wstring_view::npos) {
      return true;
    }
    // After a trailing backslash this leaves an empty path; the next turn then finds an empty name
    // and refuses it.
    path.remove_prefix(end + 1);
  }
}

bool RegistryNamesEqual(std::wstring_view a, std::wstring_view b) {
  // Names of different lengths are unequal without being folded.
  return a.size() == b.size() && FoldRegistryName(a) == FoldRegistryName(b);
}

namespace {

struct RootNames {
  RegistryRoot root;
  std::wstring_view shortName, longName;
};

// Parsing and both name lookups read this table, so a root without a row here cannot be parsed and
// has empty names.
constexpr RootNames kRootNames[] = {
    {RegistryRoot::kLocalMachine, L"HKLM", L"HKEY_LOCAL_MACHINE"},
    {RegistryRoot::kCurrentUser, L"HKCU", L"HKEY_CURRENT_USER"},
    {RegistryRoot::kClassesRoot, L"HKCR", L"HKEY_CLASSES_ROOT"},
};

// The names of `root`; null for a number that is no root.
const RootNames* NamesOf(RegistryRoot root) {
  for (const RootNames& names : kRootNames) {
    if (names.root == root) {
      return &names;
    }
  }
  return nullptr;
}

}  // namespace

// The whole text must be one of the names, short or long: "HKLM\Software" gives nullopt, so a
// caller has to split off the key path first.
std::optional<RegistryRoot> ParseRegistryRoot(std::wstring_view name) {
  for (const RootNames& names : kRootNames) {
    if (RegistryNamesEqual(name, names.shortName) || RegistryNamesEqual(name, names.longName)) {
      return names.root;
    }
  }
  return std::nullopt;
}

// The view points at a literal of the static table and stays valid for the life of the program. An
// unknown root gives an empty view, not an error.
std::wstring_view RegistryRootLongName(RegistryRoot root) {
  const RootNames* names = NamesOf(root);
  return names != nullptr ? names->longName : L"";
}

std::wstring_view RegistryRootShortName(RegistryRoot root) {
  const RootNames* names = NamesOf(root);
  return names != nullptr ? names->shortName : L"";
}

std::wstring RegistryErrorText(RegStatus status) {
  switch (status) {
    case kRegOk:
      return L"The operation completed successfully.";
    case kRegNotFound:
      return L"The system was unable to find the specified registry key or value.";
    case kRegAccessDenied:
      return L"Access is denied.";
    case kRegNotEnoughMemory:
      return L"Not enough memory resources are available to process this command.";
    case kRegInvalidData:
      return L"The data is invalid.";
    case kRegInvalidParameter:
      return L"The parameter is incorrect.";
    case kRegDiskFull:
      return L"There is not enough space on the disk.";
    case kRegBusy:
      return L"The registry is in use by another process; try again.";
    case kRegCorrupt:
      return L"The registry database is corrupt or not a registry database.";
    case kRegIoFailed:
      return L"The registry database could not be read or written.";
    case kRegUnsupportedType:
      return L"The value is not of the expected type.";
    default:
      // Codes without a text above are left to the store's backend; the Windows one asks the
      // system for its message.
      return registry_detail::OtherResultText(status);
  }
}

namespace {

// REG_SZ and REG_MULTI_SZ data: each of `texts` as UTF-16LE followed by a
// zero unit, and with `listEnd` one more zero unit that ends the list. False
// (`data` untouched) when a text cannot be encoded.
template <typename Texts>
bool EncodeZeroTerminated(const Texts& texts, bool listEnd, std::vector<std::uint8_t>& data) {
  // The units are collected apart from `data`, so a later text that fails cannot leave half a list
  // behind. With `listEnd`, the texts "a" and "b" become the units a 0 b 0 0, which is 10 bytes;
  // an empty list becomes one zero unit.
  std::u16string units;
  for (const auto& text : texts) {
    if (!AppendUtf16(text, units)) {
      return false;
    }
    units.push_back(u'\0');
  }
  if (listEnd) {
    units.push_back(u'\0');
  }
  // AppendLittleEndian adds to what is there, so the old contents must go first.
  data.clear();
  AppendLittleEndian(units, data);
  return true;
}

// REG_DWORD and REG_QWORD data: the `size` low bytes of `number`, least
// significant first.
std::vector<std::uint8_t> EncodeLittleEndianNumber(std::uint64_t number, std::size_t size) {
  std::vector<std::uint8_t> data(size);
  for (std::size_t i = 0; i < size; ++i) {
    // The cast keeps the lowest byte after the shift: 0x12345678 with size 4 gives 78 56 34 12.
    // `size` must not exceed 8, or the shift would reach the width of the number.
    data[i] = static_cast<std::uint8_t>(number >> (8 * i));
  }
  return data;
}

}  // namespace

bool EncodeRegistryString(std::wstring_view text, std::vector<std::uint8_t>& data) {
  return EncodeZeroTerminated(std::array{text}, false, data);
}

bool EncodeRegistryMultiString(const std::vector<std::wstring>& texts,
                               std::vector<std::uint8_t>& data) {
  return EncodeZeroTerminated(texts, true, data);
}

std::vector<std::uint8_t> EncodeRegistryDword(std::uint32_t number) {
  return EncodeLittleEndianNumber(number, 4);
}

std::vector<std::uint8_t> EncodeRegistryQword(std::uint64_t number) {
  return EncodeLittleEndianNumber(number, 8);
}

// The text ends at the first zero unit, and whatever follows is ignored. Data without a terminator
// is accepted whole: the bytes 41 00 42 decode to "A", the odd last byte being dropped.
std::wstring DecodeRegistryString(const std::vector<std::uint8_t>& data) {
  std::u16string units = UnitsOfLittleEndian(data.data(), data.size());
  if (const std::size_t end = units.find(u'\0'); end != std::u16string::npos) {
    units.resize(end);
  }
  return Utf16ToWideLenient(units);
}

// The type fixes the size and the data must match it exactly, so a REG_DWORD with 3 or 8 bytes
// gives nullopt rather than a padded or cut number.
std::optional<std::uint64_t> DecodeRegistryNumber(const RegistryValue& value) {
  const std::size_t size = value.type == kRegDword ? 4 : value.type == kRegQword ? 8 : 0;
  if (size == 0 || value.data.size() != size) {
    return std::nullopt;
  }
  std::uint64_t number = 0;
  // Goes from the last byte, the most significant, to the first. Testing before decrementing lets
  // the unsigned index reach 0 without wrapping: 78 56 34 12 builds 0x12, 0x1234, 0x123456,
  // 0x12345678.
  for (std::size_t i = size; i-- > 0;) {
    number = (number << 8) | value.data[i];
  }
  return number;
}

std::vector<std::wstring> DecodeRegistryMultiString(const std::vector<std::uint8_t>& data) {
  const std::u16string units = UnitsOfLittleEndian(data.data(), data.size());
  std::vector<std::wstring> texts;
  std::size_t start = 0;
  // For the units a 0 b 0 0, `start` goes 0, 2, 4; at 4 the zero is found at once and the list
  // ends. Data that stops without that last zero ends the loop here instead.
  while (start < units.size()) {
    std::size_t end = units.find(u'\0', start);
    if (end == std::u16string::npos) {
      // The last text lacks its terminator and takes the rest; `start` then lands past the end.
      end = units.size();
    }
    if (end == start) {
      break;  // the empty text that ends the list
    }
    texts.push_back(Utf16ToWideLenient(std::u16string_view(units).substr(start, end - start)));
    start = end + 1;
  }
  return texts;
}

// Replaces %NAME% in one pass, without expanding again what a variable's value contains. With A
// unset and B set to x, "%A%B%" first keeps "%A", then reads "%B%" from the shared percent sign,
// giving "%Ax".
std::wstring ExpandEnvironmentReferences(std::wstring_view text) {
  std::wstring out;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t open = text.find(L'%', at);
    if (open == std::wstring_view::npos) {
      break;
    }
    const std::size_t close = text.find(L'%', open + 1);
    if (close == std::wstring_view::npos) {
      // A percent sign without a partner is ordinary text; the append after the loop copies it
      // with the rest.
      break;
    }
    out.append(text.substr(at, open - at));
    const std::wstring_view name = text.substr(open + 1, close - open - 1);
    const char* value = nullptr;
    std::wstring expanded;
    if (!name.empty()) {
      const std::string narrow = WideToUtf8Lenient(name);
      // An equals sign separates name from value in the environment, so a name containing one is
      // not looked up and stays as written.
      if (narrow.find('=') == std::string::npos) {
        value = std::getenv(narrow.c_str());
      }
    }
    if (value != nullptr && Utf8ToWide(value, expanded)) {
      out += expanded;
      at = close + 1;
    } else {
      // Windows keeps an unknown reference as written; its closing % may
      // open the next reference.
      out.append(text.substr(open, close - open));
      // Stopping on the closing percent sign, not after it, still moves forward, because `close`
      // is always greater than `at`.
      at = close;
    }
  }
  out.append(text.substr(at));
  return out;
}

namespace {

// The value `name` when it is of one of `types`; kRegUnsupportedType when it
// is of another.
RegStatus GetValueOfType(Registry& registry, RegistryRoot root, std::wstring_view path,
                         std::wstring_view name, std::initializer_list<std::uint32_t> types,
                         RegistryValue& value) {
  // `value` is filled before its type is checked, so it can hold data of another type when this
  // returns kRegUnsupportedType. The readers below pass a local and leave their own output alone
  // on failure.
  if (const RegStatus status = registry.GetValue(root, path, name, value); status != kRegOk) {
    return status;
  }
  return std::find(types.begin(), types.end(), value.type) != types.end() ? kRegOk
                                                                          : kRegUnsupportedType;
}

}  // namespace

RegStatus ReadRegistryString(Registry& registry, RegistryRoot root, std::wstring_view path,
                             std::wstring_view name, std::wstring& text, bool expand) {
  RegistryValue value;
  if (const RegStatus status =
          GetValueOfType(registry, root, path, name, {kRegSz, kRegExpandSz}, value);
      status != kRegOk) {
    return status;
  }
  text = DecodeRegistryString(value.data);
  // A REG_SZ value keeps its percent signs even when `expand` is set.
  if (expand && value.type == kRegExpandSz) {
    text = ExpandEnvironmentReferences(text);
  }
  return kRegOk;
}

RegStatus ReadRegistryDword(Registry& registry, RegistryRoot root, std::wstring_view path,
                            std::wstring_view name, std::uint32_t& number) {
  RegistryValue value;
  if (const RegStatus status = GetValueOfType(registry, root, path, name, {kRegDword}, value);
      status != kRegOk) {
    return status;
  }
  const std::optional<std::uint64_t> decoded = DecodeRegistryNumber(value);
  // The type is already known to be REG_DWORD, so a missing number means the data is not 4 bytes
  // long.
  if (!decoded) {
    return kRegUnsupportedType;
  }
  number = static_cast<std::uint32_t>(*decoded);
  return kRegOk;
}

RegStatus ReadRegistryMultiString(Registry& registry, RegistryRoot root, std::wstring_view path,
                                  std::wstring_view name, std::vector<std::wstring>& texts) {
  RegistryValue value;
  if (const RegStatus status = GetValueOfType(registry, root, path, name, {kRegMultiSz}, value);
      status != kRegOk) {
    return status;
  }
  texts = DecodeRegistryMultiString(value.data);
  return kRegOk;
}

RegStatus WriteRegistryString(Registry& registry, RegistryRoot root, std::wstring_view path,
                              std::wstring_view name, std::wstring_view text, std::uint32_t type) {
  std::vector<std::uint8_t> data;
  // A wrong type or a text that cannot be encoded is refused before the store is touched.
  if ((type != kRegSz && type != kRegExpandSz) || !EncodeRegistryString(text, data)) {
    return kRegInvalidParameter;
  }
  return registry.SetValue(root, path, name, type, data);
}

RegStatus WriteRegistryDword(Registry& registry, RegistryRoot root, std::wstring_view path,
                             std::wstring_view name, std::uint32_t number) {
  return registry.SetValue(root, path, name, kRegDword, EncodeRegistryDword(number));
}

std::wstring RegistryTypeName(std::uint32_t type) {
  switch (type) {
    case kRegNone:
      return L"REG_NONE";
    case kRegSz:
      return L"REG_SZ";
    case kRegExpandSz:
      return L"REG_EXPAND_SZ";
    case kRegBinary:
      return L"REG_BINARY";
    case kRegDword:
      return L"REG_DWORD";
    case kRegMultiSz:
      return L"REG_MULTI_SZ";
    case kRegQword:
      return L"REG_QWORD";
    default:
      // Types without a name show their number in decimal, such as REG_UNKNOWN(100).
      return L"REG_UNKNOWN(" + std::to_wstring(type) + L")";
  }
}

}  // namespace portavo
