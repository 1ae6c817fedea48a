#include "platform/component/com_channel.h"

#include <algorithm>
#include <vector>

#include "platform/component/unknown_impl.h"
#include "util/text.h"

namespace portavo {
namespace {

// An argument that passes the place of an integer, or of a string, by
// reference.
bool IsByRefInt(const Variant& value) {
  return value.type == (kVtByRef | kVtI4) && value.intRef != nullptr;
}
bool IsByRefText(const Variant& value) {
  return value.type == (kVtByRef | kVtBstr) && value.textRef != nullptr;
}
// Whether an argument can travel: a plain value, an object, or one of the
// places above.
bool Travels(const Variant& value) {
  return IsByRefInt(value) || IsByRefText(value) || value.type == kVtEmpty || value.type == kVtI4 ||
         value.type == kVtBstr || value.type == kVtUnknown || value.type == kVtDispatch;
}

// Writes the new value of a by-reference argument that came back, when it
// is of the argument's own type.
void CopyBack(const WireValue& value, Variant& argument) {
  if (value.type != argument.type) {
    return;
  }
  if (IsByRefInt(argument)) {
    *argument.intRef = value.intValue;
  } else if (IsByRefText(argument)) {
    *argument.textRef = value.text ? AllocAutomationStringUnits(*value.text) : nullptr;
  }
}

}  // namespace

// Stands for one object of the peer. Answers IUnknown and whatever the peer's
// object answers; the IDispatch methods travel over the wire, so an
// interface that derives from IDispatch is served whole. Of any other
// interface only the IUnknown methods may be called: the proxy can hold such
// an object (a callback), not call it.
class RemoteObjectProxy final : public UnknownImpl<IDispatch> {
 public:
  RemoteObjectProxy(std::shared_ptr<ComChannel> channel, std::uint64_t id)
      : channel_(std::move(channel)), id_(id) {}

  std::uint64_t id() const { return id_; }
  const ComChannel* channel() const { return channel_.get(); }
  void AddRemoteReference() { ++remoteReferences_; }
  void MarkSupported(const IID& iid) {
    if (!Supports(iid)) {
      supported_.push_back(iid);
    }
  }

  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    if (count == nullptr) {
      return E_POINTER;
    }
    WireMessage request = Request(WireMethod::kGetTypeInfoCount);
    WireMessage reply;
    const HRESULT sent = channel_->Call(request, reply);
    if (Failed(sent)) {
      return sent;
    }
    *count = reply.number;
    return reply.result;
  }

  // Type information does not travel; a client reads it from its own copy
  // of the library description.
  HRESULT GetTypeInfo(std::uint32_t index, std::uint32_t, ITypeInfo** info) override {
    if (info == nullptr) {
      return E_POINTER;
    }
    *info = nullptr;
    return index != 0 ? DISP_E_BADINDEX : E_NOTIMPL;
  }

  HRESULT GetIDsOfNames(const IID& iid, const char16_t* const* names, std::uint32_t count,
                        std::uint32_t locale, DISPID* ids) override {
    if (count == 0) {
      return S_OK;
    }
    if (names == nullptr || ids == nullptr) {
      return E_POINTER;
    }
    if (count > kMaxWireItems) {
      return E_INVALIDARG;
    }
    WireMessage request = Request(WireMethod::kGetIDsOfNames);
    request.iid = iid;
    request.number = locale;
    for (std::uint32_t i = 0; i < count; ++i) {
      request.names.emplace_back(names[i] == nullptr ? u"" : names[i]);
    }
    WireMessage reply;
    const HRESULT sent = channel_->Call(request, reply);
    if (Failed(sent)) {
      return sent;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      ids[i] = i < reply.ids.size() ? reply.ids[i] : kDispidUnknown;
    }
    return reply.result;
  }

