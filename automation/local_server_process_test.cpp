// The local server as clients see it: the test server program registered in
// a temporary system root, activated, shared, let go, killed and refused.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <thread>

#include "logging/transfer_progress.h"
#include "platform/component/class_registration.h"
#include "platform/component/com_client.h"
#include "platform/component/com_server.h"
#include "platform/component/com_wire.h"
#include "platform/processes/child_process.h"
#include "platform/processes/process_helpers.h"
#include "testing/fake_com_object.h"
#include "testing/temp_dir.h"
#include "testing/test_automation_class.h"

namespace portavo {
namespace {

using testing::FakeComObject;
using testing::kTestClassId;

// Set by the build. The tests run this one program with registration switches, as a second client
// in "hold" mode and, through the registered command, as the server itself.
constexpr const char* kServer = PORTAVO_TEST_AUTOMATION_SERVER;

// A process whose stat file cannot be opened or read counts as gone. So does a zombie (state Z):
// it has ended, but keeps its /proc entry until its parent collects it.
bool ProcessGone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) {
    return true;
  }
  // The program name stands in parentheses and may itself hold spaces or a ')', so the last one is
  // the reliable mark. The state letter is two characters on: in "4242 (srv) Z 1" the ')' is at 9
  // and the Z at 11.
  const std::size_t close = line.rfind(')');
  return close == std::string::npos || close + 2 >= line.size() || line[close + 2] == 'Z';
}

// Looks at the process before the clock, so one that has already ended gives true whatever the
// limit. False means it was still running when the limit passed.
bool WaitUntilGone(int pid, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ProcessGone(pid)) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Arguments are given last first, as IDispatch expects. Nothing is cleared here, so a caller that
// builds a variant owning a string or an object clears it after the call.
HRESULT CallMethod(IUnknown* object, DISPID id, std::vector<Variant> arguments) {
  ComPtr<IDispatch> dispatch = QueryAs<IDispatch>(object, kIidIDispatch);
  if (!dispatch) {
    return E_NOINTERFACE;
  }
  DispParams params{arguments.data(), nullptr, static_cast<std::uint32_t>(arguments.size()), 0};
  return dispatch->Invoke(id, kIidNull, 0, kDispatchMethod, &params, nullptr, nullptr, nullptr);
}

// The server writes its id through the by-reference variant. When the call fails, the test is
// marked failed but goes on, and the id keeps its initial 0 unless something was written. The
// tests also use this as a check that a connection still works.
int ServerPid(IUnknown* object) {
  std::int32_t pid = 0;
  Variant out;
  out.type = kVtByRef | kVtI4;
  out.intRef = &pid;
  EXPECT_EQ(CallMethod(object, testing::kDispidProcessId, {out}), S_OK);
  return pid;
}

// The variant only points into `text`, which therefore has to live until the call is over. A
// failed call marks the test failed without ending it.
std::wstring Recall(IUnknown* object) {
  AutomationString text;
  Variant out;
  out.type = kVtByRef | kVtBstr;
  out.textRef = text.Receive();
  EXPECT_EQ(CallMethod(object, testing::kDispidRecall, {out}), S_OK);
  return text.ToWide();
}

// The argument is cleared before returning, so reference counts read afterwards show what the
// server kept and not what the call itself needed.
HRESULT Hold(IUnknown* object, IUnknown* callback) {
  Variant argument = MakeObjectVariant(callback);
  const HRESULT result = CallMethod(object, testing::kDispidHold, {argument});
  ClearVariant(argument);
  return result;
}

