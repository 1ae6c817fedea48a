#include "zip/unzipper.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <vector>

#include "util/path.h"
#include "util/text.h"
#include "zip/file_handle.h"
#include "zip/unzip_support.h"
#include "zip/zip_files.h"
#include "zip/zip_internal.h"

namespace portavo {
namespace {

using namespace zip_internal;

constexpr std::uint32_t kUtf8NameFlag = 0x0800;
constexpr std::size_t kMaxCommentBytes = 255;
constexpr std::size_t kMaxExtraBytes = 0xFFFF;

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

struct InflateStream {
  z_stream stream{};
  bool initialised = false;
  ~InflateStream() {
    if (initialised) {
      ::inflateEnd(&stream);
    }
  }
};

}  // namespace

// Copies the data of the current entry into `fd`. minizip hands over the
// stored bytes as they are (raw), and the data are inflated and checked here:
// minizip would stop a deflated entry at the 32-bit size it misreads for
// entries of 4 GiB or more, and skips its CRC check when a stream ends before
// the announced size. True only when exactly the announced number of bytes
// came out, the deflate stream ended there, and the CRC matched.
bool CUnzipper::CopyCurrentEntry(const ZipEntryInfo& info, int fd) {
  constexpr std::uint32_t kEncrypted = 0x0001;
  if ((info.flags & kEncrypted) != 0 ||
      (info.compressionMethod != 0 && info.compressionMethod != Z_DEFLATED)) {
    return false;  // no password is ever given, and no other method is read
  }
  // Lead minizip to a local header past 4 GiB (see ArchiveFile).
  if (info.zip64HeaderOffset && !MinizipReadsZip64()) {
    file_->RemapTo(*info.zip64HeaderOffset);
  }
  struct RemapEnd {
    ArchiveFile& file;
    ~RemapEnd() { file.EndRemap(); }
  } remapEnd{*file_};
  int method = 0;
  int level = 0;
  if (::unzOpenCurrentFile2(handle_, &method, &level, 1) != UNZ_OK) {
    return false;
  }
  const bool deflated = info.compressionMethod == Z_DEFLATED;
  InflateStream inflater;
  bool ok = true;
  if (deflated) {
    inflater.initialised = ::inflateInit2(&inflater.stream, -MAX_WBITS) == Z_OK;
    ok = inflater.initialised;
  }
  std::array<unsigned char, kChunkSize> input{};
  std::array<unsigned char, kChunkSize> output{};
  std::uint64_t total = 0;
  uLong crc = ::crc32(0L, nullptr, 0);
  // Some writers store an empty file as deflated data of no bytes at all.
  bool streamEnded = !deflated || (info.compressedSize == 0 && info.uncompressedSize == 0);
  // Takes `size` bytes of entry data; false when they go past the announced
  // size (which also bounds what a hostile stream can make us write).
  const auto take = [&](const unsigned char* data, std::size_t size) {
    if (size > info.uncompressedSize - total) {
      return false;
    }
    total += size;
    crc = ::crc32(crc, data, static_cast<uInt>(size));
    return WriteAll(fd, reinterpret_cast<const char*>(data), size) == static_cast<ssize_t>(size);
  };
  // minizip bounds the stored data by the 32-bit size it misreads for 4 GiB
  // or more; what it leaves of the true size is read straight from the file,
  // where its reading stopped.
  std::uint64_t consumed = 0;
  bool minizipDone = false;
  const auto nextChunk = [&]() -> int {
    if (!minizipDone) {
      const int count =
          ::unzReadCurrentFile(handle_, input.data(), static_cast<unsigned>(input.size()));
      if (count != 0) {
        consumed += count > 0 ? static_cast<std::uint64_t>(count) : 0;
        return count;
      }
      minizipDone = true;
    }
    if (consumed >= info.compressedSize || info.compressedSize < kZip64Marker) {
      return 0;
    }
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(input.size(), info.compressedSize - consumed));
    const ssize_t count = file_->ReadAt(input.data(), want);
    if (count <= 0) {
      return -1;
    }
    consumed += static_cast<std::uint64_t>(count);
    return static_cast<int>(count);
  };
  while (ok) {
    const int count = nextChunk();
    if (count <= 0) {
      ok = count == 0;
      break;
    }
    if (!deflated) {
      ok = take(input.data(), static_cast<std::size_t>(count));
      continue;
    }
    if (streamEnded) {
      ok = false;  // data after the end of the deflate stream
      break;
    }
    inflater.stream.next_in = input.data();
    inflater.stream.avail_in = static_cast<uInt>(count);
    // Inflate until this input is used up: a full output buffer means there
    // may be more to come from the same input.
    do {
      inflater.stream.next_out = output.data();
      inflater.stream.avail_out = static_cast<uInt>(output.size());
      const int result = ::inflate(&inflater.stream, Z_NO_FLUSH);
      if (result == Z_BUF_ERROR) {
        break;  // no progress possible: more input is needed
      }
      if (result != Z_OK && result != Z_STREAM_END) {
        ok = false;
        break;
      }
      ok = take(output.data(), output.size() - inflater.stream.avail_out);
      streamEnded = result == Z_STREAM_END;
    } while (ok && !streamEnded && inflater.stream.avail_out == 0);
    if (streamEnded && inflater.stream.avail_in != 0) {
      ok = false;  // data after the end of the deflate stream
    }
  }
  if (ok && (!streamEnded || total != info.uncompressedSize ||
             static_cast<std::uint32_t>(crc) != info.crc32)) {
    ok = false;
  }
  if (::unzCloseCurrentFile(handle_) != UNZ_OK) {
    ok = false;
  }
  return ok;
}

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
  file_ = std::make_unique<ArchiveFile>();
  zlib_filefunc64_def functions = file_->Functions();
  handle_ = ::unzOpen2_64(native.c_str(), &functions);
  if (handle_ == nullptr) {
    file_.reset();
  }
  return handle_ != nullptr;
}

bool CUnzipper::Close() {
  if (handle_ == nullptr) {
    return false;
  }
  const int result = ::unzClose(handle_);
  handle_ = nullptr;
  file_.reset();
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
  std::vector<char> extra(kMaxExtraBytes);
  if (::unzGetCurrentFileInfo64(handle_, &raw, name.data(), name.size(), extra.data(),
                                static_cast<uLong>(extra.size()), comment.data(),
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
  ApplyZip64Extra(
      std::string_view(extra.data(), std::min<std::size_t>(raw.size_file_extra, extra.size())),
      info);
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
  bool ok = CopyCurrentEntry(info, file.get());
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
