// Helpers of the zip tests: archives written straight through minizip (so
// that tests can make entries our writer never would), a listing of an
// archive through CUnzipper, file times, and running outside tools.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zip/unzipper.h"
#include "zip/zip_failure.h"

namespace portavo::testing {

struct RawEntry {
  std::string name;  // stored bytes as they are
  std::string data;
  std::uint32_t externalAttributes = 0x20;
  bool utf8Flag = false;
  // Stored (not deflated) with these header values instead of the true ones.
  std::optional<std::uint32_t> crc;
  std::optional<std::uint64_t> declaredSize;
};

// A deflated file entry, and an entry with external attributes 0x10 and no data.
RawEntry FileEntry(std::string name, std::string data);
RawEntry FolderEntry(std::string name, std::uint32_t externalAttributes = 0x10);
// A name stored with the UTF-8 flag.
RawEntry Utf8Entry(std::string name, std::string data);

// Writes `entries` into a new archive at `path`; throws when minizip fails.
void WriteRawArchive(const std::filesystem::path& path, const std::vector<RawEntry>& entries);

// Every entry of the archive, read through CUnzipper; throws when it fails.
std::vector<ZipEntryInfo> ListArchive(const std::filesystem::path& path);

// Every path below `folder`, relative with "/" separators, sorted; folders
// end in "/".
std::vector<std::string> ListTree(const std::filesystem::path& folder);

// Sets the modification (and access) time of `path` to `local`.
void SetLocalMtime(const std::filesystem::path& path, int year, int month, int day, int hour,
                   int minute, int second);
// Sets the modification and access time of `path` to `seconds`.
void SetMtime(const std::filesystem::path& path, std::time_t seconds);
std::time_t GetMtime(const std::filesystem::path& path);
std::time_t GetAtime(const std::filesystem::path& path);

#ifndef _WIN32
// Outside tools and file size limits are POSIX's.
struct CommandResult {
  int exitCode = -1;
  std::string output;  // standard output and standard error
};
// Runs `command` through the shell.
CommandResult RunCommand(const std::string& command);
// True when `program` is found on PATH.
bool HaveProgram(const std::string& program);
#endif

// `text` quoted for the shell.
std::string ShellQuote(const std::string& text);

// A failure record as one line of text ("no space, EFBIG, entry big.db, path
// /tmp/...") so that tests compare records and show them readably.
std::string FailureText(const ZipFailure& failure);

// Runs `body` in a child process in which no file may grow past `limit`
// bytes (a write beyond fails with EFBIG, as on a full disk) and returns the
// text `body` returned there; "child failed" when the child did not end
// normally.
#ifndef _WIN32
std::string RunWithFileSizeLimit(std::uint64_t limit, const std::function<std::string()>& body);
#endif

}  // namespace portavo::testing
