/*
 * Sets and reads file times through utimensat and stat, and runs work in child processes: a shell
 * command through popen, or a callback under a file size limit through fork. In both cases the
 * parent reads the pipe to its end before it waits for the child, because a child with more output
 * than the pipe holds would otherwise block while the parent waits. HaveProgram builds on
 * RunCommand and looks at the exit code alone.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <stdexcept>

#include "zip/zip_test_util.h"

namespace portavo::testing {

void SetMtime(const std::filesystem::path& path, std::time_t seconds) {
  timespec times[2] = {};
  times[0].tv_sec = times[1].tv_sec = seconds;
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
  // The redirection is appended to the text, so in a list such as "a; b" it covers b alone.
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
    // The body works on a copy of the parent's memory, so what it changes there is lost; only the
    // returned text crosses the pipe.
    const std::string text = body();
    const bool written =
        ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(fds[1]);
  std::string text;
  std::array<char, 4096> buffer{};
  ssize_t count = 0;
  // A read broken off by a signal gives -1 and is tried again; max turns that -1 into 0 appended
  // bytes.
  while ((count = ::read(fds[0], buffer.data(), buffer.size())) > 0 ||
         (count < 0 && errno == EINTR)) {
    text.append(buffer.data(), static_cast<std::size_t>(std::max<ssize_t>(count, 0)));
  }
  ::close(fds[0]);
  int status = 0;
  // After a failed fork child is -1, which waitpid would take as "any child", so that is tested
  // first.
  if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
      WEXITSTATUS(status) != 0) {
    return "child failed";
  }
  return text;
}

}  // namespace portavo::testing
