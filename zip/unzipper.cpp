#include "zip/unzipper.h"

#include <minizip/unzip.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/system/file_replacement.h"
#include "util/path.h"
#include "util/text.h"
#include "zip/background_checksums.h"
#include "zip/deflate_codec.h"
#include "zip/unzip_support.h"
#include "zip/zip_files.h"
#include "zip/zip_files_backend.h"
#include "zip/zip_internal.h"

namespace portavo {
namespace {

using namespace zip_internal;

constexpr std::uint32_t kUtf8NameFlag = 0x0800;
constexpr std::size_t kMaxCommentBytes = 255;
constexpr std::size_t kMaxExtraBytes = 0xFFFF;

constexpr std::uint32_t kEncryptedFlag = 0x0001;
constexpr std::uint32_t kStrongEncryptionFlag = 0x0040;
constexpr std::size_t kLocalHeaderSize = 30;

// Why no extraction reads the entry, from its directory record: damaged for
// an entry of method 99 without a sound field 0x9901 or without the flag
// of encryption; unsupported for traditional or strong encryption, and for
// methods but stored, deflated and AES; none for an entry that can be read.
ZipFailure::Kind RefusedKind(const ZipEntryInfo& info) {
  if (info.encrypted()) {
    if (!info.aes || (info.flags & kEncryptedFlag) == 0) {
      return ZipFailure::Kind::kDamaged;
    }
    return AesFieldSupported(*info.aes) && (info.flags & kStrongEncryptionFlag) == 0
               ? ZipFailure::Kind::kNone
               : ZipFailure::Kind::kUnsupported;
  }
  return (info.flags & kEncryptedFlag) != 0 ||
                 (info.compressionMethod != 0 && info.compressionMethod != Z_DEFLATED)
             ? ZipFailure::Kind::kUnsupported
             : ZipFailure::Kind::kNone;
}

// The method of the data as they are once decrypted.
std::uint32_t InnerMethod(const ZipEntryInfo& info) {
  return info.encrypted() && info.aes ? info.aes->method : info.compressionMethod;
}

std::uint32_t ReadLittle(const unsigned char* bytes, std::size_t size) {
  std::uint32_t value = 0;
  for (std::size_t i = size; i-- > 0;) {
    value = (value << 8) | bytes[i];
  }
  return value;
}

// The native path of the first `segments` segments of the entry name `name`
// ("\" separators; all of them by default) below `targetFolder`, for failure
// records.
std::wstring TargetPath(std::wstring_view targetFolder, std::wstring_view name,
                        std::size_t segments = std::wstring_view::npos) {
  std::wstring path(targetFolder);
  if (!path.empty() && !IsNativeSeparator(path.back())) {
    path.push_back(kPathSeparator);
  }
  std::size_t seen = 0;
  for (const wchar_t c : name) {
    if (c == kArchiveSeparator && ++seen == segments) {
      break;
    }
    path.push_back(c == kArchiveSeparator ? kPathSeparator : c);
  }
  if (path.size() > 1 && IsNativeSeparator(path.back())) {
    path.pop_back();
  }
  return path;
}

// Ends the remapping of the archive file (see ArchiveFile) on leaving a scope.
struct RemapEnd {
  ArchiveFile& file;
  ~RemapEnd() { file.EndRemap(); }
};

// Keeps minizip's current entry across a walk of the directory.
class KeepCurrentEntry {
 public:
  explicit KeepCurrentEntry(unzFile handle)
      : handle_(handle), saved_(::unzGetFilePos64(handle, &position_) == UNZ_OK) {}
  ~KeepCurrentEntry() {
    if (saved_) {
      ::unzGoToFilePos64(handle_, &position_);
    }
  }
  KeepCurrentEntry(const KeepCurrentEntry&) = delete;
  KeepCurrentEntry& operator=(const KeepCurrentEntry&) = delete;

 private:
  unzFile handle_;
  unz64_file_pos position_{};
  bool saved_;
};

// The checked target of one entry: its name split into segments.
struct EntryTarget {
  std::vector<std::wstring> segments;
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
  const bool needsSeparator = !targetFolder.empty() && !IsNativeSeparator(targetFolder.back()) &&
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
    const std::wstring_view segment = name.substr(start, end - start);
    // A name the system would read as a device or as another name, or one
    // that has no UTF-8 form (a lone surrogate), is no name to write.
    std::string utf8;
    if (!IsPlainSegment(segment) || !WideToUtf8(segment, utf8)) {
      return std::nullopt;
    }
    target.segments.emplace_back(segment);
    start = end + 1;
  }
  return target;
}

// The key under which two entry names (already with "\" separators) stand
// for one file: without the trailing separator that marks a folder, every
// letter in upper case as Windows compares file names.
std::wstring EntryNameKey(std::wstring_view name) {
  if (!name.empty() && name.back() == kArchiveSeparator) {
    name.remove_suffix(1);
  }
  return UpperCaseName(name);
}

// Where an entry's data lie in the file, from its local header on.
struct EntrySpan {
  std::uint64_t first;
  std::uint64_t end;
  std::uint64_t index;  // in the directory
  std::wstring name;
};

// The later (in the directory) of two entries whose data overlap, if any.
const EntrySpan* FindOverlap(std::vector<EntrySpan>& spans) {
  std::sort(spans.begin(), spans.end(),
            [](const EntrySpan& a, const EntrySpan& b) { return a.first < b.first; });
  // Sorted by start, an entry overlaps an earlier one exactly when it starts
  // before the furthest end so far.
  std::size_t furthest = 0;
  for (std::size_t i = 1; i < spans.size(); ++i) {
    if (spans[i].first < spans[furthest].end) {
      return spans[i].index > spans[furthest].index ? &spans[i] : &spans[furthest];
    }
    if (spans[i].end > spans[furthest].end) {
      furthest = i;
    }
  }
  return nullptr;
}

}  // namespace

