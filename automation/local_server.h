// The local-server host: the process that registers an automation class or
// serves it to clients of the component runtime.
//
// Started with a registration switch it writes or removes the class's
// registration and its type library's and ends; started any other way (the
// runtime starts it with "-Embedding" when a client asks for the class) it
// offers the class, runs the message loop on its main thread (every call of
// every client runs there, one at a time), creates one shared object at the
// first activation and ends as soon as the last client has let go.
//
// A class plugs in with one LocalServerClass entry: its registration data
// and the creator of the shared object.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/component/automation_types.h"
#include "platform/component/class_registration.h"
#include "platform/component/type_library.h"
#include "platform/component/unknown_impl.h"
#include "platform/registry/registry.h"

namespace portavo {

struct LocalServerClass {
  // CLSID, "NAME Class", the type library's id and the version text.
  ClassRegistration registration;
  // The compiled-in type library; registered with the class.
  const TypeLibraryDescription* typeLibrary = nullptr;
  // Creates the object with one reference for the caller, on the main
  // thread: the shared object (the class factory keeps it), called at most
  // once per process; or, with `objectPerClient`, each client's own object,
  // called for every activation.
  std::function<HRESULT(ComPtr<IUnknown>& object)> create;
  // Every activation gets an object of its own instead of the shared one.
  bool objectPerClient = false;
};

enum class ServerSwitch {
  kServe,
  kRegServer,
  kUnregServer,
  kRegServerPerUser,
  kUnregServerPerUser
};

// Looks at every "-" or "/" of the command line (the program's own path
// included) and compares the text after it, up to the next blank, tab or
// the end, with the switch words without regard to case. The first word
// that matches decides; none means serving.
ServerSwitch ParseServerSwitch(std::wstring_view commandLine);

// Whether `argument` is a switch the server knows: "-" or "/" and, without
// regard to case, one of the four registration words or "Embedding" or
// "Automation" (which the component runtime adds when it starts the server,
// and which mean serving).
bool IsServerSwitch(std::wstring_view argument);

// The command line of this process as its argument vector reads back: the
// arguments quoted by the Windows rules and joined by blanks.
std::wstring CommandLineOfArguments(int argc, const char* const* argv);

// Registration: the class key, then the type library (module path of 260
// characters or more: kPathTooLongResult). S_OK or the first failure;
// steps already done stay done.
HRESULT RegisterServer(Registry& registry, RegistrationScope scope, const LocalServerClass& entry,
                       std::wstring_view modulePath);
// Unregistration: the class key (never the CLSID key), then the type
// library. S_OK or the first failure.
HRESULT UnregisterServer(Registry& registry, RegistrationScope scope,
                         const LocalServerClass& entry);

struct LocalServerOptions {
  // The wait after the offer is withdrawn, before the process ends.
  std::uint32_t pauseMs = 1000;
};

// The host's entry: enters the main thread's apartment (its failure is the
// exit code), parses `commandLine`, registers, unregisters or serves, leaves
// the apartment again and returns the exit code: the result of a
// registration switch (0 or the first failure), otherwise of serving (the failure of offering the class,
// E_FAIL when the shutdown monitor cannot start, else the result of
// withdrawing the offer, 0).
int RunLocalServer(const LocalServerClass& entry, std::wstring_view commandLine,
                   const LocalServerOptions& options = {});

// Process locks of the host. The shared object takes one when its count
// goes from 1 to 2 (the first client reference beside the factory's) and
// releases it when the count goes back from 2 to 1; LockServer of the class
// factory takes and releases them too. When the last lock goes, the
// shutdown event is set and the server ends its message loop.
void LockServerModule();
void UnlockServerModule();

// IUnknown of an object of the host that holds one of the process locks
// above while its count is `kLockedFrom` or more: the lock is taken when the
// count rises to it and released when the count falls below it. Every call
// comes on the main thread.
template <std::uint32_t kLockedFrom, typename Interface, IID... Iids>
class ServerLockingObject : public UnknownImpl<Interface, Iids...> {
 private:
  void ReferenceAdded(std::uint32_t count) final {
    if (count == kLockedFrom) {
      LockServerModule();
    }
  }
  void ReferenceDropped(std::uint32_t count) final {
    if (count == kLockedFrom - 1) {
      UnlockServerModule();
    }
  }
};

// The shared object (the class factory keeps one reference): locked while
// anyone beside the factory holds it.
template <typename Interface, IID... Iids>
using SharedServerObject = ServerLockingObject<2, Interface, Iids...>;

// An object that keeps the server process alive for as long as anyone holds
// it: locked from its first reference to its last.
template <typename Interface, IID... Iids>
using ServerProcessObject = ServerLockingObject<1, Interface, Iids...>;

}  // namespace portavo
