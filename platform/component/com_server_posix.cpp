#include "platform/component/com_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/component/com_channel.h"
#include "platform/component/com_socket.h"
#include "platform/system/sysroot.h"
#include "util/unique_fd.h"

namespace portavo {
namespace {

// ERROR_FILENAME_EXCED_RANGE: the socket path does not fit a socket address.
constexpr std::int32_t kFileNameTooLong = 206;

HRESULT SystemFailure(int error) {
  return error == EACCES || error == EPERM ? E_ACCESSDENIED : E_FAIL;
}

// What one connection may hold at a time. A request of a client waits in its
// connection's own queue; the apartment takes the connections in turn, one
// request each, so a client that floods waits behind others and never they
// behind it. When the queue is full, the connection is not read until the
// apartment has taken a request (the client's writes then block, not the
// server). At least one request is always taken, whatever its size.
constexpr std::size_t kMaxQueuedRequests = 16;
constexpr std::size_t kMaxQueuedRequestBytes = 8 * 1024 * 1024;
// Replies and calls the client has not read yet. A client past this is one
// that does not read: its connection ends and what it held is released.
constexpr std::size_t kMaxUnsentBytes = 8 * 1024 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;
// How long a call to a client (its callback) may wait for the answer, in
// milliseconds; see SetCallbackReplyTimeout.
std::atomic<std::int64_t> callbackReplyTimeoutMs{kDefaultCallbackReplyTimeout.count()};

// Gives memory freed by an ended connection back to the system (glibc keeps
// freed blocks for reuse otherwise).
void ReturnFreedMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

class ServerTransport;

// The requests running on the apartment thread, nested ones included, and
// the turns of connections that came while one ran. The apartment pumps its
// messages in the middle of a request now and then (while it waits for a
// program to start, say): a turn that comes then is held back until the
// outermost request has ended, so that a client's call never runs in the
// middle of another client's (the second transfer would interleave with
// the first, or wait for it forever on the same thread). Touched on the
// apartment thread only.
struct ApartmentCalls {
  int running = 0;
  std::vector<std::pair<std::shared_ptr<ComChannel>, ServerTransport*>> heldTurns;
};

ApartmentCalls& CallsOfThisApartment() {
  thread_local ApartmentCalls calls;
  return calls;
}

// The server's end of one connection: the socket, the requests of the
// client waiting for the apartment, and what is still to be written to it.
// Its thread (Serve) reads and writes the socket, never blocking on either;
// the apartment thread runs the requests and sends the replies (Send only
// queues what the socket does not take at once). Requests to the client
// (calls on the client's callback objects) are made on the apartment thread;
// their replies come in on the connection's thread and are handed over here.
class ServerTransport final : public ComTransport {
 public:
  ServerTransport(UniqueFd fd, UniqueFd wake, MessageThreadId apartment)
      : fd_(std::move(fd)), wake_(std::move(wake)), apartment_(apartment) {}

