#include "zip/unzipper.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include "util/path.h"
#include "util/text.h"
#include "zip/file_handle.h"
#include "zip/zip_files.h"
#include "zip/zip_internal.h"

namespace portavo {
namespace {

using namespace zip_internal;

constexpr std::uint32_t kUtf8NameFlag = 0x0800;
constexpr std::size_t kMaxCommentBytes = 255;

// Code page 437, the upper half; the lower half is ASCII.
constexpr char16_t kCodePage437[128] = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

std::wstring DecodeCodePage437(std::string_view bytes) {
  std::wstring wide;
  wide.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    wide.push_back(byte < 0x80 ? static_cast<wchar_t>(byte)
                               : static_cast<wchar_t>(kCodePage437[byte - 0x80]));
  }
  return wide;
}

ssize_t WriteAll(int fd, const char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t count = ::write(fd, data + done, size - done);
    if (count < 0 && errno == EINTR) {
      continue;
    }
    if (count <= 0) {
      return -1;
    }
    done += static_cast<std::size_t>(count);
  }
  return static_cast<ssize_t>(done);
}

// Opens the folder `name` inside the folder `parent`, creating it (mode 0700)
// when it is missing. A link, or anything else that is not a folder, is
// refused: the extraction never leaves the target folder through a link.
FileHandle OpenOrMakeFolder(int parent, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  FileHandle folder(::openat(parent, name.c_str(), kFlags));
  if (folder.valid() || errno != ENOENT) {
    return folder;
  }
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) {
    return FileHandle();
  }
  return FileHandle(::openat(parent, name.c_str(), kFlags));
}

