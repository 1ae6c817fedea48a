// One automation call through a local server's class offer (the proxy, the
// wire, the reader thread, the apartment's queue and back) against what a
// program would do instead: a plain request and reply of the same size over
// a Unix socket pair to a thread that echoes it. Prints the time per call
// and the ratio.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "automation/class_factory.h"
#include "automation/local_server.h"
#include "platform/component/com_client.h"
#include "platform/component/com_server.h"
#include "platform/component/type_library.h"
#include "platform/processes/message_queue.h"

namespace {

using namespace portavo;
using Clock = std::chrono::steady_clock;

// Times echo calls through IDispatch to a class offered by another thread of this process, then
// the same number of round trips over a socket pair. The main thread sets up a temporary system
// root, starts the server thread and waits for the outcome of its offer before it connects. After
// the call loop it stops and joins that thread, so the server is gone when the socket run begins.
constexpr CLSID kBenchClass{0x0BE4C400, 0x1, 0x2, {3, 4, 5, 6, 7, 8, 9, 10}};
// Used by both loops, so the ratio of the total times equals the ratio per call.
constexpr int kCalls = 20000;
const std::wstring kText(64, L'p');

// Invoke and GetIDsOfNames share this one description, so names, ids and parameter order cannot
// drift apart. The id 1 is the one main passes to Invoke.
const InterfaceDescription& EchoInterface() {
  static const InterfaceDescription description{
      L"IEcho",
      kIidIDispatch,
      kTypeFlagDual,
      true,
      {{L"Echo",
        1,
        {{L"sText", ParamType::kString, ParamDirection::kIn},
         {L"sCopy", ParamType::kString, ParamDirection::kOut}}}}};
  return description;
}

class Echo final : public SharedServerObject<IDispatch, kIidIDispatch> {
 public:
  // Zero means no type information, which matches the refusal in GetTypeInfo.
  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t, std::uint32_t, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, const char16_t* const* names, std::uint32_t count,
                        std::uint32_t, DISPID* ids) override {
    return IdsOfNamesFromDescription(EchoInterface(), names, count, ids);
  }
  HRESULT Invoke(DISPID id, const IID& iid, std::uint32_t, std::uint16_t flags, DispParams* params,
                 Variant*, ExcepInfo*, std::uint32_t* argumentError) override {
    return InvokeFromDescription(EchoInterface(), id, iid, flags, params, argumentError,
                                 [](const MethodDescription&, DispatchArguments& arguments) {
                                   // Indexes follow the description, 0 for sText and 1 for sCopy,
                                   // while the caller's DispParams array holds them in reverse.
                                   arguments.SetOutString(1, arguments.String(0));
                                   return S_OK;
                                 });
  }

 private:
  // Private, so outside code can neither delete an Echo directly nor place one on the stack.
  ~Echo() override = default;
};

double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A stream read may return fewer bytes than asked for, so this loops until size is used up. End of
// stream or an error gives false, and data may then be partly filled.
bool ReadAll(int fd, char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t got = ::read(fd, data, size);
    if (got <= 0) {
      return false;
    }
    data += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

// Continues after a short write from the first unsent byte; false means that only part of the data
// may have gone out.
bool WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t put = ::write(fd, data, size);
    if (put <= 0) {
      return false;
    }
    data += put;
    size -= static_cast<std::size_t>(put);
  }
  return true;
}

// The plain way: a length and a payload each way, echoed by a thread.
double PlainSocketSeconds(std::size_t payloadSize) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    return 0;
  }
  std::thread echo([fd = pair[1]] {
    std::string buffer;
    std::uint32_t length = 0;
    while (ReadAll(fd, reinterpret_cast<char*>(&length), 4)) {
      // Leaves room for the length in front of the payload, so the echo also goes back as one
      // block.
      buffer.resize(4 + std::size_t{length});
      std::memcpy(buffer.data(), &length, 4);
      if (!ReadAll(fd, buffer.data() + 4, length) || !WriteAll(fd, buffer.data(), buffer.size())) {
        break;
      }
    }
  });
  // Length and payload in one write each way, as a careful program does.
  std::string request(4 + payloadSize, 'p');
  const auto length = static_cast<std::uint32_t>(payloadSize);
  std::memcpy(request.data(), &length, 4);
  std::string reply;
  const auto start = Clock::now();
  // Each reply is read before the next request is sent, so this measures round trips one at a
  // time, not streaming throughput.
  for (int i = 0; i < kCalls; ++i) {
    WriteAll(pair[0], request.data(), request.size());
    std::uint32_t back = 0;
    ReadAll(pair[0], reinterpret_cast<char*>(&back), 4);
    reply.resize(back);
    ReadAll(pair[0], reply.data(), back);
  }
  const double seconds = Seconds(start);
  ::close(pair[0]);
  // The echo thread leaves its loop when it reads end of stream, so pair[0] has to be closed
  // before this join or it would wait forever.
  echo.join();
  ::close(pair[1]);
  return seconds;
}

}  // namespace

