/*
 * Drives ComChannel inside one process and checks the life of lent objects and what a reply
 * carries. Two tests hand requests straight to a channel with no transport, so one channel plays
 * the server and the test plays the peer. The other joins a client channel to a server channel
 * through an in-memory transport that encodes and decodes each message. The fake objects share a
 * counter with the test, which is read after a release to prove that the object is really gone.
 */
#include "platform/component/com_channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "testing/fake_com_object.h"

namespace portavo {
namespace {

// An object whose one method hands back a text of the length it is given.
class TextMaker final
    : public testing::NamelessDispatch<testing::ObservedUnknown<IDispatch, kIidIDispatch>> {
 public:
  // The counter is shared, so the test can still read it after the object has been destroyed.
  explicit TextMaker(std::shared_ptr<std::atomic<int>> count)
      : NamelessDispatch(std::move(count)) {}
  // Reads both arguments unchecked, so a request must carry exactly the layout that InvokeRequest
  // builds.
  HRESULT Invoke(DISPID, const IID&, std::uint32_t, std::uint16_t, DispParams* params, Variant*,
                 ExcepInfo*, std::uint32_t*) override {
    // arguments: [0] out text, [1] length
    const auto length = static_cast<std::size_t>(params->arguments[1].intValue);
    *params->arguments[0].textRef = AllocAutomationString(std::wstring(length, L'x'));
    return S_OK;
  }

 private:
  // Private, so a test cannot put the object on the stack or delete it directly; its life ends
  // through its reference count.
  ~TextMaker() override = default;
};

// Dispatch id and iid keep their defaults because TextMaker ignores them. The call id 5 differs
// from the create request's 1, so a stale id in a reused reply would show.
WireMessage InvokeRequest(std::uint64_t objectId, std::int32_t length) {
  WireMessage request;
  request.callId = 5;
  request.method = WireMethod::kInvoke;
  request.objectId = objectId;
  WireValue out;
  out.type = kVtByRef | kVtBstr;
  WireValue number;
  number.type = kVtI4;
  number.intValue = length;
  // Arguments travel last first, so the out text, the method's last parameter, comes before the
  // length.
  request.values = {out, number};
  return request;
}

TEST(ComChannelTest, LendsObjectsAndAnswersEvenWhenTheReplyIsTooLarge) {
  auto count = std::make_shared<std::atomic<int>>(0);
  auto channel = std::make_shared<ComChannel>([&](const IID& iid, ComPtr<IUnknown>& object) {
    ComPtr<IUnknown> made(new TextMaker(count));
    return made->QueryInterface(iid, object.ReceiveVoid());
  });
  WireMessage create;
  create.callId = 1;
  create.method = WireMethod::kCreateInstance;
  create.iid = kIidIDispatch;
  WireMessage reply;
  channel->HandleRequest(create, reply);
  ASSERT_EQ(reply.result, S_OK);
  ASSERT_EQ(reply.values.size(), 1u);
  const WireObjectRef lent = reply.values[0].object;
  EXPECT_EQ(lent.owner, WireOwner::kSender);
  EXPECT_EQ(channel->ExportCount(), 1u);
  EXPECT_EQ(*count, 1);

  channel->HandleRequest(InvokeRequest(lent.id, 10), reply);
  EXPECT_EQ(reply.result, S_OK);
  // One slot for the result value plus one for each of the two arguments; the text is argument 0
  // and so comes back in values[1].
  ASSERT_EQ(reply.values.size(), 3u);
  EXPECT_EQ(reply.values[1].text, std::u16string(10, u'x'));

  // Asks for 3,145,728 characters, too many for one frame. The substitute reply must keep its kind
  // and call id, or a waiting caller could not match it to its request.
  channel->HandleRequest(InvokeRequest(lent.id, 3 * 1024 * 1024), reply);
  EXPECT_EQ(reply.kind, WireKind::kReply);
  EXPECT_EQ(reply.callId, 5u);
  EXPECT_EQ(reply.result, E_OUTOFMEMORY);

  // An object the peer never got, and one it gave back.
  channel->HandleRequest(InvokeRequest(lent.id + 1, 1), reply);
  // Only one object has been lent so far, so the next id is unknown to the channel.
  EXPECT_EQ(reply.result, RPC_E_DISCONNECTED);
  WireMessage release;
  release.kind = WireKind::kRelease;
  release.objectId = lent.id;
  release.number = 0xFFFFFFFFu;  // more than it holds: all of them
  channel->HandleRelease(release);
  EXPECT_EQ(channel->ExportCount(), 0u);
  // Zero here means the channel held the last reference.
  EXPECT_EQ(*count, 0);
}

// An object whose one method raises an automation exception.
class Raiser final
    : public testing::NamelessDispatch<testing::ObservedUnknown<IDispatch, kIidIDispatch>> {
 public:
  explicit Raiser(std::shared_ptr<std::atomic<int>> count) : NamelessDispatch(std::move(count)) {}
  HRESULT Invoke(DISPID, const IID&, std::uint32_t, std::uint16_t, DispParams*, Variant*,
                 ExcepInfo* exception, std::uint32_t*) override {
    if (exception != nullptr) {
      exception->source = L"Sample.Thing";
      exception->description = L"It failed: \u00E9t\u00E9";
      // The cast is needed because the value exceeds the largest positive 32-bit signed integer.
      exception->result = static_cast<HRESULT>(0x80040200u);
    }
    return DISP_E_EXCEPTION;
  }

 private:
  ~Raiser() override = default;
};

// Hands a client channel's requests to a server channel through the wire's
// encoding.
class Loopback final : public ComTransport {
 public:
  // Keeps a plain reference, so the server channel must outlive the client channel that owns this
  // transport.
  explicit Loopback(ComChannel& server) : server_(server) {}
  // Runs the server's handler on the caller's stack, so the reply is ready on return and no
  // waiting is needed.
  HRESULT Call(WireMessage& request, WireMessage& reply) override {
    std::string payload;
    if (!EncodeWireMessage(request, payload)) {
      return E_INVALIDARG;
    }
    WireMessage answered;
    server_.HandleRequest(*DecodeWireMessage(payload), answered);
    if (!EncodeWireMessage(answered, payload)) {
      return E_INVALIDARG;
    }
    reply = *DecodeWireMessage(payload);
    return S_OK;
  }
  bool Send(const WireMessage& message) override {
    if (message.kind == WireKind::kRelease) {
      server_.HandleRelease(message);
    }
    return true;
  }
  void Close() override {}

