// KFileLogWriter: the log writer that turns entries into a UTF-8 text file,
// one line per entry.
//
// Each line is "DD.MM.YYYY hh:mm:ss:mmm;TYPE;SOURCE;TEXT" with the local time
// of the log call and the message type code, ended by CR LF. A new file
// starts with the UTF-8 byte order mark and the header line
// "...;4;Log;New Log File Created" unless NoFileHeader is set; a file that
// already has content is appended to as it is.
//
// File names, by the option bits:
//   plain (none of 4, 8, 16): FOLDER/NAME.EXT, or FOLDER/NAME_YYYY_MM_DD.txt
//     for a name without a dot. A new-file command renames the current file
//     with the time added and starts the plain name afresh.
//   NumberedFiles: FOLDER/STEM_N.EXT, the newest always 0; a new file shifts
//     the others up and drops the one past the count limit.
//   TimeStampedFiles / TimeStampedFilesMs: FOLDER/STEM_YYYY_MM_DD_hh_mm_ss_.EXT
//     (with _mmm before the last "_" for Ms), named after the local time at
//     which the file was started; a new file deletes the oldest so that the
//     count limit holds. When several of 4, 8 and 16 are set, 16 wins over 8
//     and 8 over 4.
// In the numbered and time-stamped modes a line that takes the file past the
// size limit is the last one of that file; in the time-stamped modes not
// before the time in the file's name has passed (a new file would have the
// same name).
//
// Threads: the logger's worker calls WriteEntry and HandleCommand, one at a
// time; the writer's own re-entrant lock also serialises all file work. The
// destructor runs after the worker has ended.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "logging/log_file.h"
#include "logging/logger.h"
#include "logging/sync_object.h"
#include "platform/system/clock.h"

namespace portavo {

class KFileLogWriter : public IfcLogWriter {
 public:
  // Option bits.
  enum Option : std::uint32_t {
    KeepLineBreaks = 1,      // write the text as it is; else CR removed, LF -> blank
    CloseAfterEachLine = 2,  // close the file after every line
    NumberedFiles = 4,
    TimeStampedFiles = 8,
    TimeStampedFilesMs = 16,
    NoFileHeader = 32,  // no byte order mark and no header line in new files
  };

  static constexpr std::int64_t kDefaultSizeLimit = 10485760;
  static constexpr std::int32_t kDefaultCountLimit = 3;
  // How long an operation waits for the writer's lock before giving up.
  static constexpr std::uint32_t kLockTimeoutMs = 5000;

  // `typeFilter` -1 writes every type, else only that type; `maxLevel` -1
  // writes every level, else none above it; a non-empty `sourceFilter` writes
  // only that source (A to Z compared without case) and names the writer for
  // the new-file command. Options -1 count as 0. Nothing is opened yet: the
  // first line or new-file command creates the file. `clock` must outlive
  // the writer.
  KFileLogWriter(std::int32_t typeFilter, std::int32_t maxLevel, std::wstring sourceFilter,
                 std::wstring folder, std::wstring fileName, std::uint32_t options,
                 const Clock& clock = SystemClock());
  ~KFileLogWriter() override;

  // Writes one line for `entry` unless a filter holds it back. When the file
  // cannot be opened the line is dropped and the next entry tries again.
  int WriteEntry(const KLogEntry& entry) override;
  // kLogCommandStartNewFile runs StartNewFile with the entry's source as
  // target; anything else is ignored. Returns 0.
  int HandleCommand(const KLogEntry& entry) override;
  // Starts a new file when `target` is empty or equals the source filter
  // exactly; renames, rotation and pruning that fail are passed over and the
  // new file is opened in any case. Returns 0.
  virtual int StartNewFile(std::wstring_view target);

  // The size above which a new file starts (0: never) and how many files
  // the numbered and time-stamped modes keep. Set before the first entry.
  void SetLimits(std::int64_t sizeLimit, std::int32_t countLimit);

  // The path of the file being written (or to be written next).
  const std::wstring& currentPath() const { return currentPath_; }
  std::int64_t currentSize() const { return currentSize_; }

 private:
  enum class Mode { kPlain, kNumbered, kTimeStamped, kTimeStampedMs };

  Mode mode() const;
  bool HasDot() const;
  // The folder followed by a separator when neither it nor the file name
  // supplies one.
  std::wstring FolderWithSeparator() const;
  void SplitFileName(std::wstring& stem, std::wstring& extension) const;

  bool OpenFile();
  void CloseFile() { file_.Close(); }
  void ResolveFileName(bool openNow);
  std::wstring BuildFileName(int index) const;
  std::wstring BuildFileName(int index, const LocalTime& time) const;
  void RotateFiles();
  bool NewFileWouldBeCurrent() const;
  // Writes `line` (without its line end) with CR LF line ends and counts
  // it; `line` may be changed. False when the system refused the write.
  bool WriteLine(std::string& line);

  std::int32_t maxLevel_;
  std::int32_t typeFilter_;
  std::uint32_t options_;
  std::wstring sourceFilter_;
  std::wstring sourceFilterLower_;
  std::wstring folder_;
  std::wstring fileName_;
  std::wstring currentPath_;
  LocalTime currentPathTime_;  // the time in a time-stamped currentPath_
  std::int64_t sizeLimit_ = kDefaultSizeLimit;
  std::int32_t countLimit_ = kDefaultCountLimit;
  // The file's size as counted: its length when an existing file was
  // opened, plus each line with one byte per line end.
  std::int64_t currentSize_ = 0;
  LogFile file_;
  KCriticalSection fileLock_;
  const Clock& clock_;
  // Reused by each line, so that writing allocates nothing in steady state.
  std::string line_;
  std::string diskLine_;
};

}  // namespace portavo
