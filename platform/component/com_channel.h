// One connection of the component runtime stand-in seen from either end:
// the objects this end lends to the peer (exports), the proxies that stand
// for the peer's objects here (imports), and the handling of the peer's
// requests. The server and the client differ only in their transport (how a
// request reaches the other end and how this end waits for the reply).
//
// Messages (fields of com_wire.h):
//   CreateInstance  request: iid. reply: result, values[0] the object.
//   QueryInterface  request: object id, iid. reply: result, values[0].
//   GetTypeInfoCount request: object id. reply: result, number = count.
//   GetIDsOfNames   request: object id, iid, names, number = locale.
//                   reply: result, ids.
//   Invoke          request: object id, dispatch id, iid, number = locale,
//                   flags, values = the arguments last first (an out
//                   parameter travels as its by-reference type).
//                   reply: result, number = argument error, values[0] the
//                   result value, values[1 + i] the new value of argument i
//                   when it is by reference (else empty). With the result
//                   DISP_E_EXCEPTION: number = the exception's result code,
//                   names = its source and its description.
//   Release         object id, number = how many references to drop.
// Every object reference sent with owner kSender carries one reference the
// sender keeps for the receiver; the receiver's proxy gives them all back
// with one Release when it is let go. Object id 0 is never used.
//
// Threads: a channel is used by one thread (the server's main thread, or the
// client's calling thread); only Disconnect may come from another, and the
// transport's own lock keeps writes whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/component/automation_types.h"
#include "platform/component/com_wire.h"

namespace portavo {

// How requests leave this end.
class ComTransport {
 public:
  virtual ~ComTransport() = default;
  // Sends `request` and waits for its reply, serving the peer's requests to
  // this end meanwhile. RPC_E_DISCONNECTED when the connection ends first.
  virtual HRESULT Call(WireMessage& request, WireMessage& reply) = 0;
  // Sends a message that has no reply; false when the connection is gone.
  virtual bool Send(const WireMessage& message) = 0;
  // Ends the connection (both directions); a waiting Call returns.
  virtual void Close() = 0;
};

class RemoteObjectProxy;

class ComChannel : public std::enable_shared_from_this<ComChannel> {
 public:
  // Makes the object a CreateInstance request asks for; empty on the client
  // side (such a request then gets E_NOTIMPL).
  using Creator = std::function<HRESULT(const IID& iid, ComPtr<IUnknown>& object)>;

  explicit ComChannel(Creator creator = {});
  ~ComChannel();
  ComChannel(const ComChannel&) = delete;
  ComChannel& operator=(const ComChannel&) = delete;

  // Installs the transport; the channel owns it from now on.
  void SetTransport(std::unique_ptr<ComTransport> transport);
  ComTransport* transport() const { return transport_.get(); }

  // Asks the peer's class object for an instance (client side).
  HRESULT CreateRemoteInstance(const IID& iid, ComPtr<IUnknown>& object);

  // Answers one request of the peer into `reply`. A reply that would not
  // fit a frame becomes one with E_OUTOFMEMORY (what it lent stays lent
  // until the connection ends).
  void HandleRequest(const WireMessage& request, WireMessage& reply);
  // Drops the references a Release message gives back.
  void HandleRelease(const WireMessage& message);

  // The connection has ended: every object lent to the peer is released,
  // and every proxy fails with RPC_E_DISCONNECTED from now on. Runs on the
  // channel's own thread. Idempotent.
  void Disconnect();
  bool disconnected() const { return disconnected_; }

  // How many of this end's objects the peer holds (for tests).
  std::size_t ExportCount() const { return exports_.size(); }

  // Marshaling of values between Variant and the wire; used by the proxies.
  WireValue MarshalValue(const Variant& value);
  // A Variant that owns what it holds (a proxy for the peer's objects).
  Variant UnmarshalValue(const WireValue& value);

  // Sends `request` through the transport (RPC_E_DISCONNECTED when none;
  // E_INVALIDARG, with the connection kept, when it does not fit a frame).
  HRESULT Call(WireMessage& request, WireMessage& reply);
  // A proxy gives back `count` references to object `id`.
  void ReleaseRemote(std::uint64_t id, std::uint32_t count);
  void ForgetProxy(std::uint64_t id);

 private:
  struct Export {
    ComPtr<IUnknown> object;
    std::uint32_t references = 0;
  };

  WireObjectRef ExportObject(IUnknown* object);
  // A kVtUnknown value that lends `object` to the peer.
  WireValue LentObjectValue(IUnknown* object);
  ComPtr<IUnknown> ImportObject(const WireObjectRef& ref);
  IUnknown* FindExport(std::uint64_t id) const;
  void AnswerRequest(const WireMessage& request, WireMessage& reply);
  void HandleInvoke(const WireMessage& request, WireMessage& reply);

  Creator creator_;
  std::unique_ptr<ComTransport> transport_;
  bool disconnected_ = false;
  std::uint64_t nextExportId_ = 1;
  std::unordered_map<std::uint64_t, Export> exports_;
  std::unordered_map<IUnknown*, std::uint64_t> exportIds_;
  std::unordered_map<std::uint64_t, RemoteObjectProxy*> imports_;
};

}  // namespace portavo
