#include "tools/reg_tool.h"

#include <ostream>
#include <string>
#include <string_view>

#include "tools/reg_command.h"
#include "util/text.h"

namespace portavo {

namespace reg_tool {

// The result carries no sign of failure, so callers can put it straight into a stream.
std::string ToOutput(std::wstring_view text) { return WideToUtf8Lenient(text); }

std::wstring FullName(const KeyName& key, std::wstring_view path) {
  std::wstring name(RegistryRootLongName(key.root));
  // An empty path names the root itself and gets no trailing backslash. The path comes from the
  // parameter and key.path is not read, which lets QUERY name subkeys with the same KeyName.
  if (!path.empty()) {
    name += L"\\";
    name += path;
  }
  return name;
}

Failure FromStatus(RegStatus status) {
  // This status gets a text that lists the rules a name can break, where the other statuses use
  // the common text. A key such as HKCU\Software\\X, with an empty name between its two
  // backslashes, is one example.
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

// Printed as it stands, with kUsageEnd after it. The tests look for exact pieces of this text and
// of the usages below, so a change of wording may need one there too.
constexpr const char* kUsage =
    "portavo-reg: the registry tool, with the command syntax of reg.exe.\n"
    "\n"
    "PORTAVO-REG Operation [Parameter List]\n"
    "\n"
    "  Operation  [ QUERY | ADD | DELETE | EXPORT | IMPORT ]\n"
    "\n"
    "  portavo-reg QUERY KeyName [/v ValueName | /ve] [/s]\n"
    "  portavo-reg ADD KeyName [/v ValueName | /ve] [/t Type] [/s Separator]\n"
    "                  [/d Data] [/f]\n"
    "  portavo-reg DELETE KeyName [/v ValueName | /ve | /va] /f\n"
    "  portavo-reg EXPORT KeyName FileName [/y]\n"
    "  portavo-reg IMPORT FileName\n"
    "\n"
    "  portavo-reg Operation /?   shows the usage of one operation.\n"
    "\n"
    "KeyName is ROOTKEY\\SubKey with ROOTKEY one of HKLM, HKCU, HKCR (or\n"
    "HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER, HKEY_CLASSES_ROOT). Operations and\n"
    "switches take any letter case and may start with / or -; /reg:32 and /reg:64\n"
    "are accepted and change nothing (there is one registry view). No question is\n"
    "ever asked: /f confirms overwriting a value and any deletion, /y overwriting\n"
    "an export file.\n";

// What every usage ends with.
constexpr const char* kUsageEnd =
    "\n"
    "Environment:\n"
    "  PORTAVO_SYSROOT  the folder that stands in for the system; its registry.db\n"
    "                   is the registry. Default: $XDG_STATE_HOME/portavo, else\n"
    "                   $HOME/.local/state/portavo.\n"
    "\n"
    "Return Code:\n"
    "\n"
    "  0 - Successful\n"
    "  1 - Failed, with one line ERROR: ... on standard error; the registry is then\n"
    "      unchanged\n";

// Takes the place of %KEYNAME% in the usages. It must end with a line break, because the text
// after the placeholder starts a new line without adding one; ADD, DELETE and EXPORT go on there
// in the column of the SubKey description.
constexpr const char* kKeyNameHelp =
    "  KeyName    ROOTKEY\\SubKey\n"
    "             ROOTKEY - [ HKLM | HKCU | HKCR ], or HKEY_LOCAL_MACHINE,\n"
    "                       HKEY_CURRENT_USER, HKEY_CLASSES_ROOT. HKCR reads\n"
    "                       HKCU\\Software\\Classes over HKLM\\Software\\Classes\n"
    "                       and writes to HKLM\\Software\\Classes.\n"
    "             SubKey  - the full name of a key below the ROOTKEY\n";

// Nothing compares a usage with the switches in Verbs, so the two have to be changed together.
constexpr const char* kQueryUsage =
    "PORTAVO-REG QUERY KeyName [/v ValueName | /ve] [/s]\n"
    "\n"
    "%KEYNAME%"
    "  /v         queries the value ValueName only.\n"
    "  /ve        queries the default value (Default) only.\n"
    "  /s         queries all subkeys and values recursively; with /v or /ve, every\n"
    "             key of the subtree holding that value, and the number of matches.\n"
    "\n"
    "Without /v or /ve, QUERY shows the key's values and the names of its subkeys.\n"
    "Data are shown as reg.exe shows them: REG_DWORD and REG_QWORD as 0x\n"
    "hexadecimal numbers, REG_BINARY as hexadecimal digits, the items of\n"
    "REG_MULTI_SZ joined by \\0.\n"
    "\n"
    "Examples:\n"
    "\n"
    "  portavo-reg QUERY HKLM\\SOFTWARE\\KELVARO\\Velastore3.5 /v Path\n"
    "    Shows the value Path of the key.\n"
    "  portavo-reg QUERY HKCU\\Software\\KELVARO /s\n"
    "    Shows every key and value below HKCU\\Software\\KELVARO.\n";

constexpr const char* kAddUsage =
    "PORTAVO-REG ADD KeyName [/v ValueName | /ve] [/t Type] [/s Separator]\n"
    "                [/d Data] [/f]\n"
    "\n"
    "%KEYNAME%"
    "             Missing keys are created.\n"
    "  /v         the name of the value to add.\n"
    "  /ve        adds the default value (Default).\n"
    "  /t         the type: [ REG_SZ | REG_EXPAND_SZ | REG_MULTI_SZ | REG_DWORD |\n"
    "             REG_QWORD | REG_BINARY | REG_NONE ]; REG_SZ when omitted.\n"
    "  /s         the one character that separates the items of REG_MULTI_SZ\n"
    "             data; \\0 when omitted.\n"
    "  /d         the data: text for REG_SZ, REG_EXPAND_SZ and REG_NONE; a decimal\n"
    "             or 0x hexadecimal number for REG_DWORD and REG_QWORD; pairs of\n"
    "             hexadecimal digits for REG_BINARY. Empty (0 for a number) when\n"
    "             omitted.\n"
    "  /f         overwrites an existing value; without it an existing value is an\n"
    "             error.\n"
    "\n"
    "Without /v, /ve, /t and /d, ADD only creates the key.\n"
    "\n"
    "Examples:\n"
    "\n"
    "  portavo-reg ADD HKLM\\SOFTWARE\\KELVARO\\Velastore3.5 /v Path /d /opt/vela/ /f\n"
    "    Sets the value Path, whether it exists or not.\n"
    "  portavo-reg ADD HKCU\\Software\\Test /v List /t REG_MULTI_SZ /s # /d a#b\n"
    "    Adds a REG_MULTI_SZ value of the two items a and b.\n";

constexpr const char* kDeleteUsage =
    "PORTAVO-REG DELETE KeyName [/v ValueName | /ve | /va] /f\n"
    "\n"
    "%KEYNAME%"
    "             A root key itself cannot be deleted.\n"
    "  /v         deletes the value ValueName.\n"
    "  /ve        deletes the default value (Default).\n"
    "  /va        deletes all values of the key; its subkeys stay.\n"
    "  /f         confirms the deletion; required, as portavo-reg never asks.\n"
    "\n"
    "Without /v, /ve or /va, DELETE removes the key with all its subkeys and values.\n"
    "\n"
    "Examples:\n"
    "\n"
    "  portavo-reg DELETE HKCU\\Software\\Test /v List /f\n"
    "    Deletes the value List.\n"
    "  portavo-reg DELETE HKCU\\Software\\Test /f\n"
    "    Deletes the key Test with everything below it.\n";

constexpr const char* kExportUsage =
    "PORTAVO-REG EXPORT KeyName FileName [/y]\n"
    "\n"
    "%KEYNAME%"
    "             The key and everything below it are exported.\n"
    "  FileName   the registry file to write, of version 5 (\"Windows Registry\n"
    "             Editor Version 5.00\", UTF-16LE with a byte order mark, CRLF line\n"
    "             ends), as reg.exe writes it.\n"
    "  /y         overwrites an existing file; without it an existing file is an\n"
    "             error.\n"
    "\n"
    "Examples:\n"
    "\n"
    "  portavo-reg EXPORT HKLM\\Software\\KELVARO\\Velastore3.5\\Server server.reg /y\n"
    "    Writes the key Server and everything below it into server.reg.\n";

// Without a %KEYNAME%, since IMPORT takes its keys from the file and not from the command line.
constexpr const char* kImportUsage =
    "PORTAVO-REG IMPORT FileName\n"
    "\n"
    "  FileName   a registry file of version 5 (as EXPORT writes it) or of\n"
    "             REGEDIT4. Its keys and values are applied all together, or not\n"
    "             at all when anything fails (the error names a malformed line).\n"
    "             Lines [-KEY] delete a key with its subtree, \"name\"=- a value.\n"
    "\n"
    "Examples:\n"
    "\n"
    "  portavo-reg IMPORT server.reg\n"
    "    Applies the keys and values of server.reg.\n";

// The tests compare this sentence in full.
constexpr const char* kDone = "The operation completed successfully.";

// One line, whatever the names in it hold.
std::string ErrorLine(std::wstring_view text) {
  std::wstring line(text);
  for (wchar_t& c : line) {
    // Failure texts quote arguments, and a line break inside one would split the message. A verb
    // typed as a, line break, b is shown as a?b. The line break that ends the message is added
    // after this loop, so it stays.
    if (c < 0x20 || c == 0x7F) {
      c = L'?';
    }
  }
  return "ERROR: " + ToOutput(line) + "\n";
}

// The name is written in lower case and without its / or -, because Parse compares it with
// lower-cased text; an upper-case entry would never match. It is also the key under which the
// verbs find the switch in the Command.
struct SwitchSpec {
  const wchar_t* name;
  bool takesArgument;
};

struct VerbSpec {
  const wchar_t* name;
  Verb verb;
  // The exact number of arguments that are not switches. Parse refuses a surplus one as it meets
  // it and a shortage at the end.
  std::size_t positionals;
  std::vector<SwitchSpec> switches;
  const char* usage;  // "%KEYNAME%" stands for the description of KeyName
};

// Built on the first call and kept until the program ends, so the pointers that FindVerb hands out
// stay valid. A switch belongs to its verb: s is a plain flag for QUERY but takes the separator
// for ADD.
const std::vector<VerbSpec>& Verbs() {
  static const std::vector<VerbSpec> kVerbs = {
      {L"QUERY", Verb::kQuery, 1, {{L"v", true}, {L"ve", false}, {L"s", false}}, kQueryUsage},
      {L"ADD",
       Verb::kAdd,
       1,
       {{L"v", true}, {L"ve", false}, {L"t", true}, {L"s", true}, {L"d", true}, {L"f", false}},
       kAddUsage},
      {L"DELETE",
       Verb::kDelete,
       1,
       {{L"v", true}, {L"ve", false}, {L"va", false}, {L"f", false}},
       kDeleteUsage},
      {L"EXPORT", Verb::kExport, 2, {{L"y", false}}, kExportUsage},
      {L"IMPORT", Verb::kImport, 1, {}, kImportUsage},
  };
  return kVerbs;
}

// The verb named `text` in any letter case; nullptr for none.
const VerbSpec* FindVerb(std::wstring_view text) {
  for (const VerbSpec& candidate : Verbs()) {
    if (ToLowerText(text) == ToLowerText(candidate.name)) {
      return &candidate;
    }
  }
  return nullptr;
}

// Looks at the raw argument, before anything has checked that it is valid UTF-8. Only ASCII
// letters are folded, so other bytes pass through unchanged; /H and --HELP both count as help.
bool IsHelpSwitch(std::string_view arg) {
  std::string lower(arg);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower == "/?" || lower == "-?" || lower == "/h" || lower == "-h" || lower == "--help";
}

// The usage of `verb`, with the description of KeyName put in.
std::string VerbUsage(const VerbSpec& verb) {
  std::string text = verb.usage;
  constexpr std::string_view kPlaceholder = "%KEYNAME%";
  // Only the first placeholder is replaced, and a usage without one is left as it is.
  if (const std::size_t at = text.find(kPlaceholder); at != std::string::npos) {
    text.replace(at, kPlaceholder.size(), kKeyNameHelp);
  }
  return text + kUsageEnd;
}

// Judges the shape only. A lone / or - has no name and counts as a plain argument, while
// /tmp/x.reg passes here and is told apart by the switch table.
bool IsSwitchText(std::wstring_view arg) {
  return arg.size() >= 2 && (arg[0] == L'/' || arg[0] == L'-');
}

// What Parse checks once every argument is read: enough positionals, and
// at most one of /v, /ve and /va.
std::optional<Failure> CheckParsed(const VerbSpec& verb, const Command& command) {
  if (command.positionals.size() < verb.positionals) {
    return Failure{std::wstring(L"Invalid syntax: ") +
                   (verb.verb == Verb::kImport    ? L"the file is missing."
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

// The known switch of `verb` that `arg` gives, in `match`; a switch of the
// registry's view (/reg:32, /reg:64), which one view serves, sets `ignored`.
void MatchSwitch(const VerbSpec& verb, const std::wstring& arg, const SwitchSpec*& match,
                 bool& ignored) {
  match = nullptr;
  ignored = false;
  if (!IsSwitchText(arg)) {
    return;
  }
  const std::wstring name = ToLowerText(arg.substr(1));
  for (const SwitchSpec& s : verb.switches) {
    if (name == s.name) {
      match = &s;
    }
  }
  ignored = match == nullptr && (name == L"reg:32" || name == L"reg:64");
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
  const VerbSpec* verbEntry = FindVerb(wide[0]);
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
    bool ignored = false;
    MatchSwitch(*verbEntry, arg, match, ignored);
    if (ignored) {
      continue;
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
  return CheckParsed(*verbEntry, command);
}

std::optional<Failure> ParseKey(std::wstring_view text, KeyName& key) {
  const std::size_t slash = text.find(L'\\');
  // Without a backslash, slash is npos and substr takes the whole text, so a bare HKLM is the root
  // with an empty path. HKCU\Software\X splits into HKCU and Software\X.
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

// Runs the parsed command on `registry`; nothing, or why it failed.
std::optional<Failure> RunVerb(Registry& registry, const KeyName& key, const Command& command,
                               std::ostream& out) {
  switch (command.verb) {
    case Verb::kQuery:
      return Query(registry, key, command, out);
    case Verb::kAdd:
      return Add(registry, key, command);
    case Verb::kDelete:
      return Delete(registry, key, command);
    case Verb::kExport:
      return Export(registry, key, command);
    case Verb::kImport:
      return Import(registry, command);
  }
  return std::nullopt;
}

}  // namespace

int RunRegTool(const std::vector<std::string>& args, const RegistryOpener& openRegistry,
               std::ostream& out, std::ostream& err) {
  // As reg.exe does: help before a verb is the overall usage, help right
  // after one is that verb's; either way the registry is not opened.
  if (!args.empty() && IsHelpSwitch(args[0])) {
    out << kUsage << kUsageEnd;
    out.flush();
    return out ? 0 : 1;
  }
  if (args.size() >= 2 && IsHelpSwitch(args[1])) {
    std::wstring verbName;
    if (const VerbSpec* verb = Utf8ToWide(args[0], verbName) ? FindVerb(verbName) : nullptr) {
      out << VerbUsage(*verb);
      out.flush();
      return out ? 0 : 1;
    }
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
  if (const std::optional<Failure> failure = RunVerb(*registry, key, command, out)) {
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
