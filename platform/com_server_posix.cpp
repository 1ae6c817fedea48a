/*
 * Offers a COM class to other processes over a Unix domain socket. Start binds the socket and runs
 * an acceptor thread, which checks the user of each client and passes it to AddConnection for a
 * channel and a reader thread. Readers post requests to the apartment thread, where they run and
 * are answered, while replies to the server's own calls go straight to the waiting
 * ServerTransport::Call. When the process locks reach zero, offers are suspended: new objects are
 * refused, but open connections stay. Withdraw ends an offer in a fixed order: acceptor, socket
 * file, connections, factory.
 */
#include "platform/com_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/com_channel.h"
#include "platform/com_socket.h"
#include "platform/sysroot.h"
#include "platform/unique_fd.h"

namespace portavo {
namespace {

// ERROR_FILENAME_EXCED_RANGE: the socket path does not fit a socket address.
constexpr std::int32_t kFileNameTooLong = 206;

// Only a lack of permission keeps its meaning; EADDRINUSE from bind, for one, becomes E_FAIL.
HRESULT SystemFailure(int error) {
  return error == EACCES || error == EPERM ? E_ACCESSDENIED : E_FAIL;
}

// The server's end of one connection. Requests to the client (calls on the
// client's callback objects) are made on the apartment thread; the reply
// comes in on the reader thread and is handed over here.
class ServerTransport final : public ComTransport {
 public:
  explicit ServerTransport(UniqueFd fd) : fd_(std::move(fd)) {}

  int fd() const { return fd_.get(); }

  HRESULT Call(WireMessage& request, WireMessage& reply) override {
    std::uint32_t callId = 0;
    {
      std::lock_guard lock(lock_);
      if (closed_) {
        return RPC_E_DISCONNECTED;
      }
      callId = nextCallId_++;
      // The empty slot must exist before the request goes out: the reply can arrive before Send
      // returns, and DeliverReply drops a reply that has no slot.
      pending_.emplace(callId, std::nullopt);
    }
    request.callId = callId;
    if (!Send(request)) {
      std::lock_guard lock(lock_);
      pending_.erase(callId);
      return RPC_E_DISCONNECTED;
    }
    // While the client answers, the apartment keeps serving its queue, as a
    // Windows apartment does during an outgoing call: the client may call
    // in again before it replies.
    for (;;) {
      {
        std::unique_lock lock(lock_);
        auto& slot = pending_[callId];
        // Looked at before closed_, so a reply that came in just before the connection ended still
        // counts.
        if (slot) {
          reply = std::move(*slot);
          pending_.erase(callId);
          return S_OK;
        }
        if (closed_) {
          pending_.erase(callId);
          return RPC_E_DISCONNECTED;
        }
      }
      ThreadMessage message;
      // Peeked without removing first, so that a quit message stays queued for the apartment's own
      // loop. While it is next in line, the call just waits for its reply.
      if (this_thread_queue::PeekNext(message, this_thread_queue::Peek::kKeep) &&
          message.message != kQuitMessage &&
          this_thread_queue::PeekNext(message, this_thread_queue::Peek::kRemove)) {
        // No lock is held here: the work may start another Call on this transport, which takes
        // lock_ itself.
        DispatchThreadMessage(message);
        continue;
      }
      std::unique_lock lock(lock_);
      // A reply stored between the check above and this wait gives no wake-up, and a newly posted
      // message does not signal arrived_. The 5 ms limit bounds both delays.
      arrived_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }

  bool Send(const WireMessage& message) override {
    std::lock_guard lock(writeLock_);
    return com_detail::WriteMessage(fd_.get(), message);
  }

  void Close() override {
    // Waiting calls are told first; the shutdown then makes a blocked read on the reader thread
    // return. The descriptor stays open until the transport is destroyed, so its number cannot be
    // reused under the reader.
    MarkClosed();
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

  void DeliverReply(WireMessage reply) {
    {
      std::lock_guard lock(lock_);
      const auto found = pending_.find(reply.callId);
      if (found == pending_.end()) {
        return;  // no call waits for it: dropped
      }
      found->second = std::move(reply);
    }
    arrived_.notify_all();
  }

  void MarkClosed() {
    {
      std::lock_guard lock(lock_);
      closed_ = true;
    }
    arrived_.notify_all();
  }

 private:
  UniqueFd fd_;
  std::mutex writeLock_;
  std::mutex lock_;
  std::condition_variable arrived_;
  // An empty value means the call is still waiting, a filled one that its reply has arrived.
  std::unordered_map<std::uint32_t, std::optional<WireMessage>> pending_;
  bool closed_ = false;
  std::uint32_t nextCallId_ = 1;
};

// The reader thread holds a plain pointer to its Connection, so a started reader must be joined
// before the Connection is destroyed.
struct Connection {
  std::shared_ptr<ComChannel> channel;
  ServerTransport* transport = nullptr;  // owned by the channel
  std::thread reader;
  std::atomic<bool> finished{false};
};

// Reads the client's messages and posts them to the apartment.
void ReadConnection(std::shared_ptr<ComChannel> channel, ServerTransport* transport,
                    MessageThreadId apartment, Connection* connection) {
  WireFrameReader reader;
  for (;;) {
    WireMessage message;
    if (com_detail::ReadMessage(transport->fd(), reader, message) !=
        com_detail::ReadResult::kMessage) {
      break;
    }
    if (message.kind == WireKind::kReply) {
      transport->DeliverReply(std::move(message));
      continue;
    }
    ThreadMessage work;
    // The copied channel pointer keeps the transport, which the channel owns, alive until the
    // apartment has run this, even if the reader has ended by then.
    work.work = [channel, transport, message = std::move(message)] {
      if (message.kind == WireKind::kRelease) {
        channel->HandleRelease(message);
        return;
      }
      WireMessage reply;
      channel->HandleRequest(message, reply);
      transport->Send(reply);
    };
    if (!PostMessageToThread(apartment, std::move(work))) {
      break;
    }
  }
  // The end of the stream, a malformed frame or a dead client: the
  // connection ends, and its references are released on the apartment.
  transport->Close();
  ThreadMessage work;
  work.work = [channel] { channel->Disconnect(); };
  PostMessageToThread(apartment, std::move(work));
  // The last use of the connection: once this is true, AddConnection may join the thread and
  // delete it.
  connection->finished = true;
}

}  // namespace

class ClassOffer::Impl : public std::enable_shared_from_this<ClassOffer::Impl> {
 public:
  CLSID clsid;
  std::string path;
  ino_t socketInode = 0;
  dev_t socketDevice = 0;
  UniqueFd listener;
  UniqueFd wakeRead;
  UniqueFd wakeWrite;
  ComPtr<IClassFactory> factory;  // touched on the apartment thread only
  MessageThreadId apartment = 0;
  std::atomic<bool> suspended{false};
  bool withdrawn = false;
  std::thread acceptor;
  mutable std::mutex connectionsLock;
  std::vector<std::unique_ptr<Connection>> connections;
  std::mutex socketLock;
  bool socketRemoved = false;

