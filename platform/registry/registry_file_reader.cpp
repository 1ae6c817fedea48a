// Reading registry files, one line at a time.
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <istream>

#include "platform/registry/registry_file.h"
#include "platform/registry/registry_file_detail.h"
#include "platform/registry/registry_text.h"
#include "util/text.h"

namespace portavo {
namespace {

using registry_detail::AppendLittleEndian;
using registry_detail::AppendUtf16;

constexpr std::wstring_view kVersion5Header = L"Windows Registry Editor Version 5.00";
constexpr std::wstring_view kVersion4Header = L"REGEDIT4";

enum class Encoding { kUtf16Le, kUtf8, kSingleByte };

// Text that is valid UTF-8 is taken as such; anything else byte by byte as
// Latin-1, so that a single-byte file in a Western code page still reads.
std::wstring DecodeSingleByte(std::string_view bytes, bool strictUtf8, bool& ok) {
  std::wstring text;
  ok = true;
  if (Utf8ToWide(bytes, text)) {
    return text;
  }
  if (strictUtf8) {
    ok = false;
    return text;
  }
  text.clear();
  for (const char c : bytes) {
    text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  }
  return text;
}

// Splits the byte stream into decoded lines without their line ends.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}

  // Reads the byte order mark, if any, and chooses the encoding.
  void Start() {
    std::array<std::uint8_t, 3> head{};
    std::size_t have = 0;
    while (have < 3 && Fill()) {
      head[have++] = buffer_[pos_++];
    }
    if (have >= 2 && head[0] == 0xFF && head[1] == 0xFE) {
      encoding_ = Encoding::kUtf16Le;
      Unread(head.data() + 2, have - 2);
    } else if (have == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
      encoding_ = Encoding::kUtf8;
    } else {
      encoding_ = Encoding::kSingleByte;
      Unread(head.data(), have);
    }
  }

  Encoding encoding() const { return encoding_; }
  std::size_t lineNumber() const { return line_; }

  // The next line in `text`; false at the end of the input or on an error,
  // which `error` then holds.
  bool Next(std::wstring& text, RegistryFileResult& error) {
    if (done_) {
      return false;
    }
    ++line_;
    if (encoding_ == Encoding::kUtf16Le) {
      return NextUtf16(text, error);
    }
    return NextBytes(text, error);
  }

 private:
  bool Fill() {
    if (!pending_.empty()) {
      return true;
    }
    if (pos_ < end_) {
      return true;
    }
    if (!in_) {
      return false;
    }
    in_.read(reinterpret_cast<char*>(buffer_.data()), static_cast<std::streamsize>(buffer_.size()));
    pos_ = 0;
    end_ = static_cast<std::size_t>(in_.gcount());
    if (in_.bad()) {
      readFailed_ = true;
    }
    return end_ > 0;
  }

  // Hands bytes taken while looking for a byte order mark back to the input.
  void Unread(const std::uint8_t* bytes, std::size_t count) {
    pending_.assign(bytes, bytes + count);
  }

  bool TakeByte(std::uint8_t& byte) {
    if (!pending_.empty()) {
      byte = pending_.front();
      pending_.erase(pending_.begin());
      return true;
    }
    if (!Fill()) {
      return false;
    }
    byte = buffer_[pos_++];
    return true;
  }

  bool Fail(RegistryFileResult& error, std::wstring message) {
    error = {kRegInvalidData, line_, std::move(message)};
    done_ = true;
    return false;
  }

  bool TooLong(RegistryFileResult& error) {
    return Fail(error, L"The line is longer than " + std::to_wstring(kMaxRegistryFileLine) +
                           L" characters.");
  }

  // The input ended; a read error must not pass for the end of the file.
  bool ReadFailed(RegistryFileResult& error) {
    if (!readFailed_) {
      return false;
    }
    error = {kRegIoFailed, line_, L"The file cannot be read."};
    done_ = true;
    return true;
  }

  bool NextUtf16(std::wstring& text, RegistryFileResult& error) {
    units_.clear();
    bool any = false;
    while (true) {
      std::uint8_t low = 0;
      if (!TakeByte(low)) {
        if (ReadFailed(error)) {
          return false;
        }
        break;
      }
      any = true;
      std::uint8_t high = 0;
      if (!TakeByte(high)) {
        if (ReadFailed(error)) {
          return false;
        }
        return Fail(error, L"The file ends inside a UTF-16 character (odd length).");
      }
      const auto unit = static_cast<char16_t>(low | (high << 8));
      if (unit == u'\n') {
        if (!units_.empty() && units_.back() == u'\r') {
          units_.pop_back();
        }
        return Decode(text, error);
      }
      if (units_.size() >= kMaxRegistryFileLine) {
        return TooLong(error);
      }
      units_.push_back(unit);
    }
    done_ = true;
    if (!any) {
      return false;
    }
    if (!units_.empty() && units_.back() == u'\r') {
      units_.pop_back();
    }
    return Decode(text, error);
  }