// The inflater, the read buffers and the checksums' thread, made at the
// first extraction and kept for the next ones.
struct CUnzipper::Inflation {
  std::unique_ptr<Inflater> inflater = Inflater::Create();
  // Two read buffers, used by turns: the data of a stored entry are summed
  // on the checksums' thread while the next chunk is read.
  std::vector<unsigned char> input = std::vector<unsigned char>(2 * kReadSize);
  AesEntryCipher cipher;
  BackgroundChecksums checksums;
};

namespace {

// The copy of one entry's data. minizip hands over the stored bytes as they
// are (raw), and they are inflated and checked here: minizip would stop a
// deflated entry at the 32-bit size it misreads for entries of 4 GiB or more,
// and skips its CRC check when a stream ends before the announced size.
// minizip does not open an encrypted entry at all: its data are read here
// straight from the file and decrypted.
class EntryCopy {
 public:
  enum class Outcome { kCopied, kDamaged, kReadFailed, kWriteFailed, kCancelled };

  // `inflater` is needed for a deflated entry only; `out` may be null (the
  // data are checked, not kept). The entry's data are summed into
  // `checksums` on their thread: the caller ends the sums (Final) after Run,
  // whatever it returned, and checks the CRC-32 where checkCrc() says.
  EntryCopy(const ZipEntryInfo& info, unzFile handle, ArchiveFile& file, Inflater* inflater,
            std::vector<unsigned char>& input, FileReplacement* out, const Progress& progress,
            BackgroundChecksums& checksums, std::optional<StoredData> stored = std::nullopt)
      : info_(info),
        handle_(handle),
        file_(file),
        inflater_(inflater),
        input_(input),
        out_(out),
        progress_(progress),
        checksums_(checksums),
        stored_(stored),
        deflated_(InnerMethod(info) == Z_DEFLATED),
        // AE-2 stores no CRC: the code stands for it.
        checkCrc_(!info.encrypted() || (info.aes && info.aes->version == kAe1)),
        // Some writers store an empty file as deflated data of no bytes.
        streamEnded_(!deflated_ || (StoredSize(info, stored) == 0 && info.uncompressedSize == 0)) {}

  // Reads, inflates, checks and writes the whole entry. kCopied only when
  // exactly the announced number of bytes came out, the deflate stream ended
  // there, and the code of encrypted data matched (the CRC is the
  // caller's, once the sums end).
  Outcome Run() {
    if (deflated_) {
      inflater_->Begin();
    }
    const ByteSink sink = [this](const unsigned char* data, std::size_t size) {
      return Take(data, size);
    };
    bool ok = true;
    while (ok) {
      const int count = NextChunk();
      if (count < 0) {
        return Outcome::kReadFailed;
      }
      if (count == 0) {
        break;
      }
      unsigned char* const chunk = Chunk();
      if (stored_ && stored_->cipher != nullptr &&
          !stored_->cipher->Decrypt(chunk, static_cast<std::size_t>(count))) {
        return Outcome::kReadFailed;
      }
      if (!deflated_) {
        ok = Take(chunk, static_cast<std::size_t>(count));
      } else if (streamEnded_) {
        ok = false;  // data after the end of the deflate stream
      } else {
        const Inflater::Result result =
            inflater_->Inflate(chunk, static_cast<std::size_t>(count), sink);
        streamEnded_ = result == Inflater::Result::kEnd;
        ok = result == Inflater::Result::kMore || result == Inflater::Result::kEnd;
      }
    }
    if (cancelled_) {
      return Outcome::kCancelled;
    }
    if (writeError_ != 0) {
      return Outcome::kWriteFailed;
    }
    if (!ok || !streamEnded_ || total_ != info_.uncompressedSize) {
      return Outcome::kDamaged;
    }
    return stored_ && stored_->cipher != nullptr ? CheckCode() : Outcome::kCopied;
  }

  // The errno of a failed write (kWriteFailed).
  int writeError() const { return writeError_; }
  // Whether the entry's CRC-32 is its check (AE-2 data have none).
  bool checkCrc() const { return checkCrc_; }

 private:
  static std::uint64_t StoredSize(const ZipEntryInfo& info,
                                  const std::optional<StoredData>& stored) {
    return stored ? stored->size : info.compressedSize;
  }

