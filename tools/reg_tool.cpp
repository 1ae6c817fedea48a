#include "tools/reg_tool.h"

#include <algorithm>
#include <cinttypes>
#include <list>
#include <map>
#include <optional>
#include <ostream>
#include <sstream>

#include "platform/registry_file.h"
#include "util/text.h"

namespace portavo {
namespace {

constexpr const char* kUsage =
    "portavo-reg: the registry tool.\n"
    "\n"
    "  portavo-reg QUERY KEY [/v NAME | /ve] [/s]\n"
    "  portavo-reg ADD KEY [/v NAME | /ve] [/t TYPE] [/s SEPARATOR] [/d DATA] [/f]\n"
    "  portavo-reg DELETE KEY [/v NAME | /ve | /va] /f\n"
    "  portavo-reg EXPORT KEY FILE [/y]\n"
    "  portavo-reg IMPORT FILE\n"
    "\n"
    "KEY is ROOT\\SUBKEY with ROOT one of HKLM, HKCU, HKCR (or HKEY_LOCAL_MACHINE,\n"
    "HKEY_CURRENT_USER, HKEY_CLASSES_ROOT). Verbs and switches take any letter case\n"
    "and may start with / or -. TYPE is REG_SZ (default), REG_EXPAND_SZ,\n"
    "REG_MULTI_SZ, REG_DWORD, REG_QWORD, REG_BINARY or REG_NONE. No question is\n"
    "ever asked: /f confirms overwriting a value and any deletion, /y overwriting\n"
    "an export file. Exit code 0 on success, 1 with one line ERROR: ... otherwise.\n";

constexpr const char* kDone = "The operation completed successfully.";

// A failure: the text after "ERROR: ".
struct Failure {
  std::wstring text;
};

std::string ToOutput(std::wstring_view text) { return WideToUtf8Lenient(text); }

// One line, whatever the names in it hold.
std::string ErrorLine(std::wstring_view text) {
  std::wstring line(text);
  for (wchar_t& c : line) {
    if (c < 0x20 || c == 0x7F) {
      c = L'?';
    }
  }
  return "ERROR: " + ToOutput(line) + "\n";
}

enum class Verb { kQuery, kAdd, kDelete, kExport, kImport };

struct SwitchSpec {
  const wchar_t* name;
  bool takesArgument;
};

struct VerbSpec {
  const wchar_t* name;
  Verb verb;
  std::size_t positionals;
  std::vector<SwitchSpec> switches;
};

const std::vector<VerbSpec>& Verbs() {
  static const std::vector<VerbSpec> kVerbs = {
      {L"QUERY", Verb::kQuery, 1, {{L"v", true}, {L"ve", false}, {L"s", false}}},
      {L"ADD",
       Verb::kAdd,
       1,
       {{L"v", true}, {L"ve", false}, {L"t", true}, {L"s", true}, {L"d", true}, {L"f", false}}},
      {L"DELETE", Verb::kDelete, 1, {{L"v", true}, {L"ve", false}, {L"va", false}, {L"f", false}}},
      {L"EXPORT", Verb::kExport, 2, {{L"y", false}}},
      {L"IMPORT", Verb::kImport, 1, {}},
  };
  return kVerbs;
}

struct Command {
  Verb verb = Verb::kQuery;
  std::vector<std::wstring> positionals;
  std::string fileArgument;                       // the file as given, unconverted
  std::map<std::wstring, std::wstring> switches;  // lower-case name -> argument

