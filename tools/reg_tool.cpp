#include "tools/reg_tool.h"

#include <ostream>

#include "tools/reg_command.h"
#include "util/text.h"

namespace portavo {

namespace reg_tool {

std::string ToOutput(std::wstring_view text) { return WideToUtf8Lenient(text); }

std::wstring FullName(const KeyName& key, std::wstring_view path) {
  std::wstring name(RegistryRootLongName(key.root));
  if (!path.empty()) {
    name += L"\\";
    name += path;
  }
  return name;
}

Failure FromStatus(RegStatus status) {
  if (status == kRegInvalidParameter) {
    return Failure{
        L"The parameter is incorrect: a key name is empty or longer than 255 "
        L"characters, the key lies deeper than 512 levels, or a name holds a line "
        L"break."};
  }
  return Failure{RegistryErrorText(status)};
}

}  // namespace reg_tool

namespace {

using namespace reg_tool;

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
  const VerbSpec* verbEntry = nullptr;
  for (const VerbSpec& candidate : Verbs()) {
    if (ToLowerText(wide[0]) == ToLowerText(candidate.name)) {
      verbEntry = &candidate;
    }
  }
  if (verbEntry == nullptr) {
    return Failure{L"Invalid syntax: unknown verb '" + wide[0] +
                   L"'. Type \"portavo-reg /?\" for usage."};
  }
  command.verb = verbEntry->verb;
  for (std::size_t i = 1; i < wide.size(); ++i) {
    const std::wstring& arg = wide[i];
    // Only a known switch counts as one, so that absolute paths such as
    // /tmp/x.reg stay file names.
    const SwitchSpec* match = nullptr;
    std::wstring name;
    if (IsSwitchText(arg)) {
      name = ToLowerText(arg.substr(1));
      for (const SwitchSpec& s : verbEntry->switches) {
        if (name == s.name) {
          match = &s;
        }
      }
      if (match == nullptr && (name == L"reg:32" || name == L"reg:64")) {
        continue;  // one registry view serves both
      }
    }
    if (match == nullptr) {
      if (command.positionals.size() >= verbEntry->positionals) {
        return Failure{IsSwitchText(arg) ? L"Invalid syntax: unknown switch '" + arg + L"' for " +
                                               verbEntry->name + L"."
                                         : L"Invalid syntax: too many arguments ('" + arg + L"')."};
      }
      command.positionals.push_back(arg);
      if (command.positionals.size() == verbEntry->positionals &&
          (verbEntry->verb == Verb::kExport || verbEntry->verb == Verb::kImport)) {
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
  if (command.positionals.size() < verbEntry->positionals) {
    return Failure{std::wstring(L"Invalid syntax: ") +
                   (verbEntry->verb == Verb::kImport ? L"the file is missing."
                    : command.positionals.empty()    ? L"the key is missing."
                                                     : L"the file is missing.")};
  }
  if (static_cast<int>(command.Has(L"v")) + static_cast<int>(command.Has(L"ve")) +
          static_cast<int>(command.Has(L"va")) >
      1) {
    return Failure{L"Invalid syntax: /v, /ve and /va exclude each other."};
  }
  return std::nullopt;
}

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
      failure = Query(*registry, key, command, out);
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
