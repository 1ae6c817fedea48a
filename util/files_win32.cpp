/*
 * Implements the file helpers with Win32 calls, using one search class for existence checks,
 * listings and tree deletion. Tree deletion first checks the folder it is given, then works depth
 * first, emptying each subfolder before removing it. Failures to delete single entries are
 * ignored; false means that a mount point stopped the work. Creation reports a taken name apart
 * from other failures and leaves the reason in the thread's last error, which the caller must read
 * before another system call replaces it.
 */
#include "util/files_backend.h"

#include <windows.h>

#include <algorithm>
#include <vector>

#include "util/path.h"
#include "util/text.h"

namespace portavo {
namespace {

// A directory search, closed when it goes.
class Search {
 public:
  explicit Search(const std::wstring& pattern)
      : handle_(::FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data_, FindExSearchNameMatch,
                                   nullptr, 0)) {}
  ~Search() {
    if (handle_ != INVALID_HANDLE_VALUE) {
      // FindClose can change the thread's last error, so the value is carried across it and a
      // caller still sees the error of its own call.
      const DWORD error = ::GetLastError();
      ::FindClose(handle_);
      ::SetLastError(error);
    }
  }
  // A copy would close the same handle a second time.
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

  bool found() const { return handle_ != INVALID_HANDLE_VALUE; }
  const WIN32_FIND_DATAW& entry() const { return data_; }
  // Call only after found() is true. It overwrites data_, so a reference taken from entry() then
  // shows the new entry; copy the entry to keep it.
  bool Next() { return ::FindNextFileW(handle_, &data_) != FALSE; }

 private:
  // Must stay declared before handle_: members are initialized in this order, and the search that
  // sets handle_ writes the first entry here. The other way round, the braces would wipe that
  // entry.
  WIN32_FIND_DATAW data_{};
  HANDLE handle_;
};

bool IsDotName(const wchar_t* name) {
  return std::wstring_view(name) == L"." || std::wstring_view(name) == L"..";
}

bool IsFolder(const WIN32_FIND_DATAW& entry) {
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// A link (or junction) is a reparse point: never followed.
bool IsReparsePoint(const WIN32_FIND_DATAW& entry) {
  return (entry.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

// A junction or a mounted volume: the tree deletion never enters one.
bool IsMountPoint(const WIN32_FIND_DATAW& entry) {
  // dwReserved0 holds a reparse tag only when the reparse attribute is set, hence the order of the
  // two tests.
  return IsReparsePoint(entry) && entry.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
}

// Removes a file, also a read-only one, as the shell's deletion does.
void RemoveFile(const std::wstring& path, const WIN32_FIND_DATAW& entry) {
  // DeleteFileW refuses a read-only file, so that one bit is cleared first and the other
  // attributes are kept.
  if ((entry.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0) {
    ::SetFileAttributesW(path.c_str(), entry.dwFileAttributes & ~DWORD{FILE_ATTRIBUTE_READONLY});
  }
  ::DeleteFileW(path.c_str());
}

// Deletes what `folder` (with its trailing separator) holds; false when a
// mount point stopped it.
bool DeleteContents(const std::wstring& folder) {
  // The entries are copied and the search closed before anything is deleted. The listing therefore
  // cannot shift under the deletions, and the recursion holds no open search for each level.
  std::vector<WIN32_FIND_DATAW> entries;
  {
    Search search(folder + L"*");
    for (bool more = search.found(); more; more = search.Next()) {
      if (!IsDotName(search.entry().cFileName)) {
        entries.push_back(search.entry());
      }
    }
  }
  for (const WIN32_FIND_DATAW& entry : entries) {
    const std::wstring path = folder + entry.cFileName;
    // This must come before the reparse point branch below, which would remove a junction as a
    // link. Entries handled earlier in the loop are already gone when this returns.
    if (IsMountPoint(entry)) {
      return false;
    }
    if (!IsFolder(entry)) {
      RemoveFile(path, entry);
    } else if (IsReparsePoint(entry)) {
      ::RemoveDirectoryW(path.c_str());  // a link to a folder goes as a link
    } else {
      if (!DeleteContents(path + L"\\")) {
        return false;
      }
      ::RemoveDirectoryW(path.c_str());
    }
  }
  return true;
}

}  // namespace

bool FileExists(std::wstring_view path) {
  if (path.empty()) {
    return false;
  }
  Search search{std::wstring(path)};
  return search.found();
}

bool DeleteFolderTree(std::wstring_view folder) {
  if (folder.empty()) {
    return true;
  }
  std::wstring path(folder);
  while (path.size() > 1 && IsNativeSeparator(path.back())) {
    path.pop_back();
  }
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  // A link or junction given as the tree itself counts as success and stays in place, unlike a
  // mount point met inside the tree, which yields false.
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // Missing, or not a folder of its own: there is no tree to remove.
    return true;
  }
  if (!DeleteContents(path + L"\\")) {
    return false;
  }
  ::RemoveDirectoryW(path.c_str());
  return true;
}

namespace files_backend {

std::vector<std::wstring> MatchingFileNames(std::wstring_view pattern) {
  std::vector<std::wstring> names;
  Search search{std::wstring(pattern)};
  for (bool more = search.found(); more; more = search.Next()) {
    if (!IsFolder(search.entry())) {
      names.emplace_back(search.entry().cFileName);
    }
  }
  // The order in which a search returns names depends on the file system, so sorting makes the
  // result predictable.
  std::sort(names.begin(), names.end());
  return names;
}

Creation CreateNew(const std::wstring& path, TempKind kind) {
  if (kind == TempKind::kFile) {
    // CREATE_NEW tests for the name and creates the file in one step, so two callers cannot both
    // get the same name. Closing the handle at once leaves an empty file.
    const HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      ::CloseHandle(file);
      return Creation::kCreated;
    }
  } else if (::CreateDirectoryW(path.c_str(), nullptr)) {
    return Creation::kCreated;
  }
  const DWORD error = ::GetLastError();
  // The two calls name the same condition differently: CreateFileW gives ERROR_FILE_EXISTS,
  // CreateDirectoryW gives ERROR_ALREADY_EXISTS.
  return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? Creation::kTaken
                                                                     : Creation::kFailed;
}

int LastError() { return static_cast<int>(::GetLastError()); }

void SetNameTaken() { ::SetLastError(ERROR_FILE_EXISTS); }

}  // namespace files_backend

}  // namespace portavo
