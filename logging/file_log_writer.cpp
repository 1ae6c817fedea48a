#include "logging/file_log_writer.h"

#include <algorithm>
#include <cstdint>
#include <list>

#include <fmt/format.h>  // fmt::format_int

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

// Appends `value` in decimal, with leading zeros up to `width` digits, as
// printf's "%0Nd" writes it.
void AppendNumber(std::string& out, int value, int width) {
  const fmt::format_int digits(value);
  for (int i = static_cast<int>(digits.size()); value >= 0 && i < width; ++i) {
    out.push_back('0');
  }
  out.append(digits.data(), digits.size());
}

// "DD.MM.YYYY hh:mm:ss:mmm;TYPE;" into `line`, which is cleared first.
void StartLine(std::string& line, const LocalTime& time, std::int32_t type) {
  line.clear();
  AppendNumber(line, time.day, 2);
  line.push_back('.');
  AppendNumber(line, time.month, 2);
  line.push_back('.');
  AppendNumber(line, time.year, 4);
  line.push_back(' ');
  AppendNumber(line, time.hour, 2);
  line.push_back(':');
  AppendNumber(line, time.minute, 2);
  line.push_back(':');
  AppendNumber(line, time.second, 2);
  line.push_back(':');
  AppendNumber(line, time.millisecond, 3);
  line.push_back(';');
  AppendNumber(line, type, 0);
  line.push_back(';');
}

// Without KeepLineBreaks an entry is one line: CR goes, LF becomes a blank.
void FlattenLineBreaks(std::wstring& text) {
  std::erase(text, L'\r');
  std::replace(text.begin(), text.end(), L'\n', L' ');
}

// Appends `text` to `out` as UTF-8, flattened when asked. A text UTF-8
// cannot hold (a surrogate, a value above U+10FFFF) appends nothing.
void AppendField(std::string& out, std::wstring_view text, bool flatten) {
  const std::size_t start = out.size();
  // Log texts are nearly always ASCII: copy those straight, and leave
  // anything else to the strict conversion.
  out.resize(start + text.size());
  char* next = out.data() + start;
  for (const wchar_t c : text) {
    // (wchar_t is signed on Linux, unsigned on Windows.)
    if (static_cast<std::uint32_t>(c) >= 0x80) {
      out.resize(start);
      std::wstring copy(text);
      if (flatten) {
        FlattenLineBreaks(copy);
      }
      std::string utf8;
      if (WideToUtf8(copy, utf8)) {
        out.append(utf8);
      }
      return;
    }
    if (flatten && c == L'\r') {
      continue;
    }
    *next++ = flatten && c == L'\n' ? ' ' : static_cast<char>(c);
  }
  out.resize(static_cast<std::size_t>(next - out.data()));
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
  return BuildFileName(index, clock_.Now());
}

std::wstring KFileLogWriter::BuildFileName(int index, const LocalTime& t) const {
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
    currentPathTime_ = clock_.Now();
    currentPath_ = BuildFileName(0, currentPathTime_);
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
      StartLine(line_, clock_.Now(), static_cast<std::int32_t>(kLogTypeInfo));
      line_.append(kHeaderSource);
      line_.push_back(';');
      line_.append(kHeaderText);
      WriteLine(line_);
    }
  }
  return file_.is_open();
}

bool KFileLogWriter::WriteLine(std::string& line) {
  // Counted as a text-mode stream is handed it: one byte per line end.
  const auto counted = static_cast<std::int64_t>(line.size() + 1);
  std::string* disk = &line;
  // The file takes CR LF at every line end, as a Windows text-mode stream
  // writes it. A CR LF already in a kept text stays as it is.
  if (line.find('\n') != std::string::npos) {
    diskLine_.clear();
    char previous = '\0';
    for (const char c : line) {
      if (c == '\n' && previous != '\r') {
        diskLine_.push_back('\r');
      }
      diskLine_.push_back(c);
      previous = c;
    }
    disk = &diskLine_;
  }
  disk->append("\r\n");
  if (!file_.Write(*disk)) {
    return false;
  }
  currentSize_ += counted;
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
  StartLine(line_, entry.time, entry.type);
  AppendField(line_, entry.source, false);
  line_.push_back(';');
  AppendField(line_, entry.text, (options_ & KeepLineBreaks) == 0);
  // Every write goes straight to the system, so a refused write is where a
  // stream would report its failed flush: close, and the next entry reopens.
  if (!WriteLine(line_)) {
    CloseFile();
  }
  if ((options_ & CloseAfterEachLine) != 0) {
    CloseFile();
  }
  if (mode() != Mode::kPlain && sizeLimit_ != 0 && currentSize_ > sizeLimit_ &&
      !NewFileWouldBeCurrent()) {
    StartNewFile(std::wstring_view());
  }
  return 0;
}

bool KFileLogWriter::NewFileWouldBeCurrent() const {
  // Within the second (or millisecond) in which the current file was
  // started, a new time-stamped file would have the same name: starting it
  // would only reopen this file and then do it again after every line, so
  // the file goes on until the time in its name has passed.
  const Mode current = mode();
  if (current != Mode::kTimeStamped && current != Mode::kTimeStampedMs) {
    return false;
  }
  const LocalTime now = clock_.Now();
  const LocalTime& then = currentPathTime_;
  return now.year == then.year && now.month == then.month && now.day == then.day &&
         now.hour == then.hour && now.minute == then.minute && now.second == then.second &&
         (current == Mode::kTimeStamped || now.millisecond == then.millisecond);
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
