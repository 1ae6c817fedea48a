// The service side on Windows. A process that the service manager started
// hands its main thread to the service dispatcher, which runs the work on the
// service's own thread and brings the manager's controls to our handler.
// Stop requests of every source (the stop control, the console, another
// process through RequestProgramStop) meet in one count that the work takes
// from.
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "platform/services/service_manager.h"
#include "util/unique_handle.h"
#include "util/windows_error.h"

namespace portavo {
namespace {

using Milliseconds = std::chrono::milliseconds;

// How long the stop control's handler waits for the work to answer. The
// manager of Windows gives a handler 30 s before it tells the caller that the
// service did not answer.
constexpr DWORD kControlAnswerLimitMs = 20000;
// The wait hint of the start pending told before the work runs, as the
// manager itself gives a service that has just been started.
constexpr DWORD kStartWaitHint = 2000;

// The event through which RequestProgramStop reaches process `pid`, in the
// global namespace, so that a program of another session (a service) is
// reached too.
std::wstring StopEventName(DWORD pid) {
  return L"Global\\PortavoStopRequest." + std::to_wstring(pid);
}

// True when the parent of this process is the service manager (services.exe).
// The dispatcher tells the same by failing, but only once it has given up
// waiting for the manager (10 s under Wine), which a plain process cannot
// afford.
bool StartedByServiceManager() {
  const UniqueHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) {
    return false;
  }
  const DWORD self = ::GetCurrentProcessId();
  DWORD parent = 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  if (parent == 0) {
    return false;
  }
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    if (entry.th32ProcessID == parent) {
      return ::lstrcmpiW(entry.szExeFile, L"services.exe") == 0;
    }
  }
  return false;
}

class WindowsServiceSession final : public ServiceSession {
 public:
  WindowsServiceSession()
      : requests_(::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr)),
        stopEvent_(::CreateEventW(nullptr, FALSE, FALSE,
                                  StopEventName(::GetCurrentProcessId()).c_str())) {}

  bool isService() const override { return statusHandle_ != nullptr; }

  bool Report(std::uint32_t state, std::uint32_t checkPoint, std::uint32_t waitHint) override {
    if (state < kServiceStopped || state > kServicePaused) {
      errno = EINVAL;
      return false;
    }
    if (statusHandle_ != nullptr && state != kServiceStopped &&
        !Tell(state, checkPoint, waitHint, NO_ERROR, 0)) {
      errno = LastErrorAsErrno();
      return false;
    }
    const std::lock_guard lock(mutex_);
    answered_ = taken_;
    changed_.notify_all();
    return true;
  }

  bool WaitForStopRequest(std::optional<Milliseconds> limit) override {
    DWORD wait = INFINITE;
    if (limit) {
      wait = static_cast<DWORD>(
          std::clamp<std::int64_t>(limit->count(), 0, std::int64_t{INFINITE} - 1));
    }
    HANDLE sources[2] = {requests_.get(), stopEvent_.get()};
    const DWORD count = stopEvent_.valid() ? 2 : 1;
    const DWORD got = ::WaitForMultipleObjects(count, sources, FALSE, wait);
    if (got >= WAIT_OBJECT_0 + count) {
      return false;
    }
    const std::lock_guard lock(mutex_);
    ++taken_;
    return true;
  }

  // A stop request from this process (the control handler, the console).
  void Request() { ::ReleaseSemaphore(requests_.get(), 1, nullptr); }

  // The stop control: a request, answered once the work has taken one and
  // reported since, or has returned.
  void RequestAndAwaitAnswer() {
    std::unique_lock lock(mutex_);
    const std::uint64_t before = taken_;
    Request();
    changed_.wait_for(lock, Milliseconds(kControlAnswerLimitMs),
                      [&] { return ended_ || answered_ > before; });
  }

  // Waits up to `limit` for the work to return.
  void AwaitEnd(Milliseconds limit) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return ended_; });
  }

  int Run(const ServiceBody& body) {
    const int result = body(*this);
    const std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
    return result;
  }

  // ServiceMain's part: the work as the service `name`.
  void RunAsService(const wchar_t* name, const ServiceBody& body);

  int result() const { return result_; }

 private:
  bool Tell(std::uint32_t state, std::uint32_t checkPoint, std::uint32_t waitHint, DWORD exitCode,
            DWORD specificExitCode) {
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    // Stops are offered while the service runs only: the manager of
    // Windows refuses them in the pending states anyway.
    status.dwControlsAccepted =
        state == kServiceRunning || state == kServicePaused ? SERVICE_ACCEPT_STOP : 0;
    status.dwWin32ExitCode = exitCode;
    status.dwServiceSpecificExitCode = specificExitCode;
    status.dwCheckPoint = checkPoint;
    status.dwWaitHint = waitHint;
    return ::SetServiceStatus(statusHandle_, &status) != FALSE;
  }

  static DWORD WINAPI Handler(DWORD control, DWORD, void*, void* context) {
    auto* session = static_cast<WindowsServiceSession*>(context);
    switch (control) {
      case SERVICE_CONTROL_STOP:
        session->RequestAndAwaitAnswer();
        return NO_ERROR;
      case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
      default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
  }

  UniqueHandle requests_;
  UniqueHandle stopEvent_;
  SERVICE_STATUS_HANDLE statusHandle_ = nullptr;
  int result_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t taken_ = 0;     // requests the work has taken
  std::uint64_t answered_ = 0;  // taken_ at the work's last report
  bool ended_ = false;
};

