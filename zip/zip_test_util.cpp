#include "zip/zip_test_util.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "util/text.h"

namespace portavo::testing {

RawEntry FileEntry(std::string name, std::string data) {
  RawEntry entry;
  entry.name = std::move(name);
  entry.data = std::move(data);
  return entry;
}

RawEntry FolderEntry(std::string name, std::uint32_t externalAttributes) {
  RawEntry entry;
  entry.name = std::move(name);
  entry.externalAttributes = externalAttributes;
  return entry;
}

RawEntry Utf8Entry(std::string name, std::string data) {
  RawEntry entry = FileEntry(std::move(name), std::move(data));
  entry.utf8Flag = true;
  return entry;
}

void WriteRawArchive(const std::filesystem::path& path, const std::vector<RawEntry>& entries) {
  zipFile zip = ::zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) {
    throw std::runtime_error("zipOpen64 failed");
  }
  for (const RawEntry& entry : entries) {
    zip_fileinfo info{};
    info.tmz_date.tm_year = 2020;
    info.tmz_date.tm_mon = 5;
    info.tmz_date.tm_mday = 15;
    info.tmz_date.tm_hour = 10;
    info.external_fa = entry.externalAttributes;
    const bool raw = entry.crc.has_value() || entry.declaredSize.has_value();
    const int method = raw ? 0 : Z_DEFLATED;
    if (::zipOpenNewFileInZip4_64(
            zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
            Z_DEFAULT_COMPRESSION, raw ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
            nullptr, 0, 0, entry.utf8Flag ? 0x800 : 0,
            entry.declaredSize.value_or(0) >= 0xFFFFFFFFu ? 1 : 0) != ZIP_OK) {
      throw std::runtime_error("zipOpenNewFileInZip failed for " + entry.name);
    }
    if (!entry.data.empty() &&
        ::zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size())) !=
            ZIP_OK) {
      throw std::runtime_error("zipWriteInFileInZip failed");
    }
    if (raw) {
      const uLong trueCrc = ::crc32(0L, reinterpret_cast<const Bytef*>(entry.data.data()),
                                    static_cast<uInt>(entry.data.size()));
      ::zipCloseFileInZipRaw64(zip, entry.declaredSize.value_or(entry.data.size()),
                               entry.crc.value_or(static_cast<std::uint32_t>(trueCrc)));
    } else {
      ::zipCloseFileInZip(zip);
    }
  }
  if (::zipClose(zip, nullptr) != ZIP_OK) {
    throw std::runtime_error("zipClose failed");
  }
}

std::vector<ZipEntryInfo> ListArchive(const std::filesystem::path& path) {
  CUnzipper unzipper(path.wstring());
  if (!unzipper.IsOpen() || !unzipper.GoToFirstEntry()) {
    throw std::runtime_error("cannot open " + path.string());
  }
  std::vector<ZipEntryInfo> entries;
  do {
    ZipEntryInfo info;
    if (!unzipper.GetEntryInfo(info)) {
      throw std::runtime_error("cannot read an entry of " + path.string());
    }
    entries.push_back(info);
  } while (unzipper.GoToNextEntry());
  return entries;
}

std::vector<std::string> ListTree(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    std::string name = entry.path().lexically_relative(folder).string();
    if (entry.is_directory() && !entry.is_symlink()) {
      name.push_back('/');
    }
    names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

void SetLocalMtime(const std::filesystem::path& path, int year, int month, int day, int hour,
                   int minute, int second) {
  std::tm local{};
  local.tm_year = year - 1900;
  local.tm_mon = month - 1;
  local.tm_mday = day;
  local.tm_hour = hour;
  local.tm_min = minute;
  local.tm_sec = second;
  local.tm_isdst = -1;
  timespec times[2] = {};
  times[0].tv_sec = times[1].tv_sec = ::mktime(&local);
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) {
    throw std::runtime_error("utimensat failed for " + path.string());
  }
}

std::time_t GetMtime(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mtim.tv_sec;
}

std::time_t GetAtime(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_atim.tv_sec;
}

CommandResult RunCommand(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) {
    return result;
  }
  std::array<char, 4096> buffer{};
  std::size_t count = 0;
  while ((count = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) {
    result.output.append(buffer.data(), count);
  }
  const int status = ::pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

bool HaveProgram(const std::string& program) {
  return RunCommand("command -v " + ShellQuote(program)).exitCode == 0;
}

std::string FailureText(const ZipFailure& failure) {
  std::string text = WideToUtf8Lenient(ZipFailureKindName(failure.kind));
  text += ", ";
  const char* name = failure.error == 0 ? nullptr : ::strerrorname_np(failure.error);
  text += failure.error == 0 ? "no errno" : name != nullptr ? name : std::to_string(failure.error);
  text += ", entry " + WideToUtf8Lenient(failure.entry);
  text += ", path " + WideToUtf8Lenient(failure.path);
  return text;
}

std::string RunWithFileSizeLimit(std::uint64_t limit, const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) {
    return "child failed";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    // Past the limit a write fails with EFBIG instead of ending the process.
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit bound{static_cast<rlim_t>(limit), static_cast<rlim_t>(limit)};
    if (::setrlimit(RLIMIT_FSIZE, &bound) != 0) {
      ::_exit(1);
    }
    const std::string text = body();
    const bool written =
        ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  std::array<char, 4096> buffer{};
  ssize_t count = 0;
  while ((count = ::read(fds[0], buffer.data(), buffer.size())) > 0 ||
         (count < 0 && errno == EINTR)) {
    text.append(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
  }
  ::close(fds[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "child failed";
  }
  return text;
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted.push_back(c);
    }
  }
  quoted.push_back('\'');
  return quoted;
}

}  // namespace portavo::testing
