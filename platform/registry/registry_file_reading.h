// The steps of reading a registry file, shared by its units: the lines of
// the file's text (registry_file_lines.cpp), the grammar of key and value
// lines (registry_file_reader.cpp) and the data of each value type
// (registry_file_value_data.cpp). One reading is used by one thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/registry_file.h"

namespace portavo::registry_detail {

enum class TextEncoding { kUtf16Le, kUtf8, kSingleByte };

// Single-byte text: taken as UTF-8 where it is valid UTF-8, else byte by
// byte as Latin-1, so that a file in a Western code page still reads. With
// `strictUtf8` text that is not valid UTF-8 sets `ok` to false instead.
std::wstring DecodeSingleByte(std::string_view bytes, bool strictUtf8, bool& ok);

// `text` without the blanks, tabs and carriage returns at either end.
std::wstring_view TrimBlanks(std::wstring_view text);

// Splits the byte stream into decoded lines without their line ends, at
// most kMaxRegistryFileLine units each.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}

  // Reads the byte order mark, if any, and chooses the encoding.
  void Start();

  TextEncoding encoding() const { return encoding_; }
  // The 1-based number of the line Next gave last.
  std::size_t lineNumber() const { return line_; }

  // The next line in `text`; false at the end of the input or on an error,
  // which `error` then holds (with the line's number). After false, Next
  // gives nothing more.
  bool Next(std::wstring& text, RegistryFileResult& error);

 private:
  bool Fill();
  void Unread(const std::uint8_t* bytes, std::size_t count);
  bool TakeByte(std::uint8_t& byte);
  bool Fail(RegistryFileResult& error, std::wstring message);
  bool TooLong(RegistryFileResult& error);
  bool ReadFailed(RegistryFileResult& error);
  bool NextUtf16(std::wstring& text, RegistryFileResult& error);
  bool Decode(std::wstring& text, RegistryFileResult& error);
  bool NextBytes(std::wstring& text, RegistryFileResult& error);
  bool CheckText(const std::wstring& text, RegistryFileResult& error);

  std::istream& in_;
  std::array<std::uint8_t, 65536> buffer_{};
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  std::vector<std::uint8_t> pending_;
  std::u16string units_;
  std::string bytes_;
  TextEncoding encoding_ = TextEncoding::kSingleByte;
  std::size_t line_ = 0;
  bool done_ = false;
  bool readFailed_ = false;
};

// One reading of a file: its lines, whether it is a REGEDIT4 file, and the
// first error, which ends the reading.
struct FileReading {
  explicit FileReading(std::istream& in) : lines(in) {}

  // Records a malformed file at the current line; always false.
  bool Fail(std::wstring message);

  LineReader lines;
  RegistryFileResult result;
  bool regedit4 = false;
};

// A quoted text starting at `text[0]` == '"', with \\ and \" unescaped, in
// `out`; `rest` gets what follows the closing quote. False (the error in
// `reading`) for an unknown escape or a missing closing quote.
bool ParseQuoted(FileReading& reading, std::wstring_view text, std::wstring& out,
                 std::wstring_view& rest);

// The type and data of a value from the text after its '=' (trimmed): a
// quoted string, dword:, hex: or hex(N):, a hex list continued on the lines
// that follow. False (the error in `reading`) for data that is malformed.
bool ParseValueData(FileReading& reading, std::wstring_view data, RegistryValue& value);

}  // namespace portavo::registry_detail