  bool Decode(std::wstring& text, RegistryFileResult& error) {
    if (!Utf16ToWide(units_, text)) {
      return Fail(error, L"The line is not valid UTF-16 text.");
    }
    return CheckText(text, error);
  }

  bool NextBytes(std::wstring& text, RegistryFileResult& error) {
    bytes_.clear();
    bool any = false;
    std::uint8_t byte = 0;
    bool ended = false;
    while (TakeByte(byte)) {
      any = true;
      if (byte == '\n') {
        ended = true;
        break;
      }
      if (bytes_.size() >= kMaxRegistryFileLine) {
        return TooLong(error);
      }
      bytes_.push_back(static_cast<char>(byte));
    }
    if (!ended) {
      if (ReadFailed(error)) {
        return false;
      }
      done_ = true;
      if (!any) {
        return false;
      }
    }
    if (!bytes_.empty() && bytes_.back() == '\r') {
      bytes_.pop_back();
    }
    bool ok = true;
    text = DecodeSingleByte(bytes_, encoding_ == Encoding::kUtf8, ok);
    if (!ok) {
      return Fail(error, L"The line is not valid UTF-8 text.");
    }
    return CheckText(text, error);
  }

  bool CheckText(const std::wstring& text, RegistryFileResult& error) {
    if (text.find(L'\0') != std::wstring::npos) {
      return Fail(error, L"The line contains a NUL character.");
    }
    return true;
  }

