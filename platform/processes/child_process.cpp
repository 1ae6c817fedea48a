// What a child process object does the same way on every system.
#include "platform/processes/child_process.h"

#include <cerrno>
#include <utility>

namespace portavo {

// Moving empties the source's pid_ and process_, so one child is never collected by two objects. A
// start passes through BeginStart, which gives up the old child and checks the request, and a
// refusal goes through StartFailed into startError_ and errno. Captured output is then drained
// from output_.
ChildProcess::~ChildProcess() { Release(); }

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      process_(std::exchange(other.process_, nullptr)),
      exitCode_(other.exitCode_),
      exited_(other.exited_),
      startError_(other.startError_),
      pipeFailed_(other.pipeFailed_),
      output_(std::move(other.output_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Overwriting pid_ without this would lose a running child uncollected.
    Release();
    pid_ = std::exchange(other.pid_, -1);
    process_ = std::exchange(other.process_, nullptr);
    exitCode_ = other.exitCode_;
    exited_ = other.exited_;
    startError_ = other.startError_;
    pipeFailed_ = other.pipeFailed_;
    output_ = std::move(other.output_);
  }
  return *this;
}

int ChildProcess::BeginStart(const std::string& program, const std::vector<std::string>& arguments,
                             const ChildStartOptions& options) {
  Release();
  // Reset before the checks, so that Wait after a refused start gives -1, not the previous child's
  // code.
  exitCode_ = -1;
  exited_ = false;
  startError_ = 0;
  pipeFailed_ = false;
  // A C string ends at its first zero: "a\0b" would reach the child as "a".
  const auto holdsZero = [](const std::string& text) {
    return text.find('\0') != std::string::npos;
  };
  if (options.newSession && options.endWithParent) {
    return EINVAL;
  }
  if (program.empty()) {
    return ENOENT;
  }
  if (holdsZero(program)) {
    return EINVAL;
  }
  for (const std::string& argument : arguments) {
    if (holdsZero(argument)) {
      return EINVAL;
    }
  }
  for (const std::string& extra : options.environment) {
    // An empty entry fails the '=' search, so front() never sees one; "A=" passes.
    if (holdsZero(extra) || extra.find('=') == std::string::npos || extra.front() == '=') {
      return EINVAL;
    }
  }
  return 0;
}

bool ChildProcess::StartFailed(int error) {
  startError_ = error;
  errno = error;
  return false;
}

bool ChildProcess::ReadOutput(std::string& output) {
  // Also the case after Wait, which closes the pipe: read first, then wait.
  if (!output_.valid()) {
    errno = EBADF;
    return false;
  }
  if (const int error = ReadToEnd(output_.get(), output); error != 0) {
    errno = error;
    return false;
  }
  return true;
}

}  // namespace portavo
