// The parts of the whole-file replacement that are the same on every system:
// moving, naming the temporary file, describing paths, writing.
#include "platform/system/file_replacement.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <random>
#include <utility>

namespace portavo {
namespace {

#ifdef _WIN32
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

// Either slash counts on Windows, where paths may use both; an empty path has no separator, and
// the check keeps back() off it.
bool EndsWithSeparator(std::string_view path) {
  return !path.empty() && (path.back() == '/' || path.back() == kSeparator);
}

}  // namespace

// The members start from their default values, so the Discard inside the assignment finds no
// temporary file to remove.
FileReplacement::FileReplacement(FileReplacement&& other) noexcept { *this = std::move(other); }

FileReplacement& FileReplacement::operator=(FileReplacement&& other) noexcept {
  if (this != &other) {
    // Must come first: it removes this object's own temporary file through the folders that the
    // next lines overwrite.
    Discard();
    folder_ = std::move(other.folder_);
    temporaryFolder_ = std::move(other.temporaryFolder_);
    folderPath_ = std::move(other.folderPath_);
    temporaryFolderPath_ = std::move(other.temporaryFolderPath_);
    name_ = std::move(other.name_);
    // Emptied explicitly, since a moved-from string may keep its text: the source's Discard would
    // then remove the file that now belongs here.
    temporaryName_ = std::exchange(other.temporaryName_, std::string());
    file_ = std::move(other.file_);
    flush_ = other.flush_;
    flushName_ = other.flushName_;
    unsent_ = other.unsent_;
    flushed_ = other.flushed_;
    committed_ = other.committed_;
    reopen_ = std::exchange(other.reopen_, false);
  }
  return *this;
}

void FileReplacement::CloseForWriterByName() {
  if (file_.valid()) {
    file_.Reset();
    reopen_ = true;
    // An earlier flush does not cover what the other writer adds; left true, it would make Flush
    // return at once.
    flushed_ = false;
  }
}

SystemStatus FileReplacement::TakeBackFromWriter(const std::string& temporary) {
  if (!reopen_) {
    return {};
  }
  if (const int error = ReopenTemporaryFile(); error != 0) {
    return SystemStatus::Failed(error, "open " + temporary);
  }
  // Cleared only after success, so a Commit repeated after a failed open tries the open again.
  reopen_ = false;
  return {};
}

// Needs the folders and name_ set already: CreateTemporaryFile uses the former, the default prefix
// the latter ("record" gives ".record~").
SystemStatus FileReplacement::Start(const Options& options) {
  flush_ = options.flush;
  flushName_ = options.flushName;
  unsent_ = 0;
  flushed_ = false;
  committed_ = false;
  reopen_ = false;
  const std::string prefix = options.prefix.empty() ? "." + name_ + "~" : options.prefix;
  static thread_local std::minstd_rand generator{std::random_device{}()};
  int error = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::array<char, 16> digits{};
    // Eight digits and the terminating zero take 9 of the 16 bytes. Uniqueness comes from the
    // exclusive creation, not from the number.
    std::snprintf(digits.data(), digits.size(), "%08X",
                  static_cast<unsigned>(generator() & 0xFFFFFFFFu));
    std::string candidate = prefix + digits.data() + ".tmp";
    error = CreateTemporaryFile(candidate);
    if (error == 0) {
      temporaryName_ = std::move(candidate);
      return {};
    }
    // Only a taken name is worth another number; after 100 taken names EEXIST itself is reported.
    if (error != EEXIST) {
      break;
    }
  }
  return SystemStatus::Failed(error, "create a file in " + Describe(temporaryFolderPath_, {}));
}

std::string FileReplacement::temporaryPath() const {
  // Without its folder, the bare name would be looked up in the working directory.
  if (temporaryName_.empty() || temporaryFolderPath_.empty()) {
    return {};
  }
  return EndsWithSeparator(temporaryFolderPath_)
             ? temporaryFolderPath_ + temporaryName_
             : temporaryFolderPath_ + kSeparator + temporaryName_;
}

std::string FileReplacement::Describe(std::string_view folderPath, std::string_view name) const {
  std::string path(folderPath);
  if (!path.empty() && !name.empty() && !EndsWithSeparator(path)) {
    path += kSeparator;
  }
  path += name;
  // A folder known only by its descriptor (BeginIn) has no path to name.
  return path.empty() ? std::string("its folder") : "'" + path + "'";
}

SystemStatus FileReplacement::Write(std::string_view data) {
  if (const int error = WriteAll(file_.get(), data); error != 0) {
    return SystemStatus::Failed(error, "write " + Describe(temporaryFolderPath_, temporaryName_));
  }
  unsent_ += data.size();
  // With 3 MiB writes, the third brings the count to 9 MiB, past the 8 MiB step, and it restarts
  // from zero.
  if (flush_ && unsent_ >= kWriteBackStep) {
    StartWriteBack(file_.get());
    unsent_ = 0;
  }
  return {};
}

}  // namespace portavo
