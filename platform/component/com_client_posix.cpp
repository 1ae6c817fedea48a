#include "platform/component/com_client.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/component/class_registration.h"
#include "platform/component/com_channel.h"
#include "platform/component/com_server.h"
#include "platform/component/com_socket.h"
#include "platform/processes/child_process.h"
#include "platform/processes/command_line.h"
#include "platform/processes/named_mutex.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_text.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace portavo {
namespace {

// Not a result a caller sees: nobody offers the class (yet).
constexpr HRESULT kNoOffer = static_cast<HRESULT>(0x80080004u);

// The client's end of a connection: calls are made on the client's thread,
// which reads the socket itself until its reply comes, serving the server's
// requests to the client's lent objects on the way.
class ClientTransport final : public ComTransport {
 public:
  ClientTransport(UniqueFd fd, ComChannel* channel) : fd_(std::move(fd)), channel_(channel) {}

  HRESULT Call(WireMessage& request, WireMessage& reply) override {
    if (closed_) {
      return RPC_E_DISCONNECTED;
    }
    const std::uint32_t callId = nextCallId_++;
    request.callId = callId;
    if (!Send(request)) {
      Lost();
      return RPC_E_DISCONNECTED;
    }
    for (;;) {
      WireMessage message;
      if (com_detail::ReadMessage(fd_.get(), reader_, message) !=
          com_detail::ReadResult::kMessage) {
        Lost();
        return RPC_E_DISCONNECTED;
      }
      switch (message.kind) {
        case WireKind::kReply:
          if (message.callId == callId) {
            reply = std::move(message);
            return S_OK;
          }
          break;  // a reply nobody waits for
        case WireKind::kRelease:
          channel_->HandleRelease(message);
          break;
        case WireKind::kRequest: {
          WireMessage answer;
          channel_->HandleRequest(message, answer);
          if (!Send(answer)) {
            Lost();
            return RPC_E_DISCONNECTED;
          }
          break;
        }
      }
      if (closed_) {
        return RPC_E_DISCONNECTED;
      }
    }
  }

  bool Send(const WireMessage& message) override {
    return !closed_ && com_detail::WriteMessage(fd_.get(), message);
  }

  void Close() override {
    closed_ = true;
    ::shutdown(fd_.get(), SHUT_RDWR);
  }

 private:
  // The server is gone: the objects lent to it come back.
  void Lost() {
    closed_ = true;
    channel_->Disconnect();
  }

  UniqueFd fd_;
  ComChannel* channel_;
  WireFrameReader reader_;
  std::uint32_t nextCallId_ = 1;
  bool closed_ = false;
};

HRESULT TryOffer(const CLSID& clsid, const IID& iid, ComPtr<IUnknown>& object) {
  const std::string path = ClassOfferPath(clsid);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof address.sun_path) {
    return CO_E_SERVER_EXEC_FAILURE;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) {
    return E_FAIL;
  }
  if (::connect(fd.get(), reinterpret_cast<const struct sockaddr*>(&address), sizeof address) !=
      0) {
    return kNoOffer;
  }
  // The server must be ours too (or root's): a socket of someone else must
  // never receive our calls.
  std::uint32_t serverUid = 0;
  if (!com_detail::PeerUserId(fd.get(), serverUid) || !PeerUserAllowed(serverUid, ::geteuid())) {
    return E_ACCESSDENIED;
  }
  auto channel = std::make_shared<ComChannel>();
  channel->SetTransport(std::make_unique<ClientTransport>(std::move(fd), channel.get()));
  const HRESULT result = channel->CreateRemoteInstance(iid, object);
  // A server that is shutting down (or went away meanwhile) counts as no
  // offer: a fresh one is started.
  if (result == CO_E_SERVER_STOPPING || result == RPC_E_DISCONNECTED) {
    return kNoOffer;
  }
  return result;
}

// Whether process `pid` has ended (gone, or a zombie nobody collected yet).
bool ProcessEnded(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return true;
  }
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) {
    return true;
  }
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

HRESULT StartServer(const std::wstring& command, ChildProcess& child) {
  std::vector<std::wstring> wideArguments = SplitCommandLine(std::wstring_view(command));
  if (wideArguments.empty() || wideArguments[0].empty()) {
    return CO_E_SERVER_EXEC_FAILURE;
  }
  std::vector<std::string> arguments;
  for (const std::wstring& argument : wideArguments) {
    arguments.push_back(WideToUtf8Lenient(argument));
  }
  arguments.emplace_back("-Embedding");
  ChildStartOptions options;
  options.newSession = true;
  options.nullStandardStreams = true;
  return child.Start(arguments[0], arguments, options) ? S_OK : CO_E_SERVER_EXEC_FAILURE;
}

// Waits for the server `child` just started to offer its class, until it
// ends or `deadline` passes; the child runs on, the reaper collects it.
HRESULT AwaitOffer(const CLSID& clsid, const IID& iid, ComPtr<IUnknown>& object,
                   ChildProcess& child, std::chrono::steady_clock::time_point deadline) {
  // The server offers its class a few milliseconds after it starts: looked
  // for after 1 ms, then after twice as long each time, at most every 10 ms.
  std::chrono::milliseconds pause(1);
  for (;;) {
    const HRESULT result = TryOffer(clsid, iid, object);
    if (result != kNoOffer) {
      child.Release();
      return result;
    }
    if (ProcessEnded(child.pid()) || std::chrono::steady_clock::now() >= deadline) {
      child.Release();
      return CO_E_SERVER_EXEC_FAILURE;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(10));
  }
}

}  // namespace

HRESULT ConnectLocalServerInstance(const CLSID& clsid, const IID& iid, ComPtr<IUnknown>& object) {
  object.Reset();
  const HRESULT result = TryOffer(clsid, iid, object);
  return result == kNoOffer ? CO_E_SERVER_EXEC_FAILURE : result;
}

HRESULT CreateLocalServerInstance(const CLSID& clsid, const IID& iid, ComPtr<IUnknown>& object,
                                  const ActivationOptions& options) {
  object.Reset();
  std::wstring command;
  {
    RegStatus status = kRegOk;
    std::unique_ptr<Registry> registry = OpenSystemRegistry(&status);
    if (!registry) {
      return HresultFromWin32(status);
    }
    const HRESULT found = ReadLocalServerCommand(*registry, clsid, command);
    if (Failed(found)) {
      return found;
    }
  }
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.startTimeoutMs);
  std::string mutexName = "Local\\portavo-activation-";
  for (const wchar_t c : GuidToString(clsid)) {
    mutexName.push_back(static_cast<char>(c));
  }
  for (;;) {
    HRESULT result = TryOffer(clsid, iid, object);
    if (result != kNoOffer) {
      return result;
    }
    NamedMutex starting;
    const int held = starting.Create(mutexName);
    if (held == EEXIST) {
      // Another client is starting the server; its offer will do for us.
      if (std::chrono::steady_clock::now() >= deadline) {
        return CO_E_SERVER_EXEC_FAILURE;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    if (held != 0) {
      return CO_E_SERVER_EXEC_FAILURE;
    }
    // The offer may have come up while we waited for the mutex.
    result = TryOffer(clsid, iid, object);
    if (result != kNoOffer) {
      return result;
    }
    ChildProcess child;
    result = StartServer(command, child);
    if (Failed(result)) {
      return result;
    }
    return AwaitOffer(clsid, iid, object, child, deadline);
  }
}

}  // namespace portavo
