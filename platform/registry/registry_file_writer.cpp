// Writing version 5 registry files the way the Windows tool writes them.
#include <cstdint>
#include <cstdio>
#include <ostream>

#include "platform/registry/registry_file.h"
#include "platform/registry/registry_text.h"
#include "util/text.h"

namespace portavo {
namespace {

// Hex lists wrap once a line reaches this many characters, as in the Windows
// tool: at most 77 characters of data, the backslash, CR LF.
constexpr std::size_t kHexWrapColumn = 77;
// A quoted string whose line would be longer than this is written as hex(1),
// so that every line the writer makes is one the reader takes.
constexpr std::size_t kMaxQuotedLine = kMaxRegistryFileLine / 2;

// Counts what the text takes once written, without converting it. With 32-bit wide characters
// U+1F600 is one character but counts as two units.
std::size_t Utf16Length(std::wstring_view text) {
  std::size_t units = text.size();
  if constexpr (sizeof(wchar_t) > 2) {
    // A character past U+FFFF takes two units; UTF-16 wide text has them
    // already.
    for (const wchar_t c : text) {
      units += (static_cast<std::uint32_t>(c) >> 16) != 0 ? 1 : 0;
    }
  }
  return units;
}

// UTF-16LE output with CR LF line ends, buffered.
class Utf16Output {
 public:
  explicit Utf16Output(std::ostream& out) : out_(out) {
    // The bytes FF FE are the byte order mark of UTF-16LE. They only enter the buffer here; the
    // stream is not touched before the first Flush.
    bytes_.push_back(0xFF);
    bytes_.push_back(0xFE);
  }

  void Put(std::wstring_view text) {
    units_.clear();
    // Names and texts reaching here were checked to be encodable.
    registry_detail::AppendUtf16(text, units_);
    registry_detail::AppendLittleEndian(units_, bytes_);
    // The result can be ignored here: a stream that failed stays failed, so the last Flush in Run
    // still reports it.
    if (bytes_.size() >= 64 * 1024) {
      Flush();
    }
  }
  void EndLine() { Put(L"\r\n"); }
  void Line(std::wstring_view text) {
    Put(text);
    EndLine();
  }

  // The destructor does not flush, so the owner must call this at the end or lose what is still
  // buffered. The buffer is emptied even when the write fails.
  bool Flush() {
    out_.write(reinterpret_cast<const char*>(bytes_.data()),
               static_cast<std::streamsize>(bytes_.size()));
    bytes_.clear();
    return static_cast<bool>(out_);
  }

 private:
  std::ostream& out_;
  std::vector<std::uint8_t> bytes_;
  std::u16string units_;
};

bool HasLineBreak(std::wstring_view text) {
  return text.find_first_of(L"\r\n") != std::wstring_view::npos;
}

// Doubles exactly the two characters that ParseQuoted unescapes: `C:\a` becomes `C:\\a`. Line
// breaks have no escape, so callers have to rule them out with HasLineBreak.
std::wstring Escape(std::wstring_view text) {
  std::wstring out;
  out.reserve(text.size() + 2);
  for (const wchar_t c : text) {
    if (c == L'\\' || c == L'"') {
      out.push_back(L'\\');
    }
    out.push_back(c);
  }
  return out;
}

// The text of REG_SZ data when the quoted form gives back the same bytes.
bool QuotableString(const std::vector<std::uint8_t>& data, std::wstring& text) {
  // The bytes 41 00 00 00 give "A". Empty data, an odd size, a missing terminator or a second zero
  // unit would not survive the quoted form, so such values go out as hex.
  if (data.size() < 2 || data.size() % 2 != 0) {
    return false;
  }
  std::u16string units = registry_detail::UnitsOfLittleEndian(data.data(), data.size());
  if (units.back() != u'\0') {
    return false;
  }
  units.pop_back();
  if (units.find(u'\0') != std::u16string::npos || !Utf16ToWide(units, text)) {
    return false;
  }
  return !HasLineBreak(text);
}

// `lineLength` is what the caller has already put on the line. A continued line starts at 2 for
// its indent and grows by 3 a byte, so it wraps after 25 bytes, at 2 + 25 * 3 = 77. Empty data
// writes nothing.
void PutHex(Utf16Output& out, std::size_t lineLength, const std::vector<std::uint8_t>& data) {
  static constexpr wchar_t kDigits[] = L"0123456789abcdef";
  std::wstring chunk;
  for (std::size_t i = 0; i < data.size(); ++i) {
    chunk.push_back(kDigits[data[i] >> 4]);
    chunk.push_back(kDigits[data[i] & 0xF]);
    // The last byte gets no comma and cannot cause a wrap, so the list never ends in a backslash
    // that promises another line.
    if (i + 1 == data.size()) {
      break;
    }
    chunk.push_back(L',');
    lineLength += 3;
    if (lineLength >= kHexWrapColumn) {
      chunk += L"\\\r\n  ";
      lineLength = 2;
    }
    // Hands over long data in pieces, so that the wide text of a large value is not built up
    // whole.
    if (chunk.size() >= 4096) {
      out.Put(chunk);
      chunk.clear();
    }
  }
  out.Put(chunk);
}

class Writer {
 public:
  Writer(Registry& registry, RegistryRoot root, std::ostream& out)
      : registry_(registry), root_(root), out_(out) {}

