#include "platform/component/com_server.h"

#include <utility>

// The system headers come last (see the header).
#include "platform/component/native_com_win32.h"

namespace portavo {
namespace {

// The class object the system holds: creates our objects through our
// factory and hands out their native interfaces. (Inside a class derived
// from a system interface the bare names IUnknown and IClassFactory are the
// system's.)
class NativeClassFactory final : public NativeUnknownImpl<::IClassFactory> {
 public:
  explicit NativeClassFactory(ComPtr<portavo::IClassFactory> factory)
      : factory_(std::move(factory)) {}

  ::HRESULT STDMETHODCALLTYPE CreateInstance(::IUnknown* outer, const ::IID& iid,
                                             void** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    *object = nullptr;
    if (outer != nullptr) {
      return CLASS_E_NOAGGREGATION;
    }
    ComPtr<portavo::IUnknown> created;
    const HRESULT result = factory_->CreateInstance(nullptr, kIidIUnknown, created.ReceiveVoid());
    if (Failed(result)) {
      return result;
    }
    const NativePtr<::IUnknown> native(NativeObjectForOur(created.get()));
    created.Reset();
    return native->QueryInterface(iid, object);
  }

  ::HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    return factory_->LockServer(lock != FALSE);
  }

 private:
  ~NativeClassFactory() override = default;

  bool Answers(const ::IID& iid) const override { return IsEqualIID(iid, IID_IClassFactory); }

  ComPtr<portavo::IClassFactory> factory_;
};

}  // namespace

class ClassOffer::Impl {
 public:
  DWORD cookie = 0;
  bool registered = false;
};

HRESULT EnterServerApartment(bool& initialised) {
  initialised = false;
  const HRESULT result = CoInitialize(nullptr);
  if (SUCCEEDED(result)) {
    initialised = true;  // S_FALSE too: every successful call is undone once
    return S_OK;
  }
  // The .NET runtime may have put the thread in its own apartment first;
  // then that one is used.
  if (result == RPC_E_CHANGED_MODE && GetModuleHandleW(L"Mscoree.dll") != nullptr) {
    return S_OK;
  }
  return result;
}

void LeaveServerApartment() { CoUninitialize(); }

std::uint32_t AddRefServerProcess() { return CoAddRefServerProcess(); }

std::uint32_t ReleaseServerProcess() { return CoReleaseServerProcess(); }

HRESULT ClassOffer::Start(const CLSID& clsid, ComPtr<IClassFactory> factory, MessageThreadId,
                          std::unique_ptr<ClassOffer>& offer) {
  offer.reset();
  auto impl = std::make_shared<Impl>();
  // The system keeps the factory's only reference from here on.
  const NativePtr<::IClassFactory> native(new NativeClassFactory(std::move(factory)));
  const ::GUID classId = NativeGuid(clsid);
  const HRESULT result = CoRegisterClassObject(classId, native.get(), CLSCTX_LOCAL_SERVER,
                                               REGCLS_MULTIPLEUSE, &impl->cookie);
  if (FAILED(result)) {
    return result;
  }
  impl->registered = true;
  offer.reset(new ClassOffer(std::move(impl)));
  return S_OK;
}

ClassOffer::ClassOffer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

HRESULT ClassOffer::Withdraw() {
  if (!impl_->registered) {
    return S_OK;
  }
  impl_->registered = false;
  return CoRevokeClassObject(impl_->cookie);
}

ClassOffer::~ClassOffer() { Withdraw(); }

std::size_t ClassOffer::ConnectionCount() const { return 0; }

}  // namespace portavo