  HRESULT Invoke(DISPID id, const IID& iid, std::uint32_t locale, std::uint16_t flags,
                 DispParams* params, Variant* result, ExcepInfo* exception,
                 std::uint32_t* argumentError) override {
    DispParams none;
    if (params == nullptr) {
      params = &none;
    }
    if (!FitsTheWire(*params)) {
      return E_INVALIDARG;
    }
    WireMessage request = Request(WireMethod::kInvoke);
    request.dispatchId = id;
    request.iid = iid;
    request.number = locale;
    request.flags = flags;
    const HRESULT marshaled = MarshalArguments(*params, request, argumentError);
    if (Failed(marshaled)) {
      return marshaled;
    }
    WireMessage reply;
    const HRESULT sent = channel_->Call(request, reply);
    if (Failed(sent)) {
      return sent;
    }
    TakeReplyValues(reply, *params, result);
    if (argumentError != nullptr && reply.result == DISP_E_TYPEMISMATCH) {
      *argumentError = reply.number;
    }
    if (exception != nullptr && reply.result == DISP_E_EXCEPTION) {
      *exception = ExcepInfo{};
      exception->result = static_cast<HRESULT>(reply.number);
      if (reply.names.size() == 2) {
        exception->source = Utf16ToWideLenient(reply.names[0]);
        exception->description = Utf16ToWideLenient(reply.names[1]);
      }
    }
    return reply.result;
  }

 private:
  ~RemoteObjectProxy() override = default;

  bool Supports(const IID& iid) const {
    return std::find(supported_.begin(), supported_.end(), iid) != supported_.end();
  }

  // A request about this object.
  WireMessage Request(WireMethod method) const {
    WireMessage request;
    request.method = method;
    request.objectId = id_;
    return request;
  }

  // An interface the peer's object is known to have is this proxy itself;
  // any other the peer is asked for.
  HRESULT QueryOtherInterface(const IID& iid, void** object) override {
    if (Supports(iid)) {
      return HandOut(static_cast<IDispatch*>(this), object);
    }
    WireMessage request = Request(WireMethod::kQueryInterface);
    request.iid = iid;
    WireMessage reply;
    const HRESULT sent = channel_->Call(request, reply);
    if (Failed(sent)) {
      return sent;
    }
    Variant found = reply.values.empty() ? Variant{} : channel_->UnmarshalValue(reply.values[0]);
    HRESULT result = reply.result;
    if (Succeeded(result) && found.object != nullptr) {
      if (auto* proxy = dynamic_cast<RemoteObjectProxy*>(found.object)) {
        proxy->MarkSupported(iid);
        *object = static_cast<IDispatch*>(proxy);
        found.object = nullptr;
        found.type = kVtEmpty;
      } else {
        // One of this end's own objects came back: its pointer for `iid`
        // may differ from its identity.
        result = found.object->QueryInterface(iid, object);
      }
    } else if (Succeeded(result)) {
      result = E_NOINTERFACE;
    }
    ClearVariant(found);
    return result;
  }

  // The last reference here gives back every reference the peer lent.
  void ReferenceDropped(std::uint32_t count) override {
    if (count == 0) {
      channel_->ForgetProxy(id_);
      channel_->ReleaseRemote(id_, remoteReferences_);
    }
  }

  // Whether the counts of a call fit a message and its arrays are there.
  static bool FitsTheWire(const DispParams& params) {
    return params.argumentCount <= kMaxWireItems && params.namedArgumentCount <= kMaxWireItems &&
           (params.argumentCount == 0 || params.arguments != nullptr) &&
           (params.namedArgumentCount == 0 || params.namedArgumentIds != nullptr);
  }

  // Adds the named ids and the arguments of a call to `request`, in their
  // order; the objects among them are lent to the peer as they come.
  // DISP_E_TYPEMISMATCH, with `*argumentError` its index, at the first
  // argument that cannot travel (what came before it stays lent until the
  // connection ends).
  HRESULT MarshalArguments(const DispParams& params, WireMessage& request,
                           std::uint32_t* argumentError) {
    for (std::uint32_t i = 0; i < params.namedArgumentCount; ++i) {
      request.ids.push_back(params.namedArgumentIds[i]);
    }
    for (std::uint32_t i = 0; i < params.argumentCount; ++i) {
      const Variant& argument = params.arguments[i];
      if (!Travels(argument)) {
        if (argumentError != nullptr) {
          *argumentError = i;
        }
        return DISP_E_TYPEMISMATCH;
      }
      if (IsByRefText(argument)) {
        // A string by reference is an out parameter: only its place travels.
        WireValue out;
        out.type = argument.type;
        request.values.push_back(out);
      } else {
        request.values.push_back(channel_->MarshalValue(argument));
      }
    }
    return S_OK;
  }