  bool Has(const wchar_t* name) const { return switches.count(name) != 0; }
  const std::wstring* Get(const wchar_t* name) const {
    auto it = switches.find(name);
    return it == switches.end() ? nullptr : &it->second;
  }
};

bool IsSwitchText(std::wstring_view arg) {
  return arg.size() >= 2 && (arg[0] == L'/' || arg[0] == L'-');
}

std::optional<Failure> Parse(const std::vector<std::string>& args, Command& command) {
  std::vector<std::wstring> wide;
  for (const std::string& arg : args) {
    std::wstring text;
    if (!Utf8ToWide(arg, text)) {
      return Failure{L"Invalid syntax: an argument is not valid UTF-8 text."};
    }
    wide.push_back(std::move(text));
  }
  if (wide.empty()) {
    return Failure{L"Invalid syntax: a verb is missing. Type \"portavo-reg /?\" for usage."};
  }
  const VerbSpec* spec = nullptr;
  for (const VerbSpec& candidate : Verbs()) {
    if (ToLowerText(wide[0]) == ToLowerText(candidate.name)) {
      spec = &candidate;
    }
  }
  if (spec == nullptr) {
    return Failure{L"Invalid syntax: unknown verb '" + wide[0] +
                   L"'. Type \"portavo-reg /?\" for usage."};
  }
  command.verb = spec->verb;
  for (std::size_t i = 1; i < wide.size(); ++i) {
    const std::wstring& arg = wide[i];
    // Only a known switch counts as one, so that absolute paths such as
    // /tmp/x.reg stay file names.
    const SwitchSpec* match = nullptr;
    std::wstring name;
    if (IsSwitchText(arg)) {
      name = ToLowerText(arg.substr(1));
      for (const SwitchSpec& s : spec->switches) {
        if (name == s.name) {
          match = &s;
        }
      }
      if (match == nullptr && (name == L"reg:32" || name == L"reg:64")) {
        continue;  // one registry view serves both
      }
    }
    if (match == nullptr) {
      if (command.positionals.size() >= spec->positionals) {
        return Failure{IsSwitchText(arg) ? L"Invalid syntax: unknown switch '" + arg + L"' for " +
                                               spec->name + L"."
                                         : L"Invalid syntax: too many arguments ('" + arg + L"')."};
      }
      command.positionals.push_back(arg);
      if (command.positionals.size() == spec->positionals &&
          (spec->verb == Verb::kExport || spec->verb == Verb::kImport)) {
        command.fileArgument = args[i];
      }
      continue;
    }
    if (command.Has(match->name)) {
      return Failure{L"Invalid syntax: the switch '" + arg + L"' is given twice."};
    }
    std::wstring value;
    if (match->takesArgument) {
      if (i + 1 >= wide.size()) {
        return Failure{L"Invalid syntax: the switch '" + arg + L"' needs a value."};
      }
      value = wide[++i];
    }
    command.switches.emplace(match->name, std::move(value));
  }
  if (command.positionals.size() < spec->positionals) {
    return Failure{std::wstring(L"Invalid syntax: ") +
                   (spec->verb == Verb::kImport   ? L"the file is missing."
                    : command.positionals.empty() ? L"the key is missing."
                                                  : L"the file is missing.")};
  }
  if (static_cast<int>(command.Has(L"v")) + static_cast<int>(command.Has(L"ve")) +
          static_cast<int>(command.Has(L"va")) >
      1) {
    return Failure{L"Invalid syntax: /v, /ve and /va exclude each other."};
  }
  return std::nullopt;
}

struct KeyName {
  RegistryRoot root = RegistryRoot::kLocalMachine;
  std::wstring path;
};

std::optional<Failure> ParseKey(std::wstring_view text, KeyName& key) {
  const std::size_t slash = text.find(L'\\');
  const std::optional<RegistryRoot> root = ParseRegistryRoot(text.substr(0, slash));
  if (!root) {
    return Failure{L"Invalid key name '" + std::wstring(text) +
                   L"': it must start with HKLM, HKCU or HKCR."};
  }
  key.root = *root;
  key.path =
      slash == std::wstring_view::npos ? std::wstring() : std::wstring(text.substr(slash + 1));
  while (!key.path.empty() && key.path.back() == L'\\') {
    key.path.pop_back();
  }
  return std::nullopt;
}

std::wstring FullName(const KeyName& key, std::wstring_view path) {
  std::wstring name(RegistryRootLongName(key.root));
  if (!path.empty()) {
    name += L"\\";
    name += path;
  }
  return name;
}

Failure FromStatus(RegStatus status) { return Failure{RegistryErrorText(status)}; }

// --- QUERY ---------------------------------------------------------------

std::wstring TypeName(std::uint32_t type) {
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
      return L"REG_UNKNOWN(" + std::to_wstring(type) + L")";
  }
}

std::wstring HexText(const std::vector<std::uint8_t>& data) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring text;
  for (const std::uint8_t byte : data) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

std::wstring DataText(const RegistryValue& value) {
  switch (value.type) {
    case kRegSz:
    case kRegExpandSz:
      return DecodeRegistryString(value.data);
    case kRegMultiSz: {
      std::wstring text;
      for (const std::wstring& item : DecodeRegistryMultiString(value.data)) {
        text += (text.empty() ? L"" : L"\\0") + item;
      }
      return text;
    }
    case kRegDword:
    case kRegQword:
      if (value.data.size() == (value.type == kRegDword ? 4u : 8u)) {
        std::uint64_t number = 0;
        for (std::size_t i = value.data.size(); i-- > 0;) {
          number = (number << 8) | value.data[i];
        }
        char text[24];
        std::snprintf(text, sizeof text, "0x%" PRIx64, number);
        return std::wstring(text, text + std::char_traits<char>::length(text));
      }
      return HexText(value.data);
    default:
      return HexText(value.data);
  }
}

void PrintValue(std::ostream& out, const RegistryValue& value) {
  out << "    " << (value.name.empty() ? "(Default)" : ToOutput(value.name)) << "    "
      << ToOutput(TypeName(value.type)) << "    " << ToOutput(DataText(value)) << "\n";
}

class QueryRun {
 public:
  QueryRun(Registry& registry, const KeyName& key, const Command& command, std::ostream& out)
      : registry_(registry), key_(key), command_(command), out_(out) {
    if (const std::wstring* name = command.Get(L"v")) {
      valueName_ = *name;
    } else if (command.Has(L"ve")) {
      valueName_ = L"";
    }
  }

