#include "zip/zipper.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "util/path.h"
#include "util/text.h"
#include "zip/file_handle.h"
#include "zip/zip_files.h"
#include "zip/zip_internal.h"

namespace portavo {
namespace {

using namespace zip_internal;

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// The Windows attributes of a file as the archive records them.
std::uint32_t WindowsAttributes(const struct stat& info) {
  std::uint32_t attributes = S_ISDIR(info.st_mode) ? kAttributeDirectory : kAttributeArchive;
  if ((info.st_mode & S_IWUSR) == 0) {
    attributes |= kAttributeReadOnly;
  }
  return attributes;
}

// A short read is retried; EINTR is not an error.
ssize_t ReadSome(int fd, void* buffer, std::size_t size) {
  while (true) {
    const ssize_t count = ::read(fd, buffer, size);
    if (count >= 0 || errno != EINTR) {
      return count;
    }
  }
}

}  // namespace

CZipper::CZipper(std::optional<std::wstring_view> archivePath,
                 std::optional<std::wstring_view> rootFolder)
    : zip64Threshold_(kZip64Threshold) {
  if (archivePath) {
    Open(archivePath, rootFolder);
  }
}

CZipper::~CZipper() { Close(); }

bool CZipper::Open(std::optional<std::wstring_view> archivePath,
                   std::optional<std::wstring_view> rootFolder) {
  Close();
  if (!archivePath || archivePath->empty()) {
    return false;
  }
  const std::optional<std::wstring> full = MakeFullPath(*archivePath);
  if (!full) {
    return false;
  }
  const std::string native = WideToUtf8Lenient(*full);
  handle_ = ::zipOpen64(native.c_str(), APPEND_STATUS_CREATE);
  if (handle_ == nullptr) {
    return false;
  }
  if (!rootFolder) {
    rootFolder_ = GetFolderPart(*full);
    if (rootFolder_.empty()) {
      rootFolder_.push_back(kPathSeparator);  // an archive right below "/"
    }
    AppendBackslash(rootFolder_);
  } else {
    rootFolder_.assign(*rootFolder);
    AppendBackslash(rootFolder_);
  }
  return true;
}

bool CZipper::AddFile(std::wstring_view sourcePath) {
  if (!IsOpen()) {
    return false;
  }
  return AddEntry(sourcePath, GetFileNamePart(sourcePath));
}

bool CZipper::AddFileUnder(std::wstring_view sourcePath,
                           std::optional<std::wstring_view> archiveFolder) {
  if (!IsOpen()) {
    return false;
  }
  std::wstring name;
  if (archiveFolder && !archiveFolder->empty()) {
    if (archiveFolder->find(L':') != std::wstring_view::npos) {
      return false;
    }
    name = NativeToArchivePath(*archiveFolder);
    if (!IsSeparator(name.back())) {
      name.push_back(kArchiveSeparator);
    }
  }
  name.append(GetFileNamePart(sourcePath));
  if (!name.empty() && name.front() == kArchiveSeparator) {
    name.erase(0, 1);
  }
  return AddEntry(sourcePath, name);
}

bool CZipper::AddEntry(std::wstring_view sourcePath, const std::wstring& entryName) {
  // A path that is not absolute is taken against the root folder. (Windows
  // also leaves UNC paths and drive paths alone; on POSIX both are absolute.)
  std::wstring source(sourcePath);
  if (source.empty() || source.front() != kPathSeparator) {
    source = ConcatStrings(rootFolder_, sourcePath);
  }
  if (sourcePath.empty() || source.size() > kMaxPathLength) {
    return false;
  }
  const std::string native = WideToUtf8Lenient(source);
  FileHandle file(::open(native.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  // Windows cannot open a folder as a file; neither do we, or a folder would
  // become an empty entry.
  if (!file.valid() || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return false;
  }

  std::tm local{};
  GetLastWriteLocalTime(source, local);
  local = ClampToDosRange(local);
  zip_fileinfo fileInfo{};
  fileInfo.tmz_date.tm_sec = static_cast<uInt>(local.tm_sec);
  fileInfo.tmz_date.tm_min = static_cast<uInt>(local.tm_min);
  fileInfo.tmz_date.tm_hour = static_cast<uInt>(local.tm_hour);
  fileInfo.tmz_date.tm_mday = static_cast<uInt>(local.tm_mday);
  fileInfo.tmz_date.tm_mon = static_cast<uInt>(local.tm_mon);
  fileInfo.tmz_date.tm_year = static_cast<uInt>(local.tm_year + 1900);
  fileInfo.dosDate = 0;  // minizip derives it from the calendar fields
  fileInfo.internal_fa = 0;
  fileInfo.external_fa = WindowsAttributes(info);

  std::string narrow;
  WideToNarrow(entryName, narrow);
  const int zip64 = static_cast<std::uint64_t>(info.st_size) >= zip64Threshold_ ? 1 : 0;
  const int opened =
      ::zipOpenNewFileInZip64(handle_, narrow.c_str(), &fileInfo, nullptr, 0, nullptr, 0, nullptr,
                              Z_DEFLATED, Z_DEFAULT_COMPRESSION, zip64);
  bool ok = opened == ZIP_OK;
  if (ok) {
    std::array<char, kChunkSize> buffer{};
    while (true) {
      const ssize_t count = ReadSome(file.get(), buffer.data(), buffer.size());
      if (count == 0) {
        break;
      }
      // A read error would otherwise end the entry early and pass a short
      // file off as the whole one.
      if (count < 0 ||
          ::zipWriteInFileInZip(handle_, buffer.data(), static_cast<unsigned>(count)) != ZIP_OK) {
        ok = false;
        break;
      }
    }
  }
  // Closing the entry flushes the last compressed data and writes its sizes;
  // when it fails (disk full, or a file that grew past 4 GiB while read) the
  // entry is broken, so it counts.
  if (::zipCloseFileInZip(handle_) != ZIP_OK) {
    ok = false;
  }
  return ok;
}

bool CZipper::Close() {
  rootFolder_.clear();
  if (handle_ == nullptr) {
    return true;
  }
  const int result = ::zipClose(handle_, nullptr);
  handle_ = nullptr;
  return result == ZIP_OK;
}

}  // namespace portavo
