#include "logging/file_log_writer.h"

#include <algorithm>
#include <iterator>
#include <list>

#include <fmt/format.h>

#include "util/files.h"
#include "util/format.h"
#include "util/path.h"
#include "util/text.h"

namespace portavo {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::string_view kHeaderSource = "Log";
constexpr std::string_view kHeaderText = "New Log File Created";

bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// "DD.MM.YYYY hh:mm:ss:mmm;TYPE;SOURCE;TEXT\n" into `line`.
void FormatLine(std::string& line, const LocalTime& time, std::int32_t type,
                std::string_view source, std::string_view text) {
  line.clear();
  fmt::format_to(std::back_inserter(line), "{:02d}.{:02d}.{:04d} {:02d}:{:02d}:{:02d}:{:03d};{};",
                 time.day, time.month, time.year, time.hour, time.minute, time.second,
                 time.millisecond, type);
  line.append(source);
  line.push_back(';');
  line.append(text);
  line.push_back('\n');
}

// Without KeepLineBreaks an entry is one line: CR goes, LF becomes a blank.
void FlattenLineBreaks(std::wstring& text) {
  std::erase(text, L'\r');
  std::replace(text.begin(), text.end(), L'\n', L' ');
}

}  // namespace

KFileLogWriter::KFileLogWriter(std::int32_t typeFilter, std::int32_t maxLevel,
                               std::wstring sourceFilter, std::wstring folder,
                               std::wstring fileName, std::uint32_t options, const Clock& clock)
    : maxLevel_(maxLevel),
      typeFilter_(typeFilter),
      options_(options == 0xFFFFFFFFu ? 0 : options),
      sourceFilter_(std::move(sourceFilter)),
      sourceFilterLower_(ToLowerText(sourceFilter_)),
      folder_(std::move(folder)),
      fileName_(std::move(fileName)),
      clock_(clock) {
  ResolveFileName(false);
}

KFileLogWriter::~KFileLogWriter() {
  KSyncLock lock(fileLock_, kLockTimeoutMs);
  CloseFile();
}

void KFileLogWriter::SetLimits(std::int64_t sizeLimit, std::int32_t countLimit) {
  KSyncLock lock(fileLock_, kLockTimeoutMs);
  sizeLimit_ = sizeLimit;
  countLimit_ = countLimit;
}

KFileLogWriter::Mode KFileLogWriter::mode() const {
  if ((options_ & TimeStampedFilesMs) != 0) {
    return Mode::kTimeStampedMs;
  }
  if ((options_ & TimeStampedFiles) != 0) {
    return Mode::kTimeStamped;
  }
  if ((options_ & NumberedFiles) != 0) {
    return Mode::kNumbered;
  }
  return Mode::kPlain;
}

bool KFileLogWriter::HasDot() const { return fileName_.find(L'.') != std::wstring::npos; }

std::wstring KFileLogWriter::FolderWithSeparator() const {
  std::wstring path = folder_;
  // An empty folder means the current folder, not the root.
  if (!path.empty() && !IsSeparator(path.back()) &&
      (fileName_.empty() || !IsSeparator(fileName_.front()))) {
    path.push_back(kPathSeparator);
  }
  return path;
}

void KFileLogWriter::SplitFileName(std::wstring& stem, std::wstring& extension) const {
  // At the last dot: "a.b.log" is the stem "a.b" and the extension ".log".
  extension = GetFileExtension(fileName_);
  stem = fileName_.substr(0, fileName_.size() - extension.size());
}