  // Compares the code behind the data with the code of the data read.
  Outcome CheckCode() {
    AesEntryCipher::Code stored{};
    AesEntryCipher::Code computed{};
    if (file_.ReadFrom(stored_->offset + stored_->size, stored.data(), stored.size()) !=
            static_cast<std::int64_t>(stored.size()) ||
        !stored_->cipher->FinishCode(computed)) {
      return Outcome::kReadFailed;
    }
    return crypto::EqualInConstantTime(stored, computed) ? Outcome::kCopied : Outcome::kDamaged;
  }

  // The read buffer of the chunk NextChunk read last.
  unsigned char* Chunk() { return input_.data() + (secondChunk_ ? kReadSize : 0); }

  // Takes `size` bytes of entry data; false when they go past the announced
  // size (which also bounds what a hostile stream can make us write), when
  // they cannot be written, or when the caller stops the extraction. The
  // piece is summed on the checksums' thread while it is written here; it
  // stays as it is until the next piece is taken (the inflater's buffers
  // and the read buffers are used by turns), and Hash waits for the one
  // before.
  bool Take(const unsigned char* data, std::size_t size) {
    if (size > info_.uncompressedSize - total_) {
      return false;
    }
    total_ += size;
    if (info_.uncompressedSize < BackgroundChecksums::kHandOverFrom) {
      checksums_.HashHere({data, size});
    } else {
      checksums_.Hash({data, size});
    }
    if (out_ != nullptr) {
      const SystemStatus written =
          out_->Write(std::string_view(reinterpret_cast<const char*>(data), size));
      if (!written.ok()) {
        writeError_ = written.code;
        return false;
      }
    }
    // Reported per piece written rather than per chunk read: one chunk of
    // deflated data can inflate to a thousand times its size, and a caller
    // who cancels should not wait for all of that.
    if (size > 0 && progress_ && !progress_(size)) {
      cancelled_ = true;
      return false;
    }
    return true;
  }

  // The next chunk of stored data into `input_`: its size, 0 at the end, -1
  // when it cannot be read. minizip bounds the stored data by the 32-bit
  // size it misreads for 4 GiB or more; what it leaves of the true size is
  // read straight from the file, where its reading stopped. Encrypted data
  // are read from the file all along.
  int NextChunk() {
    secondChunk_ = !secondChunk_;
    unsigned char* const chunk = Chunk();
    if (stored_) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(kReadSize, stored_->size - consumed_));
      if (want == 0) {
        return 0;
      }
      const std::int64_t count = file_.ReadFrom(stored_->offset + consumed_, chunk, want);
      if (count <= 0) {
        return -1;
      }
      consumed_ += static_cast<std::uint64_t>(count);
      return static_cast<int>(count);
    }
    if (!minizipDone_) {
      const int count = ::unzReadCurrentFile(handle_, chunk, static_cast<unsigned>(kReadSize));
      if (count != 0) {
        consumed_ += count > 0 ? static_cast<std::uint64_t>(count) : 0;
        return count < 0 ? -1 : count;
      }
      minizipDone_ = true;
    }
    if (consumed_ >= info_.compressedSize || info_.compressedSize < kZip64Marker) {
      return 0;
    }
    const std::size_t want = static_cast<std::size_t>(
        std::min<std::uint64_t>(kReadSize, info_.compressedSize - consumed_));
    const std::int64_t count = file_.ReadAt(chunk, want);
    if (count <= 0) {
      return -1;
    }
    consumed_ += static_cast<std::uint64_t>(count);
    return static_cast<int>(count);
  }

  const ZipEntryInfo& info_;
  unzFile handle_;
  ArchiveFile& file_;
  Inflater* inflater_;
  std::vector<unsigned char>& input_;
  FileReplacement* out_;
  const Progress& progress_;
  BackgroundChecksums& checksums_;
  const std::optional<StoredData> stored_;
  const bool deflated_;
  const bool checkCrc_;
  bool streamEnded_;
  std::uint64_t total_ = 0;
  std::uint64_t consumed_ = 0;
  bool secondChunk_ = true;  // NextChunk reads into the other buffer
  bool minizipDone_ = false;
  int writeError_ = 0;
  bool cancelled_ = false;
};

}  // namespace

bool CUnzipper::ReadFailure(std::wstring_view entry, std::wstring_view path) {
  return file_->error() != 0
             ? Fail(ZipFailure::Kind::kUnreadable, file_->error(), entry, archivePath_)
             : Fail(ZipFailure::Kind::kDamaged, 0, entry, path);
}

