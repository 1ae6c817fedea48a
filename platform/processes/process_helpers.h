// Process helpers: start a child and wait for it, capture a child's output,
// start a child and wait for a named mutex while serving the thread's message
// queue, and read another process's command line.
//
// Texts are UTF-8. A child is started from a program path and an argument
// text: the command line is a double quote, the path, a double quote, a blank
// and the argument text, split into the argument vector by the Windows rules
// (platform/command_line.h), so the child sees exactly the arguments a
// Windows program would. The program itself is the path as given (no search
// of PATH). Texts grow as needed; nothing is cut to a fixed length.
//
// Results: -1 means the child could not be started, and errno then holds why
// (so GetSystemErrorText(-1, ...) right after the call explains it); the
// helpers that take a `notStarted` status also give the reason there, where
// nothing run after the call can overwrite it. The
// program path cannot hold a double quote or a zero character, nor the
// argument text a zero character (EINVAL). The helpers keep no state and may
// run on any thread; they block it as each one says.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/processes/child_process.h"
#include "platform/processes/process_table.h"
#include "platform/system/clock.h"
#include "util/system_status.h"

namespace portavo {

inline constexpr int kChildNotStarted = -1;

// Results of RunProcessWaitForMutex.
inline constexpr int kMutexAppeared = 0;
inline constexpr int kMutexWaitClosed = -2;    // a close message was dispatched
inline constexpr int kMutexWaitTimedOut = -3;  // the limit passed first

// The argument vector of the command line built from `executable` and
// `arguments` as described above; false (errno EINVAL) when the path cannot
// be written in a command line.
bool ComposeArgumentVector(std::string_view executable, std::string_view arguments,
                           std::vector<std::string>& argv);

// Starts the child with our standard streams and waits, without limit, until
// it ends. Returns its exit code (0 when it cannot be read), or -1. On
// Windows the exit code is the child's own 32-bit code as an int, so a
// child that ends with -1 cannot be told from one that did not start.
int RunProcessAndWait(std::string_view executable, std::string_view arguments,
                      SystemStatus* notStarted = nullptr);

// Starts the child with our standard input and its standard output and
// standard error together into a pipe; reads everything until the child's
// end, trims white space (blank, tab, line feed, vertical tab, form feed,
// carriage return) at both ends into `output` (replaced, bytes as written),
// and returns the exit code (0 when it cannot be read). On -1 `output` is
// unchanged. Large outputs are read as they come, so the child never blocks
// on a full pipe. `options` may ask for more (a child that ends with us,
// variables of its own); the output is captured whatever they say.
int RunProcessCaptureOutput(std::string_view executable, std::string_view arguments,
                            std::string& output, SystemStatus* notStarted = nullptr,
                            const ChildStartOptions& options = {});

// Starts the child detached from us (a session of its own, standard streams
// on /dev/null or NUL; it runs on in every case and is never waited for here) and
// waits until the named mutex `mutexName` exists ("Global\" is put before it
// when UseGlobalNamespace says so), until `timeoutMs` milliseconds have
// passed on `clock`, or until a close message of the calling thread's queue
// is dispatched. Meanwhile every other message of the queue is dispatched,
// so work posted to this thread runs inside the wait; between attempts the
// thread sleeps until a message is posted or a few milliseconds have passed.
// Returns 0, -1 (not started; also for a mutex name that is refused, errno
// EINVAL, before anything starts), -2 or -3.
int RunProcessWaitForMutex(std::string_view executable, std::string_view arguments,
                           std::string_view mutexName, std::uint32_t timeoutMs,
                           const Clock& clock = SystemClock());

// Takes every message waiting in the calling thread's queue and dispatches
// it. Returns 16 (kCloseMessage) as soon as a close message was dispatched,
// else 0 once the queue is empty. The quit message is not taken: it stays
// for the thread's own message loop, which must still see it.
std::uint32_t PumpWindowMessages();

// Whether named mutexes shared with other programs live in the global
// namespace. Always true here, as on every system the program runs on.
bool UseGlobalNamespace();

// Replaces `arguments` with the whole argument vector of process `pid`, the
// program first. False (and `arguments` empty) when it cannot be read.
bool ReadProcessCommandLine(int pid, std::vector<std::string>& arguments,
                            const ProcessTable& table = SystemProcessTable());

}  // namespace portavo
