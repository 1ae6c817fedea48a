// The client side of the component runtime: activation of a class served by
// a local server.
//
// On Windows activation is the system's (CoCreateInstance for a local
// server, in a single-threaded apartment that the first activation of a
// thread sets up); the proxy it gives is shown through our interfaces.
// While a call waits for its reply the system serves the server's calls on
// the objects the client lent it, on the same thread. The rest of this
// text is about the POSIX stand-in.
//
// Activation reads the class's LocalServer32 command (the user's
// registration first, then the machine's). When a server offers the class
// already, the client connects to it. Otherwise it starts the registered
// command with "-Embedding" (the command split by the Windows rules, so the
// quoted path with its blanks stays one argument) and waits for the offer.
// A named mutex per class keeps two clients from starting two servers.
//
// The object returned is a proxy: its IUnknown and IDispatch methods travel
// to the server and run there on its apartment thread. Objects the client
// passes as arguments (callbacks) are lent to the server; while the client
// waits for a reply it serves the server's calls on them (QueryInterface and
// the IDispatch methods) and takes back the references the server lets go.
// The connection ends when the last proxy of it is released (or the client
// ends); the server then releases everything the client held, and the
// client releases every object it had lent.
//
// A proxy and everything it hands out belong to the thread that activated
// it; calls through it block that thread until the server replies.
#pragma once

#include <cstdint>

#include "platform/component/automation_types.h"

namespace portavo {

struct ActivationOptions {
  // How long to wait for a started server to offer the class (and for
  // another client that is starting one). POSIX only: on Windows the
  // system's own limit applies.
  std::uint32_t startTimeoutMs = 30000;
};

// Creates an instance of `clsid` in its local server and returns its
// interface `iid` in `object`. REGDB_E_CLASSNOTREG when no registration
// names a server; CO_E_SERVER_EXEC_FAILURE when the server cannot be started
// or offers no class in time; E_ACCESSDENIED when the offer belongs to
// another user; otherwise the server's own result (E_NOINTERFACE,
// CLASS_E_NOAGGREGATION...). `object` is null on failure.
HRESULT CreateLocalServerInstance(const CLSID& clsid, const IID& iid, ComPtr<IUnknown>& object,
                                  const ActivationOptions& options = {});

#ifndef _WIN32
// Connects to the running server of `clsid` only, never starting one:
// CO_E_SERVER_EXEC_FAILURE when none offers the class.
HRESULT ConnectLocalServerInstance(const CLSID& clsid, const IID& iid, ComPtr<IUnknown>& object);
#endif

}  // namespace portavo
