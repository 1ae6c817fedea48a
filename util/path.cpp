/*
 * Takes paths apart and puts them together purely as text, without asking the file system. Two
 * ideas of a separator run through it: the native one, which is only "/" outside Windows, and the
 * wider one that accepts both slashes on every system. Splitting uses the native kind, so a
 * backslash in a POSIX file name stays part of the name, while text from an archive is read with
 * the wider kind. Drives are recognized on Windows alone.
 */
#include "util/path.h"

#include <algorithm>

namespace portavo {
namespace {

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// The position of the last native separator; npos when there is none.
std::size_t LastNativeSeparator(std::wstring_view path) {
  // The counter stays one past the character being looked at, so the unsigned value stops at 0
  // instead of wrapping, and an empty path skips the loop.
  for (std::size_t at = path.size(); at > 0; --at) {
    if (IsNativeSeparator(path[at - 1])) {
      return at - 1;
    }
  }
  return std::wstring_view::npos;
}

// The length of the drive at the start of `path` ("C:"): 2 on Windows when
// there is one, else 0.
std::size_t DriveLength(std::wstring_view path) {
#ifdef _WIN32
  if (path.size() >= 2 && path[1] == L':' &&
      ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'))) {
    return 2;
  }
#else
  static_cast<void>(path);
#endif
  return 0;
}

}  // namespace

bool IsNativeSeparator(wchar_t c) {
#ifdef _WIN32
  return IsSeparator(c);
#else
  return c == L'/';
#endif
}

void AppendBackslash(std::wstring& path) {
  // An empty path stays empty: adding a separator would turn "the current folder" into the root.
  if (!path.empty() && !IsSeparator(path.back())) {
    path.push_back(kPathSeparator);
  }
}

std::wstring GetFolderPart(std::wstring_view path) {
  const std::size_t at = LastNativeSeparator(path);
  // The separator itself is dropped, so "/a/b.txt" gives "/a", while "/b.txt" and "b.txt" both
  // give an empty text.
  return at == std::wstring_view::npos ? std::wstring() : std::wstring(path.substr(0, at));
}

std::wstring GetFileNamePart(std::wstring_view path) {
  const std::size_t at = LastNativeSeparator(path);
  return std::wstring(at == std::wstring_view::npos ? path : path.substr(at + 1));
}

std::wstring GetFileStem(std::wstring_view path) {
  std::wstring name = GetFileNamePart(path);
  // Cuts at the first dot, unlike SplitPath: "Transfer.1.log" gives "Transfer" here but the name
  // "Transfer.1" there. A name that starts with a dot gives an empty stem.
  const std::size_t dot = name.find(L'.');
  if (dot != std::wstring::npos) {
    name.resize(dot);
  }
  return name;
}

std::wstring GetFileExtension(std::wstring_view path) {
  const std::size_t dot = path.rfind(L'.');
  return dot == std::wstring_view::npos ? std::wstring() : std::wstring(path.substr(dot));
}

bool SplitPath(std::wstring_view path, PathParts& parts) {
  // On Windows "C:\logs\a.1.txt" splits into "C:", "\logs\", "a.1" and ".txt". The folder keeps
  // its last separator and the extension its dot, so the four parts joined give the path back.
  const std::wstring_view drive = path.substr(0, DriveLength(path));
  path.remove_prefix(drive.size());
  const std::size_t slash = LastNativeSeparator(path);
  const std::size_t nameStart = slash == std::wstring_view::npos ? 0 : slash + 1;
  std::wstring_view folder = path.substr(0, nameStart);
  std::wstring_view file = path.substr(nameStart);
  const std::size_t dot = file.rfind(L'.');
  std::wstring_view name = dot == std::wstring_view::npos ? file : file.substr(0, dot);
  std::wstring_view extension =
      dot == std::wstring_view::npos ? std::wstring_view() : file.substr(dot);
  // Lengths are checked before the first assignment, so a refused path leaves `parts` as it was. A
  // part may be at most one character shorter than its limit.
  if (folder.size() >= PathParts::kFolderLimit || name.size() >= PathParts::kNameLimit ||
      extension.size() >= PathParts::kExtensionLimit) {
    return false;
  }
  parts.drive.assign(drive);
  parts.folder.assign(folder);
  parts.name.assign(name);
  parts.extension.assign(extension);
  return true;
}

std::wstring ConcatStrings(std::wstring_view first, std::wstring_view second) {
  std::wstring result;
  result.reserve(first.size() + second.size());
  result.append(first);
  result.append(second);
  return result;
}

std::wstring NativeToArchivePath(std::wstring_view native) {
  std::wstring result(native);
  std::replace_if(result.begin(), result.end(), IsNativeSeparator, kArchiveSeparator);
  return result;
}

std::wstring ArchiveToNativePath(std::wstring_view archive) {
  std::wstring result(archive);
  // Both slashes become the native separator, so outside Windows a backslash in an archive path
  // turns into a folder boundary.
  std::replace_if(result.begin(), result.end(), IsSeparator, kPathSeparator);
  return result;
}

bool IsSafeRelativeName(std::wstring_view name) {
  // A colon could introduce a drive or a named stream on Windows, and a null character would end
  // the name early in a system call.
  if (name.empty() || name.find(L':') != std::wstring_view::npos ||
      name.find(L'\0') != std::wstring_view::npos) {
    return false;
  }
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < name.size() && !IsSeparator(name[end])) {
      ++end;
    }
    const std::wstring_view segment = name.substr(start, end - start);
    // An empty segment means a leading, doubled or trailing separator. For "a/", the second round
    // starts at the end of the text, finds an empty segment and refuses the name.
    if (segment.empty() || segment == L"." || segment == L"..") {
      return false;
    }
    if (end == name.size()) {
      return true;
    }
    start = end + 1;
  }
}

bool IsRootedPath(std::wstring_view path) {
  if (!path.empty() && IsNativeSeparator(path.front())) {
    return true;
  }
  const std::size_t drive = DriveLength(path);
  // "C:\x" is rooted, but "C:x" is not: it depends on the current folder of that drive.
  return drive != 0 && path.size() > drive && IsNativeSeparator(path[drive]);
}

std::size_t FindLastNativeSeparator(std::string_view path) {
  for (std::size_t at = path.size(); at > 0; --at) {
    // Comparing single bytes works for UTF-8 too, because the bytes of a multibyte character are
    // never ASCII and so never look like a separator.
    if (IsNativeSeparator(static_cast<wchar_t>(path[at - 1]))) {
      return at - 1;
    }
  }
  return std::string_view::npos;
}

std::string JoinNativePath(std::string_view folder, std::string_view name) {
  std::string path(folder);
  // An empty folder adds no separator, so the result is the bare name and stays relative.
  if (!path.empty() && !IsNativeSeparator(static_cast<wchar_t>(path.back()))) {
    path += static_cast<char>(kPathSeparator);
  }
  path += name;
  return path;
}

std::string FolderOfNativePath(std::string_view path) {
  const std::size_t at = FindLastNativeSeparator(path);
  if (at == std::string_view::npos) {
    return ".";
  }
  // The separator that makes a root stays: "/" and "C:\".
  const bool root = at == 0 || (kPathSeparator == L'\\' && at == 2 && path[1] == ':');
  // "/a/b" gives "/a", but "/a" gives "/", since cutting at position 0 would leave nothing.
  return std::string(path.substr(0, root ? at + 1 : at));
}

}  // namespace portavo
