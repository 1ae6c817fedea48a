// Path texts.
//
// Native paths use "/" as folder separator on POSIX; on Windows "\" (and "/",
// which Windows takes as well), after an optional drive ("C:"). Archive entry
// names and the manifest's entry texts always use "\", so that archives are
// the same whichever system wrote them; the two conversions between these
// forms live here and nowhere else. All functions are pure and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace portavo {

#ifdef _WIN32
inline constexpr wchar_t kPathSeparator = L'\\';
#else
inline constexpr wchar_t kPathSeparator = L'/';
#endif
inline constexpr wchar_t kArchiveSeparator = L'\\';

// Whether `c` separates folders in a native path: "/", and on Windows "\".
bool IsNativeSeparator(wchar_t c);

// Appends the native separator unless the text is empty or already ends in
// "/" or "\".
void AppendBackslash(std::wstring& path);

// The text before the last separator (without it); empty when there is none.
std::wstring GetFolderPart(std::wstring_view path);
// The text after the last separator; the whole text when there is none.
std::wstring GetFileNamePart(std::wstring_view path);
// The file name without folder, cut before its first ".".
std::wstring GetFileStem(std::wstring_view path);
// From the last "." of the whole path to the end, the dot included; empty
// when there is no ".". The search is not limited to the file name, so for
// "/v1.0/file" the result is ".0/file".
std::wstring GetFileExtension(std::wstring_view path);

// The four parts of a path, each with its limit in characters including the
// terminating zero of the original buffers.
struct PathParts {
  static constexpr std::size_t kDriveLimit = 3;
  static constexpr std::size_t kFolderLimit = 256;
  static constexpr std::size_t kNameLimit = 256;
  static constexpr std::size_t kExtensionLimit = 256;

  std::wstring drive;      // "C:" on Windows; always empty on POSIX
  std::wstring folder;     // with its trailing separator
  std::wstring name;       // without extension
  std::wstring extension;  // with its dot
};

// Splits `path` into `parts`. False, with `parts` untouched, when a part does
// not fit its limit.
bool SplitPath(std::wstring_view path, PathParts& parts);

// The first text followed by the second; no separator is added.
std::wstring ConcatStrings(std::wstring_view first, std::wstring_view second);

// "config/VelastoreServer.xml" -> "config\VelastoreServer.xml" (every native
// separator becomes "\").
std::wstring NativeToArchivePath(std::wstring_view native);
// "config\VelastoreServer.xml" (or with "/") -> "config/VelastoreServer.xml"
// (both become the native separator).
std::wstring ArchiveToNativePath(std::wstring_view archive);

// Whether `path` starts at a root: "/" (or on Windows "\", a drive with its
// separator "C:\", or a share "\\server").
bool IsRootedPath(std::wstring_view path);

// Native paths as the file system calls take them (UTF-8).
// The position of the last native separator in `path`; npos when none.
std::size_t FindLastNativeSeparator(std::string_view path);
// `folder`, the native separator and `name`; no separator is added when
// `folder` is empty or ends in one.
std::string JoinNativePath(std::string_view folder, std::string_view name);
// The folder of `path` without its last separator: "." for a bare name, the
// root itself ("/", "C:") for a file at the root.
std::string FolderOfNativePath(std::string_view path);

// True when `name` is an archive or manifest entry name that stays inside the
// folder it is applied to: not empty, not rooted ("\x" or "/x"), no drive or
// other ":", no "." or ".." segment, no empty segment, no NUL character.
bool IsSafeRelativeName(std::wstring_view name);

}  // namespace portavo
