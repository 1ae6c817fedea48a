#include "util/path.h"

#include <algorithm>

namespace portavo {
namespace {

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

}  // namespace

void AppendBackslash(std::wstring& path) {
  if (!path.empty() && !IsSeparator(path.back())) {
    path.push_back(kPathSeparator);
  }
}

std::wstring GetFolderPart(std::wstring_view path) {
  const std::size_t at = path.rfind(kPathSeparator);
  return at == std::wstring_view::npos ? std::wstring() : std::wstring(path.substr(0, at));
}

std::wstring GetFileNamePart(std::wstring_view path) {
  const std::size_t at = path.rfind(kPathSeparator);
  return std::wstring(at == std::wstring_view::npos ? path : path.substr(at + 1));
}

std::wstring GetFileStem(std::wstring_view path) {
  std::wstring name = GetFileNamePart(path);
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
  const std::size_t slash = path.rfind(kPathSeparator);
  const std::size_t nameStart = slash == std::wstring_view::npos ? 0 : slash + 1;
  std::wstring_view folder = path.substr(0, nameStart);
  std::wstring_view file = path.substr(nameStart);
  const std::size_t dot = file.rfind(L'.');
  std::wstring_view name = dot == std::wstring_view::npos ? file : file.substr(0, dot);
  std::wstring_view extension = dot == std::wstring_view::npos ? std::wstring_view() : file.substr(dot);
  if (folder.size() >= PathParts::kFolderLimit || name.size() >= PathParts::kNameLimit ||
      extension.size() >= PathParts::kExtensionLimit) {
    return false;
  }
  parts.drive.clear();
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
  std::replace(result.begin(), result.end(), kPathSeparator, kArchiveSeparator);
  return result;
}

std::wstring ArchiveToNativePath(std::wstring_view archive) {
  std::wstring result(archive);
  std::replace(result.begin(), result.end(), kArchiveSeparator, kPathSeparator);
  return result;
}

bool IsSafeRelativeName(std::wstring_view name) {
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
    if (segment.empty() || segment == L"." || segment == L"..") {
      return false;
    }
    if (end == name.size()) {
      return true;
    }
    start = end + 1;
  }
}

}  // namespace portavo
