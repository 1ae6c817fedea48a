#include "zip/zipper.h"

#include <minizip/ioapi.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "platform/system/file_replacement.h"
#include "util/path.h"
#include "util/text.h"
#include "zip/archive_writer.h"
#include "zip/background_checksums.h"
#include "zip/deflate_codec.h"
#include "zip/entry_deflation.h"
#include "zip/unix_attributes.h"
#include "zip/winzip_aes.h"
#include "zip/zip_files.h"
#include "zip/zip_files_backend.h"
#include "zip/zip_internal.h"

namespace portavo {
namespace {

using namespace zip_internal;

constexpr std::uint16_t kDeflated = 8;
constexpr std::uint16_t kPlainVersionNeeded = 20;

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// The MS-DOS date-time of `local` (within the range ClampToDosRange gives).
std::uint32_t DosDateTime(const std::tm& local) {
  const auto year = static_cast<std::uint32_t>(local.tm_year + 1900 - 1980);
  const std::uint32_t date = static_cast<std::uint32_t>(local.tm_mday) +
                             32 * static_cast<std::uint32_t>(local.tm_mon + 1) + 512 * year;
  const std::uint32_t time = static_cast<std::uint32_t>(local.tm_sec) / 2 +
                             32 * static_cast<std::uint32_t>(local.tm_min) +
                             2048 * static_cast<std::uint32_t>(local.tm_hour);
  return date << 16 | time;
}

// General purpose bits 1 and 2 as zlib's `level` sets them, the way
// Info-ZIP's zip and minizip mark their levels.
std::uint16_t LevelFlags(int level) {
  switch (level) {
    case 1:
      return 6;  // super fast
    case 2:
      return 4;  // fast
    case 8:
    case 9:
      return 2;  // maximum
    default:
      return 0;
  }
}

}  // namespace

// minizip's own file functions of the system (see FillSystemFileFunctions),
// wrapped to keep the errno of the first open, write, seek or close that
// failed since `error` was cleared, which tells a full disk from others.
struct CZipper::Output {
  zlib_filefunc64_def system{};
  int error = 0;
  std::uint64_t unsent = 0;  // written since the last StartWriteBack
  ArchiveWriter writer;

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
    return stream;
  }
  static uLong Read(voidpf opaque, voidpf stream, void* buffer, uLong size) {
    Output& self = Self(opaque);
    return self.system.zread_file(self.system.opaque, stream, buffer, size);
  }
  // Every archive is flushed once written (an export, a backup): its data
  // are sent to the disk as they come, every few megabytes, so that the
  // flush finds little left and the disk works while the data are deflated.
  static uLong Write(voidpf opaque, voidpf stream, const void* buffer, uLong size) {
    Output& self = Self(opaque);
    ClearSystemError();
    const uLong written = self.system.zwrite_file(self.system.opaque, stream, buffer, size);
    if (written != size) {
      self.Note();
    }
    self.unsent += written;
    if (self.unsent >= kWriteBackStep) {
      StartWriteBack(stream);
      self.unsent = 0;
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

// The archive writer writes the ZIP structure and takes each entry's data
// as deflated here, straight from the deflater's output to the file; the
// CRC and the size of the file's data are counted here on the way.
// With a passphrase, the deflated data are encrypted on their way.
struct CZipper::Deflation {
  std::unique_ptr<Deflater> deflater = Deflater::Create();
  // A batch of the file: its first is the sample ChooseEffort looks at.
  std::vector<unsigned char> input = std::vector<unsigned char>(kBatchSize);
  // The encrypted data of a batch, and those of the batch before while
  // they are added to the code.
  std::array<std::vector<unsigned char>, 2> encrypted;
  AesEntryCipher cipher;
  BackgroundChecksums checksums;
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

bool CZipper::IsOpen() const { return output_->writer.IsOpen(); }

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
  archivePath_ = *full;
  if (!output_->writer.Open(output_->Functions(), name.get())) {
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

void CZipper::DescribeEntry(const std::wstring& entryName, std::wstring_view source,
                            std::uint32_t attributes, std::uint64_t size,
                            const std::optional<ZipUnixAttributes>& unixAttributes,
                            ArchiveEntry& entry) const {
  std::tm local{};
  GetLastWriteLocalTime(source, local);
  local = ClampToDosRange(local);
  entry.dosDateTime = DosDateTime(local);
  entry.externalAttributes = attributes;
  // Version made by 0 (MS-DOS, as the Windows program writes: the entry
  // names' "\" is the folder separator of that host, which unzip honours
  // only there), with the mode beside the Windows attributes and the owner
  // in an extra field where the system has them.
  entry.versionMadeBy = 0;
  if (unixAttributes.has_value() && HasUnixAttributes()) {
    entry.externalAttributes = UnixExternalAttributes(unixAttributes->mode, attributes);
    entry.extra = UnixOwnerField(unixAttributes->owner, unixAttributes->group);
  }
  WideToNarrow(entryName, entry.name);
  // Encrypted: AES-256, AE-2, the inner method deflate; the field rides in
  // both headers, beside the owner's. Deflated, or AES's method with
  // deflate inside; bit 0 for an encrypted entry, beside the level's.
  const bool encrypt = !passphrase_.empty();
  if (encrypt) {
    entry.extra += AesFieldBytes(AesField{kAe2, kAes256, kDeflated});
  }
  entry.method = encrypt ? kAesMethod : kDeflated;
  entry.versionNeeded = encrypt ? kAesVersionNeeded : kPlainVersionNeeded;
  entry.flags = encrypt ? 1 : 0;
  entry.zip64 = size >= zip64Threshold_;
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
  ArchiveEntry entry;
  DescribeEntry(entryName, source, file.attributes, file.size, unixAttributes, entry);
  Deflater* const deflater = deflation_->deflater.get();
  if (deflater == nullptr || !deflation_->checksums.ok()) {
    return Fail(ZipFailure::Kind::kWriteFailed, ENOMEM, entryName, archivePath_);
  }
  ArchiveWriter& writer = output_->writer;
  const ByteSink writeRaw = [&writer](const unsigned char* data, std::size_t size) {
    return writer.Write(data, size);
  };
  const bool encrypt = !passphrase_.empty();
  EntryDeflation deflation(file.fd.get(), *deflater, deflation_->input, deflation_->encrypted,
                           encrypt ? &deflation_->cipher : nullptr, deflation_->checksums, writeRaw,
                           progress_);
  deflation.ReadBatch();
  const Effort effort = ChooseEffort(*deflater, file.size, deflation.batch(), deflation.held());
  entry.flags = static_cast<std::uint16_t>(entry.flags | LevelFlags(deflater->HeaderLevel(effort)));
  output_->error = 0;
  if (!writer.BeginEntry(entry)) {
    // The entry is ended all the same, so that what was written is read as
    // the short entry it is.
    writer.EndEntry(0, 0);
    return FailWrite(entryName);
  }
  bool ok = !encrypt || BeginEncryptedEntry(entryName, writeRaw);
  if (ok) {
    ok = TakeOutcome(deflation.Run(effort), deflation.readError(), entryName, source);
  }
  return FinishEntry(deflation, ok, entryName);
}

bool CZipper::FinishEntry(EntryDeflation& deflation, bool ok, const std::wstring& entryName) {
  crypto::Sha256::Digest digest{};
  std::uint32_t crc = 0;
  // The sums start anew for the next entry, also after a failure.
  const bool hashed = deflation_->checksums.Final(digest, crc);
  const bool encrypt = !passphrase_.empty();
  if (ok && encrypt) {
    ok = deflation.WriteCode() || FailWrite(entryName);
  }
  // Closing the entry writes its sizes and CRC (0 for AE-2, whose code
  // stands for it); when it fails (disk full, or a file that grew past
  // 4 GiB while read) the entry is broken, so it counts. After a failure (or
  // a cancellation) the entry is closed all the same, short, so that the
  // archive stays readable.
  if (!output_->writer.EndEntry(encrypt ? 0 : crc, deflation.size()) && ok) {
    ok = FailWrite(entryName);
  }
  deflation_->cipher.End();
  if (ok && !hashed) {
    ok = Fail(ZipFailure::Kind::kWriteFailed, ENOMEM, entryName, archivePath_);
  }
  if (ok) {
    lastSha256_ = digest;
  }
  return ok;
}

bool CZipper::TakeOutcome(DeflationOutcome outcome, int readError, const std::wstring& entryName,
                          std::wstring_view source) {
  switch (outcome) {
    case EntryDeflation::Outcome::kWritten:
      return true;
    case EntryDeflation::Outcome::kWriteFailed:
      return FailWrite(entryName);
    case EntryDeflation::Outcome::kCancelled:
      return Fail(ZipFailure::Kind::kCancelled, 0, entryName, source);
    case EntryDeflation::Outcome::kNoMemory:
      return Fail(ZipFailure::Kind::kWriteFailed, ENOMEM, entryName, archivePath_);
    case EntryDeflation::Outcome::kUnreadable:
      return Fail(ZipFailure::Kind::kUnreadable, readError, entryName, source);
  }
  return false;
}

bool CZipper::BeginEncryptedEntry(
    std::wstring_view entryName,
    const std::function<bool(const unsigned char*, std::size_t)>& write) {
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
  if (!IsOpen()) {
    return true;
  }
  output_->error = 0;
  const bool ok = output_->writer.Close() || FailWrite({});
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