// A client that speaks the wire itself, to behave as no proper client would.
class RawClient {
 public:
  // A failed connect is only remembered here. CreateObject looks at it and reports 0, so tests
  // find out at their first request.
  RawClient() {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string path = ClassOfferPath(kTestClassId);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    connected_ = ::connect(fd_, reinterpret_cast<struct sockaddr*>(&address), sizeof address) == 0;
    // A send that the server no longer takes must not hang the test.
    struct timeval limit {};
    // The limit covers receiving too. When it runs out, send or recv returns -1, which Send and
    // Receive treat like an ended connection.
    limit.tv_sec = 20;
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }
  ~RawClient() { ::close(fd_); }
  // Lets the owner shut the socket down while another thread is blocked reading from it.
  int Descriptor() const { return fd_; }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False means either that the message could not be encoded or that the connection took no more.
  // Only the second can happen after part of a frame has gone out.
  bool Send(const WireMessage& message) {
    std::string payload;
    if (!EncodeWireMessage(message, payload)) {
      return false;
    }
    const std::string frame = FrameWirePayload(payload);
    std::size_t done = 0;
    // A stream socket may accept just part of the frame, so the rest is offered again from `done`.
    // MSG_NOSIGNAL turns a closed peer into an error return; a SIGPIPE would end the whole test
    // program.
    while (done < frame.size()) {
      const ssize_t sent = ::send(fd_, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) {
        return false;
      }
      done += static_cast<std::size_t>(sent);
    }
    return true;
  }
  // The reader is asked before the socket, because one recv may have brought several frames: the
  // later ones are handed out by the next calls without reading. No value comes back once the
  // stream ends, fails or times out.
  std::optional<WireMessage> Receive() {
    std::string payload;
    while (reader_.Next(payload) == WireFrameReader::Status::kNeedMore) {
      char buffer[65536];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        return std::nullopt;
      }
      reader_.Feed(std::string_view(buffer, static_cast<std::size_t>(got)));
    }
    return DecodeWireMessage(payload);
  }
  // Creates the test object; its id, or 0.
  std::uint64_t CreateObject() {
    // Has to be the first exchange on the connection: the next reply to arrive is taken as the
    // answer, without comparing its call id.
    WireMessage request;
    request.method = WireMethod::kCreateInstance;
    request.callId = 1;
    request.iid = testing::kIidTestObject;
    if (!connected_ || !Send(request)) {
      return 0;
    }
    const std::optional<WireMessage> reply = Receive();
    return reply && reply->result == S_OK && !reply->values.empty() ? reply->values[0].object.id
                                                                    : 0;
  }
  // Echo of `units` characters on `object` (its reply is as long).
  static WireMessage Echo(std::uint64_t object, std::size_t units) {
    // The call id is left for the caller to set. The by-reference slot carries no text of its own;
    // it asks for the copy to be sent back.
    WireMessage request;
    request.method = WireMethod::kInvoke;
    request.objectId = object;
    request.dispatchId = testing::kDispidEcho;
    request.flags = kDispatchMethod;
    WireValue copy;
    copy.type = kVtByRef | kVtBstr;
    WireValue text;
    text.type = kVtBstr;
    text.text = std::u16string(units, u'x');
    request.values = {copy, text};  // the arguments last first
    return request;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Holds bytes of incomplete or not yet requested frames between calls to Receive.
  WireFrameReader reader_;
};

// Sanitizers make every call many times slower and keep freed memory in
// quarantine; the test then uses smaller requests and does not measure
// memory.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// GCC announces a sanitizer by the macros tested first, Clang through __has_feature. That test is
// nested because a compiler without __has_feature could not parse the condition.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// The resident memory of process `pid`, in KiB (0 when unknown).
long ResidentKib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // For "VmRSS:    5120 kB" the offset 6 skips the label; strtol then passes over the blanks,
    // stops at the unit and gives 5120.
    if (line.rfind("VmRSS:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return 0;
}

// Gives each test a system root of its own with the test class already registered in it. The
// environment variable is in place before SetUp runs, so the registering program and later servers
// inherit it.
class LocalServerProcessTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, as no activation could work without the
  // registration.
  void SetUp() override { ASSERT_EQ(RunProcessAndWait(kServer, "-RegServer"), 0); }

  // Joins the running server or has one started. On failure the pointer is empty and the test goes
  // on, so callers assert on it before use.
  ComPtr<IUnknown> Activate() {
    ComPtr<IUnknown> object;
    EXPECT_EQ(CreateLocalServerInstance(kTestClassId, testing::kIidTestObject, object), S_OK);
    return object;
  }

  // Declared before `sysroot_`, whose initializer needs its path. Destruction runs the other way
  // round, so the variable goes before the folder does.
  testing::TempDir root_;
  testing::ScopedEnv sysroot_{"PORTAVO_SYSROOT", root_.path().string()};
};