  // Takes in the reply's values: the result into `*result` (cleared first)
  // when there is a place for it, the new values of by-reference arguments
  // into their places. Every object the reply carries is taken in, wanted or
  // not, so that its references go back to the peer.
  void TakeReplyValues(const WireMessage& reply, DispParams& params, Variant* result) {
    for (std::size_t i = 0; i < reply.values.size(); ++i) {
      const WireValue& value = reply.values[i];
      if (i == 0) {
        Variant returned = channel_->UnmarshalValue(value);
        if (result != nullptr) {
          ClearVariant(*result);
          *result = returned;
        } else {
          ClearVariant(returned);
        }
        continue;
      }
      const std::size_t at = i - 1;
      if (at >= params.argumentCount) {
        break;
      }
      CopyBack(value, params.arguments[at]);
    }
  }

  std::shared_ptr<ComChannel> channel_;
  std::uint64_t id_;
  std::uint32_t remoteReferences_ = 1;
  std::vector<IID> supported_;
};

ComChannel::ComChannel(Creator creator) : creator_(std::move(creator)) {}

ComChannel::~ComChannel() { Disconnect(); }

void ComChannel::SetTransport(std::unique_ptr<ComTransport> transport) {
  transport_ = std::move(transport);
}

HRESULT ComChannel::Call(WireMessage& request, WireMessage& reply) {
  if (disconnected_ || !transport_) {
    return RPC_E_DISCONNECTED;
  }
  request.kind = WireKind::kRequest;
  // A call that does not fit a frame is the caller's mistake; it must not
  // cost the connection.
  std::string payload;
  if (!EncodeWireMessage(request, payload)) {
    return E_INVALIDARG;
  }
  return transport_->Call(request, reply);
}

void ComChannel::ReleaseRemote(std::uint64_t id, std::uint32_t count) {
  if (disconnected_ || !transport_) {
    return;
  }
  WireMessage message;
  message.kind = WireKind::kRelease;
  message.objectId = id;
  message.number = count;
  transport_->Send(message);
}

void ComChannel::ForgetProxy(std::uint64_t id) { imports_.erase(id); }

HRESULT ComChannel::CreateRemoteInstance(const IID& iid, ComPtr<IUnknown>& object) {
  object.Reset();
  WireMessage request;
  request.method = WireMethod::kCreateInstance;
  request.iid = iid;
  WireMessage reply;
  const HRESULT sent = Call(request, reply);
  if (Failed(sent)) {
    return sent;
  }
  Variant found = reply.values.empty() ? Variant{} : UnmarshalValue(reply.values[0]);
  HRESULT result = reply.result;
  if (Succeeded(result) && found.object != nullptr) {
    if (auto* proxy = dynamic_cast<RemoteObjectProxy*>(found.object)) {
      proxy->MarkSupported(iid);
    }
    object = ComPtr<IUnknown>::Adopt(found.object);
    found = Variant{};
  } else if (Succeeded(result)) {
    result = E_NOINTERFACE;
  }
  ClearVariant(found);
  return result;
}

WireObjectRef ComChannel::ExportObject(IUnknown* object) {
  if (object == nullptr) {
    return {};
  }
  if (auto* proxy = dynamic_cast<RemoteObjectProxy*>(object); proxy && proxy->channel() == this) {
    return {WireOwner::kReceiver, proxy->id()};
  }
  // Objects are lent by their identity, so that one object has one id.
  ComPtr<IUnknown> identity = QueryAs<IUnknown>(object, kIidIUnknown);
  if (!identity) {
    identity = ComPtr<IUnknown>(object);
  }
  const auto known = exportIds_.find(identity.get());
  if (known != exportIds_.end()) {
    ++exports_[known->second].references;
    return {WireOwner::kSender, known->second};
  }
  const std::uint64_t id = nextExportId_++;
  exportIds_.emplace(identity.get(), id);
  exports_.emplace(id, Export{std::move(identity), 1});
  return {WireOwner::kSender, id};
}

