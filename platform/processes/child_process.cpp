// What a child process object does the same way on every system.
#include "platform/processes/child_process.h"

#include <cerrno>
#include <utility>

namespace portavo {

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

bool ChildProcess::ReadOutput(std::string& output) {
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