bool CUnzipper::FindAesPlace(const ZipEntryInfo& info, std::uint64_t fileSize, AesPlace& place) {
  // minizip refuses to open an entry of method 99, but it seeks to the
  // entry's local header first (led past 4 GiB as for any entry), and that
  // is where the header is.
  if (info.zip64HeaderOffset && !MinizipReadsZip64()) {
    file_->RemapTo(*info.zip64HeaderOffset);
  }
  {
    RemapEnd remapEnd{*file_};
    file_->ForgetLastSeek();
    if (::unzOpenCurrentFile2(handle_, nullptr, nullptr, 1) == UNZ_OK) {
      ::unzCloseCurrentFile(handle_);
    }
  }
  const std::optional<std::uint64_t> header = file_->lastSeek();
  if (!header) {
    return ReadFailure(info.name, archivePath_);
  }
  // The local header must say what the directory says: AES, the same field.
  std::array<unsigned char, kLocalHeaderSize> local{};
  if (file_->ReadFrom(*header, local.data(), local.size()) !=
      static_cast<std::int64_t>(local.size())) {
    return ReadFailure(info.name, archivePath_);
  }
  const std::uint64_t nameSize = ReadLittle(&local[26], 2);
  const std::uint64_t extraSize = ReadLittle(&local[28], 2);
  std::string extra(static_cast<std::size_t>(extraSize), '\0');
  if (ReadLittle(local.data(), 4) != 0x04034b50 || ReadLittle(&local[8], 2) != kAesMethod ||
      (ReadLittle(&local[6], 2) & kEncryptedFlag) == 0 ||
      file_->ReadFrom(*header + kLocalHeaderSize + nameSize, extra.data(), extra.size()) !=
          static_cast<std::int64_t>(extra.size()) ||
      FindAesField(extra) != info.aes) {
    return ReadFailure(info.name, archivePath_);
  }
  place.header = *header;
  place.data = *header + kLocalHeaderSize + nameSize + extraSize;
  if (place.data > fileSize || info.compressedSize > fileSize - place.data ||
      info.compressedSize < AesOverhead(info.aes->strength)) {
    return Fail(ZipFailure::Kind::kDamaged, 0, info.name, archivePath_);
  }
  return true;
}

bool CUnzipper::OpenAesEntry(const ZipEntryInfo& info, AesEntryCipher& cipher, AesPlace& place,
                             const std::wstring& target) {
  if (passphrase_.empty()) {
    return Fail(ZipFailure::Kind::kNoPassphrase, 0, info.name, archivePath_);
  }
  const std::optional<std::uint64_t> fileSize = file_->FileSize();
  if (!fileSize) {
    return ReadFailure(info.name, archivePath_);
  }
  if (!FindAesPlace(info, *fileSize, place)) {
    return false;
  }
  const std::size_t saltSize = AesSaltSize(info.aes->strength);
  std::array<unsigned char, 16 + kAesVerifierSize> start{};
  const std::size_t startSize = saltSize + kAesVerifierSize;
  if (file_->ReadFrom(place.data, start.data(), startSize) !=
      static_cast<std::int64_t>(startSize)) {
    return ReadFailure(info.name, target);
  }
  if (!cipher.Begin(passphrase_.bytes(), crypto::Bytes(start.data(), saltSize),
                    info.aes->strength)) {
    return Fail(ZipFailure::Kind::kUnreadable, ENOMEM, info.name, archivePath_);
  }
  if (!crypto::EqualInConstantTime(cipher.verifier(),
                                   crypto::Bytes(start.data() + saltSize, kAesVerifierSize))) {
    return Fail(ZipFailure::Kind::kWrongPassphrase, 0, info.name, archivePath_);
  }
  return true;
}

bool CUnzipper::CopyCurrentEntry(const ZipEntryInfo& info, FileReplacement* out,
                                 const std::wstring& target) {
  if (const ZipFailure::Kind refused = RefusedKind(info); refused != ZipFailure::Kind::kNone) {
    return Fail(refused, 0, info.name, target);
  }
  if (!inflation_) {
    inflation_ = std::make_unique<Inflation>();
  }
  if ((InnerMethod(info) == Z_DEFLATED && inflation_->inflater == nullptr) ||
      !inflation_->checksums.ok()) {
    return Fail(ZipFailure::Kind::kUnreadable, ENOMEM, info.name, archivePath_);
  }
  StoredData stored;
  if (info.encrypted() && !OpenEncryptedData(info, target, stored)) {
    return false;
  }
  // Lead minizip to a local header past 4 GiB (see ArchiveFile).
  if (info.zip64HeaderOffset && !MinizipReadsZip64()) {
    file_->RemapTo(*info.zip64HeaderOffset);
  }
  RemapEnd remapEnd{*file_};
  const bool opened = !info.encrypted();
  if (opened && !OpenPlainData(info, target, stored)) {
    return false;
  }
  EntryCopy copy(info, handle_, *file_, inflation_->inflater.get(), inflation_->input, out,
                 progress_, inflation_->checksums, stored);
  EntryCopy::Outcome outcome = copy.Run();
  // The sums end (and start anew for the next entry) whatever the outcome:
  // no piece is summed any more once the buffers are used again.
  crypto::Sha256::Digest digest{};
  std::uint32_t crc = 0;
  const bool summed = inflation_->checksums.Final(digest, crc);
  inflation_->cipher.End();
  const bool closed = !opened || ::unzCloseCurrentFile(handle_) == UNZ_OK;
  if (outcome == EntryCopy::Outcome::kCopied &&
      (!closed || (copy.checkCrc() && crc != info.crc32))) {
    outcome = EntryCopy::Outcome::kDamaged;
  }
  if (!summed && outcome == EntryCopy::Outcome::kCopied) {
    return Fail(ZipFailure::Kind::kUnreadable, ENOMEM, info.name, archivePath_);
  }
  switch (outcome) {
    case EntryCopy::Outcome::kCopied:
      lastSha256_ = digest;
      return true;
    case EntryCopy::Outcome::kCancelled:
      return Fail(ZipFailure::Kind::kCancelled, 0, info.name, target);
    case EntryCopy::Outcome::kWriteFailed:
      return Fail(WriteFailureKind(copy.writeError()), copy.writeError(), info.name, target);
    case EntryCopy::Outcome::kReadFailed:
      return ReadFailure(info.name, target);
    case EntryCopy::Outcome::kDamaged:
      break;
  }
  return Fail(ZipFailure::Kind::kDamaged, 0, info.name, target);
}

