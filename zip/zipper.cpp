#include "zip/zipper.h"

#include <minizip/ioapi.h>
#include <minizip/zip.h>

#include <array>
#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "util/path.h"
#include "util/text.h"
#include "zip/deflate_codec.h"
#include "zip/unix_attributes.h"
#include "zip/winzip_aes.h"
#include "zip/zip_files.h"
#include "zip/zip_files_backend.h"
#include "zip/zip_internal.h"

namespace portavo {
namespace {

using namespace zip_internal;

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

std::uint32_t ReadLittle(const std::string& bytes, std::size_t at, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  }
  return value;
}

void WriteLittle16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xFF);
  bytes[at + 1] = static_cast<char>(value >> 8);
}

// Marks every directory record of `directory` (records, then the end
// records) that carries field 0x9901 with method 99 and version needed 5.1;
// the number of records marked.
std::size_t MarkEncryptedRecords(std::string& directory) {
  constexpr std::size_t kRecordSize = 46;
  std::size_t marked = 0;
  std::size_t at = 0;
  while (at + kRecordSize <= directory.size() && ReadLittle(directory, at, 4) == 0x02014b50) {
    const std::size_t name = ReadLittle(directory, at + 28, 2);
    const std::size_t extra = ReadLittle(directory, at + 30, 2);
    const std::size_t comment = ReadLittle(directory, at + 32, 2);
    const std::size_t end = at + kRecordSize + name + extra + comment;
    if (end > directory.size()) {
      break;
    }
    if (FindAesField(std::string_view(directory).substr(at + kRecordSize + name, extra))) {
      WriteLittle16(directory, at + 6, kAesVersionNeeded);
      WriteLittle16(directory, at + 10, kAesMethod);
      ++marked;
    }
    at = end;
  }
  return marked;
}

}  // namespace

// minizip's own file functions of the system (see FillSystemFileFunctions),
// wrapped to keep the errno of the first open, write, seek or close that
// failed since `error` was cleared: minizip reduces every such failure to
// ZIP_ERRNO, which cannot tell a full disk from others.
//
// minizip writes no compression method but stored and deflated, so an entry
// encrypted with AES is written as its inner method and the method and the
// version needed are put right here: in its local header at once (Patch),
// in its directory record while the directory goes out (Collect).
struct CZipper::Output {
  zlib_filefunc64_def system{};
  int error = 0;
  voidpf stream = nullptr;  // the archive, while open
  // While the directory is collected: what minizip wrote since, held back.
  bool collecting = false;
  std::string collected;
  ZPOS64_T collectedAt = 0;
  std::size_t patched = 0;  // directory records marked as encrypted

  Output() { FillSystemFileFunctions(system); }

  zlib_filefunc64_def Functions() { return FileFunctionsOf<Output>(this); }

  void Note() {
    if (error == 0) {
      const int reason = SystemError();
      error = reason != 0 ? reason : EIO;
    }
  }

  static Output& Self(voidpf opaque) { return *static_cast<Output*>(opaque); }

  ZPOS64_T Position() {
    return collecting ? collectedAt + collected.size() : system.ztell64_file(system.opaque, stream);
  }

  // Overwrites `bytes` at `offset` of the archive, and comes back.
  bool Patch(ZPOS64_T offset, const std::string& bytes) {
    const ZPOS64_T back = Position();
    ClearSystemError();
    const bool ok =
        system.zseek64_file(system.opaque, stream, offset, ZLIB_FILEFUNC_SEEK_SET) == 0 &&
        system.zwrite_file(system.opaque, stream, bytes.data(), static_cast<uLong>(bytes.size())) ==
            bytes.size() &&
        system.zseek64_file(system.opaque, stream, back, ZLIB_FILEFUNC_SEEK_SET) == 0;
    if (!ok) {
      Note();
    }
    return ok;
  }

  // Holds back what minizip writes from now on (the directory and its end
  // records), to mark the records of encrypted entries before it goes out.
  void Collect() {
    collectedAt = Position();
    collected.clear();
    patched = 0;
    collecting = true;
  }