 private:
  ComChannel& server_;
};

TEST(ComChannelTest, AnAutomationExceptionReachesTheCaller) {
  auto count = std::make_shared<std::atomic<int>>(0);
  auto server = std::make_shared<ComChannel>([&](const IID& iid, ComPtr<IUnknown>& object) {
    ComPtr<IUnknown> made(new Raiser(count));
    return made->QueryInterface(iid, object.ReceiveVoid());
  });
  auto client = std::make_shared<ComChannel>();
  client->SetTransport(std::make_unique<Loopback>(*server));
  {
    // The inner scope lets go of both pointers before the final checks; the proxy's Release then
    // reaches the server through Loopback::Send.
    ComPtr<IUnknown> object;
    ASSERT_EQ(client->CreateRemoteInstance(kIidIDispatch, object), S_OK);
    ComPtr<IDispatch> dispatch = QueryAs<IDispatch>(object.get(), kIidIDispatch);
    ASSERT_TRUE(dispatch);
    ExcepInfo exception;
    EXPECT_EQ(
        dispatch->Invoke(1, kIidNull, 0, kDispatchMethod, nullptr, nullptr, &exception, nullptr),
        DISP_E_EXCEPTION);
    EXPECT_EQ(exception.source, L"Sample.Thing");
    EXPECT_EQ(exception.description, L"It failed: \u00E9t\u00E9");
    EXPECT_EQ(exception.result, static_cast<HRESULT>(0x80040200u));
    // A caller that does not want the details gets the answer alone.
    EXPECT_EQ(dispatch->Invoke(1, kIidNull, 0, kDispatchMethod, nullptr, nullptr, nullptr, nullptr),
              DISP_E_EXCEPTION);
  }
  EXPECT_EQ(server->ExportCount(), 0u);
  EXPECT_EQ(*count, 0);
}

TEST(ComChannelTest, DisconnectReleasesEverythingLent) {
  // One counter per object, so an object left alive cannot hide behind another's release.
  std::vector<std::shared_ptr<std::atomic<int>>> counts;
  auto channel = std::make_shared<ComChannel>([&](const IID& iid, ComPtr<IUnknown>& object) {
    counts.push_back(std::make_shared<std::atomic<int>>(0));
    ComPtr<IUnknown> made(new TextMaker(counts.back()));
    return made->QueryInterface(iid, object.ReceiveVoid());
  });
  WireMessage create;
  create.method = WireMethod::kCreateInstance;
  create.iid = kIidIUnknown;
  WireMessage reply;
  channel->HandleRequest(create, reply);
  channel->HandleRequest(create, reply);
  // Stops the test here on a mismatch, since the checks below index both counters.
  ASSERT_EQ(counts.size(), 2u);
  EXPECT_EQ(channel->ExportCount(), 2u);
  channel->Disconnect();
  EXPECT_EQ(*counts[0], 0);
  EXPECT_EQ(*counts[1], 0);
  EXPECT_TRUE(channel->disconnected());
}

}  // namespace
}  // namespace portavo