bool CUnzipper::OpenEncryptedData(const ZipEntryInfo& info, const std::wstring& target,
                                  StoredData& stored) {
  AesPlace place;
  if (!OpenAesEntry(info, inflation_->cipher, place, target)) {
    inflation_->cipher.End();
    return false;
  }
  const std::size_t start = AesSaltSize(info.aes->strength) + kAesVerifierSize;
  stored = StoredData{&inflation_->cipher, place.data + start,
                      info.compressedSize - start - kAesCodeSize};
  return true;
}

bool CUnzipper::OpenPlainData(const ZipEntryInfo& info, const std::wstring& target,
                              StoredData& stored) {
  // Data that cannot be read are a damaged archive, unless reading the file
  // itself failed.
  if (::unzOpenCurrentFile2(handle_, nullptr, nullptr, 1) != UNZ_OK) {
    return ReadFailure(info.name, target);
  }
  // The data are read straight from the file, from where minizip found
  // them, rather than copied through minizip's buffer (which also sums a
  // CRC of them that nothing uses).
  const ZPOS64_T at = ::unzGetCurrentFileZStreamPos64(handle_);
  if (at == 0) {
    ::unzCloseCurrentFile(handle_);
    return ReadFailure(info.name, target);
  }
  stored = StoredData{nullptr, file_->TrueOffset(at), info.compressedSize};
  return true;
}

bool CUnzipper::EntryRange(const ZipEntryInfo& info, std::uint64_t fileSize,
                           std::pair<std::uint64_t, std::uint64_t>& range) {
  const auto readFailure = [&]() {
    return file_->error() != 0
               ? Fail(ZipFailure::Kind::kUnreadable, file_->error(), info.name, archivePath_)
               : Fail(ZipFailure::Kind::kDamaged, 0, info.name, archivePath_);
  };
  if (info.encrypted()) {
    AesPlace place;
    if (!FindAesPlace(info, fileSize, place)) {
      return false;
    }
    range = {place.header, place.data + info.compressedSize};
    return true;
  }
  // The range is taken from where minizip itself finds the entry, so that it
  // covers what an extraction reads.
  if (info.zip64HeaderOffset && !MinizipReadsZip64()) {
    file_->RemapTo(*info.zip64HeaderOffset);
  }
  RemapEnd remapEnd{*file_};
  if (::unzOpenCurrentFile2(handle_, nullptr, nullptr, 1) != UNZ_OK) {
    return readFailure();
  }
  const std::uint64_t header = file_->lastSeek().value_or(0);
  const std::uint64_t data = file_->TrueOffset(::unzGetCurrentFileZStreamPos64(handle_));
  ::unzCloseCurrentFile(handle_);
  // The header read back must lead to the data where minizip found them;
  // anything else means the header is not where it was looked for.
  std::array<unsigned char, kLocalHeaderSize> local{};
  if (file_->ReadFrom(header, local.data(), local.size()) !=
      static_cast<std::int64_t>(local.size())) {
    return readFailure();
  }
  const std::uint64_t nameSize = local[26] | static_cast<std::uint64_t>(local[27]) << 8;
  const std::uint64_t extraSize = local[28] | static_cast<std::uint64_t>(local[29]) << 8;
  if (header + kLocalHeaderSize + nameSize + extraSize != data || data > fileSize ||
      info.compressedSize > fileSize - data) {
    return Fail(ZipFailure::Kind::kDamaged, 0, info.name, archivePath_);
  }
  range = {header, data + info.compressedSize};
  return true;
}

bool CUnzipper::Fail(ZipFailure::Kind kind, int error, std::wstring_view entry,
                     std::wstring_view path) {
  return failure_.Set(kind, error, entry, path);
}

CUnzipper::CUnzipper(std::optional<std::wstring_view> archivePath) {
  if (archivePath) {
    Open(archivePath);
  }
}

CUnzipper::~CUnzipper() { Close(); }