  RegistryFileResult Run(std::wstring_view path) {
    // The snapshot spans the whole walk, so keys and values listed at different moments belong to
    // one state. The key is looked up before the heading, so a missing key puts no text into the
    // output.
    const RegStatus status = registry_.RunInSnapshot([&] {
      RegStatus s = registry_.KeyExists(root_, path);
      if (s != kRegOk) {
        return s;
      }
      out_.Line(L"Windows Registry Editor Version 5.00");
      out_.EndLine();
      return WriteKey(std::wstring(path));
    });
    if (status != kRegOk) {
      // Unwritable has stored a message that names the key or value. Failures that come from the
      // registry itself have none yet and get the general text for their status.
      if (result_.ok()) {
        result_ = {status, 0, RegistryErrorText(status)};
      }
      return result_;
    }
    if (!out_.Flush()) {
      return {kRegIoFailed, 0, L"The registry file cannot be written."};
    }
    return {};
  }

 private:
  RegStatus Unwritable(std::wstring what) {
    result_ = {kRegInvalidData, 0, what + L" holds a line break and cannot be written."};
    return result_.status;
  }

  // Writes a key, its values and then its subkeys, depth first, so a parent stands before its
  // children in the file. The first failure ends the whole walk.
  RegStatus WriteKey(const std::wstring& path) {
    if (HasLineBreak(path)) {
      return Unwritable(L"The key name '" + path + L"'");
    }
    std::wstring line = L"[";
    line += RegistryRootLongName(root_);
    if (!path.empty()) {
      line += L"\\" + path;
    }
    line += L"]";
    out_.Line(line);
    {
      // This block frees the values before the recursion below, so a deep tree does not keep the
      // data of all its ancestors in memory.
      std::vector<RegistryValue> values;
      if (RegStatus s = registry_.ListValues(root_, path, values); s != kRegOk) {
        return s;
      }
      for (const RegistryValue& value : values) {
        if (RegStatus s = WriteValue(value); s != kRegOk) {
          return s;
        }
      }
    }
    out_.EndLine();
    std::vector<std::wstring> subkeys;
    if (RegStatus s = registry_.ListSubkeys(root_, path, subkeys); s != kRegOk) {
      return s;
    }
    for (const std::wstring& name : subkeys) {
      // Below the root itself the path is the bare name, as a leading backslash would make an
      // empty first part.
      if (RegStatus s = WriteKey(path.empty() ? name : path + L"\\" + name); s != kRegOk) {
        return s;
      }
    }
    return kRegOk;
  }

  RegStatus WriteValue(const RegistryValue& value) {
    if (HasLineBreak(value.name)) {
      return Unwritable(L"The value name '" + value.name + L"'");
    }
    const std::wstring prefix = value.name.empty() ? L"@=" : L"\"" + Escape(value.name) + L"\"=";
    std::wstring text;
    if (value.type == kRegSz && QuotableString(value.data, text)) {
      // Escaped before it is measured, since escaping can double the length; the 2 is for the
      // quotes. A text that is too long falls through to the hex form.
      text = Escape(text);
      if (Utf16Length(prefix) + Utf16Length(text) + 2 <= kMaxQuotedLine) {
        out_.Line(prefix + L"\"" + text + L"\"");
        return kRegOk;
      }
    }
    // Only four bytes fit the dword form; other sizes go to the hex form, which keeps their
    // length. The first byte is the lowest: 01 02 00 00 is written as 00000201.
    if (value.type == kRegDword && value.data.size() == 4) {
      wchar_t number[16];
      const std::uint32_t n = static_cast<std::uint32_t>(value.data[0]) |
                              static_cast<std::uint32_t>(value.data[1]) << 8 |
                              static_cast<std::uint32_t>(value.data[2]) << 16 |
                              static_cast<std::uint32_t>(value.data[3]) << 24;
      std::swprintf(number, 16, L"%08x", n);
      out_.Line(prefix + L"dword:" + number);
      return kRegOk;
    }
    std::wstring kind = L"hex:";
    // The type is written in hexadecimal, as ParseTypedHexData reads it. A string that could not
    // be quoted arrives here as well and becomes hex(1).
    if (value.type != kRegBinary) {
      wchar_t type[24];
      std::swprintf(type, 24, L"hex(%x):", value.type);
      kind = type;
    }
    out_.Put(prefix + kind);
    PutHex(out_, Utf16Length(prefix) + kind.size(), value.data);
    out_.EndLine();
    return kRegOk;
  }

  Registry& registry_;
  RegistryRoot root_;
  Utf16Output out_;
  RegistryFileResult result_;
};

}  // namespace

RegistryFileResult WriteRegistryFile(Registry& registry, RegistryRoot root, std::wstring_view path,
                                     std::ostream& out) {
  return Writer(registry, root, out).Run(path);
}

}  // namespace portavo
