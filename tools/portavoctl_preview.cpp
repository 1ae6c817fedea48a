/*
 * Turns the JSON plan of a dry run into the text shown to the user. RenderPreview parses the
 * document, checks its shape and walks the changes twice, first for their lines and then for their
 * diffs, before it adds the groups, the server's state and the counts. The helpers keep no state:
 * they take a piece of the document and return text that is appended in that order. Strings that
 * are copied from the document into the text pass through TerminalText on the way.
 */
#include "tools/portavoctl_preview.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "tools/portavoctl_backups.h"
#include "util/terminal_text.h"

namespace portavo {

namespace {

using nlohmann::json;

// A field that is missing or holds something other than a string reads as empty, so callers test
// for emptiness instead of handling two cases.
std::string StringField(const json& object, const char* name) {
  const auto found = object.find(name);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A registry key with its root's short name: HKLM\Software\...
std::string KeyText(const std::string& key) {
  constexpr std::pair<std::string_view, std::string_view> kRoots[] = {
      {"HKEY_LOCAL_MACHINE", "HKLM"},
      {"HKEY_CURRENT_USER", "HKCU"},
      {"HKEY_CLASSES_ROOT", "HKCR"},
      {"HKEY_USERS", "HKU"},
      {"HKEY_CURRENT_CONFIG", "HKCC"}};
  for (const auto& [longName, shortName] : kRoots) {
    // The name must be followed by a backslash or the end, so that a key which merely begins with
    // the same letters keeps its full name.
    if (key.starts_with(longName) &&
        (key.size() == longName.size() || key[longName.size()] == '\\')) {
      // The root is shortened before escaping, because TerminalText may put a quote in front and
      // the long name would then no longer match.
      return TerminalText(std::string(shortName) + key.substr(longName.size()));
    }
  }
  return TerminalText(key);
}

// A string of the archive in double quotes, escaped where it needs it
// (TerminalText quotes it then itself).
std::string QuotedText(const std::string& text) {
  std::string shown = TerminalText(text);
  return shown.starts_with('"') ? shown : "\"" + shown + "\"";
}

// Registry data as `list` gives it: a string, a list of strings, a number
// or hex digits.
std::string DataText(const json& data) {
  if (data.is_string()) {
    return QuotedText(data.get<std::string>());
  }
  if (data.is_array()) {
    std::string text = "[";
    for (const json& item : data) {
      // A size of 1 means just the opening bracket is there, so the first item gets no comma: a
      // and b give ["a", "b"].
      if (text.size() > 1) {
        text += ", ";
      }
      text += item.is_string() ? QuotedText(item.get<std::string>()) : TerminalText(item.dump());
    }
    return text + "]";
  }
  return TerminalText(data.dump());
}

// One side of a registry value: its type and data.
std::string ValueSide(const json& change, const char* type, const char* data) {
  std::string text = TerminalText(StringField(change, type));
  // Without a data field the type stands alone; data that is an empty string still shows, as "".
  if (const auto found = change.find(data); found != change.end()) {
    text += " " + DataText(*found);
  }
  return text;
}

std::string ChangeLine(const json& change) {
  const std::string kind = StringField(change, "kind");
  const std::string action = StringField(change, "action");
  if (kind == "registryKey") {
    // The column is 9 wide, which "added key" fills exactly; "removed key" has 11 characters and
    // pushes the key two places right.
    return fmt::format("  {:<9} {}\n", action + " key", KeyText(StringField(change, "key")));
  }
  if (kind == "registry") {
    const std::string name = StringField(change, "value");
    // An added value has just its new side and a removed one its old side; any other action shows
    // both around an arrow.
    std::string what = action == "added" ? ValueSide(change, "typeAfter", "dataAfter")
                       : action == "removed"
                           ? ValueSide(change, "typeBefore", "dataBefore")
                           : ValueSide(change, "typeBefore", "dataBefore") + " -> " +
                                 ValueSide(change, "typeAfter", "dataAfter");
    // An empty name is the key's default value, which would otherwise leave a gap before the
    // colon.
    return fmt::format("  {:<9} {}  {}: {}\n", action, KeyText(StringField(change, "key")),
                       name.empty() ? std::string("(default)") : TerminalText(name), what);
  }
  // A size that is absent or not an unsigned number gives an empty string, which the code below
  // takes as unknown.
  const auto size = [&change](const char* field) -> std::string {
    const auto found = change.find(field);
    return found != change.end() && found->is_number_unsigned()
               ? SizeText(found->get<std::uint64_t>())
               : std::string();
  };
  const std::string before = size("sizeBefore");
  const std::string after = size("sizeAfter");
  // When a change has one size, joining the two strings yields that one without an arrow; when it
  // has none, the parentheses are left out too.
  std::string sizes = action == "added"                 ? after
                      : action == "removed"             ? before
                      : before.empty() || after.empty() ? before + after
                                                        : before + " -> " + after;
  return fmt::format("  {:<9} {}{}\n", action, TerminalText(StringField(change, "path")),
                     sizes.empty() ? std::string() : "  (" + sizes + ")");
}

// A changed configuration file's diff, or why it is not shown; empty when
// the document holds neither.
std::string DiffBlock(const json& change) {
  // A diff that is present wins over diffOmitted. Its lines are escaped one by one, so the line
  // breaks survive and a control character causes quoting on its own line alone.
  if (const std::string diff = StringField(change, "diff"); !diff.empty()) {
    std::string text = "\n";
    for (std::size_t start = 0; start < diff.size();) {
      // The minimum turns "not found" into the end of the text, so a last line without a line
      // break is still taken. For "a\n" the end is 1 and the next start 2, which stops the loop
      // without an extra empty line.
      const std::size_t end = std::min(diff.find('\n', start), diff.size());
      text += TerminalText(std::string_view(diff).substr(start, end - start)) + "\n";
      start = end + 1;
    }
    return text;
  }
  const std::string omitted = StringField(change, "diffOmitted");
  if (omitted.empty()) {
    return {};
  }
  return fmt::format("\n{}: (not shown: {})\n", TerminalText(StringField(change, "path")),
                     omitted == "large" ? "larger than 1 MiB" : TerminalText(omitted));
}

// A state that is not one of those compared here gives no line at all.
std::string ServerLine(const json& server) {
  const std::string runs = StringField(server, "runs");
  const bool stopped = server.value("wouldBeStopped", false);
  if (runs == "service" || runs == "process") {
    return fmt::format(
        "The server runs as a {}; {}.\n", runs,
        stopped ? "it would be stopped and started again the same way" : "it would not be stopped");
  }
  if (runs == "stopped service") {
    return "The server is a stopped service; it would stay stopped.\n";
  }
  if (runs == "not running") {
    return "The server does not run; it would not be started.\n";
  }
  return {};
}

// Which groups the plan takes, when not all of them (--only).
std::string GroupsLine(const json& document) {
  const auto groups = document.find("groups");
  if (groups == document.end() || !groups->is_array()) {
    return {};
  }
  std::string taken;
  std::string left;
  // The loop runs over the fixed list, so the output keeps this order whatever order the document
  // has, and a name not listed here is ignored.
  for (const char* group : {"config", "registry", "databases"}) {
    const bool named = std::find(groups->begin(), groups->end(), group) != groups->end();
    std::string& list = named ? taken : left;
    list += (list.empty() ? "" : ", ") + std::string(group);
  }
  return left.empty() ? std::string()
                      : fmt::format("Only {} taken; {} left as they are.\n", taken, left);
}

std::string Counted(std::uint64_t count, std::string_view one, std::string_view many) {
  return fmt::format("{} {}", count, count == 1 ? one : many);
}

std::string CountLine(const json& document) {
  if (!document.value("changed", false)) {
    return "Nothing would change.\n";
  }
  // A missing counts object, or a missing number in it, counts as zero.
  const json counts = document.value("counts", json::object());
  const std::uint64_t keys = counts.value("registryKeys", std::uint64_t{0});
  std::string text = Counted(counts.value("files", std::uint64_t{0}), "file", "files");
  // With keys to report, "and" moves to the last item: "1 file, 2 registry values and 1 registry
  // key". Without them it joins files and values.
  text += keys > 0 ? ", " : " and ";
  text += Counted(counts.value("registryValues", std::uint64_t{0}), "registry value",
                  "registry values");
  if (keys > 0) {
    text += " and " + Counted(keys, "registry key", "registry keys");
  }
  return text + " would change.\n";
}

}  // namespace

PreviewText RenderPreview(std::string_view planJson) {
  PreviewText result;
  // The last argument turns exceptions off: text that does not parse gives a discarded value,
  // which the object test below refuses.
  const json document = json::parse(planJson, nullptr, false);
  // The contains test must come before the lookup, since reading an absent key of a const document
  // is undefined.
  if (!document.is_object() || !document.contains("changes") || !document["changes"].is_array()) {
    result.text = "the server's plan is no JSON document of a dry run";
    return result;
  }
  result.valid = true;
  result.changed = document.value("changed", false);
  const json& changes = document["changes"];
  for (const json& change : changes) {
    result.text += ChangeLine(change);
  }
  // A second pass keeps the list of changes together, with the diffs after it.
  for (const json& change : changes) {
    result.text += DiffBlock(change);
  }
  const std::string groups = GroupsLine(document);
  if (const auto server = document.find("server"); server != document.end()) {
    const std::string line = groups + ServerLine(*server);
    // The blank line separates the server's part from the changes and is left out when there are
    // none.
    result.text += (result.text.empty() ? "" : "\n") + line;
  } else {
    result.text += groups;
  }
  result.text += CountLine(document);
  return result;
}

}  // namespace portavo
