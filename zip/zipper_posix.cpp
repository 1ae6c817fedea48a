#include "zip/zipper.h"

#include <fcntl.h>
#include <minizip/ioapi.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "util/path.h"
#include "util/text.h"
#include "zip/deflate_codec.h"
#include "util/unique_fd.h"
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

// minizip's own stdio functions, wrapped to keep the errno of the first open,
// write, seek or close that failed since `error` was cleared: minizip reduces
// every such failure to ZIP_ERRNO, which cannot tell a full disk from others.
struct CZipper::Output {
  zlib_filefunc64_def system{};
  int error = 0;

  Output() { ::fill_fopen64_filefunc(&system); }

  zlib_filefunc64_def Functions() {
    zlib_filefunc64_def functions{};
    functions.zopen64_file = &Open;
    functions.zread_file = &Read;
    functions.zwrite_file = &Write;
    functions.ztell64_file = &Tell;
    functions.zseek64_file = &Seek;
    functions.zclose_file = &Close;
    functions.zerror_file = &Error;
    functions.opaque = this;
    return functions;
  }

  void Note() {
    if (error == 0) {
      error = errno != 0 ? errno : EIO;
    }
  }

  static Output& Self(voidpf opaque) { return *static_cast<Output*>(opaque); }

  static voidpf Open(voidpf opaque, const void* name, int mode) {
    Output& self = Self(opaque);
    errno = 0;
    voidpf stream = self.system.zopen64_file(self.system.opaque, name, mode);
    if (stream == nullptr) {
      self.Note();
    }
    return stream;
  }
  static uLong Read(voidpf opaque, voidpf stream, void* buffer, uLong size) {
    Output& self = Self(opaque);
    return self.system.zread_file(self.system.opaque, stream, buffer, size);
  }
  static uLong Write(voidpf opaque, voidpf stream, const void* buffer, uLong size) {
    Output& self = Self(opaque);
    errno = 0;
    const uLong written = self.system.zwrite_file(self.system.opaque, stream, buffer, size);
    if (written != size) {
      self.Note();
    }
    return written;
  }
  static ZPOS64_T Tell(voidpf opaque, voidpf stream) {
    Output& self = Self(opaque);
    return self.system.ztell64_file(self.system.opaque, stream);
  }
  static long Seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    Output& self = Self(opaque);
    errno = 0;
    const long result = self.system.zseek64_file(self.system.opaque, stream, offset, origin);
    if (result != 0) {
      self.Note();
    }
    return result;
  }
  static int Close(voidpf opaque, voidpf stream) {
    Output& self = Self(opaque);
    errno = 0;
    const int result = self.system.zclose_file(self.system.opaque, stream);
    if (result != 0) {
      self.Note();
    }
    return result;
  }
  static int Error(voidpf opaque, voidpf stream) {
    Output& self = Self(opaque);
    return self.system.zerror_file(self.system.opaque, stream);
  }
};

// minizip writes the ZIP structure and takes each entry's data deflated as
// they are (its raw mode); the deflating, and the CRC and the size it needs
// for that, are done here.
struct CZipper::Deflation {
  std::unique_ptr<Deflater> deflater = Deflater::Create();
  std::vector<unsigned char> input = std::vector<unsigned char>(kReadSize);
};

CZipper::CZipper(std::optional<std::wstring_view> archivePath,
                 std::optional<std::wstring_view> rootFolder)
    : output_(std::make_unique<Output>()),
      deflation_(std::make_unique<Deflation>()),
      zip64Threshold_(kZip64Threshold) {
  if (archivePath) {
    Open(archivePath, rootFolder);
  }
}

CZipper::~CZipper() { Close(); }

