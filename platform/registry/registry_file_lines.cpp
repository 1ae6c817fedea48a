// The text of a registry file: its encoding and its lines.
#include <istream>

#include "platform/registry/registry_file_reading.h"
#include "util/text.h"

namespace portavo::registry_detail {
namespace {

bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t'; }

}  // namespace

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
  // Starts again from nothing, so that no part of the failed UTF-8 attempt stays in front of the
  // Latin-1 text.
  text.clear();
  for (const char c : bytes) {
    // The step through unsigned char matters where char is signed: 0xE9 would otherwise widen as a
    // negative number and not become U+00E9.
    text.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  }
  return text;
}

std::wstring_view TrimBlanks(std::wstring_view text) {
  while (!text.empty() && (IsBlank(text.front()) || text.front() == L'\r')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (IsBlank(text.back()) || text.back() == L'\r')) {
    text.remove_suffix(1);
  }
  return text;
}

void LineReader::Start() {
  std::array<std::uint8_t, 3> head{};
  std::size_t have = 0;
  // Takes up to three bytes, the length of the longest mark. A shorter input just leaves `have`
  // below 3, and the tests below look at `have` before they trust `head`.
  while (have < 3 && Fill()) {
    head[have++] = buffer_[pos_++];
  }
  if (have >= 2 && head[0] == 0xFF && head[1] == 0xFE) {
    encoding_ = TextEncoding::kUtf16Le;
    // The UTF-16 mark has two bytes, so a third byte already belongs to the text; in a file of the
    // mark alone the count is 0.
    Unread(head.data() + 2, have - 2);
  } else if (have == 3 && head[0] == 0xEF && head[1] == 0xBB && head[2] == 0xBF) {
    encoding_ = TextEncoding::kUtf8;
  } else {
    encoding_ = TextEncoding::kSingleByte;
    Unread(head.data(), have);
  }
}

bool LineReader::Next(std::wstring& text, RegistryFileResult& error) {
  if (done_) {
    return false;
  }
  ++line_;
  if (encoding_ == TextEncoding::kUtf16Le) {
    return NextUtf16(text, error);
  }
  return NextBytes(text, error);
}

bool LineReader::Fill() {
  if (!pending_.empty()) {
    return true;
  }
  if (pos_ < end_) {
    return true;
  }
  // A short read sets the stream's fail state but still delivers its bytes through gcount; the
  // call after it stops here.
  if (!in_) {
    return false;
  }
  in_.read(reinterpret_cast<char*>(buffer_.data()), static_cast<std::streamsize>(buffer_.size()));
  pos_ = 0;
  end_ = static_cast<std::size_t>(in_.gcount());
  // Only noted here: bytes that came before the failure are used first, and ReadFailed reports it
  // once they run out.
  if (in_.bad()) {
    readFailed_ = true;
  }
  return end_ > 0;
}

// Hands bytes taken while looking for a byte order mark back to the input.
void LineReader::Unread(const std::uint8_t* bytes, std::size_t count) {
  pending_.assign(bytes, bytes + count);
}

bool LineReader::TakeByte(std::uint8_t& byte) {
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

bool LineReader::Fail(RegistryFileResult& error, std::wstring message) {
  error = {kRegInvalidData, line_, std::move(message)};
  done_ = true;
  return false;
}

bool LineReader::TooLong(RegistryFileResult& error) {
  return Fail(
      error, L"The line is longer than " + std::to_wstring(kMaxRegistryFileLine) + L" characters.");
}

// The input ended; a read error must not pass for the end of the file.
bool LineReader::ReadFailed(RegistryFileResult& error) {
  if (!readFailed_) {
    return false;
  }
  error = {kRegIoFailed, line_, L"The file cannot be read."};
  done_ = true;
  return true;
}

bool LineReader::NextUtf16(std::wstring& text, RegistryFileResult& error) {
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
    // Compared as a whole unit, since a byte 0x0A may be half of another character: U+010A is
    // stored as 0A 01.
    if (unit == u'\n') {
      if (!units_.empty() && units_.back() == u'\r') {
        units_.pop_back();
      }
      return Decode(text, error);
    }
    // Tested before adding, so a line may hold exactly kMaxRegistryFileLine units, a final '\r'
    // included. It also bounds the memory taken by a file without line ends.
    if (units_.size() >= kMaxRegistryFileLine) {
      return TooLong(error);
    }
    units_.push_back(unit);
  }
  done_ = true;
  // A file that ends with a line end gives no extra empty line, while a last line without one is
  // still given.
  if (!any) {
    return false;
  }
  if (!units_.empty() && units_.back() == u'\r') {
    units_.pop_back();
  }
  return Decode(text, error);
}

bool LineReader::Decode(std::wstring& text, RegistryFileResult& error) {
  if (!Utf16ToWide(units_, text)) {
    return Fail(error, L"The line is not valid UTF-16 text.");
  }
  return CheckText(text, error);
}

bool LineReader::NextBytes(std::wstring& text, RegistryFileResult& error) {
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
    // Asked before the bytes are taken for the last line, so that a line cut off by a read error
    // is not passed on as complete.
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
  // Strict only after a UTF-8 mark. Without one, each line is judged by itself, so the bytes
  // "caf\xe9" and "caf\xc3\xa9" on two lines of one file both become "café".
  text = DecodeSingleByte(bytes_, encoding_ == TextEncoding::kUtf8, ok);
  if (!ok) {
    return Fail(error, L"The line is not valid UTF-8 text.");
  }
  return CheckText(text, error);
}

bool LineReader::CheckText(const std::wstring& text, RegistryFileResult& error) {
  if (text.find(L'\0') != std::wstring::npos) {
    return Fail(error, L"The line contains a NUL character.");
  }
  return true;
}

bool FileReading::Fail(std::wstring message) {
  // The number is that of the line read last, so an error in a continued hex list names the
  // continuation line, not the line where the value began.
  result = {kRegInvalidData, lines.lineNumber(), std::move(message)};
  return false;
}

}  // namespace portavo::registry_detail
