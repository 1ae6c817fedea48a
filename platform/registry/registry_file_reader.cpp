// Reading registry files: the header, key lines and value lines, handed to
// a sink one entry at a time.
#include <istream>
#include <optional>

#include "platform/registry/registry_file.h"
#include "platform/registry/registry_file_reading.h"

namespace portavo {
namespace {

using registry_detail::FileReading;
using registry_detail::TextEncoding;
using registry_detail::TrimBlanks;

constexpr std::wstring_view kVersion5Header = L"Windows Registry Editor Version 5.00";
constexpr std::wstring_view kVersion4Header = L"REGEDIT4";

// Walks the file once. A key line sets `root_`, `path_` and `state_`, and the value lines after it
// are applied under them until the next key line.
class Parser {
 public:
  Parser(std::istream& in, RegistryFileSink& sink) : reading_(in), sink_(sink) {}

  RegistryFileResult Run() {
    if (!ReadHeader()) {
      return reading_.result;
    }
    std::wstring line;
    while (reading_.lines.Next(line, reading_.result)) {
      if (!ParseLine(TrimBlanks(line))) {
        return reading_.result;
      }
    }
    // Next gives false both at the end and on an error; `result` is still ok at the end, so one
    // return serves both.
    return reading_.result;
  }

 private:
  bool Check(RegStatus status) {
    if (status != kRegOk) {
      reading_.result = {status, reading_.lines.lineNumber(), RegistryErrorText(status)};
      return false;
    }
    return true;
  }

  // The first line: a version 5 header, or in a single-byte file REGEDIT4.
  bool ReadHeader() {
    reading_.lines.Start();
    std::wstring line;
    if (!reading_.lines.Next(line, reading_.result)) {
      return reading_.result.ok()
                 ? reading_.Fail(L"The file is empty; the registry file header is missing.")
                 : false;
    }
    const std::wstring_view header = TrimBlanks(line);
    const bool v5 = header == kVersion5Header;
    reading_.regedit4 = header == kVersion4Header;
    // A version 5 header is taken in any encoding, REGEDIT4 in all but UTF-16. The `regedit4` flag
    // stays in `reading_` for the value data, whose meaning depends on it.
    if (!v5 && !(reading_.regedit4 && reading_.lines.encoding() != TextEncoding::kUtf16Le)) {
      return reading_.Fail(L"The registry file header is missing.");
    }
    return true;
  }

  bool ParseLine(std::wstring_view line) {
    if (line.empty() || line.front() == L';') {
      return true;
    }
    if (line.front() == L'[') {
      return ParseKey(line);
    }
    if (line.front() == L'@' || line.front() == L'"') {
      return ParseValue(line);
    }
    return reading_.Fail(L"The line is neither a key, a value nor a comment.");
  }

  bool ParseKey(std::wstring_view line) {
    // Only the last character has to be ']', so a key name may contain one:
    // "[HKEY_CURRENT_USER\a]b]" has the path "a]b".
    if (line.back() != L']' || line.size() < 2) {
      return reading_.Fail(L"The key line does not end with ']'.");
    }
    std::wstring_view body = line.substr(1, line.size() - 2);
    const bool remove = !body.empty() && body.front() == L'-';
    if (remove) {
      body.remove_prefix(1);
    }
    // From "[-HKEY_LOCAL_MACHINE\Software\Old]" this takes the root "HKEY_LOCAL_MACHINE" and the
    // path "Software\Old". Without a backslash the whole body is the root name and the path stays
    // empty, meaning the root itself.
    const std::size_t slash = body.find(L'\\');
    const std::wstring_view rootName = body.substr(0, slash);
    const std::optional<RegistryRoot> root = ParseRegistryRoot(rootName);
    if (!root) {
      return reading_.Fail(L"The key is under an unknown root '" + std::wstring(rootName) + L"'.");
    }
    std::wstring_view path =
        slash == std::wstring_view::npos ? std::wstring_view() : body.substr(slash + 1);
    // Backslashes at the end are dropped; a doubled one inside the path is left for the sink to
    // judge.
    while (!path.empty() && path.back() == L'\\') {
      path.remove_suffix(1);
    }
    root_ = *root;
    // Copied, because `path` points into the line's text, which the next read overwrites.
    path_ = path;
    state_ = remove ? State::kDeletedKey : State::kKey;
    return Check(remove ? sink_.OnDeleteKey(root_, path_) : sink_.OnKey(root_, path_));
  }

  bool ParseValue(std::wstring_view line) {
    if (state_ == State::kNone) {
      return reading_.Fail(L"A value comes before the first key.");
    }
    std::wstring name;
    std::wstring_view rest;
    if (line.front() == L'@') {
      // '@' stands for the default value, whose name is empty.
      rest = line.substr(1);
    } else if (!registry_detail::ParseQuoted(reading_, line, name, rest)) {
      return false;
    }
    rest = TrimBlanks(rest);
    if (rest.empty() || rest.front() != L'=') {
      return reading_.Fail(L"The value name is not followed by '='.");
    }
    rest = TrimBlanks(rest.substr(1));
    // A bare minus deletes the value; a quoted "-" is ordinary text and goes on to ParseValueData.
    if (rest == L"-") {
      return state_ == State::kDeletedKey || Check(sink_.OnDeleteValue(root_, path_, name));
    }
    RegistryValue value;
    value.name = std::move(name);
    if (!registry_detail::ParseValueData(reading_, rest, value)) {
      return false;
    }
    // Values below a deleted key are read but not applied, as on Windows.
    return state_ == State::kDeletedKey || Check(sink_.OnValue(root_, path_, value));
  }

  enum class State { kNone, kKey, kDeletedKey };

  FileReading reading_;
  RegistryFileSink& sink_;
  State state_ = State::kNone;
  // A filler until the first key line; ParseValue refuses values while `state_` is kNone, so it is
  // not used before then.
  RegistryRoot root_ = RegistryRoot::kLocalMachine;
  std::wstring path_;
};

}  // namespace

// Entries reach the sink before the rest of the file has been checked. A caller that wants all or
// nothing has to undo them on failure, as ImportRegistryFile does with its transaction.
RegistryFileResult ReadRegistryFile(std::istream& in, RegistryFileSink& sink) {
  return Parser(in, sink).Run();
}

}  // namespace portavo
