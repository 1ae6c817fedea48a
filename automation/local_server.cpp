/*
 * Runs one process either as a registration tool that ends at once or as a server whose main
 * thread dispatches client calls from its message queue. RunLocalServer enters the apartment, lets
 * ParseServerSwitch choose, and hands over to RegistrationAction or Serve. While serving, two
 * threads cooperate: UnlockServerModule sets the shutdown event when the last process lock goes,
 * and a monitor thread turns that event into a quit message for the main thread. The event is the
 * state they share, guarded by its own mutex. Serve clears it before the monitor starts and joins
 * the monitor before returning.
 */
#include "automation/local_server.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "automation/class_factory.h"
#include "platform/component/com_server.h"
#include "platform/processes/command_line.h"
#include "platform/processes/message_queue.h"
#include "platform/processes/process_table.h"
#include "util/text.h"

namespace portavo {
namespace {

// The shutdown event: auto-resetting, set when the last process lock goes.
struct ShutdownEvent {
  std::mutex lock;
  std::condition_variable signalled;
  bool set = false;
};

ShutdownEvent& Shutdown() {
  static ShutdownEvent* event = new ShutdownEvent;  // lives until the process ends
  return *event;
}

void SetShutdownEvent() {
  {
    // The flag changes under the mutex so that a waiter cannot miss it between testing the flag
    // and going to sleep.
    std::lock_guard lock(Shutdown().lock);
    Shutdown().set = true;
  }
  Shutdown().signalled.notify_all();
}

void WaitForShutdownEvent() {
  std::unique_lock lock(Shutdown().lock);
  // The predicate covers a signal set before the wait began as well as a spurious wakeup.
  Shutdown().signalled.wait(lock, [] { return Shutdown().set; });
  Shutdown().set = false;
}

bool IsSwitchEnd(wchar_t c) { return c == L' ' || c == L'\t'; }

HRESULT RegistrationAction(const LocalServerClass& entry, ServerSwitch which) {
  const RegistrationScope scope =
      which == ServerSwitch::kRegServerPerUser || which == ServerSwitch::kUnregServerPerUser
          ? RegistrationScope::kUser
          : RegistrationScope::kMachine;
  RegStatus status = kRegOk;
  std::unique_ptr<Registry> registry = OpenSystemRegistry(&status);
  if (!registry) {
    return HresultFromWin32(status);
  }
  // Removal is decided before the module path is looked up, so it does not depend on finding the
  // executable.
  if (which == ServerSwitch::kUnregServer || which == ServerSwitch::kUnregServerPerUser) {
    return UnregisterServer(*registry, scope, entry);
  }
  const std::optional<std::string> module = RunningExecutablePath();
  if (!module) {
    return E_FAIL;
  }
  return RegisterServer(*registry, scope, entry, Utf8ToWideLenient(*module));
}

HRESULT Serve(const LocalServerClass& entry, MessageThreadId mainThread,
              const LocalServerOptions& options) {
  // 1. Offer the class; the offer keeps the factory's only reference.
  std::unique_ptr<ClassOffer> offer;
  HRESULT result =
      ClassOffer::Start(entry.registration.clsid,
                        entry.objectPerClient ? PerClientClassFactory::Create(entry.create)
                                              : SingletonClassFactory::Create(entry.create),
                        mainThread, offer);
  if (Failed(result)) {
    return result;
  }
  // 2. The shutdown monitor.
  {
    std::lock_guard lock(Shutdown().lock);
    // A finished Serve leaves the flag set: its closing SetShutdownEvent may come after the
    // monitor has consumed the first signal and gone. Without this reset, the next monitor in the
    // same process would post a quit immediately.
    Shutdown().set = false;
  }
  std::thread monitor;
  try {
    monitor = std::thread([mainThread] {
      WaitForShutdownEvent();
      PostQuitToThread(mainThread);
    });
  } catch (const std::system_error&) {
    // No thread was started, so `monitor` is not joinable and may be destroyed without a join.
    return E_FAIL;
  }
  // 3. The message loop: every call of every client runs here.
  ThreadMessage message;
  while (this_thread_queue::Get(message)) {
    DispatchThreadMessage(message);
  }
  // 4. Withdraw the offer: the connections end, the factory goes and with
  // it the shared object.
  result = offer->Withdraw();
  offer.reset();
  // 5. The pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(options.pauseMs));
  // A loop ended by another quit leaves the monitor waiting.
  SetShutdownEvent();
  // If the monitor's own quit ended the loop, it has already finished and the join returns at
  // once; otherwise the event just set wakes it first.
  monitor.join();
  return result;
}

}  // namespace

namespace {

struct SwitchWord {
  std::wstring_view text;
  ServerSwitch which;
};

// The switch words, in the order ParseServerSwitch tries them.
constexpr SwitchWord kSwitchWords[] = {
    {L"UnregServer", ServerSwitch::kUnregServer},
    {L"RegServer", ServerSwitch::kRegServer},
    {L"UnregServerPerUser", ServerSwitch::kUnregServerPerUser},
    {L"RegServerPerUser", ServerSwitch::kRegServerPerUser},
    {L"Embedding", ServerSwitch::kServe},
    {L"Automation", ServerSwitch::kServe},
};

}  // namespace

bool IsServerSwitch(std::wstring_view argument) {
  if (argument.size() < 2 || (argument[0] != L'-' && argument[0] != L'/')) {
    return false;
  }
  for (const SwitchWord& candidate : kSwitchWords) {
    if (RegistryNamesEqual(argument.substr(1), candidate.text)) {
      return true;
    }
  }
  return false;
}

// The scan moves on by one character, not to the end of the word, so separators inside a path
// start words too. For "/opt/x -RegServer" the words tried are "opt/x", "x" and "RegServer", and
// the last one matches.
ServerSwitch ParseServerSwitch(std::wstring_view commandLine) {
  for (std::size_t at = 0; at < commandLine.size(); ++at) {
    if (commandLine[at] != L'-' && commandLine[at] != L'/') {
      continue;
    }
    std::size_t end = at + 1;
    while (end < commandLine.size() && !IsSwitchEnd(commandLine[end])) {
      ++end;
    }
    const std::wstring_view word = commandLine.substr(at + 1, end - at - 1);
    for (const SwitchWord& candidate : kSwitchWords) {
      // Serving words are passed over, so "-Embedding -RegServer" still registers.
      if (candidate.which != ServerSwitch::kServe && RegistryNamesEqual(word, candidate.text)) {
        return candidate.which;
      }
    }
  }
  return ServerSwitch::kServe;
}

std::wstring CommandLineOfArguments(int argc, const char* const* argv) {
  std::vector<std::wstring> arguments;
  for (int i = 0; i < argc; ++i) {
    arguments.push_back(Utf8ToWideLenient(argv[i]));
  }
  return JoinArguments(arguments);
}

HRESULT RegisterServer(Registry& registry, RegistrationScope scope, const LocalServerClass& entry,
                       std::wstring_view modulePath) {
  // The application's own script writes nothing; the class script comes
  // first, then the type library.
  HRESULT result = RegisterLocalServerClass(registry, scope, entry.registration, modulePath);
  // A class without a type library is finished here, and the path limit below does not apply to
  // it.
  if (Failed(result) || entry.typeLibrary == nullptr) {
    return result;
  }
  if (modulePath.size() >= kMaxModulePath) {
    return kPathTooLongResult;
  }
  // The library names no help file, so no help folder is given.
  return RegisterTypeLibrary(registry, scope, *entry.typeLibrary, modulePath, L"");
}

HRESULT UnregisterServer(Registry& registry, RegistrationScope scope,
                         const LocalServerClass& entry) {
  HRESULT result = UnregisterLocalServerClass(registry, scope, entry.registration.clsid);
  if (Failed(result) || entry.typeLibrary == nullptr) {
    return result;
  }
  return UnregisterTypeLibrary(registry, scope, *entry.typeLibrary);
}

int RunLocalServer(const LocalServerClass& entry, std::wstring_view commandLine,
                   const LocalServerOptions& options) {
  // This thread is the apartment: its queue carries every incoming call.
  const MessageThreadId mainThread = CurrentMessageThreadId();
  bool initialised = false;
  const HRESULT entered = EnterServerApartment(initialised);
  if (Failed(entered)) {
    return entered;
  }
  const ServerSwitch which = ParseServerSwitch(commandLine);
  const HRESULT result = which != ServerSwitch::kServe ? RegistrationAction(entry, which)
                                                       : Serve(entry, mainThread, options);
  // Leaves the apartment only if this call entered it, and only after Serve has withdrawn its
  // offer.
  if (initialised) {
    LeaveServerApartment();
  }
  return result;
}

void LockServerModule() { AddRefServerProcess(); }

void UnlockServerModule() {
  // The quit travels through the main thread's queue, so a call that drops the last lock there
  // finishes before the loop ends.
  if (ReleaseServerProcess() == 0) {
    SetShutdownEvent();
  }
}

}  // namespace portavo