// Follows one server through its whole life: started by the first client, shared with the second,
// still there when the first leaves, ended after the last, and replaced by a new process on the
// next activation.
TEST_F(LocalServerProcessTest, TwoClientsShareOneServerThatEndsWithTheSecond) {
  ComPtr<IUnknown> first = Activate();
  ASSERT_TRUE(first);
  const int pid = ServerPid(first.get());
  ASSERT_GT(pid, 0);
  std::vector<std::string> arguments;
  ASSERT_TRUE(ReadProcessCommandLine(pid, arguments));
  // COM starts a local server with this switch, so finding it last shows that activation launched
  // the process.
  EXPECT_EQ(arguments.back(), "-Embedding");

  // Names resolve and strings travel both ways.
  ComPtr<IDispatch> dispatch = QueryAs<IDispatch>(first.get(), kIidIDispatch);
  // GetIDsOfNames takes the method first and its parameters after it. `sCopy` gets id 1 as the
  // second parameter, counted from 0 in call order.
  const char16_t* names[] = {u"echo", u"sCopy"};
  DISPID ids[2] = {};
  ASSERT_EQ(dispatch->GetIDsOfNames(kIidNull, names, 2, 0, ids), S_OK);
  EXPECT_EQ(ids[0], testing::kDispidEcho);
  EXPECT_EQ(ids[1], 1);
  AutomationString copy;
  Variant echo[2];
  // Parameter 1 of two sits at index 0, since the array runs last first; the text to echo is at
  // index 1.
  echo[0].type = kVtByRef | kVtBstr;
  echo[0].textRef = copy.Receive();
  // The last character lies outside the basic plane and needs a surrogate pair, so the text is 7
  // UTF-16 units for 6 characters. A conversion that handled units singly would show here.
  echo[1] = MakeStringVariant(L"Grüße\U0001F600");
  DispParams params{echo, nullptr, 2, 0};
  EXPECT_EQ(
      dispatch->Invoke(ids[0], kIidNull, 0, kDispatchMethod, &params, nullptr, nullptr, nullptr),
      S_OK);
  ClearVariant(echo[1]);
  EXPECT_EQ(copy.ToWide(), L"Grüße\U0001F600");
  // Starts at a value the call should not produce, so that the 0 checked below must have been
  // written by it.
  std::uint32_t argumentError = 9;
  Variant wrong = MakeIntVariant(1);
  DispParams wrongParams{&wrong, nullptr, 1, 0};
  EXPECT_EQ(dispatch->Invoke(testing::kDispidHold, kIidNull, 0, kDispatchMethod, &wrongParams,
                             nullptr, nullptr, &argumentError),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argumentError, 0u);
  // This is one more reference to the object. If it stayed, resetting `first` would not let the
  // first client go.
  dispatch.Reset();

  ComPtr<IUnknown> second = Activate();
  ASSERT_TRUE(second);
  EXPECT_EQ(ServerPid(second.get()), pid);
  EXPECT_EQ(Recall(second.get()), L"Grüße\U0001F600");  // the same object

  first.Reset();
  // The second client still has the server: well past the pause, it serves.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(ServerPid(second.get()), pid);
  second.Reset();
  ASSERT_TRUE(WaitUntilGone(pid));
  // An ended server also takes its socket file away.
  EXPECT_FALSE(std::filesystem::exists(ClassOfferPath(kTestClassId)));

  ComPtr<IUnknown> fresh = Activate();
  ASSERT_TRUE(fresh);
  const int freshPid = ServerPid(fresh.get());
  EXPECT_NE(freshPid, pid);
  // The remembered text lived in the old process, so a new one starts with none.
  EXPECT_EQ(Recall(fresh.get()), L"");
  fresh.Reset();
  EXPECT_TRUE(WaitUntilGone(freshPid));
}

