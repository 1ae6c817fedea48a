// ADD, DELETE, EXPORT and IMPORT.
#include <list>

#include "platform/registry/registry_file.h"
#include "tools/reg_command.h"
#include "util/text.h"

namespace portavo::reg_tool {
namespace {

// Finds the type by its full name, compared with RegistryNamesEqual. An unknown name gives
// nullopt, which Add reports as a syntax error before it touches the registry.
std::optional<std::uint32_t> ParseType(std::wstring_view text) {
  static const std::pair<const wchar_t*, std::uint32_t> kTypes[] = {
      {L"REG_SZ", kRegSz},       {L"REG_EXPAND_SZ", kRegExpandSz}, {L"REG_MULTI_SZ", kRegMultiSz},
      {L"REG_DWORD", kRegDword}, {L"REG_QWORD", kRegQword},        {L"REG_BINARY", kRegBinary},
      {L"REG_NONE", kRegNone},
  };
  for (const auto& [name, type] : kTypes) {
    if (RegistryNamesEqual(text, name)) {
      return type;
    }
  }
  return std::nullopt;
}

// A decimal or 0x-prefixed hexadecimal number no larger than `max`.
bool ParseNumber(std::wstring_view text, std::uint64_t max, std::uint64_t& number) {
  int base = 10;
  // More than two characters are asked for, so a bare "0x" stays decimal and fails at the x.
  if (text.size() > 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) {
    return false;
  }
  number = 0;
  for (const wchar_t c : text) {
    int digit = -1;
    if (c >= L'0' && c <= L'9') {
      digit = c - L'0';
    } else if (base == 16 && c >= L'a' && c <= L'f') {
      digit = c - L'a' + 10;
    } else if (base == 16 && c >= L'A' && c <= L'F') {
      digit = c - L'A' + 10;
    }
    if (digit < 0) {
      return false;
    }
    const auto d = static_cast<std::uint64_t>(digit);
    // Tests before multiplying, so the number can pass neither max nor 64 bits. With max 255 and
    // base 10, 25 followed by 6 is refused, as (255 - 6) / 10 is 24, and 25 followed by 5 is
    // taken. max must be at least 15, the largest digit, or max - d could wrap.
    if (number > (max - d) / static_cast<std::uint64_t>(base)) {
      return false;
    }
    number = number * static_cast<std::uint64_t>(base) + d;
  }
  return true;
}

// The items of REG_MULTI_SZ data `text`, split at `separator` ("\\0" when
// none), encoded into `data`; nothing, or why the text is refused.
const wchar_t* MakeMultiStringData(const std::wstring& text, const std::wstring* separator,
                                   std::vector<std::uint8_t>& data) {
  std::vector<std::wstring> items;
  if (!text.empty()) {
    std::list<std::wstring> pieces;
    SplitText(text, separator == nullptr ? std::wstring(L"\\0") : *separator, pieces);
    // A separator at the end yields no piece; anywhere else it must
    // stand between two texts.
    for (std::wstring& piece : pieces) {
      if (piece.empty()) {
        return L"an item between two separators is empty.";
      }
      items.push_back(std::move(piece));
    }
  }
  if (!EncodeRegistryMultiString(items, data)) {
    return L"it cannot be stored as UTF-16.";
  }
  return nullptr;
}

// REG_BINARY data from pairs of hexadecimal digits; nothing, or why the
// text is refused.
const wchar_t* MakeBinaryData(const std::wstring& text, std::vector<std::uint8_t>& data) {
  if (text.size() % 2 != 0) {
    return L"expected an even number of hexadecimal digits.";
  }
  data.clear();
  for (std::size_t i = 0; i < text.size(); i += 2) {
    std::uint64_t byte = 0;
    if (!ParseNumber(L"0x" + text.substr(i, 2), 0xFF, byte)) {
      return L"expected hexadecimal digits.";
    }
    data.push_back(static_cast<std::uint8_t>(byte));
  }
  return nullptr;
}

std::optional<Failure> MakeData(const Command& command, std::uint32_t type,
                                std::vector<std::uint8_t>& data) {
  const std::wstring* given = command.Get(L"d");
  const std::wstring text = given == nullptr ? std::wstring() : *given;
  const std::wstring* separator = command.Get(L"s");
  if (separator != nullptr && (type != kRegMultiSz || separator->size() != 1)) {
    return Failure{L"Invalid syntax: /s takes one character and goes with REG_MULTI_SZ only."};
  }
  auto bad = [&](const wchar_t* what) {
    return Failure{L"Invalid data '" + text + L"' for " + RegistryTypeName(type) + L": " + what};
  };
  switch (type) {
    case kRegSz:
    case kRegExpandSz:
    case kRegNone:
      if (!EncodeRegistryString(text, data)) {
        return bad(L"it cannot be stored as UTF-16.");
      }
      return std::nullopt;
    case kRegMultiSz:
      if (const wchar_t* refused = MakeMultiStringData(text, separator, data)) {
        return bad(refused);
      }
      return std::nullopt;
    case kRegDword:
    case kRegQword: {
      std::uint64_t number = 0;
      const std::uint64_t max = type == kRegDword ? 0xFFFFFFFFull : ~0ull;
      if (given != nullptr && !ParseNumber(text, max, number)) {
        return bad(L"expected a decimal or 0x hexadecimal number in range.");
      }
      data = type == kRegDword ? EncodeRegistryDword(static_cast<std::uint32_t>(number))
                               : EncodeRegistryQword(number);
      return std::nullopt;
    }
    case kRegBinary:
      if (const wchar_t* refused = MakeBinaryData(text, data)) {
        return bad(refused);
      }
      return std::nullopt;
    default:
      return bad(L"unsupported type.");
  }
}

}  // namespace

std::optional<Failure> Add(Registry& registry, const KeyName& key, const Command& command) {
  const std::wstring* valueName = command.Get(L"v");
  // /d or /t alone is enough to mean the default value; with none of the four, only the key is
  // created.
  const bool setsValue =
      valueName != nullptr || command.Has(L"ve") || command.Has(L"d") || command.Has(L"t");
  std::uint32_t type = kRegSz;
  if (const std::wstring* typeName = command.Get(L"t")) {
    const std::optional<std::uint32_t> parsed = ParseType(*typeName);
    if (!parsed) {
      return Failure{L"Invalid syntax: unknown type '" + *typeName + L"'."};
    }
    type = *parsed;
  }
  if (!setsValue) {
    if (command.Has(L"s")) {
      return Failure{L"Invalid syntax: /s goes with REG_MULTI_SZ data only."};
    }
    const RegStatus status = registry.CreateKey(key.root, key.path);
    return status == kRegOk ? std::nullopt : std::optional<Failure>(FromStatus(status));
  }
  std::vector<std::uint8_t> data;
  if (std::optional<Failure> failure = MakeData(command, type, data)) {
    return failure;
  }
  const std::wstring name = valueName == nullptr ? std::wstring() : *valueName;
  // Tells a value that is already there from a denial by the registry itself, since both come back
  // as kRegAccessDenied.
  bool exists = false;
  const RegStatus status = registry.RunInTransaction([&] {
    RegistryValue old;
    const RegStatus s = registry.GetValue(key.root, key.path, name, old);
    if (s == kRegOk && !command.Has(L"f")) {
      exists = true;
      return kRegAccessDenied;
    }
    // kRegNotFound is the normal case of a new value and goes on to the write; other errors end
    // the transaction callback here.
    if (s != kRegOk && s != kRegNotFound) {
      return s;
    }
    return registry.SetValue(key.root, key.path, name, type, data);
  });
  if (exists) {
    return Failure{L"The value " +
                   (name.empty() ? std::wstring(L"(Default)") : L"'" + name + L"'") +
                   L" already exists; add /f to overwrite it."};
  }
  return status == kRegOk ? std::nullopt : std::optional<Failure>(FromStatus(status));
}

// /v is looked at first, then /ve, then /va; with none of them the whole key is deleted. Each of
// these needs /f.
std::optional<Failure> Delete(Registry& registry, const KeyName& key, const Command& command) {
  if (!command.Has(L"f")) {
    return Failure{L"DELETE asks no question: add /f to confirm it. Nothing was deleted."};
  }
  RegStatus status = kRegOk;
  if (const std::wstring* name = command.Get(L"v")) {
    status = registry.DeleteValue(key.root, key.path, *name);
  } else if (command.Has(L"ve")) {
    status = registry.DeleteValue(key.root, key.path, L"");
  } else if (command.Has(L"va")) {
    status = registry.RunInTransaction([&] {
      // The values are listed in full before the first deletion, so deleting does not shift the
      // loop. It stops at the first failing status, which the callback returns.
      std::vector<RegistryValue> values;
      RegStatus s = registry.ListValues(key.root, key.path, values);
      for (std::size_t i = 0; s == kRegOk && i < values.size(); ++i) {
        s = registry.DeleteValue(key.root, key.path, values[i].name);
      }
      return s;
    });
  } else {
    // With an empty path the deletion would be aimed at the root itself.
    if (key.path.empty()) {
      return Failure{L"Access is denied: a root key cannot be deleted."};
    }
    status = registry.DeleteKey(key.root, key.path);
  }
  return status == kRegOk ? std::nullopt : std::optional<Failure>(FromStatus(status));
}

// Needs two positionals: the second is the file name shown in messages, while the export itself is
// given command.fileArgument.
std::optional<Failure> Export(Registry& registry, const KeyName& key, const Command& command) {
  const std::wstring& file = command.positionals[1];
  const RegistryFileResult result =
      ExportRegistryFile(registry, key.root, key.path, command.fileArgument, command.Has(L"y"));
  if (result.ok()) {
    return std::nullopt;
  }
  if (result.status == kRegFileExists) {
    return Failure{L"The file '" + file + L"' already exists; add /y to overwrite it."};
  }
  // kRegNotFound with its standard text gets the plain status failure; with another message that
  // text is kept and the file is named.
  if (result.status == kRegNotFound && result.message == RegistryErrorText(kRegNotFound)) {
    return FromStatus(kRegNotFound);
  }
  return Failure{L"Cannot export to '" + file + L"': " + result.message};
}

std::optional<Failure> Import(Registry& registry, const Command& command) {
  const std::wstring& file = command.positionals[0];
  const RegistryFileResult result = ImportRegistryFile(registry, command.fileArgument);
  if (result.ok()) {
    return std::nullopt;
  }
  if (result.line == 0) {
    return Failure{L"Cannot import '" + file + L"': " + result.message + L" Nothing was imported."};
  }
  return Failure{L"Cannot import '" + file + L"', line " + std::to_wstring(result.line) + L": " +
                 result.message + L" Nothing was imported."};
}

}  // namespace portavo::reg_tool