bool CUnzipper::Open(std::optional<std::wstring_view> archivePath) {
  Close();
  failure_ = ZipFailure{};
  if (!archivePath || archivePath->empty()) {
    return Fail(ZipFailure::Kind::kUnreadable, ENOENT);
  }
  const std::optional<std::wstring> full = MakeFullPath(*archivePath);
  if (!full) {
    return Fail(ZipFailure::Kind::kUnreadable, ENAMETOOLONG, {}, *archivePath);
  }
  file_ = std::make_unique<ArchiveFile>();
  zlib_filefunc64_def functions = file_->Functions();
  handle_ = ::unzOpen2_64(&*full, &functions);
  if (handle_ == nullptr && file_->error() == 0) {
    // minizip misses the end record at the very start of the file (an
    // archive of no entries) and before a comment of more than 65513
    // bytes; found here, the first is open without minizip, which has
    // nothing to read in it, and the second opens with the comment hidden.
    if (const std::optional<EndRecord> end = FindEndRecord(*full)) {
      file_ = std::make_unique<ArchiveFile>();
      if (end->empty) {
        empty_ = true;
        archivePath_ = *full;
        return true;
      }
      file_->EndAt(end->offset + kEndRecordSize);
      functions = file_->Functions();
      handle_ = ::unzOpen2_64(&*full, &functions);
    }
  }
  if (handle_ == nullptr) {
    const int error = file_->error();
    file_.reset();
    return error != 0 ? Fail(ZipFailure::Kind::kUnreadable, error, {}, *full)
                      : Fail(ZipFailure::Kind::kDamaged, 0, {}, *full);
  }
  archivePath_ = *full;
  return true;
}

bool CUnzipper::Close() {
  archivePath_.clear();
  if (handle_ == nullptr) {
    const bool wasOpen = empty_;
    empty_ = false;
    file_.reset();
    return wasOpen;
  }
  const int result = ::unzClose(handle_);
  handle_ = nullptr;
  file_.reset();
  return result == UNZ_OK;
}

std::uint64_t CUnzipper::EntryCount() {
  if (handle_ == nullptr) {
    return 0;
  }
  unz_global_info64 global{};
  if (::unzGetGlobalInfo64(handle_, &global) != UNZ_OK) {
    return 0;
  }
  return global.number_entry;
}

bool CUnzipper::GoToFirstEntry() {
  return handle_ != nullptr && ::unzGoToFirstFile(handle_) == UNZ_OK;
}

bool CUnzipper::GoToNextEntry() {
  return handle_ != nullptr && ::unzGoToNextFile(handle_) == UNZ_OK;
}

bool CUnzipper::GetEntryInfo(ZipEntryInfo& info) {
  bool nameRefused = false;
  if (!ReadEntryInfo(info, nameRefused)) {
    return false;
  }
  if (nameRefused) {
    info = ZipEntryInfo{};
    return false;
  }
  return true;
}

bool CUnzipper::ReadEntryInfo(ZipEntryInfo& info, bool& nameRefused) {
  info = ZipEntryInfo{};
  nameRefused = false;
  if (handle_ == nullptr) {
    return false;  // nothing open, or an archive of no entries
  }
  unz_file_info64 raw{};
  std::array<char, kMaxEntryNameBytes + 1> name{};
  std::array<char, kMaxCommentBytes + 1> comment{};
  std::vector<char> extra(kMaxExtraBytes);
  if (::unzGetCurrentFileInfo64(handle_, &raw, name.data(), name.size(), extra.data(),
                                static_cast<uLong>(extra.size()), comment.data(),
                                comment.size()) != UNZ_OK) {
    return false;
  }
  nameRefused = raw.size_filename > kMaxEntryNameBytes;
  const std::string_view stored(name.data(),
                                std::min<std::size_t>(raw.size_filename, kMaxEntryNameBytes));
  if ((raw.flag & kUtf8NameFlag) != 0) {
    if (!Utf8ToWide(stored, info.name)) {
      info.name = Utf8ToWideLenient(stored);
      nameRefused = true;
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
  const std::string_view extraData(extra.data(),
                                   std::min<std::size_t>(raw.size_file_extra, extra.size()));
  ApplyZip64Extra(extraData, info);
  info.internalAttributes = static_cast<std::uint32_t>(raw.internal_fa);
  info.externalAttributes = static_cast<std::uint32_t>(raw.external_fa);
  info.unixMode = RecordedUnixMode(info.versionMadeBy, info.externalAttributes);
  info.unixOwner = RecordedUnixOwner(extraData);
  if (info.encrypted()) {
    info.aes = FindAesField(extraData);
  }
  info.mixedSeparators =
      info.name.find(L'/') != std::wstring::npos && info.name.find(L'\\') != std::wstring::npos;
  info.name = NativeToArchivePath(info.name);
  info.isFolder = (info.externalAttributes & kAttributeDirectory) != 0;
  return true;
}

bool CUnzipper::CheckEntries() {
  failure_ = ZipFailure{};
  if (!IsOpen()) {
    return Fail(ZipFailure::Kind::kNotOpen, 0);
  }
  file_->ClearError();
  firstEncrypted_.clear();
  if (EntryCount() == 0) {
    return true;  // nothing to check
  }
  const std::optional<std::uint64_t> fileSize = file_->FileSize();
  if (!fileSize) {
    return DirectoryFailure({});
  }
  std::vector<EntrySpan> spans;
  // The count comes from the archive: it bounds the walk, not the memory.
  spans.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(EntryCount(), 1024)));
  std::unordered_set<std::wstring> names;
  const bool walked = WalkDirectory([&](ZipEntryInfo& info, std::uint64_t index) {
    if (info.encrypted() && firstEncrypted_.empty()) {
      firstEncrypted_ = info.name;
    }
    // One name, one entry. Of two entries that land on one file (on Windows
    // at least), the extraction would keep the later and a reader looking
    // up a name would find the earlier: they would disagree on the content.
    if (!names.insert(EntryNameKey(info.name)).second) {
      return Fail(ZipFailure::Kind::kDuplicateName, 0, info.name, archivePath_);
    }
    std::pair<std::uint64_t, std::uint64_t> range;
    if (!EntryRange(info, *fileSize, range)) {
      return false;
    }
    spans.push_back(EntrySpan{range.first, range.second, index, std::move(info.name)});
    return true;
  });
  if (!walked) {
    return false;
  }
  if (const EntrySpan* overlapping = FindOverlap(spans)) {
    return Fail(ZipFailure::Kind::kDamaged, 0, overlapping->name, archivePath_);
  }
  return true;
}