  std::istream& in_;
  std::array<std::uint8_t, 65536> buffer_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::vector<std::uint8_t> pending_;
  std::u16string units_;
  std::string bytes_;
  Encoding encoding_ = Encoding::kSingleByte;
  std::size_t line_ = 0;
  bool done_ = false;
  bool readFailed_ = false;
};

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

std::wstring_view Trim(std::wstring_view text) {
  while (!text.empty() && (IsBlank(text.front()) || text.front() == L'\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (IsBlank(text.back()) || text.back() == L'\r')) {
    text.remove_suffix(1);
  }
  return text;
}

bool StartsWithNoCase(std::wstring_view text, std::wstring_view prefix) {
  return text.size() >= prefix.size() && RegistryNamesEqual(text.substr(0, prefix.size()), prefix);
}

// Parses 1 to 8 hexadecimal digits.
bool ParseHexNumber(std::wstring_view text, std::uint32_t& number) {
  if (text.empty() || text.size() > 8) {
    return false;
  }
  number = 0;
  for (const wchar_t c : text) {
    const int digit = HexDigitValue(c);
    if (digit < 0) {
      return false;
    }
    number = (number << 4) | static_cast<std::uint32_t>(digit);
  }
  return true;
}

class Parser {
 public:
  Parser(std::istream& in, RegistryFileSink& sink) : lines_(in), sink_(sink) {}

  RegistryFileResult Run() {
    lines_.Start();
    std::wstring line;
    if (!lines_.Next(line, result_)) {
      return result_.ok() ? Error(L"The file is empty; the registry file header is missing.")
                          : result_;
    }
    const std::wstring_view header = Trim(line);
    const bool v5 = header == kVersion5Header;
    regedit4_ = header == kVersion4Header;
    if (!v5 && !(regedit4_ && lines_.encoding() != Encoding::kUtf16Le)) {
      return Error(L"The registry file header is missing.");
    }
    while (lines_.Next(line, result_)) {
      if (!ParseLine(Trim(line))) {
        return result_;
      }
    }
    return result_;
  }

 private:
  RegistryFileResult Error(std::wstring message) {
    result_ = {kRegInvalidData, lines_.lineNumber(), std::move(message)};
    return result_;
  }
  bool Fail(std::wstring message) {
    Error(std::move(message));
    return false;
  }
  bool Check(RegStatus status) {
    if (status != kRegOk) {
      result_ = {status, lines_.lineNumber(), RegistryErrorText(status)};
      return false;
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
    return Fail(L"The line is neither a key, a value nor a comment.");
  }

  bool ParseKey(std::wstring_view line) {
    if (line.back() != L']' || line.size() < 2) {
      return Fail(L"The key line does not end with ']'.");
    }
    std::wstring_view body = line.substr(1, line.size() - 2);
    const bool remove = !body.empty() && body.front() == L'-';
    if (remove) {
      body.remove_prefix(1);
    }
    const std::size_t slash = body.find(L'\\');
    const std::wstring_view rootName = body.substr(0, slash);
    const std::optional<RegistryRoot> root = ParseRegistryRoot(rootName);
    if (!root) {
      return Fail(L"The key is under an unknown root '" + std::wstring(rootName) + L"'.");
    }
    std::wstring_view path =
        slash == std::wstring_view::npos ? std::wstring_view() : body.substr(slash + 1);
    while (!path.empty() && path.back() == L'\\') {
      path.remove_suffix(1);
    }
    root_ = *root;
    path_ = path;
    state_ = remove ? State::kDeletedKey : State::kKey;
    return Check(remove ? sink_.OnDeleteKey(root_, path_) : sink_.OnKey(root_, path_));
  }

  // A quoted text starting at `text[0]` == '"'; `rest` gets what follows the
  // closing quote.
  bool ParseQuoted(std::wstring_view text, std::wstring& out, std::wstring_view& rest) {
    out.clear();
    for (std::size_t i = 1; i < text.size(); ++i) {
      const wchar_t c = text[i];
      if (c == L'"') {
        rest = text.substr(i + 1);
        return true;
      }
      if (c == L'\\') {
        if (i + 1 >= text.size()) {
          break;
        }
        const wchar_t next = text[++i];
        if (next != L'\\' && next != L'"') {
          return Fail(L"The string holds an unknown escape sequence '\\" + std::wstring(1, next) +
                      L"'.");
        }
        out.push_back(next);
        continue;
      }
      out.push_back(c);
    }
    return Fail(L"The string is not terminated.");
  }

  bool ParseValue(std::wstring_view line) {
    if (state_ == State::kNone) {
      return Fail(L"A value comes before the first key.");
    }
    std::wstring name;
    std::wstring_view rest;
    if (line.front() == L'@') {
      rest = line.substr(1);
    } else if (!ParseQuoted(line, name, rest)) {
      return false;
    }
    rest = Trim(rest);
    if (rest.empty() || rest.front() != L'=') {
      return Fail(L"The value name is not followed by '='.");
    }
    rest = Trim(rest.substr(1));
    if (rest == L"-") {
      return state_ == State::kDeletedKey || Check(sink_.OnDeleteValue(root_, path_, name));
    }
    RegistryValue value;
    value.name = std::move(name);
    if (!ParseData(rest, value)) {
      return false;
    }
    // Values below a deleted key are read but not applied, as on Windows.
    return state_ == State::kDeletedKey || Check(sink_.OnValue(root_, path_, value));
  }

  bool ParseData(std::wstring_view data, RegistryValue& value) {
    if (!data.empty() && data.front() == L'"') {
      std::wstring text;
      std::wstring_view rest;
      if (!ParseQuoted(data, text, rest)) {
        return false;
      }
      if (!Trim(rest).empty()) {
        return Fail(L"Unexpected text follows the string.");
      }
      value.type = kRegSz;
      if (!EncodeRegistryString(text, value.data)) {
        return Fail(L"The string cannot be stored as UTF-16.");
      }
      return true;
    }
    if (StartsWithNoCase(data, L"dword:")) {
      std::uint32_t number = 0;
      if (!ParseHexNumber(Trim(data.substr(6)), number)) {
        return Fail(L"The dword value is not 1 to 8 hexadecimal digits.");
      }
      value.type = kRegDword;
      value.data = EncodeRegistryDword(number);
      return true;
    }
    if (StartsWithNoCase(data, L"hex:")) {
      value.type = kRegBinary;
      return ParseHexList(data.substr(4), value);
    }
    if (StartsWithNoCase(data, L"hex(")) {
      const std::size_t close = data.find(L"):");
      if (close == std::wstring_view::npos ||
          !ParseHexNumber(data.substr(4, close - 4), value.type)) {
        return Fail(L"The value type hex(N) is malformed.");
      }
      return ParseHexList(data.substr(close + 2), value) && ConvertSingleByteText(value);
    }
    return Fail(L"The value has an unknown type.");
  }

  // Comma-separated bytes, continued on the next line after a trailing "\".
  bool ParseHexList(std::wstring_view text, RegistryValue& value) {
    std::wstring continuation;
    while (true) {
      text = Trim(text);
      const bool more = !text.empty() && text.back() == L'\\';
      if (more) {
        text.remove_suffix(1);
      }
      std::size_t start = 0;
      while (start <= text.size()) {
        std::size_t comma = text.find(L',', start);
        const bool last = comma == std::wstring_view::npos;
        if (last) {
          comma = text.size();
        }
        const std::wstring_view token = Trim(text.substr(start, comma - start));
        if (token.empty()) {
          // Only the end of a line, or of the list, may follow a comma.
          if (!last) {
            return Fail(L"The hex list has an empty entry.");
          }
        } else {
          std::uint32_t byte = 0;
          if (token.size() > 2 || !ParseHexNumber(token, byte)) {
            return Fail(L"The hex list holds '" + std::wstring(token.substr(0, 16)) +
                        L"', which is not a byte.");
          }
          if (value.data.size() >= kMaxValueDataSize) {
            return Fail(L"The value's data is larger than " + std::to_wstring(kMaxValueDataSize) +
                        L" bytes.");
          }
          value.data.push_back(static_cast<std::uint8_t>(byte));
        }
        if (last) {
          break;
        }
        start = comma + 1;
      }
      if (!more) {
        return true;
      }
      if (!lines_.Next(continuation, result_)) {
        return result_.ok() ? Fail(L"The file ends inside a hex list.") : false;
      }
      text = continuation;
    }
  }

  // In REGEDIT4 files string data in hex form is single-byte text; the
  // registry holds UTF-16.
  bool ConvertSingleByteText(RegistryValue& value) {
    if (!regedit4_ ||
        (value.type != kRegSz && value.type != kRegExpandSz && value.type != kRegMultiSz)) {
      return true;
    }
    bool ok = true;
    const std::wstring text = DecodeSingleByte(
        std::string_view(reinterpret_cast<const char*>(value.data.data()), value.data.size()),
        false, ok);
    std::u16string units;
    AppendUtf16(text, units);
    value.data.clear();
    AppendLittleEndian(units, value.data);
    return true;
  }

  enum class State { kNone, kKey, kDeletedKey };

  LineReader lines_;
  RegistryFileSink& sink_;
  RegistryFileResult result_;
  bool regedit4_ = false;
  State state_ = State::kNone;
  RegistryRoot root_ = RegistryRoot::kLocalMachine;
  std::wstring path_;
};

class ApplyingSink final : public RegistryFileSink {
 public:
  explicit ApplyingSink(Registry& registry) : registry_(registry) {}

  RegStatus OnKey(RegistryRoot root, std::wstring_view path) override {
    return registry_.CreateKey(root, path);
  }
  RegStatus OnDeleteKey(RegistryRoot root, std::wstring_view path) override {
    const RegStatus status = registry_.DeleteKey(root, path);
    return status == kRegNotFound ? kRegOk : status;
  }
  RegStatus OnValue(RegistryRoot root, std::wstring_view path,
                    const RegistryValue& value) override {
    return registry_.SetValue(root, path, value.name, value.type, value.data);
  }
  RegStatus OnDeleteValue(RegistryRoot root, std::wstring_view path,
                          std::wstring_view name) override {
    const RegStatus status = registry_.DeleteValue(root, path, name);
    return status == kRegNotFound ? kRegOk : status;
  }

 private:
  Registry& registry_;
};

}  // namespace

RegistryFileResult registry_detail::FileError(std::wstring_view what, int error) {
  const RegStatus status = error == ENOENT || error == ENOTDIR ? kRegNotFound
                           : error == EACCES || error == EPERM ? kRegAccessDenied
                                                               : kRegIoFailed;
  std::wstring text(what);
  if (error != 0) {
    char buffer[256] = {};
    std::wstring reason;
    Utf8ToWide(::strerror_r(error, buffer, sizeof buffer), reason);
    text += L": " + reason;
  }
  return {status, 0, text + L"."};
}

RegistryFileResult ReadRegistryFile(std::istream& in, RegistryFileSink& sink) {
  return Parser(in, sink).Run();
}

RegistryFileResult ImportRegistryFile(Registry& registry, std::istream& in) {
  ApplyingSink sink(registry);
  RegistryFileResult result;
  const RegStatus status = registry.RunInTransaction([&] {
    result = ReadRegistryFile(in, sink);
    return result.status;
  });
  if (result.ok() && status != kRegOk) {
    result = {status, 0, RegistryErrorText(status)};
  }
  return result;
}

RegistryFileResult ImportRegistryFile(Registry& registry, const std::string& filePath) {
  errno = 0;
  std::ifstream in(filePath, std::ios::binary);
  if (!in) {
    return registry_detail::FileError(L"The file cannot be opened", errno);
  }
  return ImportRegistryFile(registry, in);
}

}  // namespace portavo