// A client killed with SIGKILL cannot release anything, so the server has to notice the end of the
// connection and drop the references itself.
TEST_F(LocalServerProcessTest, KilledClientReleasesItsReferences) {
  ComPtr<IUnknown> object = Activate();
  ASSERT_TRUE(object);
  const int pid = ServerPid(object.get());

  // A client in another process that holds the object and is then killed.
  const std::string readyFile = (root_.path() / "holder-ready").string();
  // The file appears once the other process has the object. Waiting for it matters: were our own
  // reference dropped earlier, the server could end before the holder arrived.
  ChildProcess holder;
  ASSERT_TRUE(holder.Start(kServer, {kServer, "hold", readyFile}));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (!std::filesystem::exists(readyFile)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the holder never got the object";
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  object.Reset();
  // Gives the server time to end by mistake before the check that it is still there.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ASSERT_FALSE(ProcessGone(pid)) << "the holder's reference keeps the server";

  ::kill(holder.pid(), SIGKILL);
  // Confirms that the signal ended the holder and that it did not exit normally, which might have
  // released the object in the ordinary way.
  EXPECT_EQ(holder.Wait(), kSignalExitBase + SIGKILL);
  EXPECT_TRUE(WaitUntilGone(pid));
}

// Reference counts on the client's own objects show what the server holds through the connection.
// A count of 1 means that just the test's pointer is left.
TEST_F(LocalServerProcessTest, CallbackStaysReferencedWhileTheServerHoldsIt) {
  // The counter is shared with the fake object, so the test can read it at any time. This object
  // answers for IProgressCallback, while `plain` below is given no interface to offer.
  auto count = std::make_shared<std::atomic<int>>(0);
  ComPtr<IUnknown> callback =
      ComPtr<IUnknown>::Adopt(FakeComObject::Create({kIidIProgressCallback}, count));
  auto plainCount = std::make_shared<std::atomic<int>>(0);
  ComPtr<IUnknown> plain = ComPtr<IUnknown>::Adopt(FakeComObject::Create({}, plainCount));

  ComPtr<IUnknown> object = Activate();
  ASSERT_TRUE(object);
  const int pid = ServerPid(object.get());
  // The server asks the client's object for IProgressCallback and keeps it.
  EXPECT_EQ(Hold(object.get(), plain.get()), E_NOINTERFACE);
  EXPECT_EQ(*plainCount, 1);
  ASSERT_EQ(Hold(object.get(), callback.get()), S_OK);
  EXPECT_GT(*count, 1);
  // The count is checked right after the call with no waiting, so the server's release must have
  // reached this process by the time Drop returns.
  EXPECT_EQ(CallMethod(object.get(), testing::kDispidDrop, {}), S_OK);
  EXPECT_EQ(*count, 1) << "released when the server lets go";

  ASSERT_EQ(Hold(object.get(), callback.get()), S_OK);
  EXPECT_GT(*count, 1);
  // This time nothing asks the server to let go: losing the connection alone has to bring the
  // count back, and before Reset returns.
  object.Reset();
  EXPECT_EQ(*count, 1) << "released when the connection ends";
  EXPECT_TRUE(WaitUntilGone(pid));
}

TEST_F(LocalServerProcessTest, MalformedFrameEndsOnlyThatConnection) {
  ComPtr<IUnknown> object = Activate();
  ASSERT_TRUE(object);
  const int pid = ServerPid(object.get());
  // The first two cases fail at the length: four equal bytes read the same in either byte order,
  // 0xFF giving 4294967295 as an unsigned 32-bit number. The third is framed properly and fails
  // when its payload is decoded.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"oversized length", std::string(4, '\xFF')},
      {"zero length", std::string(4, '\0')},
      {"garbage payload", FrameWirePayload("\x01garbage")},
  };
  // Uses a bare socket, because RawClient can send just messages that encode properly.
  for (const auto& c : cases) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string path = ClassOfferPath(kTestClassId);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    char reply[16];
    // Blocks until the server acts. Zero is an orderly close and a negative result a reset; a
    // positive one would mean the server answered.
    EXPECT_LE(::recv(fd, reply, sizeof reply, 0), 0) << c.name << ": closed by the server";
    ::close(fd);
  }
  // The connection opened before the bad ones still reaches the same process.
  EXPECT_EQ(ServerPid(object.get()), pid);
  object.Reset();
  EXPECT_TRUE(WaitUntilGone(pid));
}