WireValue ComChannel::LentObjectValue(IUnknown* object) {
  WireValue value;
  value.type = kVtUnknown;
  value.object = ExportObject(object);
  return value;
}

ComPtr<IUnknown> ComChannel::ImportObject(const WireObjectRef& ref) {
  switch (ref.owner) {
    case WireOwner::kNull:
      return {};
    case WireOwner::kReceiver:
      return ComPtr<IUnknown>(FindExport(ref.id));
    case WireOwner::kSender:
      break;
  }
  if (ref.id == 0) {
    return {};
  }
  const auto known = imports_.find(ref.id);
  if (known != imports_.end()) {
    known->second->AddRemoteReference();
    return ComPtr<IUnknown>(known->second);
  }
  auto* proxy = new RemoteObjectProxy(shared_from_this(), ref.id);
  imports_.emplace(ref.id, proxy);
  return ComPtr<IUnknown>(proxy);
}

IUnknown* ComChannel::FindExport(std::uint64_t id) const {
  const auto found = exports_.find(id);
  return found == exports_.end() ? nullptr : found->second.object.get();
}

WireValue ComChannel::MarshalValue(const Variant& value) {
  WireValue wire;
  wire.type = value.type;
  switch (value.type) {
    case kVtI4:
      wire.intValue = value.intValue;
      break;
    case kVtBstr:
      if (value.text != nullptr) {
        wire.text = std::u16string(AutomationStringUnits(value.text));
      }
      break;
    case kVtUnknown:
    case kVtDispatch:
      wire.object = ExportObject(value.object);
      break;
    case kVtByRef | kVtI4:
      wire.intValue = value.intRef != nullptr ? *value.intRef : 0;
      break;
    case kVtByRef | kVtBstr:
      if (value.textRef != nullptr && *value.textRef != nullptr) {
        wire.text = std::u16string(AutomationStringUnits(*value.textRef));
      }
      break;
    default:
      wire.type = kVtEmpty;
      break;
  }
  return wire;
}

Variant ComChannel::UnmarshalValue(const WireValue& value) {
  Variant result;
  switch (value.type) {
    case kVtI4:
      result = MakeIntVariant(value.intValue);
      break;
    case kVtBstr:
      result.type = kVtBstr;
      result.text = value.text ? AllocAutomationStringUnits(*value.text) : nullptr;
      break;
    case kVtUnknown:
    case kVtDispatch:
      result.type = value.type;
      result.object = ImportObject(value.object).Detach();
      break;
    default:
      break;
  }
  return result;
}

void ComChannel::HandleRelease(const WireMessage& message) {
  const auto found = exports_.find(message.objectId);
  if (found == exports_.end()) {
    return;
  }
  Export& entry = found->second;
  entry.references -= std::min(entry.references, message.number);
  if (entry.references == 0) {
    // Released outside the tables: the object's end may reach this channel.
    ComPtr<IUnknown> dropped = std::move(entry.object);
    exportIds_.erase(dropped.get());
    exports_.erase(found);
  }
}

void ComChannel::Disconnect() {
  if (disconnected_) {
    return;
  }
  disconnected_ = true;
  if (transport_) {
    transport_->Close();
  }
  std::unordered_map<std::uint64_t, Export> dropped;
  dropped.swap(exports_);
  exportIds_.clear();
  // `dropped` releases every lent object here.
}

void ComChannel::HandleRequest(const WireMessage& request, WireMessage& reply) {
  AnswerRequest(request, reply);
  // A reply too large for a frame still answers the call, so that the
  // caller never waits for ever; the result says it did not fit.
  std::string payload;
  if (!EncodeWireMessage(reply, payload)) {
    const std::uint32_t callId = reply.callId;
    reply = WireMessage{};
    reply.kind = WireKind::kReply;
    reply.callId = callId;
    reply.result = E_OUTOFMEMORY;
  }
}