std::wstring KFileLogWriter::BuildFileName(int index) const {
  const LocalTime t = clock_.Now();
  const std::wstring folder = FolderWithSeparator();
  if (!HasDot()) {
    switch (mode()) {
      case Mode::kTimeStampedMs:
        return FormatWide(L"%s%s_%04d_%02d_%02d_%02d_%02d_%02d_%03d.txt", folder, fileName_, t.year,
                          t.month, t.day, t.hour, t.minute, t.second, t.millisecond);
      case Mode::kTimeStamped:
        return FormatWide(L"%s%s_%04d_%02d_%02d_%02d_%02d_%02d.txt", folder, fileName_, t.year,
                          t.month, t.day, t.hour, t.minute, t.second);
      case Mode::kNumbered:
      case Mode::kPlain:
        return FormatWide(L"%s%s_%d.txt", folder, fileName_, index);
    }
  }
  std::wstring stem;
  std::wstring extension;
  SplitFileName(stem, extension);
  switch (mode()) {
    case Mode::kTimeStampedMs:
      return FormatWide(L"%s%s_%04d_%02d_%02d_%02d_%02d_%02d_%03d_%s", folder, stem, t.year,
                        t.month, t.day, t.hour, t.minute, t.second, t.millisecond, extension);
    case Mode::kTimeStamped:
      return FormatWide(L"%s%s_%04d_%02d_%02d_%02d_%02d_%02d_%s", folder, stem, t.year, t.month,
                        t.day, t.hour, t.minute, t.second, extension);
    case Mode::kNumbered:
    case Mode::kPlain:
      break;
  }
  return FormatWide(L"%s%s_%d%s", folder, stem, index, extension);
}

void KFileLogWriter::ResolveFileName(bool openNow) {
  if (mode() != Mode::kPlain) {
    currentPath_ = BuildFileName(0);
  } else if (!HasDot()) {
    const LocalTime t = clock_.Now();
    currentPath_ = FormatWide(L"%s%s_%04d_%02d_%02d.txt", FolderWithSeparator(), fileName_, t.year,
                              t.month, t.day);
  } else {
    currentPath_ = ConcatStrings(FolderWithSeparator(), fileName_);
  }
  CloseFile();
  if (openNow) {
    OpenFile();
  }
}

bool KFileLogWriter::OpenFile() {
  if (file_.is_open()) {
    return true;
  }
  currentSize_ = 0;
  const bool existed = FileExists(currentPath_);
  if (!file_.OpenForAppend(currentPath_)) {
    return false;
  }
  if (existed) {
    currentSize_ = file_.Size().value_or(0);
  }
  if ((options_ & NoFileHeader) == 0) {
    if (currentSize_ == 0 && file_.Write(kByteOrderMark)) {
      currentSize_ = static_cast<std::int64_t>(kByteOrderMark.size());
    }
    // Also a file that holds nothing but the mark gets its header line.
    if (currentSize_ == static_cast<std::int64_t>(kByteOrderMark.size())) {
      FormatLine(line_, clock_.Now(), static_cast<std::int32_t>(kLogTypeInfo), kHeaderSource,
                 kHeaderText);
      WriteLine(line_);
    }
  }
  return file_.is_open();
}

bool KFileLogWriter::WriteLine(std::string_view line) {
  // The file takes CR LF at every line end, as a Windows text-mode stream
  // writes it. A CR LF already in a kept text stays as it is.
  diskLine_.clear();
  char previous = '\0';
  for (const char c : line) {
    if (c == '\n' && previous != '\r') {
      diskLine_.push_back('\r');
    }
    diskLine_.push_back(c);
    previous = c;
  }
  if (!file_.Write(diskLine_)) {
    return false;
  }
  // Counted as the stream was handed it: one byte per line end.
  currentSize_ += static_cast<std::int64_t>(line.size());
  return true;
}