bool CUnzipper::DirectoryFailure(std::wstring_view entry) {
  return file_->error() != 0
             ? Fail(ZipFailure::Kind::kUnreadable, file_->error(), entry, archivePath_)
             : Fail(ZipFailure::Kind::kDamaged, 0, entry, archivePath_);
}

bool CUnzipper::WalkDirectory(const std::function<bool(ZipEntryInfo&, std::uint64_t)>& visit) {
  const std::optional<bool> walked = ForEachEntry([&](ZipEntryInfo& info, std::uint64_t index) {
    if (const ZipFailure::Kind refused = RefusedKind(info); refused != ZipFailure::Kind::kNone) {
      return Fail(refused, 0, info.name, archivePath_);
    }
    return visit(info, index);
  });
  return walked ? *walked : DirectoryFailure({});
}

std::optional<bool> CUnzipper::ForEachEntry(
    const std::function<bool(ZipEntryInfo&, std::uint64_t)>& visit) {
  const std::uint64_t count = EntryCount();
  if (count == 0) {
    return true;
  }
  KeepCurrentEntry keep(handle_);
  for (std::uint64_t i = 0; i < count; ++i) {
    // Walked by the count the directory announces: minizip does not report
    // the end of a directory of 65535 entries, and an entry it cannot read
    // before the count is reached means a damaged directory.
    const int moved = i == 0 ? ::unzGoToFirstFile(handle_) : ::unzGoToNextFile(handle_);
    // A refused name is left to the extraction, which refuses it in turn;
    // the entry's place in the file counts all the same.
    ZipEntryInfo info;
    bool nameRefused = false;
    if (moved != UNZ_OK || !ReadEntryInfo(info, nameRefused)) {
      return std::nullopt;
    }
    if (!visit(info, i)) {
      return false;
    }
  }
  return true;
}

std::optional<std::uint64_t> CUnzipper::AnnouncedSize() {
  if (!IsOpen()) {
    return std::nullopt;
  }
  const std::uint64_t count = EntryCount();
  if (count == 0) {
    return 0;
  }
  KeepCurrentEntry keep(handle_);
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const int moved = i == 0 ? ::unzGoToFirstFile(handle_) : ::unzGoToNextFile(handle_);
    ZipEntryInfo info;
    bool nameRefused = false;
    if (moved != UNZ_OK || !ReadEntryInfo(info, nameRefused) ||
        info.uncompressedSize > UINT64_MAX - total) {
      return std::nullopt;
    }
    total += info.uncompressedSize;
  }
  return total;
}

bool CUnzipper::ExtractAll(std::optional<std::wstring_view> targetFolder,
                           const std::function<void(const ZipEntryInfo&)>& extracted) {
  if (!CheckEntries()) {
    return false;
  }
  if (!targetFolder) {
    return Fail(ZipFailure::Kind::kWriteFailed, ENOENT);
  }
  // Without a passphrase an encrypted entry would stop the extraction
  // halfway; it stops it before the first entry instead.
  if (!firstEncrypted_.empty() && passphrase_.empty()) {
    return Fail(ZipFailure::Kind::kNoPassphrase, 0, firstEncrypted_, archivePath_);
  }
  const std::uint64_t count = EntryCount();
  for (std::uint64_t i = 0; i < count; ++i) {
    // The walk of CheckEntries got through the same directory.
    const int moved = i == 0 ? ::unzGoToFirstFile(handle_) : ::unzGoToNextFile(handle_);
    if (moved != UNZ_OK) {
      return Fail(ZipFailure::Kind::kDamaged, 0, {}, archivePath_);
    }
    if (!ExtractCurrent(*targetFolder)) {
      return false;
    }
    if (ZipEntryInfo info; extracted && GetEntryInfo(info)) {
      extracted(info);
    }
  }
  return true;
}

void CUnzipper::SetPassphrase(std::string_view passphrase) {
  passphrase_ = crypto::SecretBytes(
      crypto::Bytes(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size()));
}

