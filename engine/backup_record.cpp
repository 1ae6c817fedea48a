/*
 * Keeps a text record of the backups in a folder and checks archives against it. A new backup is
 * read back from disk for its manifest's archive and timestamp, then added as a tab-separated
 * line; withdrawing one deletes the archive and then its lines. Each change reads the whole
 * record, builds the new content in memory and replaces the file, under one mutex from the read to
 * the replacement. What is written and what is read pass the same field and name checks, so a line
 * that fails them is never taken for an entry.
 */
#include "engine/backup_record.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <tinyxml2.h>

#include "engine/archive_reading.h"
#include "engine/import_transaction.h"
#include "engine/manifest.h"
#include "engine/scoped_path.h"
#include "util/files.h"
#include "util/path.h"
#include "util/text.h"
#include "zip/unzipper.h"

namespace portavo {

namespace {

constexpr char kHeader[] =
    "# Backups written by Portavo, one a line: sequence, time written (UTC), size, the "
    "manifest's archive and timestamp, file name, and \"encrypted\" for an encrypted one.\n";
constexpr std::string_view kZip = ".zip";

// Writers of one process take turns over the record's read and rewrite.
std::mutex recordMutex;

// Empty text is not a number, which also turns away names that end in a bare "_".
bool IsDigits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ParseNumber(std::string_view text, std::uint64_t& value) {
  // Nineteen nines are still below the largest 64-bit value, about 1.8 * 10^19, so the sum below
  // cannot overflow; a twentieth digit could.
  if (!IsDigits(text) || text.size() > 19) {
    return false;
  }
  value = 0;
  for (const char c : text) {
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return true;
}

// A field holds no tab, line end or other control character.
bool IsFieldText(std::string_view text) {
  // The cast matters: where char is signed, the bytes of a UTF-8 letter are negative and would
  // pass for control characters.
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// Keeps empty fields, so that positions hold: "a", tab, tab, "b" gives three fields, the middle
// one empty. An empty line gives one empty field.
std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t tab = line.find('\t');
    fields.push_back(line.substr(0, tab));
    if (tab == std::string_view::npos) {
      return fields;
    }
    line.remove_prefix(tab + 1);
  }
}

constexpr std::string_view kEncrypted = "encrypted";

bool ParseLine(std::string_view line, BackupRecordEntry& entry) {
  const std::vector<std::string_view> fields = SplitTabs(line);
  // Six fields make a plain entry; a seventh is accepted only when it is the word "encrypted".
  if ((fields.size() != 6 && (fields.size() != 7 || fields[6] != kEncrypted)) ||
      !ParseNumber(fields[0], entry.sequence) || !ParseNumber(fields[2], entry.size)) {
    return false;
  }
  entry.encrypted = fields.size() == 7;
  entry.written = std::string(fields[1]);
  entry.archive = std::string(fields[3]);
  entry.timestamp = std::string(fields[4]);
  entry.name = std::string(fields[5]);
  // The name is checked on reading as well, so that an edited line cannot point outside the
  // folder. The archive needs no field check of its own: the name must start with it and is
  // checked whole.
  return IsFieldText(entry.written) && IsFieldText(entry.timestamp) &&
         IsRecordableName(entry.name, entry.archive);
}

std::string LineOf(const BackupRecordEntry& entry) {
  return fmt::format("{}\t{}\t{}\t{}\t{}\t{}{}\n", entry.sequence, entry.written, entry.size,
                     entry.archive, entry.timestamp, entry.name,
                     entry.encrypted ? "\t" + std::string(kEncrypted) : std::string());
}

int ReadWhole(FileSystem& files, const std::string& path, std::string& content) {
  content.clear();
  UniqueFd in;
  if (const int error = files.OpenRead(path, in); error != 0) {
    // A record that does not exist yet reads as an empty one; other errors are passed on.
    return error == ENOENT ? 0 : error;
  }
  char buffer[8192];
  for (;;) {
    std::size_t got = 0;
    if (const int error = files.Read(in.get(), buffer, sizeof buffer, got); error != 0) {
      return error;
    }
    if (got == 0) {
      return 0;
    }
    content.append(buffer, got);
    // Tested after each piece, so memory goes past the limit by one buffer at most.
    if (content.size() > backup_record::kMaxSize) {
      return EFBIG;
    }
  }
}

// The complete lines of `content`, each with its line end; a torn last line
// is left out.
std::vector<std::string_view> CompleteLines(std::string_view content) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t end = content.find('\n'); end != std::string_view::npos;
       end = content.find('\n', start)) {
    // Takes the line end along, so that joining the lines again gives the same bytes. Of "a\nb"
    // only "a\n" is returned.
    lines.push_back(content.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

std::string WithoutLineEnd(std::string_view line) {
  // Needs a line from CompleteLines, which ends in "\n"; a "\r" before it goes too, so a record
  // saved with Windows line ends still parses.
  line.remove_suffix(1);
  if (!line.empty() && line.back() == '\r') {
    line.remove_suffix(1);
  }
  return std::string(line);
}

// Puts `content` in place of the record: written whole beside it, made
// durable, renamed over it, the folder flushed. An empty `content` removes
// the record.
int ReplaceRecord(FileSystem& files, const std::string& folder, const std::string& content) {
  const std::string path = JoinNativePath(folder, backup_record::kFileName);
  if (content.empty()) {
    if (const int error = files.Remove(path); error != 0) {
      return error;
    }
    // Makes the removal itself last through a crash, as the durable replacement does for new
    // content.
    return files.FlushFolder(folder);
  }
  // A name a killed writer leaves is one that later exports tidy away.
  const std::string next = JoinNativePath(
      folder, WideToUtf8Lenient(NewOwnedName(transfer_names::kPartialArchivePrefix)));
  return ReplaceFileDurably(files, next, path, content);
}

// Whether the archive at `path` holds its manifest encrypted: what can be
// told of an encrypted backup without its passphrase.
bool HasEncryptedManifest(const std::string& path) {
  CUnzipper unzipper;
  if (!unzipper.Open(Utf8ToWideLenient(path))) {
    return false;
  }
  for (bool more = unzipper.GoToFirstEntry(); more; more = unzipper.GoToNextEntry()) {
    ZipEntryInfo info;
    if (unzipper.GetEntryInfo(info) && ToLowerText(info.name) == ToLowerText(manifest::kFileName)) {
      // The first entry of that name decides.
      return info.encrypted();
    }
  }
  return false;
}

}  // namespace

std::wstring BackupNameBase() {
  // The maker and the product's display name; the backup is named after the
  // product part of the display name.
  constexpr std::wstring_view kMakerName = L"Kelvaro";
  constexpr std::wstring_view kProductDisplayName = L"Kelvaro Velastore";
  std::wstring product(kProductDisplayName);
  if (product.starts_with(kMakerName)) {
    // Cutting off the maker leaves a leading space, which the trim removes; otherwise it would
    // become an underscore at the start of each backup's name.
    product = TrimWhiteSpace(std::wstring_view(product).substr(kMakerName.size()));
  }
  std::wstring name = TrimWhiteSpace(product + L"Backup");
  std::replace(name.begin(), name.end(), L' ', L'_');
  return name;
}

// Reads a name made of the base, "_", a 14-digit stamp, an optional "_" with up to nine digits,
// and ".zip". A suffix of "_12" gives the sequence 12, no suffix gives 0. The outputs are set only
// when the whole name fits.
bool ParseBackupName(std::string_view name, std::string& stamp, std::uint64_t& sequence) {
  const std::string prefix = WideToUtf8Lenient(BackupNameBase()) + "_";
  if (!name.starts_with(prefix) || !name.ends_with(kZip)) {
    return false;
  }
  std::string_view rest = name.substr(prefix.size());
  if (rest.size() < kZip.size()) {
    return false;
  }
  rest.remove_suffix(kZip.size());
  const std::string_view digits = rest.substr(0, 14);
  if (digits.size() != 14 || !IsDigits(digits)) {
    return false;
  }
  std::uint64_t number = 0;
  if (rest.size() > 14) {
    // A rest of exactly 15 characters gives an empty suffix here, not an exception, and IsDigits
    // then refuses it.
    const std::string_view suffix = rest.substr(15);
    if (rest[14] != '_' || !IsDigits(suffix) || suffix.size() > 9) {
      return false;
    }
    for (const char c : suffix) {
      number = number * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  stamp.assign(digits);
  sequence = number;
  return true;
}

std::string UtcTimeText(std::int64_t unixSeconds) {
  using namespace std::chrono;
  const sys_seconds time{seconds{unixSeconds}};
  // Rounds down, not towards zero, so times before the epoch come out right: -1 falls on the day
  // before it, at 23:59:59.
  const sys_days day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss<seconds> clock{time - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

// Accepts the archive's name followed by ".zip", or by "_", digits and ".zip". For the archive
// "Data" these are "Data.zip" and "Data_12.zip", but not "Data_x.zip". Separators are refused, so
// the name stays within the record's folder when it is joined to it.
bool IsRecordableName(std::string_view name, std::string_view archive) {
  if (archive.empty() || !IsFieldText(name) || name.find('/') != std::string_view::npos ||
      name.find('\\') != std::string_view::npos || name == "." || name == ".." ||
      !name.starts_with(archive) || !name.ends_with(kZip)) {
    return false;
  }
  std::string_view rest = name.substr(archive.size());
  // The archive "a.zip" with the name "a.zip" passes both tests above on the same four characters
  // and leaves nothing here to cut ".zip" from.
  if (rest.size() < kZip.size()) {
    return false;  // the archive's name overlaps ".zip"
  }
  rest.remove_suffix(kZip.size());
  return rest.empty() || (rest.front() == '_' && IsDigits(rest.substr(1)));
}

// Returns 0 with no entries when there is no record. Comments and lines that do not parse are
// passed over, so one damaged line does not hide the others.
int ReadBackupRecord(FileSystem& files, const std::string& folder,
                     std::vector<BackupRecordEntry>& entries) {
  entries.clear();
  std::string content;
  if (const int error = ReadWhole(files, JoinNativePath(folder, backup_record::kFileName), content);
      error != 0) {
    return error;
  }
  for (const std::string_view line : CompleteLines(content)) {
    BackupRecordEntry entry;
    if (!line.starts_with('#') && ParseLine(WithoutLineEnd(line), entry)) {
      entries.push_back(std::move(entry));
    }
  }
  return 0;
}

std::vector<BackupRecordEntry> LatestByName(std::vector<BackupRecordEntry> entries) {
  std::map<std::string, BackupRecordEntry> latest;
  for (BackupRecordEntry& entry : entries) {
    // Copies the entry into the map, so `entry` is still whole and can be moved below when its
    // sequence is higher. On equal sequences the earlier one stays.
    auto [at, added] = latest.try_emplace(entry.name, entry);
    if (!added && at->second.sequence < entry.sequence) {
      at->second = std::move(entry);
    }
  }
  std::vector<BackupRecordEntry> result;
  for (auto& [name, entry] : latest) {
    result.push_back(std::move(entry));
  }
  // The map gives the entries in order of name; callers get them newest first.
  std::sort(result.begin(), result.end(),
            [](const BackupRecordEntry& a, const BackupRecordEntry& b) {
              return a.sequence > b.sequence;
            });
  return result;
}

int AppendBackupRecord(FileSystem& files, const std::string& folder, BackupRecordEntry& entry) {
  // A tab or line end inside a field would split the line when it is read again, so such an entry
  // is refused before the record is touched.
  if (!IsRecordableName(entry.name, entry.archive) || !IsFieldText(entry.written) ||
      !IsFieldText(entry.timestamp)) {
    return EINVAL;
  }
  // Held until the replacement is done: two writers that read the same content would choose the
  // same sequence, and the later one would drop the other's line.
  const std::lock_guard lock(recordMutex);
  std::string content;
  if (const int error = ReadWhole(files, JoinNativePath(folder, backup_record::kFileName), content);
      error != 0) {
    return error;
  }
  std::uint64_t last = 0;
  std::string kept;
  for (const std::string_view line : CompleteLines(content)) {
    BackupRecordEntry old;
    if (!line.starts_with('#') && ParseLine(WithoutLineEnd(line), old)) {
      last = std::max(last, old.sequence);
    }
    // Lines that do not parse are carried over unchanged; an unfinished last line is not, or the
    // new entry would be joined to it.
    kept += line;
  }
  if (kept.empty()) {
    kept = kHeader;
  }
  // One above the highest sequence present, wherever it stands: after 3, 7 and 5 comes 8, and in
  // an empty record 1. The caller's entry gets the number before the write, so it is set even when
  // that fails.
  entry.sequence = last + 1;
  return ReplaceRecord(files, folder, kept + LineOf(entry));
}

// Deletes the archive first and only then its lines. If the deletion fails the record stays as it
// was, so a backup still on disk does not vanish from the list. An archive that was never recorded
// is deleted all the same, and the record is not rewritten.
int WithdrawBackup(FileSystem& files, const std::string& path) {
  const std::size_t separator = FindLastNativeSeparator(path);
  const std::string folder = FolderOfNativePath(path);
  const std::string name = separator == std::string::npos ? path : path.substr(separator + 1);
  if (const int error = files.Remove(path); error != 0) {
    return error;
  }
  const std::lock_guard lock(recordMutex);
  std::string content;
  if (const int error = ReadWhole(files, JoinNativePath(folder, backup_record::kFileName), content);
      error != 0) {
    return error;
  }
  std::string kept;
  bool dropped = false;
  bool anyLeft = false;
  for (const std::string_view line : CompleteLines(content)) {
    BackupRecordEntry entry;
    const bool readable = !line.starts_with('#') && ParseLine(WithoutLineEnd(line), entry);
    if (readable && entry.name == name) {
      // No early exit, as one name can stand in several lines, one for each time it was written.
      dropped = true;
      continue;
    }
    // Counts only lines that parse. When just the header or unreadable lines remain, the empty
    // content passed below removes the record altogether, and the next backup starts again from
    // sequence 1.
    anyLeft = anyLeft || readable;
    kept += line;
  }
  if (!dropped) {
    return 0;
  }
  return ReplaceRecord(files, folder, anyLeft ? kept : std::string());
}

// Describes the finished archive from what is on disk: its size from Stat, its archive and
// timestamp from its own manifest. An archive that cannot be read back is thus never recorded.
// `error` is worded to follow a mention of the backup. The record's mutex is taken only in
// AppendBackupRecord, after the slow reading.
bool RecordWrittenBackup(FileSystem& files, const std::string& path, std::int64_t unixSeconds,
                         const std::string& scratchParent, std::wstring& error,
                         std::string_view passphrase) {
  const std::size_t separator = FindLastNativeSeparator(path);
  BackupRecordEntry entry;
  entry.name = separator == std::string::npos ? path : path.substr(separator + 1);
  entry.written = UtcTimeText(unixSeconds);
  FileStatus status;
  if (const int failed = files.Stat(path, status);
      failed != 0 || status.kind != FileKind::kRegular) {
    error = L"it cannot be found again";
    return false;
  }
  entry.size = status.size;
  const std::optional<std::wstring> scratch =
      CreateUniqueTemp(Utf8ToWideLenient(scratchParent),
                       OwnedPrefix(transfer_names::kManifestFolderPrefix), TempKind::kFolder);
  if (!scratch) {
    error = L"no folder to read its manifest in";
    return false;
  }
  const ScopedPath scratchFolder(files, *scratch, ScopedPath::Kind::kFolder);
  std::wstring reason;
  // Taken from the passphrase given, not from the archive; ProveBackup later relies on it to
  // choose its check.
  entry.encrypted = !passphrase.empty();
  if (!ReadArchiveManifest(files, path, WideToUtf8Lenient(*scratch), entry.archive, entry.timestamp,
                           reason, passphrase)) {
    error = L"it cannot be read back: " + reason;
    return false;
  }
  if (const int failed = AppendBackupRecord(files, FolderOfNativePath(path), entry); failed != 0) {
    error = WriteFailureText(failed);
    return false;
  }
  return true;
}

// Sets `archive` and `timestamp` only on success; otherwise `error` holds the reason. The caller
// supplies the scratch folder, where the manifest is unpacked for a moment.
bool ReadArchiveManifest(FileSystem& files, const std::string& path,
                         const std::string& scratchFolder, std::string& archive,
                         std::string& timestamp, std::wstring& error, std::string_view passphrase) {
  CUnzipper unzipper;
  unzipper.SetPassphrase(passphrase);
  if (!unzipper.Open(Utf8ToWideLenient(path))) {
    error = ArchiveFailureText(unzipper.lastFailure());
    return false;
  }
  tinyxml2::XMLDocument document;
  const ManifestReading reading = ReadManifestEntry(unzipper, scratchFolder, document, files);
  switch (reading.fault) {
    case ManifestFault::kNone:
      break;
    case ManifestFault::kMissing:
      error = L"it holds no manifest";
      return false;
    case ManifestFault::kTooLarge:
      error = L"its manifest is too large";
      return false;
    case ManifestFault::kUnpacked:
      // Unpacking is the one manifest fault whose reason lies with the unzipper; for the next two,
      // loading left it in the reading's text.
      error = ArchiveFailureText(unzipper.lastFailure());
      return false;
    case ManifestFault::kUnreadable:
    case ManifestFault::kNotXml:
      error = reading.text;
      return false;
    case ManifestFault::kNoRoot:
    case ManifestFault::kNoArchive:
      error = L"its manifest names no archive";
      return false;
  }
  // The faults for a missing root or archive name have returned by now, so both are there to be
  // read.
  const tinyxml2::XMLElement* root = document.RootElement();
  const char* stamp = root->Attribute(manifest::kTimestampAttribute);
  archive = root->Attribute(manifest::kArchiveAttribute);
  // The timestamp may be absent and then counts as empty; a null pointer must not reach the
  // string.
  timestamp = stamp == nullptr ? "" : stamp;
  return true;
}

// Goes from cheap to costly: the file's kind, its size, then the manifest inside. Only an
// unencrypted archive has its manifest compared with the recorded archive and timestamp.
BackupProof ProveBackup(FileSystem& files, const std::string& folder,
                        const BackupRecordEntry& entry, const std::string& scratchFolder) {
  const std::string path = JoinNativePath(folder, entry.name);
  FileStatus status;
  if (files.Stat(path, status) != 0 || status.kind != FileKind::kRegular) {
    return BackupProof::kNotPlainFile;
  }
  if (status.size != entry.size) {
    return BackupProof::kSizeDiffers;
  }
  // No passphrase is at hand here, so an encrypted backup is proven by its size and by having an
  // encrypted manifest entry.
  if (entry.encrypted) {
    return HasEncryptedManifest(path) ? BackupProof::kProven : BackupProof::kManifestDiffers;
  }
  std::string archive;
  std::string timestamp;
  std::wstring error;
  if (!ReadArchiveManifest(files, path, scratchFolder, archive, timestamp, error)) {
    return BackupProof::kNoManifest;
  }
  return archive == entry.archive && timestamp == entry.timestamp ? BackupProof::kProven
                                                                  : BackupProof::kManifestDiffers;
}

const char* BackupProofText(BackupProof proof) {
  switch (proof) {
    // A proven backup needs no explanation and gets the empty text at the end.
    case BackupProof::kProven:
      break;
    case BackupProof::kNotPlainFile:
      return "not a plain file";
    case BackupProof::kSizeDiffers:
      return "its size is not the recorded one";
    case BackupProof::kNoManifest:
      return "its manifest cannot be read";
    case BackupProof::kManifestDiffers:
      return "its manifest is another archive's";
  }
  return "";
}

}  // namespace portavo