  // Removes the socket file when it is still the one this offer made (a
  // fresh server may have put its own there since).
  void RemoveSocket() {
    std::lock_guard lock(socketLock);
    if (socketRemoved) {
      return;
    }
    socketRemoved = true;
    struct stat status {};
    if (::lstat(path.c_str(), &status) == 0 && status.st_ino == socketInode &&
        status.st_dev == socketDevice) {
      ::unlink(path.c_str());
    }
  }

  // The flag comes first, so a client that got in before the file is removed is refused new
  // objects. Nothing clears it, so a later AddRefServerProcess does not revive the offer.
  void Suspend() {
    suspended = true;
    RemoveSocket();
  }

  void Accept();
  void AddConnection(UniqueFd fd);
};

namespace {

struct OfferList {
  std::mutex lock;
  std::vector<std::weak_ptr<ClassOffer::Impl>> offers;
  std::uint32_t processLocks = 0;
};

OfferList& Offers() {
  static OfferList* list = new OfferList;  // used until the process ends
  return *list;
}

}  // namespace

void ClassOffer::Impl::AddConnection(UniqueFd fd) {
  auto transportOwner = std::make_unique<ServerTransport>(std::move(fd));
  ServerTransport* transport = transportOwner.get();
  // Weak, because the offer owns its connections and a strong reference would form a cycle. Queued
  // work can outlive the offer; a request for a new object then gets CO_E_SERVER_STOPPING.
  std::weak_ptr<Impl> weakSelf = weak_from_this();
  auto channel =
      std::make_shared<ComChannel>([weakSelf](const IID& iid, ComPtr<IUnknown>& object) -> HRESULT {
        const std::shared_ptr<Impl> self = weakSelf.lock();
        if (!self || self->suspended || !self->factory) {
          return CO_E_SERVER_STOPPING;
        }
        return self->factory->CreateInstance(nullptr, iid, object.ReceiveVoid());
      });
  channel->SetTransport(std::move(transportOwner));
  auto connection = std::make_unique<Connection>();
  connection->channel = channel;
  connection->transport = transport;
  Connection* raw = connection.get();
  try {
    // The pointer raw stays valid when the owning pointer is moved into the list below.
    connection->reader = std::thread(ReadConnection, channel, transport, apartment, raw);
  } catch (const std::system_error&) {
    return;  // the connection closes with its channel
  }
  std::lock_guard lock(connectionsLock);
  // Connections whose reader has ended are done with.
  for (auto it = connections.begin(); it != connections.end();) {
    // Ended connections are cleared out only when a new one arrives; until then ConnectionCount
    // passes over them.
    if ((*it)->finished) {
      (*it)->reader.join();
      it = connections.erase(it);
    } else {
      ++it;
    }
  }
  connections.push_back(std::move(connection));
}

void ClassOffer::Impl::Accept() {
  const std::uint32_t ownUid = ::geteuid();
  for (;;) {
    struct pollfd waits[2] = {{listener.get(), POLLIN, 0}, {wakeRead.get(), POLLIN, 0}};
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    // Any event on the pipe ends the thread, even with a client waiting, so new arrivals cannot
    // hold up Withdraw.
    if (waits[1].revents != 0) {
      return;
    }
    if ((waits[0].revents & POLLIN) == 0) {
      continue;
    }
    UniqueFd client(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!client.valid()) {
      continue;
    }
    std::uint32_t peerUid = 0;
    if (!com_detail::PeerUserId(client.get(), peerUid) || !PeerUserAllowed(peerUid, ownUid)) {
      continue;  // refused: the descriptor closes here
    }
    AddConnection(std::move(client));
  }
}

std::string ClassOfferPath(const CLSID& clsid) { return com_detail::ClassOfferSocketPath(clsid); }

// A server running as user 1000 admits 1000 and 0 but refuses 1001.
bool PeerUserAllowed(std::uint32_t peerUid, std::uint32_t ownUid) {
  return peerUid == ownUid || peerUid == 0;
}

std::uint32_t AddRefServerProcess() {
  std::lock_guard lock(Offers().lock);
  return ++Offers().processLocks;
}

// Going from 2 to 1 only counts down; going from 1 to 0 suspends the living offers. A release at 0
// stays at 0 and suspends any offer started since. Offers are gathered under the lock, but their
// files are removed after it is free.
std::uint32_t ReleaseServerProcess() {
  std::vector<std::shared_ptr<ClassOffer::Impl>> stopping;
  std::uint32_t left = 0;
  {
    std::lock_guard lock(Offers().lock);
    if (Offers().processLocks > 0) {
      --Offers().processLocks;
    }
    left = Offers().processLocks;
    if (left == 0) {
      for (const auto& weak : Offers().offers) {
        if (auto offer = weak.lock()) {
          stopping.push_back(std::move(offer));
        }
      }
    }
  }
  for (const auto& offer : stopping) {
    offer->Suspend();
  }
  return left;
}

ClassOffer::ClassOffer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

ClassOffer::~ClassOffer() { Withdraw(); }

HRESULT ClassOffer::Start(const CLSID& clsid, ComPtr<IClassFactory> factory,
                          MessageThreadId apartment, std::unique_ptr<ClassOffer>& offer) {
  // Withdraws an offer the caller still holds here, so that its socket is not taken for another
  // server's below.
  offer.reset();
  SysrootError folderError;
  const auto folder = EnsureSystemFolder("run/classes", &folderError);
  if (!folder) {
    return SystemFailure(folderError.error);
  }
  // Only the owner may reach the offers; a folder others can enter could
  // let them swap a socket.
  struct stat folderStatus {};
  // The mask 077 covers the rights of group and others: mode 0700 passes, 0750 does not. lstat
  // does not follow a link, so a link to a folder is refused too.
  if (::lstat(folder->c_str(), &folderStatus) != 0 || !S_ISDIR(folderStatus.st_mode) ||
      folderStatus.st_uid != ::geteuid() || (folderStatus.st_mode & 077) != 0) {
    return E_ACCESSDENIED;
  }
  auto impl = std::make_shared<Impl>();
  impl->clsid = clsid;
  impl->path = ClassOfferPath(clsid);
  impl->factory = std::move(factory);
  impl->apartment = apartment;
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  // Equal is already too long, as the closing zero needs a place: on Linux sun_path has 108 bytes,
  // so at most 107 characters fit.
  if (impl->path.size() >= sizeof address.sun_path) {
    return HresultFromWin32(kFileNameTooLong);
  }
  std::memcpy(address.sun_path, impl->path.c_str(), impl->path.size() + 1);
  const auto* socketAddress = reinterpret_cast<const struct sockaddr*>(&address);

  struct stat existing {};
  // bind fails on a path that exists, even if nobody listens there, so a leftover file has to go
  // first. A connection that succeeds means a running server already offers the class.
  if (::lstat(impl->path.c_str(), &existing) == 0) {
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (probe.valid() && S_ISSOCK(existing.st_mode) &&
        ::connect(probe.get(), socketAddress, sizeof address) == 0) {
      return CO_E_OBJISREG;
    }
    // Nobody listens: what is left of a server that ended.
    ::unlink(impl->path.c_str());
  }
  impl->listener.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!impl->listener.valid()) {
    return SystemFailure(errno);
  }
  if (::bind(impl->listener.get(), socketAddress, sizeof address) != 0) {
    return SystemFailure(errno);
  }
  struct stat bound {};
  // Clients cannot connect before listen, so the mode is already 0600 when the first one gets in.
  // The status read here gives RemoveSocket the identity to compare with.
  if (::chmod(impl->path.c_str(), 0600) != 0 || ::lstat(impl->path.c_str(), &bound) != 0 ||
      ::listen(impl->listener.get(), 64) != 0) {
    // Saved before unlink, which can change errno.
    const int error = errno;
    ::unlink(impl->path.c_str());
    return SystemFailure(error);
  }
  impl->socketInode = bound.st_ino;
  impl->socketDevice = bound.st_dev;
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    const int error = errno;
    ::unlink(impl->path.c_str());
    return SystemFailure(error);
  }
  impl->wakeRead.Reset(wake[0]);
  impl->wakeWrite.Reset(wake[1]);
  try {
    // The thread gets a plain pointer and holds no reference, so it must be joined before the Impl
    // goes; Withdraw does that.
    impl->acceptor = std::thread([raw = impl.get()] { raw->Accept(); });
  } catch (const std::system_error&) {
    ::unlink(impl->path.c_str());
    return E_FAIL;
  }
  {
    std::lock_guard lock(Offers().lock);
    Offers().offers.push_back(impl);
  }
  offer.reset(new ClassOffer(std::move(impl)));
  return S_OK;
}

// A repeated call changes nothing. It belongs on the apartment thread, because it drops the
// factory.
HRESULT ClassOffer::Withdraw() {
  if (!impl_ || impl_->withdrawn) {
    return S_OK;
  }
  impl_->withdrawn = true;
  impl_->suspended = true;
  const char wake = 1;
  // One byte in the pipe ends the poll in Accept. After the join no AddConnection can run, so the
  // swap below takes every connection.
  [[maybe_unused]] const ssize_t written = ::write(impl_->wakeWrite.get(), &wake, 1);
  if (impl_->acceptor.joinable()) {
    impl_->acceptor.join();
  }
  impl_->RemoveSocket();
  std::vector<std::unique_ptr<Connection>> connections;
  {
    std::lock_guard lock(impl_->connectionsLock);
    connections.swap(impl_->connections);
  }
  for (const auto& connection : connections) {
    connection->channel->Disconnect();
    connection->reader.join();
  }
  connections.clear();
  impl_->factory.Reset();
  {
    std::lock_guard lock(Offers().lock);
    auto& offers = Offers().offers;
    // Entries whose offer is already gone are dropped along with this one.
    std::erase_if(offers, [this](const std::weak_ptr<Impl>& weak) {
      const auto offer = weak.lock();
      return !offer || offer == impl_;
    });
  }
  return S_OK;
}

std::size_t ClassOffer::ConnectionCount() const {
  std::lock_guard lock(impl_->connectionsLock);
  std::size_t open = 0;
  for (const auto& connection : impl_->connections) {
    if (!connection->finished) {
      ++open;
    }
  }
  return open;
}

}  // namespace portavo