  // Marks the held-back directory records that carry field 0x9901 and
  // writes them out; false when that write failed.
  bool Release() {
    if (!collecting) {
      return true;
    }
    collecting = false;
    patched = MarkEncryptedRecords(collected);
    ClearSystemError();
    const bool ok = system.zwrite_file(system.opaque, stream, collected.data(),
                                       static_cast<uLong>(collected.size())) == collected.size();
    if (!ok) {
      Note();
    }
    collected.clear();
    return ok;
  }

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
    if (self.collecting) {
      self.collected.append(static_cast<const char*>(buffer), size);
      return size;
    }
    ClearSystemError();
    const uLong written = self.system.zwrite_file(self.system.opaque, stream, buffer, size);
    if (written != size) {
      self.Note();
    }
    return written;
  }
  static ZPOS64_T Tell(voidpf opaque, voidpf /*stream*/) { return Self(opaque).Position(); }
  static long Seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin) {
    Output& self = Self(opaque);
    if (!self.Release()) {
      return -1;
    }
    ClearSystemError();
    const long result = self.system.zseek64_file(self.system.opaque, stream, offset, origin);
    if (result != 0) {
      self.Note();
    }
    return result;
  }
  static int Close(voidpf opaque, voidpf stream) {
    Output& self = Self(opaque);
    const bool released = self.Release();
    ClearSystemError();
    const int result = self.system.zclose_file(self.system.opaque, stream);
    self.stream = nullptr;
    if (result != 0) {
      self.Note();
    }
    return released ? result : -1;
  }
  static int Error(voidpf opaque, voidpf stream) {
    Output& self = Self(opaque);
    return self.system.zerror_file(self.system.opaque, stream);
  }
};

// minizip writes the ZIP structure and takes each entry's data deflated as
// they are (its raw mode); the deflating, and the CRC and the size it needs
// for that, are done here.
// With a passphrase, the deflated data are encrypted on their way to minizip.
struct CZipper::Deflation {
  std::unique_ptr<Deflater> deflater = Deflater::Create();
  std::vector<unsigned char> input = std::vector<unsigned char>(kReadSize);
  std::vector<unsigned char> encrypted;  // a piece of deflated data, encrypted
  AesEntryCipher cipher;
  crypto::Sha256 sha256;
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
  lastSha256_.reset();
  if (!IsOpen()) {
    return Fail(ZipFailure::Kind::kNotOpen, 0, {}, sourcePath);
  }
  return AddEntry(sourcePath, GetFileNamePart(sourcePath), std::nullopt);
}

