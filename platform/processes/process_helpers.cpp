#include "platform/processes/process_helpers.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/processes/child_process.h"
#include "platform/processes/command_line.h"
#include "platform/processes/message_queue.h"
#include "platform/processes/named_mutex.h"

namespace portavo {
namespace {

// How long the mutex wait sleeps between attempts when nothing is posted.
// Short enough that the wait ends within a few milliseconds of the mutex
// appearing, long enough that the wait costs no noticeable processor time.
constexpr std::chrono::milliseconds kMutexPollPause{5};

std::string_view TrimWhiteSpace(std::string_view text) {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  const std::size_t first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(kWhiteSpace);
  return text.substr(first, last - first + 1);
}

// Starts the child for `executable` and `arguments`; false with errno set,
// and why in `notStarted` when given.
bool StartChild(ChildProcess& child, std::string_view executable, std::string_view arguments,
                const ChildStartOptions& options, SystemStatus* notStarted) {
  std::vector<std::string> argv;
  if (ComposeArgumentVector(executable, arguments, argv) &&
      child.Start(std::string(executable), argv, options)) {
    return true;
  }
  if (notStarted != nullptr) {
    *notStarted = SystemStatus::FromErrno("start '" + std::string(executable) + "'");
  }
  return false;
}

// The exit code, or 0 when it cannot be read (never -1 for that, which
// means "not started"). A Windows child's own codes pass as they are, the
// negative ones of a crash (0xC0000005) included.
int ExitCodeOrZero(ChildProcess& child) {
  const int code = child.Wait();
  return child.exited() ? code : 0;
}

}  // namespace

bool ComposeArgumentVector(std::string_view executable, std::string_view arguments,
                           std::vector<std::string>& argv) {
  // A quote cannot stand inside a quoted program path; such a path would
  // otherwise name another program than the one asked for.
  if (executable.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos ||
      arguments.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return false;
  }
  std::string line;
  line.reserve(executable.size() + arguments.size() + 3);
  line.append("\"").append(executable).append("\" ").append(arguments);
  argv = SplitCommandLine(line);
  return true;
}

int RunProcessAndWait(std::string_view executable, std::string_view arguments,
                      SystemStatus* notStarted) {
  ChildProcess child;
  if (!StartChild(child, executable, arguments, {}, notStarted)) {
    return kChildNotStarted;
  }
  return ExitCodeOrZero(child);
}

int RunProcessCaptureOutput(std::string_view executable, std::string_view arguments,
                            std::string& output, SystemStatus* notStarted,
                            const ChildStartOptions& options) {
  ChildStartOptions capturing = options;
  capturing.captureOutput = true;
  ChildProcess child;
  if (!StartChild(child, executable, arguments, capturing, notStarted)) {
    if (child.pipeFailed()) {
      const int error = errno;
      std::printf("CreatePipe: %u\n", static_cast<unsigned>(error));
      std::fflush(stdout);
      errno = error;
    }
    return kChildNotStarted;
  }
  std::string captured;
  // A read error ends the reading as the end of data does; what came so far
  // is kept.
  child.ReadOutput(captured);
  output.assign(TrimWhiteSpace(captured));
  return ExitCodeOrZero(child);
}

int RunProcessWaitForMutex(std::string_view executable, std::string_view arguments,
                           std::string_view mutexName, std::uint32_t timeoutMs,
                           const Clock& clock) {
  std::string fullName;
  if (UseGlobalNamespace()) {
    fullName.assign(kGlobalNamespacePrefix);
  }
  fullName.append(mutexName);
  if (!NamedMutexPath(fullName)) {
    return kChildNotStarted;  // errno says why the name was refused
  }

  ChildProcess child;
  if (!StartChild(child, executable, arguments, {.newSession = true, .nullStandardStreams = true},
                  nullptr)) {
    return kChildNotStarted;
  }
  // The child runs on whatever the outcome; the reaper collects it.
  child.Release();

  const std::uint32_t start = clock.TickCount();
  for (;;) {
    // Unsigned difference: a wrap of the tick count does no harm.
    if (clock.TickCount() - start >= timeoutMs) {
      return kMutexWaitTimedOut;
    }
    if (NamedMutexExists(fullName)) {
      return kMutexAppeared;
    }
    if (PumpWindowMessages() == kCloseMessage) {
      return kMutexWaitClosed;
    }
    // Rest until something is posted or the pause is over. A waiting quit
    // message is left to the thread's message loop, so it does not count as
    // something to wake for.
    if (this_thread_queue::QuitPending()) {
      std::this_thread::sleep_for(kMutexPollPause);
    } else {
      this_thread_queue::WaitForMessage(kMutexPollPause);
    }
  }
}

std::uint32_t PumpWindowMessages() {
  ThreadMessage message;
  while (this_thread_queue::PeekNext(message, this_thread_queue::Peek::kKeep)) {
    if (message.message == kQuitMessage) {
      return 0;
    }
    this_thread_queue::PeekNext(message, this_thread_queue::Peek::kRemove);
    DispatchThreadMessage(message);
    if (message.message == kCloseMessage) {
      return kCloseMessage;
    }
  }
  return 0;
}

bool UseGlobalNamespace() { return true; }

bool ReadProcessCommandLine(int pid, std::vector<std::string>& arguments,
                            const ProcessTable& table) {
  return table.ReadCommandLine(pid, arguments);
}

}  // namespace portavo