void WindowsServiceSession::RunAsService(const wchar_t* name, const ServiceBody& body) {
  statusHandle_ = ::RegisterServiceCtrlHandlerExW(name, &Handler, this);
  if (statusHandle_ == nullptr) {
    return;  // the manager gives up on the service
  }
  Tell(kServiceStartPending, 0, kStartWaitHint, NO_ERROR, 0);
  result_ = Run(body);
  // The program's own exit code stands beside the Win32 one, as the
  // manager expects of a service with errors of its own.
  Tell(kServiceStopped, 0, 0, result_ == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR,
       static_cast<DWORD>(result_));
}

// The session and work of this process, for the callbacks that get no
// context of ours (ServiceMain, the console's handler).
std::atomic<WindowsServiceSession*> activeSession{nullptr};
const ServiceBody* activeBody = nullptr;

void WINAPI ServiceMain(DWORD argc, wchar_t** argv) {
  WindowsServiceSession* session = activeSession.load();
  if (session != nullptr && argc > 0) {
    session->RunAsService(argv[0], *activeBody);
  }
}

BOOL WINAPI ConsoleHandler(DWORD event) {
  WindowsServiceSession* session = activeSession.load();
  if (session == nullptr) {
    return FALSE;
  }
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      session->Request();
      return TRUE;
    case CTRL_CLOSE_EVENT:
      // The process ends when this returns: give the work its time.
      session->Request();
      session->AwaitEnd(Milliseconds(4000));
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

int RunServiceProgram(const ServiceBody& body) {
  WindowsServiceSession session;
  activeBody = &body;
  activeSession.store(&session);
  ::SetConsoleCtrlHandler(&ConsoleHandler, TRUE);
  int result = 0;
  wchar_t ownProcess[] = L"";  // a service of its own process has no name here
  const SERVICE_TABLE_ENTRYW table[] = {{ownProcess, &ServiceMain}, {nullptr, nullptr}};
  if (StartedByServiceManager() && ::StartServiceCtrlDispatcherW(table)) {
    result = session.result();
  } else {
    // A plain process, or one the manager no longer waits for.
    result = session.Run(body);
  }
  ::SetConsoleCtrlHandler(&ConsoleHandler, FALSE);
  activeSession.store(nullptr);
  activeBody = nullptr;
  return result;
}

int RequestProgramStop(int pid) {
  if (pid <= 0) {
    return ESRCH;
  }
  const UniqueHandle event(
      ::OpenEventW(EVENT_MODIFY_STATE, FALSE, StopEventName(static_cast<DWORD>(pid)).c_str()));
  if (!event.valid()) {
    const DWORD error = ::GetLastError();
    return error == ERROR_ACCESS_DENIED ? EPERM : ESRCH;
  }
  return ::SetEvent(event.get()) ? 0 : LastErrorAsErrno();
}

}  // namespace portavo