bool CZipper::AddFileUnder(std::wstring_view sourcePath,
                           std::optional<std::wstring_view> archiveFolder,
                           const std::optional<ZipUnixAttributes>& unixAttributes) {
  failure_ = ZipFailure{};
  lastSha256_.reset();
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

  std::string narrow;
  WideToNarrow(entryName, narrow);
  Deflater* const deflater = deflation_->deflater.get();
  if (deflater == nullptr || !deflation_->sha256.ok()) {
    return Fail(ZipFailure::Kind::kWriteFailed, ENOMEM, entryName, archivePath_);
  }
  // Encrypted: AES-256, AE-2, the inner method deflate; the field rides in
  // both headers, beside the owner's.
  const bool encrypt = !passphrase_.empty();
  std::string extraField = recordUnix ? ownerField : std::string();
  if (encrypt) {
    extraField += AesFieldBytes(AesField{kAe2, kAes256, Z_DEFLATED});
  }
  const void* const extra = extraField.empty() ? nullptr : extraField.data();
  const auto extraSize = static_cast<uInt>(extraField.size());
  const int zip64 = file.size >= zip64Threshold_ ? 1 : 0;
  output_->error = 0;
  const ZPOS64_T header = output_->Position();
  // No flags beyond those minizip derives from the level, and bit 0 for an
  // encrypted entry.
  const int opened = ::zipOpenNewFileInZip4_64(
      handle_, narrow.c_str(), &fileInfo, extra, extraSize, extra, extraSize, nullptr, Z_DEFLATED,
      deflater->HeaderLevel(), 1, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
      versionMadeBy, encrypt ? 1 : 0, zip64);
  if (opened != ZIP_OK) {
    return FailWrite(entryName);
  }
  const auto writeRaw = [this](const unsigned char* data, std::size_t size) {
    return ::zipWriteInFileInZip(handle_, data, static_cast<unsigned>(size)) == ZIP_OK;
  };
  AesEntryCipher& cipher = deflation_->cipher;
  bool ok = true;
  if (encrypt) {
    ++aesEntries_;
    ok = BeginEncryptedEntry(header, entryName, writeRaw);
  }
  deflater->Begin();
  std::vector<unsigned char>& encrypted = deflation_->encrypted;
  const ByteSink write = [&](const unsigned char* data, std::size_t size) {
    if (!encrypt) {
      return writeRaw(data, size);
    }
    encrypted.assign(data, data + size);
    return cipher.Encrypt(encrypted.data(), size) && writeRaw(encrypted.data(), size);
  };
  std::vector<unsigned char>& buffer = deflation_->input;
  crypto::Sha256& sha256 = deflation_->sha256;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  while (ok) {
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
    if (!sha256.Update({buffer.data(), bytes})) {
      ok = Fail(ZipFailure::Kind::kWriteFailed, ENOMEM, entryName, archivePath_);
      break;
    }
    if (progress_ && !progress_(bytes)) {
      ok = Fail(ZipFailure::Kind::kCancelled, 0, entryName, source);
      break;
    }
  }
  crypto::Sha256::Digest digest{};
  // The hash starts anew for the next entry, also after a failure.
  const bool hashed = sha256.Final(digest);
  if (ok && encrypt) {
    AesEntryCipher::Code code{};
    ok = (cipher.FinishCode(code) && writeRaw(code.data(), code.size())) || FailWrite(entryName);
  }
  // Closing the entry writes its sizes and CRC (0 for AE-2, whose code
  // stands for it); when it fails (disk full, or a file that grew past
  // 4 GiB while read) the entry is broken, so it counts. After a failure (or
  // a cancellation) the entry is closed all the same, short, so that the
  // archive stays readable.
  if (::zipCloseFileInZipRaw64(handle_, size, encrypt ? 0 : crc) != ZIP_OK && ok) {
    ok = FailWrite(entryName);
  }
  cipher.End();
  if (ok && !hashed) {
    ok = Fail(ZipFailure::Kind::kWriteFailed, ENOMEM, entryName, archivePath_);
  }
  if (ok) {
    lastSha256_ = digest;
  }
  return ok;
}

bool CZipper::BeginEncryptedEntry(
    std::uint64_t header, std::wstring_view entryName,
    const std::function<bool(const unsigned char*, std::size_t)>& write) {
  // The local header as AES has it: version needed 5.1 (offset 4), method
  // 99 (offset 8).
  std::string needed(2, '\0');
  WriteLittle16(needed, 0, kAesVersionNeeded);
  std::string method(2, '\0');
  WriteLittle16(method, 0, kAesMethod);
  if (!output_->Patch(header + 4, needed) || !output_->Patch(header + 8, method)) {
    return FailWrite(entryName);
  }
  // A salt of its own for every entry (16 bytes for AES-256), so that no two
  // entries share their keys, nor their keystream.
  std::array<unsigned char, 16> salt{};
  if (!crypto::RandomBytes(salt) || !deflation_->cipher.Begin(passphrase_.bytes(), salt, kAes256)) {
    return Fail(ZipFailure::Kind::kWriteFailed, 0, entryName, archivePath_);
  }
  const AesEntryCipher::Verifier& verifier = deflation_->cipher.verifier();
  return (write(salt.data(), salt.size()) && write(verifier.data(), verifier.size())) ||
         FailWrite(entryName);
}

void CZipper::SetPassphrase(std::string_view passphrase) {
  passphrase_ = crypto::SecretBytes(
      crypto::Bytes(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size()));
}

bool CZipper::Close() {
  failure_ = ZipFailure{};
  rootFolder_.clear();
  if (handle_ == nullptr) {
    return true;
  }
  output_->error = 0;
  // The directory is held back until its records of encrypted entries are
  // marked (see Output).
  if (aesEntries_ > 0) {
    output_->Collect();
  }
  const int result = ::zipClose(handle_, nullptr);
  handle_ = nullptr;
  bool ok = result == ZIP_OK || FailWrite({});
  if (ok && output_->patched != aesEntries_) {
    ok = Fail(ZipFailure::Kind::kWriteFailed, 0, {}, archivePath_);
  }
  aesEntries_ = 0;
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