  std::optional<Failure> Run() {
    const RegStatus status = registry_.RunInSnapshot([&] {
      RegStatus s = registry_.KeyExists(key_.root, key_.path);
      if (s != kRegOk) {
        return s;
      }
      if (command_.Has(L"s")) {
        s = Walk(key_.path);
        if (s == kRegOk && valueName_) {
          if (matches_ == 0) {
            return kRegNotFound;
          }
          out_ << "End of search: " << matches_ << " match(es) found.\n";
        }
        return s;
      }
      // One key is printed only once it has all been read.
      std::ostringstream text;
      s = One(text);
      if (s == kRegOk) {
        out_ << text.str();
      }
      return s;
    });
    if (status != kRegOk) {
      return FromStatus(status);
    }
    return std::nullopt;
  }

 private:
  // The key, its values (or the one asked for) and, without a value name,
  // the full names of its subkeys.
  RegStatus One(std::ostream& out) {
    out << "\n" << ToOutput(FullName(key_, key_.path)) << "\n";
    if (valueName_) {
      RegistryValue value;
      if (RegStatus s = registry_.GetValue(key_.root, key_.path, *valueName_, value); s != kRegOk) {
        return s;
      }
      PrintValue(out, value);
      out << "\n";
      return kRegOk;
    }
    std::vector<RegistryValue> values;
    if (RegStatus s = registry_.ListValues(key_.root, key_.path, values); s != kRegOk) {
      return s;
    }
    for (const RegistryValue& value : values) {
      PrintValue(out, value);
    }
    out << "\n";
    std::vector<std::wstring> subkeys;
    if (RegStatus s = registry_.ListSubkeys(key_.root, key_.path, subkeys); s != kRegOk) {
      return s;
    }
    for (const std::wstring& name : subkeys) {
      out << ToOutput(FullName(key_, Join(key_.path, name))) << "\n";
    }
    return kRegOk;
  }

  static std::wstring Join(const std::wstring& path, const std::wstring& name) {
    return path.empty() ? name : path + L"\\" + name;
  }

  // Every key of the subtree with its values (or the matching one).
  RegStatus Walk(const std::wstring& path) {
    std::vector<RegistryValue> values;
    if (RegStatus s = registry_.ListValues(key_.root, path, values); s != kRegOk) {
      return s;
    }
    bool printed = false;
    for (const RegistryValue& value : values) {
      if (valueName_ && !RegistryNamesEqual(value.name, *valueName_)) {
        continue;
      }
      if (!printed) {
        out_ << "\n" << ToOutput(FullName(key_, path)) << "\n";
        printed = true;
      }
      PrintValue(out_, value);
      ++matches_;
    }
    if (!valueName_ && !printed) {
      out_ << "\n" << ToOutput(FullName(key_, path)) << "\n";
    }
    std::vector<std::wstring> subkeys;
    if (RegStatus s = registry_.ListSubkeys(key_.root, path, subkeys); s != kRegOk) {
      return s;
    }
    for (const std::wstring& name : subkeys) {
      if (RegStatus s = Walk(Join(path, name)); s != kRegOk) {
        return s;
      }
    }
    return kRegOk;
  }