bool CZipper::Open(std::optional<std::wstring_view> archivePath,
                   std::optional<std::wstring_view> rootFolder) {
  Close();
  failure_ = ZipFailure{};
  if (!archivePath || archivePath->empty()) {
    return Fail(ZipFailure::Kind::kWriteFailed, ENOENT, {}, {});
  }
  const std::optional<std::wstring> full = MakeFullPath(*archivePath);
  if (!full) {
    return Fail(ZipFailure::Kind::kWriteFailed, ENAMETOOLONG, {}, *archivePath);
  }
  const std::string native = WideToUtf8Lenient(*full);
  output_->error = 0;
  zlib_filefunc64_def functions = output_->Functions();
  handle_ = ::zipOpen2_64(native.c_str(), APPEND_STATUS_CREATE, nullptr, &functions);
  archivePath_ = *full;
  if (handle_ == nullptr) {
    FailWrite({});
    archivePath_.clear();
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
  failure_ = ZipFailure{};
  if (!IsOpen()) {
    return Fail(ZipFailure::Kind::kNotOpen, 0, {}, sourcePath);
  }
  return AddEntry(sourcePath, GetFileNamePart(sourcePath));
}

bool CZipper::AddFileUnder(std::wstring_view sourcePath,
                           std::optional<std::wstring_view> archiveFolder) {
  failure_ = ZipFailure{};
  if (!IsOpen()) {
    return Fail(ZipFailure::Kind::kNotOpen, 0, {}, sourcePath);
  }
  std::wstring name;
  if (archiveFolder && !archiveFolder->empty()) {
    if (archiveFolder->find(L':') != std::wstring_view::npos) {
      return Fail(ZipFailure::Kind::kRefusedName, 0, *archiveFolder, sourcePath);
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
  const auto unreadable = [&](int error) {
    return Fail(ZipFailure::Kind::kUnreadable, error, entryName, source);
  };
  if (sourcePath.empty()) {
    return unreadable(ENOENT);
  }
  if (source.size() > kMaxPathLength) {
    return unreadable(ENAMETOOLONG);
  }
  const std::string native = WideToUtf8Lenient(source);
  // Opened without waiting: a FIFO without a writer would block the open, and
  // a device its reads. Only a regular file is read.
  UniqueFd file(::open(native.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!file.valid()) {
    return unreadable(errno);
  }
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) {
    return unreadable(errno);
  }
  // Windows cannot open a folder as a file; neither do we, or a folder would
  // become an empty entry.
  if (!S_ISREG(info.st_mode)) {
    return unreadable(S_ISDIR(info.st_mode) ? EISDIR : EINVAL);
  }
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return unreadable(errno);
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
  Deflater* const deflater = deflation_->deflater.get();
  if (deflater == nullptr) {
    return Fail(ZipFailure::Kind::kWriteFailed, ENOMEM, entryName, archivePath_);
  }
  const int zip64 = static_cast<std::uint64_t>(info.st_size) >= zip64Threshold_ ? 1 : 0;
  output_->error = 0;
  // Version made by 0 (MS-DOS, as the Windows program writes) and no flags
  // beyond those minizip derives from the level.
  const int opened =
      ::zipOpenNewFileInZip4_64(handle_, narrow.c_str(), &fileInfo, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, deflater->HeaderLevel(), 1, -MAX_WBITS, DEF_MEM_LEVEL,
                                Z_DEFAULT_STRATEGY, nullptr, 0, 0, 0, zip64);
  if (opened != ZIP_OK) {
    return FailWrite(entryName);
  }
  deflater->Begin();
  const ByteSink write = [this](const unsigned char* data, std::size_t size) {
    return ::zipWriteInFileInZip(handle_, data, static_cast<unsigned>(size)) == ZIP_OK;
  };
  std::vector<unsigned char>& buffer = deflation_->input;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  bool ok = true;
  while (true) {
    const ssize_t count = ReadSome(file.get(), buffer.data(), buffer.size());
    // A read error would otherwise end the entry early and pass a short
    // file off as the whole one.
    if (count < 0) {
      ok = unreadable(errno);
      break;
    }
    const auto bytes = static_cast<std::size_t>(count);
    if (!deflater->Deflate(buffer.data(), bytes, count == 0, write)) {
      ok = FailWrite(entryName);
      break;
    }
    if (count == 0) {
      break;
    }
    size += bytes;
    crc = Crc32(crc, buffer.data(), bytes);
    if (progress_ && !progress_(bytes)) {
      ok = Fail(ZipFailure::Kind::kCancelled, 0, entryName, source);
      break;
    }
  }
  // Closing the entry writes its sizes and CRC; when it fails (disk full, or
  // a file that grew past 4 GiB while read) the entry is broken, so it
  // counts. After a failure (or a cancellation) the entry is closed all the
  // same, short, so that the archive stays readable.
  if (::zipCloseFileInZipRaw64(handle_, size, crc) != ZIP_OK && ok) {
    ok = FailWrite(entryName);
  }
  return ok;
}

bool CZipper::Close() {
  failure_ = ZipFailure{};
  rootFolder_.clear();
  if (handle_ == nullptr) {
    return true;
  }
  output_->error = 0;
  const int result = ::zipClose(handle_, nullptr);
  handle_ = nullptr;
  const bool ok = result == ZIP_OK || FailWrite({});
  archivePath_.clear();
  return ok;
}

bool CZipper::Fail(ZipFailure::Kind kind, int error, std::wstring_view entry,
                   std::wstring_view path) {
  return failure_.Set(kind, error, entry, path);
}

bool CZipper::FailWrite(std::wstring_view entry) {
  return Fail(WriteFailureKind(output_->error), output_->error, entry, archivePath_);
}

}  // namespace portavo
