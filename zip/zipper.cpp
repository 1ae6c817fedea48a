#include "zip/zipper.h"

#include <minizip/ioapi.h>
#include <minizip/zip.h>

#include <cerrno>
#include <vector>

#include "util/path.h"
#include "util/text.h"
#include "zip/deflate_codec.h"
#include "zip/unix_attributes.h"
#include "zip/zip_files.h"
#include "zip/zip_files_backend.h"
#include "zip/zip_internal.h"

namespace portavo {
namespace {

using namespace zip_internal;

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// minizip writes ZIP64 fields for a size or offset from this value on.

}  // namespace

// minizip's own file functions of the system (see FillSystemFileFunctions),
// wrapped to keep the errno of the first open, write, seek or close that
// failed since `error` was cleared: minizip reduces every such failure to
// ZIP_ERRNO, which cannot tell a full disk from others.
struct CZipper::Output {
  zlib_filefunc64_def system{};
  int error = 0;
  voidpf stream = nullptr;  // the archive, while open

  Output() { FillSystemFileFunctions(system); }

  zlib_filefunc64_def Functions() { return FileFunctionsOf<Output>(this); }

  void Note() {
    if (error == 0) {
      const int reason = SystemError();
      error = reason != 0 ? reason : EIO;
    }
  }

  static Output& Self(voidpf opaque) { return *static_cast<Output*>(opaque); }

  static voidpf Open(voidpf opaque, const void* name, int mode) {
    Output& self = Self(opaque);
    ClearSystemError();
    voidpf stream = self.system.zopen64_file(self.system.opaque, name, mode);
    if (stream == nullptr) {
      self.Note();
    }
    self.stream = stream;
    return stream;
  }
  static uLong Read(voidpf opaque, voidpf stream, void* buffer, uLong size) {
    Output& self = Self(opaque);
    return self.system.zread_file(self.system.opaque, stream, buffer, size);
  }
  static uLong Write(voidpf opaque, voidpf stream, const void* buffer, uLong size) {
    Output& self = Self(opaque);
    ClearSystemError();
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
    ClearSystemError();
    const long result = self.system.zseek64_file(self.system.opaque, stream, offset, origin);
    if (result != 0) {
      self.Note();
    }
    return result;
  }
  static int Close(voidpf opaque, voidpf stream) {
    Output& self = Self(opaque);
    ClearSystemError();
    const int result = self.system.zclose_file(self.system.opaque, stream);
    self.stream = nullptr;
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
  const SystemFileName name(*full);
  output_->error = 0;
  zlib_filefunc64_def functions = output_->Functions();
  handle_ = ::zipOpen2_64(name.get(), APPEND_STATUS_CREATE, nullptr, &functions);
  archivePath_ = *full;
  if (handle_ == nullptr) {
    FailWrite({});
    archivePath_.clear();
    return false;
  }
  if (!rootFolder) {
    rootFolder_ = GetFolderPart(*full);
    if (rootFolder_.empty()) {
      rootFolder_.push_back(kPathSeparator);  // an archive right below "/" (or "\")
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
  return AddEntry(sourcePath, GetFileNamePart(sourcePath), std::nullopt);
}

bool CZipper::AddFileUnder(std::wstring_view sourcePath,
                           std::optional<std::wstring_view> archiveFolder,
                           const std::optional<ZipUnixAttributes>& unixAttributes) {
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
  return AddEntry(sourcePath, name, unixAttributes);
}

bool CZipper::AddEntry(std::wstring_view sourcePath, const std::wstring& entryName,
                       const std::optional<ZipUnixAttributes>& unixAttributes) {
  // A path that is not absolute is taken against the root folder; a rooted
  // one (on Windows also a drive or UNC path) stays as it is.
  std::wstring source(sourcePath);
  if (RootLength(source) == 0) {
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
  SourceFile file;
  if (const int error = OpenSourceFile(source, file); error != 0) {
    return unreadable(error);
  }

  std::tm local{};
  GetLastWriteLocalTime(source, local);
  local = ClampToDosRange(local);
  zip_fileinfo fileInfo{};
  // The fields are unsigned in some minizip versions, int in others.
  using Field = decltype(fileInfo.tmz_date.tm_sec);
  fileInfo.tmz_date.tm_sec = static_cast<Field>(local.tm_sec);
  fileInfo.tmz_date.tm_min = static_cast<Field>(local.tm_min);
  fileInfo.tmz_date.tm_hour = static_cast<Field>(local.tm_hour);
  fileInfo.tmz_date.tm_mday = static_cast<Field>(local.tm_mday);
  fileInfo.tmz_date.tm_mon = static_cast<Field>(local.tm_mon);
  fileInfo.tmz_date.tm_year = static_cast<Field>(local.tm_year + 1900);
  fileInfo.dosDate = 0;  // minizip derives it from the calendar fields
  fileInfo.internal_fa = 0;
  fileInfo.external_fa = file.attributes;
  // Version made by 0 (MS-DOS, as the Windows program writes: the entry
  // names' "\" is the folder separator of that host, which unzip honours
  // only there), with the mode beside the Windows attributes and the owner
  // in an extra field where the system has them.
  const bool recordUnix = unixAttributes.has_value() && HasUnixAttributes();
  constexpr std::uint32_t versionMadeBy = 0;
  std::string ownerField;
  if (recordUnix) {
    fileInfo.external_fa = UnixExternalAttributes(unixAttributes->mode, file.attributes);
    ownerField = UnixOwnerField(unixAttributes->owner, unixAttributes->group);
  }
  const void* const extra = recordUnix ? ownerField.data() : nullptr;
  const auto extraSize = static_cast<uInt>(ownerField.size());

  std::string narrow;
  WideToNarrow(entryName, narrow);
  Deflater* const deflater = deflation_->deflater.get();
  if (deflater == nullptr) {
    return Fail(ZipFailure::Kind::kWriteFailed, ENOMEM, entryName, archivePath_);
  }
  const int zip64 = file.size >= zip64Threshold_ ? 1 : 0;
  output_->error = 0;
  // No flags beyond those minizip derives from the level.
  const int opened = ::zipOpenNewFileInZip4_64(
      handle_, narrow.c_str(), &fileInfo, extra, extraSize, extra, extraSize, nullptr, Z_DEFLATED,
      deflater->HeaderLevel(), 1, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
      versionMadeBy, 0, zip64);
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
    const std::int64_t count = ReadSome(file.fd.get(), buffer.data(), buffer.size());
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
