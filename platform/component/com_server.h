// The server side of the component runtime: offering a class to its
// clients, the process locks that decide when a local server may end, and
// the apartment of the server's main thread.
//
// On Windows this is the system's COM: the offer is CoRegisterClassObject
// (local server, many uses), the locks are CoAddRefServerProcess and
// CoReleaseServerProcess, and the system carries the calls to the main
// thread's message loop. On POSIX it is our stand-in:
//
// A class offer is a Unix socket at $PORTAVO_SYSROOT/run/classes/{CLSID}
// (folder 0700, socket 0600). A peer of another user id is refused (root is
// allowed). Each connection has a thread of its own that reads and writes
// its socket without ever blocking the apartment. The requests it reads wait
// in the connection's own bounded queue; the connection then gets a turn on
// the apartment thread's message queue, runs one request there when that
// thread's message loop dispatches it, and queues up again behind the others
// while more wait, so that clients take turns. A request that calls back
// its client keeps the apartment meanwhile: only that client's own requests
// run in the wait (others wait as for any call being run), and a client that
// does not answer a callback within the callback reply limit (30 seconds
// unless set) is given up on (RPC_E_TIMEOUT). What a client does not read is
// kept for it up to a limit, past which its connection ends. The objects a
// connection's client holds are released when the connection ends, also
// when the client died.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/component/automation_types.h"
#include "platform/processes/message_queue.h"

namespace portavo {

// The main thread of a server enters a single-threaded apartment before it
// offers anything: S_OK with `initialised` true when this call set it up
// (LeaveServerApartment undoes it then), S_OK with `initialised` false when
// there is nothing to set up or when the thread is in another apartment
// model already because the .NET runtime is loaded in the process (the
// runtime's own choice is kept); otherwise the system's failure. On POSIX
// nothing is to be set up.
HRESULT EnterServerApartment(bool& initialised);
void LeaveServerApartment();

#ifdef _WIN32
// An object of ours that must appear to the system as an interface of its
// own (a dual interface whose methods the system calls through their table
// slots) answers QueryInterface for this identifier with that interface: a
// system IUnknown pointer, with one reference for the caller. The platform
// asks for it when it hands an object of ours to the system; an object
// without one is shown as IUnknown and IDispatch.
// {6C1E2F0A-58B4-4D3E-9A0C-2F6B8E4D7A91}
inline constexpr IID kIidNativeObject{
    0x6C1E2F0A, 0x58B4, 0x4D3E, {0x9A, 0x0C, 0x2F, 0x6B, 0x8E, 0x4D, 0x7A, 0x91}};
#else
// The socket path of the class offer (nothing is created).
std::string ClassOfferPath(const CLSID& clsid);

// True when a peer of `peerUid` may call a server running as `ownUid`: the
// same user, or root.
bool PeerUserAllowed(std::uint32_t peerUid, std::uint32_t ownUid);

// How long a call to a client (a report to its progress callback, say) waits
// for the answer before the client is given up on with RPC_E_TIMEOUT. 30
// seconds until set; a limit below one millisecond counts as one. Process-wide
// and thread-safe; each call takes the limit set when it begins. (On Windows
// the system's COM decides.)
inline constexpr std::chrono::milliseconds kDefaultCallbackReplyTimeout = std::chrono::seconds(30);
void SetCallbackReplyTimeout(std::chrono::milliseconds limit);
std::chrono::milliseconds CallbackReplyTimeout();
#endif

// Process locks. Adding takes one lock on the process; releasing drops one
// and returns how many remain. When none remains, every class offer of the
// process stops handing out its class at once (its socket is removed and
// activation requests that still arrive get CO_E_SERVER_STOPPING), so that
// the next activation starts a fresh server (the system does the same on
// Windows). Thread-safe.
std::uint32_t AddRefServerProcess();
std::uint32_t ReleaseServerProcess();

class ClassOffer {
 public:
  // Offers `factory`'s class: every client may create instances through it
  // (many uses). Calls run on the thread `apartment`, whose message loop must
  // dispatch them (on Windows the calling thread, which is that apartment).
  // CO_E_OBJISREG when a live server offers the class already (a stale
  // socket of an ended server is replaced), E_ACCESSDENIED when the classes
  // folder belongs to another user or is open to others, otherwise the
  // system's failure as a result code.
  static HRESULT Start(const CLSID& clsid, ComPtr<IClassFactory> factory, MessageThreadId apartment,
                       std::unique_ptr<ClassOffer>& offer);

  // Withdraws the offer: no new client gets in, the socket goes (when it is
  // still this offer's), every connection ends and the objects its client
  // held are released, then the factory. Must run on the apartment thread.
  // S_OK. Idempotent; the destructor withdraws too.
  HRESULT Withdraw();
  ~ClassOffer();

  // How many connections are open (for tests; 0 on Windows, where the
  // system does not tell).
  std::size_t ConnectionCount() const;

  class Impl;

 private:
  explicit ClassOffer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace portavo