// Runs two greedy clients for three seconds while a third measures its own calls, then checks that
// the server's memory falls back after they leave.
TEST_F(LocalServerProcessTest, ClientsThatFloodOrNeverReadStallNobody) {
  ComPtr<IUnknown> object = Activate();
  ASSERT_TRUE(object);
  const int pid = ServerPid(object.get());
  // Some calls first, so that memory the server takes once and keeps is already part of the
  // starting figure.
  for (int i = 0; i < 20; ++i) {
    ServerPid(object.get());
  }
  const long before = ResidentKib(pid);
  ASSERT_GT(before, 0);

  // Text of 1 MiB each way (256 KiB under a sanitizer).
  constexpr std::size_t kLarge = kSanitized ? 128 * 1024 : 512 * 1024;
  std::atomic<bool> stop{false};
  std::atomic<bool> nonReaderCutOff{false};
  std::atomic<int> flooded{0};
  // Sends large requests and reads nothing: its replies pile up until the
  // server ends the connection.
  std::thread nonReader([&] {
    RawClient client;
    const std::uint64_t id = client.CreateObject();
    // Leaving here keeps `nonReaderCutOff` false, so a client that never got its object still
    // fails the test at the end.
    if (id == 0) {
      return;
    }
    // The count bounds the thread: if the server never cut it off, the loop would end after 400
    // requests and the flag would stay false.
    for (int i = 0; i < 400; ++i) {
      if (!client.Send(RawClient::Echo(id, kLarge))) {
        nonReaderCutOff = true;
        return;
      }
    }
  });
  // Sends as fast as the server takes, large and small, several calls ahead
  // of the replies it reads.
  std::thread flooder([&] {
    RawClient client;
    const std::uint64_t id = client.CreateObject();
    if (id == 0) {
      return;
    }
    // Reading in a second thread keeps replies from piling up, which would get this client
    // disconnected like the other. Send leaves the frame reader alone, so the two threads share
    // just the descriptor.
    std::thread drain([&] {
      while (client.Receive()) {
      }
    });
    for (std::uint32_t i = 0; !stop; ++i) {
      // One request in four is large, a quarter of kLarge: 131072 characters, or 32768 under a
      // sanitizer. The others have 16.
      WireMessage request = RawClient::Echo(id, i % 4 == 0 ? kLarge / 4 : 16);
      request.callId = i;
      if (!client.Send(request)) {
        break;
      }
      ++flooded;
    }
    ::shutdown(client.Descriptor(), SHUT_RDWR);
    // The shutdown makes a blocked recv return, which ends the reading loop. The descriptor is
    // closed after this join, when `client` goes out of scope, so the reader never uses a closed
    // one.
    drain.join();
  });

  // A well-behaved client meanwhile: its object and its calls, each in well
  // under a second.
  std::chrono::steady_clock::duration slowest{};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  // Keeps the longest single step, not an average, so one stalled call is enough to fail the test.
  const auto timed = [&slowest](const auto& step) {
    const auto started = std::chrono::steady_clock::now();
    step();
    slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
  };
  while (std::chrono::steady_clock::now() < until) {
    ComPtr<IUnknown> another;
    timed([&] { another = Activate(); });
    ASSERT_TRUE(another);
    timed([&] { EXPECT_EQ(ServerPid(another.get()), pid); });
    timed([&] { EXPECT_EQ(ServerPid(object.get()), pid); });
  }
  // Must come before the joins, since the flooder otherwise runs until a send fails. The other
  // thread ends by itself.
  stop = true;
  nonReader.join();
  flooder.join();
  // The bound of a call that waits for one other call; far below what a
  // stalled apartment takes (the whole test).
  EXPECT_LT(slowest, std::chrono::seconds(kSanitized ? 5 : 1));
  EXPECT_TRUE(nonReaderCutOff) << "the client that never read was disconnected";
  // Shows that the flood really ran alongside the measured calls.
  EXPECT_GT(flooded.load(), 10);

  if (kSanitized) {
    object.Reset();
    EXPECT_TRUE(WaitUntilGone(pid));
    return;
  }
  // What the two held comes back once they are gone.
  long after = 0;
  // Memory may come back with some delay, so this looks up to 100 times, 50 ms apart. Growth of
  // less than 16 MiB is accepted: starting from 8000 KiB, anything below 24384 passes.
  for (int i = 0; i < 100; ++i) {
    ServerPid(object.get());
    after = ResidentKib(pid);
    if (after < before + 16 * 1024) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_LT(after, before + 16 * 1024) << "KiB before: " << before;
  object.Reset();
  EXPECT_TRUE(WaitUntilGone(pid));
}

TEST_F(LocalServerProcessTest, PeerOfAnotherUserIsRefused) {
  // The rule is tried by itself first, which needs no second account: equal ids pass, 0 with 1000
  // passes, 1001 with 1000 does not.
  EXPECT_TRUE(PeerUserAllowed(1000, 1000));
  EXPECT_TRUE(PeerUserAllowed(0, 1000));
  EXPECT_FALSE(PeerUserAllowed(1001, 1000));
  if (::geteuid() != 0) {
    GTEST_SKIP() << "switching the user id needs root";
  }
  ComPtr<IUnknown> object = Activate();
  ASSERT_TRUE(object);
  const int pid = ServerPid(object.get());
  // Open the way to the socket, so that only the peer check stands between
  // the other user and the server.
  const std::string path = ClassOfferPath(kTestClassId);
  for (const std::string& folder : {root_.path().string(), root_.path().string() + "/run",
                                    root_.path().string() + "/run/classes"}) {
    ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  }
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // Request, frame and address are all built before the fork, because building them allocates
  // memory and the child may not do that.
  WireMessage request;
  request.method = WireMethod::kCreateInstance;
  request.iid = kIidIUnknown;
  std::string payload;
  ASSERT_TRUE(EncodeWireMessage(request, payload));
  const std::string frame = FrameWirePayload(payload);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  // The child gives up its group before its user: without root the change of group would be
  // refused. It reports through its exit code, as test assertions would be lost with the process.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the parent has threads.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      ::_exit(3);
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
      ::_exit(2);
    }
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    // Closed unread: the end of the stream, or a reset when our request was
    // still unread.
    char reply[64];
    ::_exit(::recv(fd, reply, sizeof reply, 0) <= 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: answered, 2: could not connect, 3: no setuid";
  // The refused peer has not disturbed the client that was already connected.
  EXPECT_EQ(ServerPid(object.get()), pid);
  object.Reset();
  EXPECT_TRUE(WaitUntilGone(pid));
}

TEST_F(LocalServerProcessTest, ActivationFailuresSayWhy) {
  ComPtr<IUnknown> object;
  const CLSID unknown{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  EXPECT_EQ(CreateLocalServerInstance(unknown, kIidIUnknown, object), REGDB_E_CLASSNOTREG);

  auto registry = OpenSystemRegistry();
  ASSERT_TRUE(registry);
  const ClassRegistration entry{unknown, L"Broken Class", testing::kTestLibraryId, L"1.0"};
  // Two ways for a start to fail: the first program does not exist, the second runs but exits at
  // once without ever offering the class. Registering again replaces the program of the same
  // entry.
  for (const wchar_t* program : {L"/nonexistent/server", L"/bin/true"}) {
    ASSERT_EQ(RegisterLocalServerClass(*registry, RegistrationScope::kUser, entry, program), S_OK);
    ActivationOptions options;
    // Bounds the wait for a program that never offers its class.
    options.startTimeoutMs = 5000;
    EXPECT_EQ(CreateLocalServerInstance(unknown, kIidIUnknown, object, options),
              CO_E_SERVER_EXEC_FAILURE)
        << program;
    EXPECT_FALSE(object);
  }
  // The test class is registered and its program works, yet this fails because no server is
  // running: connecting joins a server but does not start one.
  EXPECT_EQ(ConnectLocalServerInstance(kTestClassId, kIidIUnknown, object),
            CO_E_SERVER_EXEC_FAILURE);

  // Unregistration through the program's switch takes the class away again.
  EXPECT_EQ(RunProcessAndWait(kServer, "/UnregServer"), 0);
  EXPECT_EQ(CreateLocalServerInstance(kTestClassId, kIidIUnknown, object), REGDB_E_CLASSNOTREG);
}

// Checks the registry after each switch. Each registry object lives in its own block, so it is
// closed before the next program run changes the same data.
TEST_F(LocalServerProcessTest, RegistrationSwitchesAndTheirExitCodes) {
  std::wstring command;
  {
    auto registry = OpenSystemRegistry();
    ASSERT_TRUE(registry);
    ASSERT_EQ(ReadLocalServerCommand(*registry, kTestClassId, command), S_OK);
    // The path is registered in quotes, so that a folder name with spaces stays part of the
    // program's path.
    EXPECT_EQ(command, L"\"" + std::wstring(kServer, kServer + std::strlen(kServer)) + L"\"");
  }
  // Per user, then the machine's registration goes: the user's still counts.
  EXPECT_EQ(RunProcessAndWait(kServer, "-regserverperuser"), 0);
  EXPECT_EQ(RunProcessAndWait(kServer, "-UnregServer"), 0);
  {
    auto registry = OpenSystemRegistry();
    ASSERT_TRUE(registry);
    EXPECT_EQ(ReadLocalServerCommand(*registry, kTestClassId, command), S_OK);
    // Removing the machine's registration takes the class away but leaves the shared CLSID key
    // above it.
    EXPECT_EQ(registry->KeyExists(RegistryRoot::kLocalMachine, L"Software\\Classes\\CLSID"),
              kRegOk);
  }
  EXPECT_EQ(RunProcessAndWait(kServer, "/UnregServerPerUser"), 0);
  {
    auto registry = OpenSystemRegistry();
    ASSERT_TRUE(registry);
    EXPECT_EQ(ReadLocalServerCommand(*registry, kTestClassId, command), REGDB_E_CLASSNOTREG);
  }
  // A registry that cannot be opened: the failure is the exit code (its
  // low byte, as a process exit status carries it).
  testing::ScopedEnv broken("PORTAVO_SYSROOT", "/dev/null/sysroot");
  // /dev/null is not a folder, so no path below it can be created, not even by root.
  EXPECT_NE(RunProcessAndWait(kServer, "-RegServer"), 0);
}

TEST_F(LocalServerProcessTest, StaleOfferOfAnEndedServerIsReplaced) {
  // What a crashed server leaves behind: a socket nobody listens on.
  const std::string path = ClassOfferPath(kTestClassId);
  // No server has run in this root yet, so the folder for the socket has to be made here, open to
  // its owner alone.
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_EQ(::chmod(std::filesystem::path(path).parent_path().c_str(), 0700), 0);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  struct sockaddr_un address {};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // bind creates the socket file and closing the descriptor leaves it behind. As listen is never
  // called, a connection to it is refused.
  ASSERT_EQ(::bind(fd, reinterpret_cast<struct sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(path));

  ComPtr<IUnknown> object = Activate();
  ASSERT_TRUE(object);
  const int pid = ServerPid(object.get());
  object.Reset();
  EXPECT_TRUE(WaitUntilGone(pid));
}

// The clients race to activate a class that has no server yet, and all must end up with the same
// process id.
TEST_F(LocalServerProcessTest, ConcurrentActivationsStartOneServer) {
  constexpr int kClients = 4;
  std::vector<std::thread> clients;
  std::vector<int> pids(kClients, 0);
  std::atomic<int> ready{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      ComPtr<IUnknown> object;
      // Each thread writes just its own element of a vector that is not resized, so no lock is
      // needed. A failed activation leaves 0, which the checks at the end catch.
      if (Succeeded(CreateLocalServerInstance(kTestClassId, testing::kIidTestObject, object))) {
        pids[static_cast<std::size_t>(i)] = ServerPid(object.get());
      }
      // Counted after a failure too, or the main thread would wait forever. The object is then
      // held until everyone has reported: otherwise the server could end early and a late client
      // would rightly get a second one.
      ++ready;
      while (!release) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  while (ready < kClients) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  release = true;
  for (auto& client : clients) {
    client.join();
  }
  for (const int pid : pids) {
    EXPECT_EQ(pid, pids[0]);
  }
  ASSERT_GT(pids[0], 0);
  EXPECT_TRUE(WaitUntilGone(pids[0]));
}

}  // namespace
}  // namespace portavo