void ComChannel::AnswerRequest(const WireMessage& request, WireMessage& reply) {
  reply = WireMessage{};
  reply.kind = WireKind::kReply;
  reply.callId = request.callId;
  if (request.method == WireMethod::kCreateInstance) {
    ComPtr<IUnknown> object;
    reply.result = creator_ ? creator_(request.iid, object) : E_NOTIMPL;
    if (Succeeded(reply.result)) {
      reply.values.push_back(LentObjectValue(object.get()));
    }
    return;
  }
  IUnknown* target = FindExport(request.objectId);
  if (target == nullptr) {
    reply.result = RPC_E_DISCONNECTED;
    return;
  }
  switch (request.method) {
    case WireMethod::kQueryInterface: {
      ComPtr<IUnknown> found;
      reply.result = target->QueryInterface(request.iid, found.ReceiveVoid());
      if (Succeeded(reply.result)) {
        reply.values.push_back(LentObjectValue(found.get()));
      }
      return;
    }
    case WireMethod::kGetTypeInfoCount: {
      ComPtr<IDispatch> dispatch = QueryAs<IDispatch>(target, kIidIDispatch);
      std::uint32_t count = 0;
      reply.result = dispatch ? dispatch->GetTypeInfoCount(&count) : E_NOINTERFACE;
      reply.number = count;
      return;
    }
    case WireMethod::kGetIDsOfNames: {
      ComPtr<IDispatch> dispatch = QueryAs<IDispatch>(target, kIidIDispatch);
      if (!dispatch) {
        reply.result = E_NOINTERFACE;
        return;
      }
      std::vector<const char16_t*> names;
      for (const std::u16string& name : request.names) {
        names.push_back(name.c_str());
      }
      reply.ids.assign(names.size(), kDispidUnknown);
      reply.result = dispatch->GetIDsOfNames(request.iid, names.data(),
                                             static_cast<std::uint32_t>(names.size()),
                                             request.number, reply.ids.data());
      return;
    }
    case WireMethod::kInvoke:
      HandleInvoke(request, reply);
      return;
    default:
      reply.result = E_NOTIMPL;
      return;
  }
}

void ComChannel::HandleInvoke(const WireMessage& request, WireMessage& reply) {
  ComPtr<IDispatch> dispatch = QueryAs<IDispatch>(FindExport(request.objectId), kIidIDispatch);
  if (!dispatch) {
    reply.result = E_NOINTERFACE;
    return;
  }
  const std::size_t count = request.values.size();
  std::vector<Variant> arguments(count);
  std::vector<std::int32_t> ints(count, 0);
  std::vector<BSTR> texts(count, nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    const WireValue& value = request.values[i];
    if (value.type == (kVtByRef | kVtI4)) {
      ints[i] = value.intValue;
      arguments[i].type = value.type;
      arguments[i].intRef = &ints[i];
    } else if (value.type == (kVtByRef | kVtBstr)) {
      arguments[i].type = value.type;
      arguments[i].textRef = &texts[i];
    } else {
      arguments[i] = UnmarshalValue(value);
    }
  }
  std::vector<DISPID> named = request.ids;
  DispParams params;
  params.arguments = arguments.data();
  params.argumentCount = static_cast<std::uint32_t>(count);
  params.namedArgumentIds = named.data();
  params.namedArgumentCount = static_cast<std::uint32_t>(named.size());
  Variant result;
  std::uint32_t argumentError = 0;
  ExcepInfo exception;
  reply.result = dispatch->Invoke(request.dispatchId, request.iid, request.number, request.flags,
                                  &params, &result, &exception, &argumentError);
  reply.number = argumentError;
  if (reply.result == DISP_E_EXCEPTION) {
    reply.number = static_cast<std::uint32_t>(exception.result);
    reply.names = {WideToUtf16Lenient(exception.source), WideToUtf16Lenient(exception.description)};
  }
  reply.values.push_back(MarshalValue(result));
  for (std::size_t i = 0; i < count; ++i) {
    WireValue out;
    if (arguments[i].type == (kVtByRef | kVtI4)) {
      out.type = arguments[i].type;
      out.intValue = ints[i];
    } else if (arguments[i].type == (kVtByRef | kVtBstr)) {
      out.type = arguments[i].type;
      if (texts[i] != nullptr) {
        out.text = std::u16string(AutomationStringUnits(texts[i]));
      }
      FreeAutomationString(texts[i]);
    } else {
      ClearVariant(arguments[i]);
    }
    reply.values.push_back(std::move(out));
  }
  ClearVariant(result);
}

}  // namespace portavo
