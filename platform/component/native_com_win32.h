// Windows: the meeting of our component interfaces (com_types.h,
// automation_types.h) with the system's own COM. Objects, strings and
// variants cross here, once, in both directions; everything above the
// platform keeps speaking our interfaces on both systems.
//
// This header brings <windows.h> and the OLE headers. Their macros (S_OK,
// E_FAIL, the DISP_E_ codes...) would turn our own declarations of those
// names into nonsense, so it must come after every other header of ours in
// a translation unit. Inside namespace portavo the unqualified names stay
// ours (BSTR, IUnknown, IDispatch, DISPID...); the system's are written with
// a leading "::".
#pragma once

#include "platform/component/automation_types.h"
#include "platform/component/com_server.h"

#include <objbase.h>
#include <oleauto.h>

#include <atomic>

namespace portavo {

// The same sixteen bytes in both layouts.
::GUID NativeGuid(const GUID& guid);
GUID OurGuid(const ::GUID& guid);

// A new string of ours with the units of a system BSTR, zero units
// included; null stays null (and so does a failed allocation).
BSTR OurStringFromNative(::BSTR text);
// A new system BSTR with the units of a string of ours; null for null (and
// when memory runs out).
::BSTR NativeStringFromOur(const char16_t* text);

// Our view of a system object, which keeps one reference to it: IUnknown,
// and IDispatch when the object has one (the calls are converted both
// ways). Null for null.
ComPtr<IUnknown> OurObjectForNative(::IUnknown* native);

// The system's view of an object of ours, with one reference for the
// caller: the object's own native interface when it answers
// kIidNativeObject, else a native object with IUnknown and, when the object
// has one, IDispatch (calls converted). Null for null.
::IUnknown* NativeObjectForOur(IUnknown* object);

// IUnknown of an object that implements a system interface, written once:
// one count that starts at 1 (the creator's reference), the object deleted
// when it drops to 0, and QueryInterface answering IUnknown and the
// identifiers Answers accepts with the object's one Interface pointer.
template <typename Interface>
class NativeUnknownImpl : public Interface {
 public:
  NativeUnknownImpl(const NativeUnknownImpl&) = delete;
  NativeUnknownImpl& operator=(const NativeUnknownImpl&) = delete;

  ::HRESULT STDMETHODCALLTYPE QueryInterface(const ::IID& iid, void** object) final {
    if (object == nullptr) {
      return E_POINTER;
    }
    *object = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !Answers(iid)) {
      return E_NOINTERFACE;
    }
    AddRef();
    *object = static_cast<Interface*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() final { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() final {
    const ULONG count = --references_;
    if (count == 0) {
      delete this;
    }
    return count;
  }

 protected:
  NativeUnknownImpl() = default;
  virtual ~NativeUnknownImpl() = default;

 private:
  // Whether `iid` (not IUnknown) is an interface of the object.
  virtual bool Answers(const ::IID& iid) const = 0;

  std::atomic<ULONG> references_{1};
};

// Holds one reference to a system interface and releases it when it goes.
template <typename T>
class NativePtr {
 public:
  NativePtr() = default;
  // Adopts the reference the caller owns.
  explicit NativePtr(T* pointer) : pointer_(pointer) {}
  NativePtr(const NativePtr&) = delete;
  NativePtr& operator=(const NativePtr&) = delete;
  NativePtr(NativePtr&& other) noexcept : pointer_(other.pointer_) { other.pointer_ = nullptr; }
  NativePtr& operator=(NativePtr&& other) noexcept {
    if (this != &other) {
      Reset();
      pointer_ = other.Detach();
    }
    return *this;
  }
  ~NativePtr() { Reset(); }

  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  void Reset() {
    if (pointer_ != nullptr) {
      pointer_->Release();
      pointer_ = nullptr;
    }
  }
  // The place for an out parameter that returns a new reference.
  void** ReceiveVoid() {
    Reset();
    return reinterpret_cast<void**>(&pointer_);
  }
  T** Receive() {
    Reset();
    return &pointer_;
  }
  [[nodiscard]] T* Detach() {
    T* pointer = pointer_;
    pointer_ = nullptr;
    return pointer;
  }

 private:
  T* pointer_ = nullptr;
};

}  // namespace portavo