// A new, empty file (mode 0600) with a unique temporary name in `folder`.
FileHandle CreateTempFile(int folder, std::string& name) {
  static thread_local std::minstd_rand generator{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<char, 32> text{};
    std::snprintf(text.data(), text.size(), "~mz%08X.tmp",
                  static_cast<unsigned>(generator() & 0xFFFFFFFFu));
    FileHandle file(
        ::openat(folder, text.data(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.valid()) {
      name = text.data();
      return file;
    }
    if (errno != EEXIST) {
      break;
    }
  }
  return FileHandle();
}

// The checked target of one entry: its name split into native segments.
struct EntryTarget {
  std::vector<std::string> segments;
  bool isFolder = false;
};

// Applies the refusals to `info` for extraction below `targetFolder`.
std::optional<EntryTarget> CheckEntry(const ZipEntryInfo& info, std::wstring_view targetFolder) {
  if (info.mixedSeparators) {
    return std::nullopt;
  }
  std::wstring_view name = info.name;
  EntryTarget target;
  target.isFolder = info.isFolder;
  // Tools on other systems mark a folder by a trailing separator only.
  if (!name.empty() && name.back() == kArchiveSeparator) {
    name.remove_suffix(1);
    target.isFolder = true;
  }
  if (!IsSafeRelativeName(name)) {
    return std::nullopt;
  }
  const bool needsSeparator = !targetFolder.empty() && targetFolder.back() != kPathSeparator &&
                              targetFolder.back() != kArchiveSeparator;
  if (targetFolder.size() + (needsSeparator ? 1 : 0) + info.name.size() > kMaxPathLength) {
    return std::nullopt;
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find(kArchiveSeparator, start);
    if (end == std::wstring_view::npos) {
      end = name.size();
    }
    std::string segment;
    if (!WideToUtf8(name.substr(start, end - start), segment)) {
      return std::nullopt;
    }
    target.segments.push_back(std::move(segment));
    start = end + 1;
  }
  return target;
}

}  // namespace

CUnzipper::CUnzipper(std::optional<std::wstring_view> archivePath) {
  if (archivePath) {
    Open(archivePath);
  }
}

CUnzipper::~CUnzipper() { Close(); }

bool CUnzipper::Open(std::optional<std::wstring_view> archivePath) {
  Close();
  if (!archivePath || archivePath->empty()) {
    return false;
  }
  const std::optional<std::wstring> full = MakeFullPath(*archivePath);
  if (!full) {
    return false;
  }
  const std::string native = WideToUtf8Lenient(*full);
  handle_ = ::unzOpen64(native.c_str());
  return handle_ != nullptr;
}

bool CUnzipper::Close() {
  if (handle_ == nullptr) {
    return false;
  }
  const int result = ::unzClose(handle_);
  handle_ = nullptr;
  return result == UNZ_OK;
}

std::uint64_t CUnzipper::EntryCount() {
  if (!IsOpen()) {
    return 0;
  }
  unz_global_info64 global{};
  if (::unzGetGlobalInfo64(handle_, &global) != UNZ_OK) {
    return 0;
  }
  return global.number_entry;
}

bool CUnzipper::GoToFirstEntry() { return IsOpen() && ::unzGoToFirstFile(handle_) == UNZ_OK; }

bool CUnzipper::GoToNextEntry() { return IsOpen() && ::unzGoToNextFile(handle_) == UNZ_OK; }

bool CUnzipper::GetEntryInfo(ZipEntryInfo& info) {
  info = ZipEntryInfo{};
  if (!IsOpen()) {
    return false;
  }
  unz_file_info64 raw{};
  std::array<char, kMaxEntryNameBytes + 1> name{};
  std::array<char, kMaxCommentBytes + 1> comment{};
  if (::unzGetCurrentFileInfo64(handle_, &raw, name.data(), name.size(), nullptr, 0, comment.data(),
                                comment.size()) != UNZ_OK ||
      raw.size_filename > kMaxEntryNameBytes) {
    return false;
  }
  const std::string_view stored(name.data(), raw.size_filename);
  if ((raw.flag & kUtf8NameFlag) != 0) {
    if (!Utf8ToWide(stored, info.name)) {
      return false;
    }
  } else {
    info.name = DecodeCodePage437(stored);
  }
  info.comment.assign(comment.data(),
                      std::min<std::size_t>(raw.size_file_comment, kMaxCommentBytes));
  info.versionMadeBy = static_cast<std::uint32_t>(raw.version);
  info.versionNeeded = static_cast<std::uint32_t>(raw.version_needed);
  info.flags = static_cast<std::uint32_t>(raw.flag);
  info.compressionMethod = static_cast<std::uint32_t>(raw.compression_method);
  info.dosDateTime = static_cast<std::uint32_t>(raw.dosDate);
  info.crc32 = static_cast<std::uint32_t>(raw.crc);
  info.compressedSize = raw.compressed_size;
  info.uncompressedSize = raw.uncompressed_size;
  info.internalAttributes = static_cast<std::uint32_t>(raw.internal_fa);
  info.externalAttributes = static_cast<std::uint32_t>(raw.external_fa);
  info.mixedSeparators =
      info.name.find(L'/') != std::wstring::npos && info.name.find(L'\\') != std::wstring::npos;
  info.name = NativeToArchivePath(info.name);
  info.isFolder = (info.externalAttributes & kAttributeDirectory) != 0;
  return true;
}

bool CUnzipper::ExtractAll(std::optional<std::wstring_view> targetFolder) {
  if (!IsOpen() || !targetFolder || !EnsureFolder(*targetFolder)) {
    return false;
  }
  if (EntryCount() == 0 || !GoToFirstEntry()) {
    return false;
  }
  while (true) {
    if (!ExtractCurrent(*targetFolder)) {
      return false;
    }
    if (!GoToNextEntry()) {
      return true;
    }
  }
}

bool CUnzipper::ExtractCurrent(std::wstring_view targetFolder) {
  if (!IsOpen() || !EnsureFolder(targetFolder)) {
    return false;
  }
  ZipEntryInfo info;
  if (!GetEntryInfo(info)) {
    return false;
  }
  const std::optional<EntryTarget> target = CheckEntry(info, targetFolder);
  if (!target) {
    return false;
  }
  FileHandle folder(
      ::open(WideToUtf8Lenient(targetFolder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.valid()) {
    return false;
  }
  const std::size_t folderCount = target->segments.size() - (target->isFolder ? 0 : 1);
  for (std::size_t i = 0; i < folderCount; ++i) {
    folder = OpenOrMakeFolder(folder.get(), target->segments[i]);
    if (!folder.valid()) {
      return false;
    }
  }
  if (target->isFolder) {
    // A folder that carries data is a folder and a file at once; neither
    // reading would be right, and dropping the data would lose it silently.
    return info.uncompressedSize == 0;
  }

  const std::string& leaf = target->segments.back();
  struct stat existing {};
  if (::fstatat(folder.get(), leaf.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(existing.st_mode)) {
    return false;  // a file entry where a folder is
  }
  std::string tempName;
  FileHandle file = CreateTempFile(folder.get(), tempName);
  if (!file.valid()) {
    return false;
  }
  bool ok = ::unzOpenCurrentFile(handle_) == UNZ_OK;
  if (ok) {
    std::array<char, kChunkSize> buffer{};
    std::uint64_t total = 0;
    while (true) {
      const int count =
          ::unzReadCurrentFile(handle_, buffer.data(), static_cast<unsigned>(buffer.size()));
      if (count == 0) {
        break;
      }
      if (count < 0 ||
          WriteAll(file.get(), buffer.data(), static_cast<std::size_t>(count)) != count) {
        ok = false;
        break;
      }
      total += static_cast<std::uint64_t>(count);
    }
    // minizip checks the CRC only when all the bytes the directory announces
    // were read, and a stream that ends early reads like the end of the
    // entry; both must hold before the file counts as extracted.
    if (total != info.uncompressedSize) {
      ok = false;
    }
    if (::unzCloseCurrentFile(handle_) != UNZ_OK) {
      ok = false;
    }
  }
  if (ok) {
    if (const std::optional<std::time_t> seconds = DosDateTimeToUnix(info.dosDateTime)) {
      timespec times[2] = {};
      times[0].tv_nsec = UTIME_OMIT;  // keep the access time
      times[1].tv_sec = *seconds;
      ::futimens(file.get(), times);  // a time that cannot be set does not fail the entry
    }
  }
  ok = file.Close() && ok;
  if (ok && ::renameat(folder.get(), tempName.c_str(), folder.get(), leaf.c_str()) != 0) {
    ok = false;
  }
  if (!ok) {
    ::unlinkat(folder.get(), tempName.c_str(), 0);
  }
  return ok;
}

}  // namespace portavo
