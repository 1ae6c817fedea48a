// Writing a file whole in place of another, or under a name not yet taken.
//
// The data go to a new temporary file (mode 0600, created exclusively, never
// through a link) in the target's folder, or in another folder on the same
// file system. Commit makes the data durable, gives the file its mode (and
// owner, when asked), renames it over the target, or gives it the target's
// name only while that name is free, and makes the folder's new entry
// durable. A reader sees the old file or the new one, never a part, and a
// crash never leaves a half-written file under the target's name. A
// replacement dropped before Commit removes its temporary file.
//
// The folders are opened once, at Begin: a folder renamed or replaced by a
// link meanwhile does not send the file elsewhere. One object is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/system_status.h"
#include "util/unique_fd.h"

namespace portavo {

// How much of a file that is to be flushed is written between two starts
// of the disk's writing (StartWriteBack): large enough for few calls, small
// enough that the disk never waits long for work.
inline constexpr std::uint64_t kWriteBackStep = 8u << 20;

// Starts the disk's writing of what was written to the open file `fd` so
// far and returns at once, where the system offers that (sync_file_range
// on Linux; elsewhere nothing). A hint: the flush that makes the data
// durable still follows, so a failure here is of no matter.
void StartWriteBack(int fd);

struct FileReplacementOptions {
  // The temporary file's name is this, eight hexadecimal digits and ".tmp";
  // empty: "." and the target's name and "~".
  std::string prefix;
  // Where the temporary file is written; empty: the target's folder. It
  // must be on the target's file system.
  std::string temporaryFolder;
  // False only for a copy that is read back and made durable elsewhere
  // (a scratch copy): Commit then skips both flushes.
  bool flush = true;
  // With flush: false leaves the file's name in its folder unflushed (its
  // data are still flushed before the rename), for a file that is renamed
  // again, and its new name flushed, before anything relies on it.
  bool flushName = true;
};

struct FilePlacement {
  std::uint32_t mode = 0600;  // permission bits of the placed file
  // Given together, the placed file's owner and group.
  std::optional<std::uint32_t> owner;
  std::optional<std::uint32_t> group;
  // True: the file replaces whatever file has the target's name. False:
  // it takes the name only while nothing has it, and Commit fails with
  // EEXIST otherwise (the caller may then Rename and try again).
  bool replace = true;
};

class FileReplacement {
 public:
  using Options = FileReplacementOptions;
  using Finish = FilePlacement;

  FileReplacement() = default;
  ~FileReplacement() { Discard(); }
  FileReplacement(FileReplacement&& other) noexcept;
  FileReplacement& operator=(FileReplacement&& other) noexcept;
  FileReplacement(const FileReplacement&) = delete;
  FileReplacement& operator=(const FileReplacement&) = delete;

  // Starts the file that is to take the place of `target` (a path whose
  // folder exists).
  static SystemStatus Begin(const std::string& target, FileReplacement& out,
                            const Options& options = {});
#ifndef _WIN32
  // Starts it as `name` in the open folder `folder` (a descriptor that stays
  // the caller's), for callers that reached that folder without following
  // links. The temporary file is written in `folder` too. (Windows has no
  // descriptors of folders: there callers check the path and use Begin.)
  static SystemStatus BeginIn(int folder, std::string name, FileReplacement& out,
                              const Options& options = {});
#endif

  // The temporary file, open for writing.
  int fd() const { return file_.get(); }
  // Its path, for writers that open a file by name; empty after BeginIn.
  std::string temporaryPath() const;
  // Writes all of `data` at the file's current offset. A file that is to
  // be flushed has its data sent to the disk as they come, every few
  // megabytes, without waiting: the flush at the end then finds little
  // left to write, and the disk works while the writer computes.
  SystemStatus Write(std::string_view data);

  // Closes the temporary file for a writer that opens it by its name
  // (temporaryPath) itself: Windows lets no second writer open a file that
  // this object holds open. Commit opens it again to make what that writer
  // wrote durable and to give it its mode.
  void CloseForWriterByName();

  // Makes what was written durable now (Commit then does not again), for
  // callers that tell a failed write from a failed placement.
  SystemStatus Flush();

  // The name (in the target's folder) that Commit gives the file.
  void Rename(std::string name) { name_ = std::move(name); }
  const std::string& name() const { return name_; }

  // Puts the file in place as described above and closes it. After a
  // failure nothing has changed at the target (but when only the last flush,
  // of the folder, failed: the file is in place then, not yet durable), and
  // the temporary file stays until the object goes, so that Rename and
  // Commit may try again with the same data.
  SystemStatus Commit(const Finish& finish);

  // Closes and removes the temporary file, unless committed.
  void Discard();

 private:
  SystemStatus Start(const Options& options);
  // Creates the temporary file `name` exclusively, never through a link, as
  // file_; 0 or the errno (EEXIST when the name is taken).
  int CreateTemporaryFile(const std::string& name);
  // Opens the temporary file again for writing as file_ (after
  // CloseForWriterByName); 0 or the errno.
  int ReopenTemporaryFile();
  // At Commit: the temporary file (`temporary` names it) open again when
  // it was closed for a writer by name.
  SystemStatus TakeBackFromWriter(const std::string& temporary);
  std::string Describe(std::string_view folderPath, std::string_view name) const;

  UniqueFd folder_;           // the target's folder
  UniqueFd temporaryFolder_;  // where the temporary file is; invalid: folder_
  std::string folderPath_;    // for messages and temporaryPath; may be empty
  std::string temporaryFolderPath_;
  std::string name_;
  std::string temporaryName_;
  UniqueFd file_;
  bool flush_ = true;
  bool flushName_ = true;
  std::uint64_t unsent_ = 0;  // written through Write since the last StartWriteBack
  bool flushed_ = false;
  bool committed_ = false;
  bool reopen_ = false;  // closed for a writer by name; Commit opens it again
};

}  // namespace portavo