std::optional<bool> CUnzipper::HasEncryptedEntries() {
  if (!IsOpen()) {
    return std::nullopt;
  }
  bool encrypted = false;
  // Stopped at the first encrypted entry.
  const std::optional<bool> walked = ForEachEntry([&encrypted](ZipEntryInfo& info, std::uint64_t) {
    encrypted = info.encrypted();
    return !encrypted;
  });
  if (!walked.has_value()) {
    return std::nullopt;
  }
  return encrypted;
}

bool CUnzipper::CheckPassphrase() {
  failure_ = ZipFailure{};
  if (!IsOpen()) {
    return Fail(ZipFailure::Kind::kNotOpen, 0);
  }
  file_->ClearError();
  ZipEntryInfo info;
  bool nameRefused = false;
  if (!ReadEntryInfo(info, nameRefused)) {
    return ReadFailure({}, archivePath_);
  }
  if (!info.encrypted()) {
    return true;
  }
  if (const ZipFailure::Kind refused = RefusedKind(info); refused != ZipFailure::Kind::kNone) {
    return Fail(refused, 0, info.name, archivePath_);
  }
  if (!inflation_) {
    inflation_ = std::make_unique<Inflation>();
  }
  AesPlace place;
  const bool opened = OpenAesEntry(info, inflation_->cipher, place, archivePath_);
  inflation_->cipher.End();
  return opened;
}

bool CUnzipper::VerifyCurrentEntry() {
  failure_ = ZipFailure{};
  lastSha256_.reset();
  if (!IsOpen()) {
    return Fail(ZipFailure::Kind::kNotOpen, 0);
  }
  file_->ClearError();
  ZipEntryInfo info;
  if (!GetEntryInfo(info)) {
    return Fail(ZipFailure::Kind::kDamaged, 0, {}, archivePath_);
  }
  return CopyCurrentEntry(info, nullptr, std::wstring());
}

bool CUnzipper::ExtractCurrent(std::wstring_view targetFolder) {
  failure_ = ZipFailure{};
  lastSha256_.reset();
  if (!IsOpen()) {
    return Fail(ZipFailure::Kind::kNotOpen, 0);
  }
  file_->ClearError();
  // A failure to create or write, with the errno it left.
  const auto writeFailure = [&](int error, std::wstring_view entry, std::wstring_view path) {
    return Fail(WriteFailureKind(error), error, entry, path);
  };
  if (!EnsureFolder(targetFolder)) {
    return writeFailure(errno, {}, targetFolder);
  }
  ZipEntryInfo info;
  bool nameRefused = false;
  if (!ReadEntryInfo(info, nameRefused)) {
    return DirectoryFailure({});
  }
  const std::optional<EntryTarget> target =
      nameRefused ? std::nullopt : CheckEntry(info, targetFolder);
  if (!target) {
    return Fail(ZipFailure::Kind::kRefusedName, 0, info.name);
  }
  const std::wstring targetPath = TargetPath(targetFolder, info.name);
  TargetFolder folder;
  if (const int error = folder.Open(targetFolder); error != 0) {
    return writeFailure(error, info.name, targetFolder);
  }
  const std::size_t folderCount = target->segments.size() - (target->isFolder ? 0 : 1);
  for (std::size_t i = 0; i < folderCount; ++i) {
    if (const int error = folder.Enter(target->segments[i]); error != 0) {
      return writeFailure(error, info.name, TargetPath(targetFolder, info.name, i + 1));
    }
  }
  if (target->isFolder) {
    // A folder that carries data is a folder and a file at once; neither
    // reading would be right, and dropping the data would lose it silently.
    return info.uncompressedSize == 0 || Fail(ZipFailure::Kind::kDamaged, 0, info.name, targetPath);
  }

  const std::wstring& leaf = target->segments.back();
  if (folder.HoldsFolder(leaf)) {
    return Fail(ZipFailure::Kind::kWriteFailed, EISDIR, info.name, targetPath);
  }
  // Written under a temporary name and renamed into place when complete and
  // checked, so that a damaged entry leaves no part of a file behind.
  // Flushed only when asked (SetDurable): otherwise what is extracted is a
  // scratch copy, which the caller makes durable where it puts it.
  FileReplacementOptions options;
  options.prefix = "~mz";
  options.flush = durable_;
  options.flushName = false;  // the caller renames the file to keep it
  FileReplacement file;
  if (const SystemStatus status = folder.BeginFile(leaf, file, options); !status.ok()) {
    return writeFailure(status.code, info.name, targetPath);
  }
  return WriteEntryFile(info, file, targetPath);
}

bool CUnzipper::WriteEntryFile(const ZipEntryInfo& info, FileReplacement& file,
                               const std::wstring& targetPath) {
  if (!CopyCurrentEntry(info, &file, targetPath)) {
    return false;
  }
  if (const std::optional<std::time_t> seconds = DosDateTimeToUnix(info.dosDateTime)) {
    ApplyTimeToFile(file.fd(), *seconds);  // a time that cannot be set does not fail the entry
  }
  if (const SystemStatus status = file.Commit(FilePlacement{}); !status.ok()) {
    return Fail(WriteFailureKind(status.code), status.code, info.name, targetPath);
  }
  return true;
}

}  // namespace portavo