int main() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char pattern[] = "/tmp/portavo-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  ::setenv("PORTAVO_SYSROOT", pattern, 1);

  // The server's apartment: a thread with a message loop and the offer.
  MessageThreadId apartment = 0;
  // 0 while starting, 1 once the offer stands, -1 if it failed. The thread writes apartment before
  // it stores here, so main can read apartment after seeing a nonzero value.
  std::atomic<int> started{0};
  std::thread server([&] {
    apartment = CurrentMessageThreadId();
    std::unique_ptr<ClassOffer> offer;
    const HRESULT result =
        ClassOffer::Start(kBenchClass, SingletonClassFactory::Create([](ComPtr<IUnknown>& object) {
                            object = ComPtr<IUnknown>(new Echo);
                            return S_OK;
                          }),
                          apartment, offer);
    started = Succeeded(result) ? 1 : -1;
    ThreadMessage message;
    // Entered even if the offer failed, so the quit message main posts ends the thread in either
    // case.
    while (this_thread_queue::Get(message)) {
      DispatchThreadMessage(message);
    }
    if (offer) {
      offer->Withdraw();
    }
  });
  while (started == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (started < 0) {
    std::fputs("the class offer failed\n", stderr);
    PostQuitToThread(apartment);
    server.join();
    return 1;
  }

  // Declared outside the block below, whose end releases the client's references while the server
  // thread still runs its message loop.
  double callSeconds = 0;
  {
    ComPtr<IUnknown> object;
    if (Failed(ConnectLocalServerInstance(kBenchClass, kIidIDispatch, object))) {
      std::fputs("activation failed\n", stderr);
      PostQuitToThread(apartment);
      server.join();
      return 1;
    }
    ComPtr<IDispatch> echo = QueryAs<IDispatch>(object.get(), kIidIDispatch);
    const auto start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      AutomationString copy;
      Variant arguments[2];
      // Automation passes arguments last to first, so element 0 is sCopy, given by reference to
      // receive the text, and element 1 is sText.
      arguments[0].type = kVtByRef | kVtBstr;
      arguments[0].textRef = copy.Receive();
      arguments[1] = MakeStringVariant(kText);
      DispParams params{arguments, nullptr, 2, 0};
      const HRESULT result =
          echo->Invoke(1, kIidNull, 0, kDispatchMethod, &params, nullptr, nullptr, nullptr);
      // Clears the input text before the check, so it is released on failure too. The returned
      // text is held by copy.
      ClearVariant(arguments[1]);
      // This comparison and the building of the arguments lie inside the timed loop and count
      // towards the call time.
      if (Failed(result) || copy.ToWide() != kText) {
        std::fputs("the call failed\n", stderr);
        return 1;
      }
    }
    callSeconds = Seconds(start);
  }
  PostQuitToThread(apartment);
  server.join();

  // The same bytes as the calls carry: about 100 bytes of fields and the
  // text as UTF-16.
  const double plainSeconds = PlainSocketSeconds(100 + kText.size() * 2);
  // Total seconds become microseconds per call: 0.5 s over 20000 calls prints 25.00.
  std::printf("automation call: %8.2f us per call\n", callSeconds * 1e6 / kCalls);
  std::printf("plain socket:    %8.2f us per request and reply\n", plainSeconds * 1e6 / kCalls);
  // PlainSocketSeconds returns 0 if it gets no socket pair; the ratio then prints as 0 instead of
  // dividing by zero.
  std::printf("ratio automation / plain: %.2f\n",
              plainSeconds > 0 ? callSeconds / plainSeconds : 0);
  std::filesystem::remove_all(pattern);
  return 0;
}
