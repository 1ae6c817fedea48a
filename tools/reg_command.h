// The parts of portavo-reg shared by its source files: the parsed command
// and the verbs. Private to tools/.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace portavo::reg_tool {

// A failure: the text after "ERROR: ".
struct Failure {
  std::wstring text;
};

enum class Verb { kQuery, kAdd, kDelete, kExport, kImport };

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

struct KeyName {
  RegistryRoot root = RegistryRoot::kLocalMachine;
  std::wstring path;
};

// UTF-8 for the terminal.
std::string ToOutput(std::wstring_view text);
// The key's full name with the long root name, for `path` below the root.
std::wstring FullName(const KeyName& key, std::wstring_view path);
Failure FromStatus(RegStatus status);

// How QUERY shows key names, value names and data: as they stand, as the
// Windows tool does; or each escaped and quoted when it holds a control
// character (util/terminal_text.h), for registry files from elsewhere.
enum class QueryText { kAsStored, kEscaped };

// The verbs. Each returns the failure, or nothing when it succeeded; a
// failing verb leaves the registry unchanged.
std::optional<Failure> Query(Registry& registry, const KeyName& key, const Command& command,
                             std::ostream& out, QueryText text = QueryText::kAsStored);
std::optional<Failure> Add(Registry& registry, const KeyName& key, const Command& command);
std::optional<Failure> Delete(Registry& registry, const KeyName& key, const Command& command);
std::optional<Failure> Export(Registry& registry, const KeyName& key, const Command& command);
std::optional<Failure> Import(Registry& registry, const Command& command);

}  // namespace portavo::reg_tool