  HRESULT Call(WireMessage& request, WireMessage& reply) override {
    std::uint32_t callId = 0;
    {
      std::lock_guard lock(lock_);
      if (closed_) {
        return RPC_E_DISCONNECTED;
      }
      callId = nextCallId_++;
      pending_.emplace(callId, std::nullopt);
    }
    request.callId = callId;
    if (!Send(request)) {
      std::lock_guard lock(lock_);
      pending_.erase(callId);
      return RPC_E_DISCONNECTED;
    }
    // While the client answers, this client may call in again before it
    // replies: its requests are taken here, since the request that made
    // this call still runs. Other clients' calls wait, as they wait for any
    // call being run: a call that calls back must not have another
    // client's call run in its middle (two transfers would interleave). A
    // client that does not answer in time is given up on.
    const auto deadline = std::chrono::steady_clock::now() + CallbackReplyTimeout();
    for (;;) {
      {
        std::unique_lock lock(lock_);
        auto& slot = pending_[callId];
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
      if (RunNext()) {
        continue;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        std::lock_guard lock(lock_);
        pending_.erase(callId);  // a late reply is dropped
        return RPC_E_TIMEOUT;
      }
      std::unique_lock lock(lock_);
      arrived_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  bool Send(const WireMessage& message) override {
    std::string payload;
    if (!EncodeWireMessage(message, payload)) {
      return false;
    }
    std::string frame = FrameWirePayload(payload);
    std::unique_lock lock(lock_);
    if (closed_) {
      return false;
    }
    std::size_t done = 0;
    if (unsent_.empty()) {
      // Whatever the socket takes now goes at once.
      while (done < frame.size()) {
        const ssize_t written = ::send(fd_.get(), frame.data() + done, frame.size() - done,
                                       MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
          done += static_cast<std::size_t>(written);
        } else if (written < 0 && errno == EINTR) {
          continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          break;
        } else {
          CloseLocked();
          lock.unlock();
          arrived_.notify_all();
          return false;
        }
      }
      if (done == frame.size()) {
        return true;
      }
    }
    if (unsentBytes_ + (frame.size() - done) > kMaxUnsentBytes) {
      CloseLocked();  // a client that does not read
      lock.unlock();
      arrived_.notify_all();
      return false;
    }
    unsentBytes_ += frame.size() - done;
    unsent_.push_back(done == 0 ? std::move(frame) : frame.substr(done));
    lock.unlock();
    Wake();
    return true;
  }

  void Close() override {
    {
      std::lock_guard lock(lock_);
      CloseLocked();
    }
    arrived_.notify_all();
  }

  // The channel the requests are for; set before Serve starts.
  void Attach(const std::shared_ptr<ComChannel>& channel) { channel_ = channel; }

  // Runs the oldest waiting request of this connection on the apartment
  // thread (`turn`: as the connection's turn); false when none waits.
  bool RunNext(bool turn = false) {
    WireMessage message;
    {
      std::lock_guard lock(lock_);
      if (turn) {
        turnPosted_ = false;
      }
      if (closed_ || queue_.empty()) {
        return false;
      }
      const bool wasFull = QueueFullLocked();
      message = std::move(queue_.front().first);
      queuedBytes_ -= queue_.front().second;
      queue_.pop_front();
      ++running_;
      if (wasFull) {
        WakeLocked();  // the connection may be read again
      }
    }
    ApartmentCalls& calls = CallsOfThisApartment();
    ++calls.running;
    Run(message);
    if (--calls.running == 0 && !calls.heldTurns.empty()) {
      // Each connection kept its posted-turn mark while held: one turn each.
      for (auto& [channel, transport] : std::exchange(calls.heldTurns, {})) {
        if (channel) {
          transport->PostTurn();
        }
      }
    }
    bool post = false;
    {
      std::lock_guard lock(lock_);
      --running_;
      if (running_ == 0 && !queue_.empty() && !turnPosted_ && !closed_) {
        turnPosted_ = true;
        post = true;
      }
    }
    if (post) {
      PostTurn();
    }
    return true;
  }

  // The connection's thread: reads the client's messages, hands replies to
  // the calls that wait for them, queues requests for the apartment, and
  // writes what Send queued. Returns when the connection ends: the client
  // closed or died, sent a malformed frame, did not read, or Close.
  void Serve() {
    WireFrameReader reader;
    std::string payload;
    std::vector<char> chunk(kReadChunk);
    for (;;) {
      bool room = false;
      bool writing = false;
      {
        std::lock_guard lock(lock_);
        if (closed_) {
          break;
        }
        room = !QueueFullLocked();
        writing = !unsent_.empty();
      }
      if (room) {
        const WireFrameReader::Status status = reader.Next(payload);
        if (status == WireFrameReader::Status::kMalformed) {
          break;
        }
        if (status == WireFrameReader::Status::kFrame) {
          std::optional<WireMessage> message = DecodeWireMessage(payload);
          if (!message) {
            break;
          }
          Take(std::move(*message), payload.size());
          continue;
        }
      }
      struct pollfd waits[2] = {
          {fd_.get(), static_cast<short>((room ? POLLIN : 0) | (writing ? POLLOUT : 0)), 0},
          {wake_.get(), POLLIN, 0}};
      if (::poll(waits, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;
      }
      if ((waits[1].revents & POLLIN) != 0) {
        std::uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(wake_.get(), &count, sizeof count);
      }
      const short events = waits[0].revents;
      if ((events & (POLLERR | POLLNVAL)) != 0 ||
          ((events & POLLHUP) != 0 && (events & POLLIN) == 0)) {
        break;
      }
      if ((events & POLLOUT) != 0 && !Flush()) {
        break;
      }
      if ((events & POLLIN) != 0) {
        const ssize_t got = ::recv(fd_.get(), chunk.data(), chunk.size(), MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
          break;
        }
        if (got > 0) {
          reader.Feed(std::string_view(chunk.data(), static_cast<std::size_t>(got)));
        }
      }
    }
    Close();
    std::lock_guard lock(lock_);
    queue_.clear();
    queuedBytes_ = 0;
    unsent_.clear();
    unsentBytes_ = 0;
  }

 private:
  using Queued = std::pair<WireMessage, std::size_t>;  // the request, its size on the wire

  void Run(const WireMessage& message) {
    const std::shared_ptr<ComChannel> channel = channel_.lock();
    if (!channel) {
      return;
    }
    if (message.kind == WireKind::kRelease) {
      channel->HandleRelease(message);
      return;
    }
    WireMessage reply;
    channel->HandleRequest(message, reply);
    Send(reply);
  }

  // A message read from the client (connection's thread).
  void Take(WireMessage message, std::size_t size) {
    if (message.kind == WireKind::kReply) {
      DeliverReply(std::move(message));
      return;
    }
    bool post = false;
    {
      std::lock_guard lock(lock_);
      queue_.emplace_back(std::move(message), size);
      queuedBytes_ += size;
      arrived_.notify_all();  // a call of this connection that waits runs it
      if (!turnPosted_ && running_ == 0) {
        turnPosted_ = true;
        post = true;
      }
    }
    if (post) {
      PostTurn();
    }
  }

  // Gives this connection one turn on the apartment: one request runs, and
  // when more wait, the connection queues up again behind everyone else.
  void PostTurn() {
    ThreadMessage work;
    work.work = [channel = channel_.lock(), this] {
      if (!channel) {
        return;
      }
      ApartmentCalls& calls = CallsOfThisApartment();
      if (calls.running > 0) {
        calls.heldTurns.emplace_back(channel, this);
        return;
      }
      RunNext(true);
    };
    if (!PostMessageToThread(apartment_, std::move(work))) {
      Close();
    }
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

  // Writes what the socket takes of the queued bytes; false when the
  // connection is gone.
  bool Flush() {
    std::lock_guard lock(lock_);
    while (!unsent_.empty()) {
      std::string& front = unsent_.front();
      const ssize_t written = ::send(fd_.get(), front.data() + unsentOffset_,
                                     front.size() - unsentOffset_, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (written < 0 && errno == EINTR) {
        continue;
      }
      if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        return true;
      }
      if (written <= 0) {
        return false;
      }
      unsentOffset_ += static_cast<std::size_t>(written);
      unsentBytes_ -= static_cast<std::size_t>(written);
      if (unsentOffset_ == front.size()) {
        unsent_.pop_front();
        unsentOffset_ = 0;
      }
    }
    return true;
  }

  bool QueueFullLocked() const {
    return !queue_.empty() &&
           (queue_.size() >= kMaxQueuedRequests || queuedBytes_ >= kMaxQueuedRequestBytes);
  }

  void CloseLocked() {
    if (!closed_) {
      closed_ = true;
      ::shutdown(fd_.get(), SHUT_RDWR);
      WakeLocked();
    }
  }

  void Wake() {
    std::lock_guard lock(lock_);
    WakeLocked();
  }
  void WakeLocked() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
  }

  UniqueFd fd_;
  UniqueFd wake_;  // an eventfd: something for the connection's thread to do
  const MessageThreadId apartment_;
  std::weak_ptr<ComChannel> channel_;
  std::mutex lock_;
  std::condition_variable arrived_;
  std::unordered_map<std::uint32_t, std::optional<WireMessage>> pending_;
  std::deque<Queued> queue_;
  std::size_t queuedBytes_ = 0;
  bool turnPosted_ = false;  // a turn of this connection waits on the apartment
  int running_ = 0;          // requests of this connection running (nested calls)
  std::deque<std::string> unsent_;
  std::size_t unsentOffset_ = 0;
  std::size_t unsentBytes_ = 0;
  bool closed_ = false;
  std::uint32_t nextCallId_ = 1;
};

struct Connection {
  std::shared_ptr<ComChannel> channel;
  ServerTransport* transport = nullptr;  // owned by the channel
  std::thread thread;
  std::atomic<bool> finished{false};
};

// The connection's thread; at the end, the connection's references are
// released on the apartment.
void ServeConnection(std::shared_ptr<ComChannel> channel, ServerTransport* transport,
                     MessageThreadId apartment, Connection* connection) {
  transport->Serve();
  ThreadMessage work;
  work.work = [channel] {
    channel->Disconnect();
    ReturnFreedMemory();
  };
  PostMessageToThread(apartment, std::move(work));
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
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    return;  // refused: the descriptor closes here
  }
  auto transportOwner =
      std::make_unique<ServerTransport>(std::move(fd), std::move(wake), apartment);
  ServerTransport* transport = transportOwner.get();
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
  transport->Attach(channel);
  auto connection = std::make_unique<Connection>();
  connection->channel = channel;
  connection->transport = transport;
  Connection* raw = connection.get();
  try {
    connection->thread = std::thread(ServeConnection, channel, transport, apartment, raw);
  } catch (const std::system_error&) {
    return;  // the connection closes with its channel
  }
  std::lock_guard lock(connectionsLock);
  // Connections whose reader has ended are done with.
  for (auto it = connections.begin(); it != connections.end();) {
    if ((*it)->finished) {
      (*it)->thread.join();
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

bool PeerUserAllowed(std::uint32_t peerUid, std::uint32_t ownUid) {
  return peerUid == ownUid || peerUid == 0;
}

void SetCallbackReplyTimeout(std::chrono::milliseconds limit) {
  callbackReplyTimeoutMs.store(std::max<std::int64_t>(limit.count(), 1));
}

std::chrono::milliseconds CallbackReplyTimeout() {
  return std::chrono::milliseconds(callbackReplyTimeoutMs.load());
}

HRESULT EnterServerApartment(bool& initialised) {
  initialised = false;  // the stand-in's apartment is the message loop alone
  return S_OK;
}

void LeaveServerApartment() {}

std::uint32_t AddRefServerProcess() {
  std::lock_guard lock(Offers().lock);
  return ++Offers().processLocks;
}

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
  offer.reset();
  SystemStatus folderFailure;
  const auto folder = EnsureSystemFolder("run/classes", &folderFailure);
  if (!folder) {
    return SystemFailure(folderFailure.code);
  }
  // Only the owner may reach the offers; a folder others can enter could
  // let them swap a socket.
  struct stat folderStatus {};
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
  if (impl->path.size() >= sizeof address.sun_path) {
    return HresultFromWin32(kFileNameTooLong);
  }
  std::memcpy(address.sun_path, impl->path.c_str(), impl->path.size() + 1);
  const auto* socketAddress = reinterpret_cast<const struct sockaddr*>(&address);

  struct stat existing {};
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
  if (::chmod(impl->path.c_str(), 0600) != 0 || ::lstat(impl->path.c_str(), &bound) != 0 ||
      ::listen(impl->listener.get(), 64) != 0) {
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

HRESULT ClassOffer::Withdraw() {
  if (!impl_ || impl_->withdrawn) {
    return S_OK;
  }
  impl_->withdrawn = true;
  impl_->suspended = true;
  const char wake = 1;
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
    connection->thread.join();
  }
  connections.clear();
  impl_->factory.Reset();
  {
    std::lock_guard lock(Offers().lock);
    auto& offers = Offers().offers;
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
