// QUERY: printing keys and values the way the Windows tool does.
#include <cinttypes>
#include <cstdio>
#include <sstream>

#include "tools/reg_command.h"
#include "util/terminal_text.h"

namespace portavo::reg_tool {

namespace {

// Two upper-case digits for each byte, high half first and nothing between them: the bytes 0x0A
// and 0xFF give 0AFF. Empty data give an empty text.
std::wstring HexText(const std::vector<std::uint8_t>& data) {
  static constexpr wchar_t kDigits[] = L"0123456789ABCDEF";
  std::wstring text;
  for (const std::uint8_t byte : data) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0xF]);
  }
  return text;
}

// The stored type alone chooses the form. Types without a case of their own, REG_NONE among them,
// are shown as hexadecimal digits.
std::wstring DataText(const RegistryValue& value) {
  switch (value.type) {
    case kRegSz:
    case kRegExpandSz:
      return DecodeRegistryString(value.data);
    case kRegMultiSz: {
      std::wstring text;
      for (const std::wstring& item : DecodeRegistryMultiString(value.data)) {
        // The separator is the two visible characters backslash and zero, put in once there is
        // text before it: the items a and b give a\0b.
        text += (text.empty() ? L"" : L"\\0") + item;
      }
      return text;
    }
    case kRegDword:
    case kRegQword:
      if (const std::optional<std::uint64_t> number = DecodeRegistryNumber(value)) {
        // The prefix 0x, at most 16 digits and the terminator need 19 characters, so the buffer
        // holds the largest 64-bit number. The digits are lower case without leading zeros: 26
        // gives 0x1a.
        char text[24];
        std::snprintf(text, sizeof text, "0x%" PRIx64, *number);
        return std::wstring(text, text + std::char_traits<char>::length(text));
      }
      // Data that do not decode as a number are still shown, byte by byte, instead of failing the
      // query.
      return HexText(value.data);
    default:
      return HexText(value.data);
  }
}

class QueryRun {
 public:
  QueryRun(Registry& registry, const KeyName& key, const Command& command, std::ostream& out,
           QueryText text)
      : registry_(registry), key_(key), command_(command), out_(out), text_(text) {
    if (const std::wstring* name = command.Get(L"v")) {
      valueName_ = *name;
    } else if (command.Has(L"ve")) {
      valueName_ = L"";
    }
  }

  std::optional<Failure> Run() {
    // The check for the key and all the reads that follow happen inside one RunInSnapshot call.
    // The status the lambda ends with decides whether Run reports a failure.
    const RegStatus status = registry_.RunInSnapshot([&] {
      RegStatus s = registry_.KeyExists(key_.root, key_.path);
      if (s != kRegOk) {
        return s;
      }
      if (command_.Has(L"s")) {
        s = Walk(key_.path);
        // A search without a match is a failure, not an empty success. Walk has printed nothing in
        // that case.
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
      // One writes the heading before it looks up the value, so for a missing value the buffer
      // holds a lone heading, which is dropped here.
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
    out << "\n" << Shown(FullName(key_, key_.path)) << "\n";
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
      out << Shown(FullName(key_, Join(key_.path, name))) << "\n";
    }
    return kRegOk;
  }

  // A name or data as printed.
  std::string Shown(std::wstring_view text) const {
    return text_ == QueryText::kEscaped ? TerminalText(text) : ToOutput(text);
  }

  void PrintValue(std::ostream& out, const RegistryValue& value) const {
    out << "    " << (value.name.empty() ? "(Default)" : Shown(value.name)) << "    "
        << ToOutput(RegistryTypeName(value.type)) << "    " << Shown(DataText(value)) << "\n";
  }

  // An empty path is the root itself, where a leading backslash would put an empty name in front:
  // joined with Software it gives just Software.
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
        out_ << "\n" << Shown(FullName(key_, path)) << "\n";
        printed = true;
      }
      PrintValue(out_, value);
      ++matches_;
    }
    if (!valueName_ && !printed) {
      out_ << "\n" << Shown(FullName(key_, path)) << "\n";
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
  const QueryText text_;
  std::optional<std::wstring> valueName_;
  // Summed over the whole recursion. It also counts when no value name was given, but is then not
  // shown.
  std::size_t matches_ = 0;
};

}  // namespace

std::optional<Failure> Query(Registry& registry, const KeyName& key, const Command& command,
                             std::ostream& out, QueryText text) {
  return QueryRun(registry, key, command, out, text).Run();
}

}  // namespace portavo::reg_tool
