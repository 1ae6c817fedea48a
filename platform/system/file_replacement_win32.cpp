// Windows keeps no descriptors of folders: the replacement knows its folders
// by path, checked at Begin. MoveFileExW puts the file in place, replacing
// the target or (without MOVEFILE_REPLACE_EXISTING) only while its name is
// free, in one step either way; MOVEFILE_WRITE_THROUGH makes the new name
// durable before it returns, which is what the flush of the folder does on
// POSIX.
#include "platform/system/file_replacement.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <utility>

#include "util/text.h"
#include "util/unique_handle.h"
#include "util/windows_error.h"

namespace portavo {
namespace {

// "a" of "C:\x\a", and "C:\x" (or "." for a bare name, "C:\" for "C:\a").
std::pair<std::string, std::string> SplitFolder(const std::string& path) {
  const std::size_t cut = path.find_last_of("\\/");
  if (cut == std::string::npos) {
    if (path.size() >= 2 && path[1] == ':') {
      return {path.substr(0, 2), path.substr(2)};
    }
    return {".", path};
  }
  const bool atRoot = cut == 0 || (cut == 2 && path[1] == ':');
  return {path.substr(0, atRoot ? cut + 1 : cut), path.substr(cut + 1)};
}

// 0 when `path` is a folder.
int CheckFolder(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(Utf8ToWideLenient(path).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) {
    return LastErrorAsErrno();
  }
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : ENOTDIR;
}

std::string JoinPath(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '\\' || folder.back() == '/' || folder.back() == ':') {
    return folder + name;
  }
  return folder + "\\" + name;
}

}  // namespace

SystemStatus FileReplacement::Begin(const std::string& target, FileReplacement& out,
                                    const Options& options) {
  out.Discard();
  auto [folder, name] = SplitFolder(target);
  if (name.empty()) {
    return SystemStatus::Failed(EISDIR, "write '" + target + "'");
  }
  if (const int error = CheckFolder(folder); error != 0) {
    return SystemStatus::Failed(error, "open the folder '" + folder + "'");
  }
  out.folderPath_ = std::move(folder);
  out.name_ = std::move(name);
  if (!options.temporaryFolder.empty()) {
    if (const int error = CheckFolder(options.temporaryFolder); error != 0) {
      return SystemStatus::Failed(error, "open the folder '" + options.temporaryFolder + "'");
    }
    out.temporaryFolderPath_ = options.temporaryFolder;
  } else {
    out.temporaryFolderPath_ = out.folderPath_;
  }
  return out.Start(options);
}

int FileReplacement::CreateTemporaryFile(const std::string& name) {
  // CREATE_NEW never opens what is there, a link included.
  UniqueHandle file(::CreateFileW(Utf8ToWideLenient(JoinPath(temporaryFolderPath_, name)).c_str(),
                                  GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) {
    return LastErrorAsErrno();
  }
  const int descriptor =
      ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_WRONLY | _O_BINARY);
  if (descriptor < 0) {
    file.Reset();
    ::DeleteFileW(Utf8ToWideLenient(JoinPath(temporaryFolderPath_, name)).c_str());
    return EMFILE;
  }
  file.Release();
  file_.Reset(descriptor);
  return 0;
}

int FileReplacement::ReopenTemporaryFile() {
  UniqueHandle file(
      ::CreateFileW(Utf8ToWideLenient(JoinPath(temporaryFolderPath_, temporaryName_)).c_str(),
                    GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) {
    return LastErrorAsErrno();
  }
  const int descriptor =
      ::_open_osfhandle(reinterpret_cast<intptr_t>(file.get()), _O_WRONLY | _O_BINARY);
  if (descriptor < 0) {
    return EMFILE;
  }
  file.Release();
  file_.Reset(descriptor);
  return 0;
}

SystemStatus FileReplacement::Flush() {
  if (!flush_ || flushed_ || !file_.valid()) {
    return {};
  }
  if (!::FlushFileBuffers(reinterpret_cast<HANDLE>(::_get_osfhandle(file_.get())))) {
    return SystemStatus::Failed(
        LastErrorAsErrno(), "write " + Describe(temporaryFolderPath_, temporaryName_) + " to disk");
  }
  flushed_ = true;
  return {};
}

SystemStatus FileReplacement::Commit(const Finish& finish) {
  const std::string temporary = Describe(temporaryFolderPath_, temporaryName_);
  if (temporaryName_.empty() || committed_) {
    return SystemStatus::Failed(EBADF, "place " + Describe(folderPath_, name_));
  }
  const std::wstring from = Utf8ToWideLenient(JoinPath(temporaryFolderPath_, temporaryName_));
  if (SystemStatus status = TakeBackFromWriter(temporary); !status.ok()) {
    return status;
  }
  if (file_.valid()) {
    // Flushed before the move: else a crash soon after could leave the
    // target's name on an empty or partial file.
    if (SystemStatus status = Flush(); !status.ok()) {
      return status;
    }
    if (const int error = file_.Close(); error != 0) {
      return SystemStatus::Failed(error, "write " + temporary);
    }
    // Of the mode, Windows knows the owner's write bit: the read-only
    // attribute. Owners are POSIX notions.
    if ((finish.mode & 0200) == 0 && !::SetFileAttributesW(from.c_str(), FILE_ATTRIBUTE_READONLY)) {
      return SystemStatus::Failed(LastErrorAsErrno(), "give " + temporary + " its mode");
    }
  }
  const std::string target = Describe(folderPath_, name_);
  DWORD flags = flush_ && flushName_ ? MOVEFILE_WRITE_THROUGH : 0;
  if (finish.replace) {
    flags |= MOVEFILE_REPLACE_EXISTING;
  }
  const std::wstring to = Utf8ToWideLenient(JoinPath(folderPath_, name_));
  if (!::MoveFileExW(from.c_str(), to.c_str(), flags)) {
    const int error = LastErrorAsErrno();
    return SystemStatus::Failed(error, (finish.replace ? "replace " : "create ") + target);
  }
  committed_ = true;
  temporaryName_.clear();
  return {};
}

void StartWriteBack(int) {
  // Windows writes a file's data back on its own schedule; FlushFileBuffers
  // at Commit waits for what is left.
}

void FileReplacement::Discard() {
  file_.Reset();
  if (!temporaryName_.empty() && !committed_) {
    const DWORD saved = ::GetLastError();
    const std::wstring path = Utf8ToWideLenient(JoinPath(temporaryFolderPath_, temporaryName_));
    // A read-only temporary file (a Commit that failed after giving it its
    // mode) goes too.
    ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    ::DeleteFileW(path.c_str());
    ::SetLastError(saved);
  }
  temporaryName_.clear();
}

}  // namespace portavo