int KFileLogWriter::WriteEntry(const KLogEntry& entry) {
  if (maxLevel_ >= 0 && entry.level > maxLevel_) {
    return 0;
  }
  if (typeFilter_ >= 0 && entry.type != typeFilter_) {
    return 0;
  }
  if (!sourceFilter_.empty() && ToLowerText(entry.source) != sourceFilterLower_) {
    return 0;
  }
  KSyncLock lock(fileLock_, kLockTimeoutMs);
  if (!lock.locked() || !OpenFile()) {
    return 0;
  }
  if (!WideToUtf8(entry.source, utf8Source_)) {
    utf8Source_.clear();
  }
  bool converted = false;
  if ((options_ & KeepLineBreaks) != 0) {
    converted = WideToUtf8(entry.text, utf8Text_);
  } else {
    std::wstring flat = entry.text;
    FlattenLineBreaks(flat);
    converted = WideToUtf8(flat, utf8Text_);
  }
  if (!converted) {
    utf8Text_.clear();
  }
  FormatLine(line_, entry.time, entry.type, utf8Source_, utf8Text_);
  // Every write goes straight to the system, so a refused write is where a
  // stream would report its failed flush: close, and the next entry reopens.
  if (!WriteLine(line_)) {
    CloseFile();
  }
  if ((options_ & CloseAfterEachLine) != 0) {
    CloseFile();
  }
  if (mode() != Mode::kPlain && sizeLimit_ != 0 && currentSize_ > sizeLimit_) {
    StartNewFile(std::wstring_view());
  }
  return 0;
}

int KFileLogWriter::HandleCommand(const KLogEntry& entry) {
  if (entry.type != kLogCommandStartNewFile) {
    return 0;
  }
  return StartNewFile(entry.source);
}

int KFileLogWriter::StartNewFile(std::wstring_view target) {
  if (!target.empty() && target != sourceFilter_) {
    return 0;  // meant for another writer
  }
  KSyncLock lock(fileLock_, kLockTimeoutMs);
  if (!lock.locked()) {
    return 0;
  }
  CloseFile();
  if (mode() != Mode::kPlain) {
    RotateFiles();
  } else if (FileExists(currentPath_)) {
    // Keep the old file under its name with the time added.
    const LocalTime t = clock_.Now();
    const std::wstring suffix = HasDot()
                                    ? FormatWide(L"_%04d_%02d_%02d_%02d_%02d_%02d", t.year, t.month,
                                                 t.day, t.hour, t.minute, t.second)
                                    : FormatWide(L"_%02d_%02d_%02d", t.hour, t.minute, t.second);
    const std::size_t dot = currentPath_.rfind(L'.');
    if (dot != std::wstring::npos && dot > 0) {
      const std::wstring renamed = currentPath_.substr(0, dot) + suffix + currentPath_.substr(dot);
      if (FileExists(renamed)) {
        DeleteLogFile(renamed);
      }
      RenameLogFile(currentPath_, renamed);
    }
  }
  ResolveFileName(true);
  return 0;
}

void KFileLogWriter::RotateFiles() {
  const int count = countLimit_;
  if (count <= 0) {
    return;
  }
  if (mode() == Mode::kNumbered) {
    DeleteLogFile(BuildFileName(count - 1));
    for (int i = count - 1; i >= 1; --i) {
      RenameLogFile(BuildFileName(i - 1), BuildFileName(i));
    }
    return;
  }

  std::wstring pattern;
  if (!HasDot()) {
    pattern = FormatWide(L"%s%s_*.txt", FolderWithSeparator(), fileName_);
  } else {
    std::wstring stem;
    std::wstring extension;
    SplitFileName(stem, extension);
    pattern = FormatWide(L"%s%s_*%s", FolderWithSeparator(), stem, extension);
  }
  std::list<std::wstring> files;
  FindFiles(pattern, files);
  const std::size_t keep = static_cast<std::size_t>(FileExists(currentPath_) ? count : count - 1);
  if (files.size() <= keep) {
    return;
  }
  // The time in the names sorts them oldest first. Deleting down to one
  // below the limit leaves room for the new file that follows.
  files.sort();
  while (!files.empty() && files.size() >= keep) {
    DeleteLogFile(files.front());
    files.pop_front();
  }
}

int KLogger::AddFileLogWriter(std::wstring_view folder, std::wstring_view fileName, bool keepOpen,
                              std::uint32_t options) {
  StartWorker();
  if (!keepOpen) {
    options |= KFileLogWriter::CloseAfterEachLine;
  }
  AddLogWriter(std::make_unique<KFileLogWriter>(-1, -1, std::wstring(), std::wstring(folder),
                                                std::wstring(fileName), options, clock()));
  return 0;
}

}  // namespace portavo