  Registry& registry_;
  const KeyName& key_;
  const Command& command_;
  std::ostream& out_;
  std::optional<std::wstring> valueName_;
  std::size_t matches_ = 0;
};

// --- ADD -----------------------------------------------------------------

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
    if (number > (max - d) / static_cast<std::uint64_t>(base)) {
      return false;
    }
    number = number * static_cast<std::uint64_t>(base) + d;
  }
  return true;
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
    return Failure{L"Invalid data '" + text + L"' for " + TypeName(type) + L": " + what};
  };
  switch (type) {
    case kRegSz:
    case kRegExpandSz:
    case kRegNone:
      if (!EncodeRegistryString(text, data)) {
        return bad(L"it cannot be stored as UTF-16.");
      }
      return std::nullopt;
    case kRegMultiSz: {
      std::vector<std::wstring> items;
      if (!text.empty()) {
        std::list<std::wstring> pieces;
        SplitText(text, separator == nullptr ? std::wstring(L"\\0") : *separator, pieces);
        // A separator at the end yields no piece; anywhere else it must
        // stand between two texts.
        for (std::wstring& piece : pieces) {
          if (piece.empty()) {
            return bad(L"an item between two separators is empty.");
          }
          items.push_back(std::move(piece));
        }
      }
      if (!EncodeRegistryMultiString(items, data)) {
        return bad(L"it cannot be stored as UTF-16.");
      }
      return std::nullopt;
    }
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
    case kRegBinary: {
      if (text.size() % 2 != 0) {
        return bad(L"expected an even number of hexadecimal digits.");
      }
      data.clear();
      for (std::size_t i = 0; i < text.size(); i += 2) {
        std::uint64_t byte = 0;
        if (!ParseNumber(L"0x" + text.substr(i, 2), 0xFF, byte)) {
          return bad(L"expected hexadecimal digits.");
        }
        data.push_back(static_cast<std::uint8_t>(byte));
      }
      return std::nullopt;
    }
    default:
      return bad(L"unsupported type.");
  }
}

std::optional<Failure> Add(Registry& registry, const KeyName& key, const Command& command) {
  const std::wstring* valueName = command.Get(L"v");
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
  bool exists = false;
  const RegStatus status = registry.RunInTransaction([&] {
    RegistryValue old;
    const RegStatus s = registry.GetValue(key.root, key.path, name, old);
    if (s == kRegOk && !command.Has(L"f")) {
      exists = true;
      return kRegAccessDenied;
    }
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

// --- DELETE --------------------------------------------------------------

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
      std::vector<RegistryValue> values;
      RegStatus s = registry.ListValues(key.root, key.path, values);
      for (std::size_t i = 0; s == kRegOk && i < values.size(); ++i) {
        s = registry.DeleteValue(key.root, key.path, values[i].name);
      }
      return s;
    });
  } else {
    if (key.path.empty()) {
      return Failure{L"Access is denied: a root key cannot be deleted."};
    }
    status = registry.DeleteKey(key.root, key.path);
  }
  return status == kRegOk ? std::nullopt : std::optional<Failure>(FromStatus(status));
}

// --- EXPORT and IMPORT ---------------------------------------------------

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

}  // namespace

int RunRegTool(const std::vector<std::string>& args, const RegistryOpener& openRegistry,
               std::ostream& out, std::ostream& err) {
  if (args.size() == 1 && (args[0] == "/?" || args[0] == "-?" || args[0] == "/h" ||
                           args[0] == "-h" || args[0] == "--help")) {
    out << kUsage;
    return 0;
  }
  Command command;
  if (std::optional<Failure> failure = Parse(args, command)) {
    err << ErrorLine(failure->text);
    return 1;
  }
  KeyName key;
  if (command.verb != Verb::kImport) {
    if (std::optional<Failure> failure = ParseKey(command.positionals[0], key)) {
      err << ErrorLine(failure->text);
      return 1;
    }
  }
  RegStatus status = kRegOk;
  const std::unique_ptr<Registry> registry = openRegistry(status);
  if (registry == nullptr) {
    err << ErrorLine(L"Cannot open the registry: " + RegistryErrorText(status));
    return 1;
  }
  std::optional<Failure> failure;
  switch (command.verb) {
    case Verb::kQuery:
      failure = QueryRun(*registry, key, command, out).Run();
      break;
    case Verb::kAdd:
      failure = Add(*registry, key, command);
      break;
    case Verb::kDelete:
      failure = Delete(*registry, key, command);
      break;
    case Verb::kExport:
      failure = Export(*registry, key, command);
      break;
    case Verb::kImport:
      failure = Import(*registry, command);
      break;
  }
  if (failure) {
    out.flush();
    err << ErrorLine(failure->text);
    return 1;
  }
  if (command.verb != Verb::kQuery) {
    out << kDone << "\n";
  }
  out.flush();
  return out ? 0 : 1;
}

}  // namespace portavo
