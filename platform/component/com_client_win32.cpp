#include "platform/component/com_client.h"

// The system headers come last (see the header).
#include "platform/component/native_com_win32.h"

namespace portavo {
namespace {

// The calling thread's apartment: single-threaded, set up by its first
// activation and kept for the thread's life (the system takes it down with
// the process). A thread that is in the multithreaded apartment already
// keeps it; activation works from there as well.
HRESULT EnsureClientApartment() {
  thread_local HRESULT entered = [] {
    const HRESULT result = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    return result == RPC_E_CHANGED_MODE ? S_OK : result;
  }();
  return Failed(entered) ? entered : S_OK;
}

}  // namespace

HRESULT CreateLocalServerInstance(const CLSID& clsid, const IID& iid, ComPtr<IUnknown>& object,
                                  const ActivationOptions&) {
  object.Reset();
  HRESULT result = EnsureClientApartment();
  if (Failed(result)) {
    return result;
  }
  NativePtr<::IUnknown> native;
  result = CoCreateInstance(NativeGuid(clsid), nullptr, CLSCTX_LOCAL_SERVER, NativeGuid(iid),
                            native.ReceiveVoid());
  if (FAILED(result)) {
    return result;
  }
  object = OurObjectForNative(native.get());
  return S_OK;
}

}  // namespace portavo
