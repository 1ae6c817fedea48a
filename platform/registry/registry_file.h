// Registry files: the text format of the Windows registry editor.
//
// The writer produces version 5 files exactly as the Windows tool does:
// UTF-16LE with a byte order mark, CRLF line ends, the header "Windows
// Registry Editor Version 5.00", each key as "[LONG_ROOT\path]" followed by
// its values and one blank line, the default value as @, strings quoted with
// \\ and \" escaped, dword:%08x, hex: and hex(N): lists wrapped before 80
// columns with a trailing backslash and a two-space indent, subkeys after
// their parent, values and subkeys in name order. Where the Windows tool
// would lose data (a REG_SZ without its terminating zero, with an inner zero,
// an unpaired surrogate or a line break; a REG_DWORD not four bytes long) the
// writer uses the hex(N) form instead, so that every value reads back to the
// same bytes.
//
// The reader takes those files and REGEDIT4 files (single-byte text, taken as
// UTF-8 where a line is valid UTF-8, else as Latin-1; string data of hex(1),
// hex(2) and hex(7) is converted to UTF-16 as the Windows tool does), key
// lines [-KEY] (delete the key and its subtree), "name"=- (delete the value),
// comment lines beginning with ';' and blank lines. It streams: one line is
// held at a time, at most kMaxRegistryFileLine UTF-16 units long, and one
// value's data at a time. Every error names its 1-based line.
//
// Neither keeps state between calls; thread-safe as far as the registry is.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "platform/registry/registry.h"

namespace portavo {

inline constexpr std::size_t kMaxRegistryFileLine = 256 * 1024;

// The outcome of reading or writing a registry file. `line` is the 1-based
// line of a file error (0 when the error has no line, such as a file that
// cannot be opened); `message` is an English sentence without the line.
struct RegistryFileResult {
  RegStatus status = kRegOk;
  std::size_t line = 0;
  std::wstring message;

  bool ok() const { return status == kRegOk; }
};

// Receives the entries of a registry file in file order. A result other than
// kRegOk stops the reading; it is reported with the entry's line.
class RegistryFileSink {
 public:
  virtual ~RegistryFileSink() = default;
  virtual RegStatus OnKey(RegistryRoot root, std::wstring_view path) = 0;
  virtual RegStatus OnDeleteKey(RegistryRoot root, std::wstring_view path) = 0;
  virtual RegStatus OnValue(RegistryRoot root, std::wstring_view path,
                            const RegistryValue& value) = 0;
  virtual RegStatus OnDeleteValue(RegistryRoot root, std::wstring_view path,
                                  std::wstring_view name) = 0;
};

// The sink of an import: applies each entry to `registry`. Deleting a key or
// value that is not there is no error, as on Windows.
class RegistryApplyingSink : public RegistryFileSink {
 public:
  explicit RegistryApplyingSink(Registry& registry) : registry_(registry) {}
  RegStatus OnKey(RegistryRoot root, std::wstring_view path) override;
  RegStatus OnDeleteKey(RegistryRoot root, std::wstring_view path) override;
  RegStatus OnValue(RegistryRoot root, std::wstring_view path, const RegistryValue& value) override;
  RegStatus OnDeleteValue(RegistryRoot root, std::wstring_view path,
                          std::wstring_view name) override;

 private:
  Registry& registry_;
};

// Reads a registry file from `in` and hands each entry to `sink`. A malformed
// file gives kRegInvalidData with the line; entries before it have reached
// the sink.
RegistryFileResult ReadRegistryFile(std::istream& in, RegistryFileSink& sink);

// Applies a registry file to `registry` in one transaction: all of it, or on
// any error nothing. Deleting a key or value that does not exist is no error.
RegistryFileResult ImportRegistryFile(Registry& registry, std::istream& in);
// The same for the file at `filePath` (UTF-8).
RegistryFileResult ImportRegistryFile(Registry& registry, const std::string& filePath);

// Writes the key with its subtree as a version 5 file to `out`, read from one
// snapshot of the registry. kRegNotFound when the key does not exist.
RegistryFileResult WriteRegistryFile(Registry& registry, RegistryRoot root, std::wstring_view path,
                                     std::ostream& out);

// Exports the key into the file at `filePath` (UTF-8). The file appears whole
// or not at all: it is written beside its final name and then moved there.
// An existing file is replaced only with `overwrite`; otherwise the result is
// kRegFileExists and the file is left alone.
inline constexpr RegStatus kRegFileExists = 80;
RegistryFileResult ExportRegistryFile(Registry& registry, RegistryRoot root, std::wstring_view path,
                                      const std::string& filePath, bool overwrite);

}  // namespace portavo
