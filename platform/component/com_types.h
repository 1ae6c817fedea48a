// The base declarations of the component runtime stand-in: result codes,
// interface identifiers, the reference-counted IUnknown and a smart pointer
// that holds one reference.
//
// These are our own declarations with the Windows values, so that identifiers
// and result codes seen by clients and stored in the registry stay those of
// the Windows program. The automation layer builds IDispatch, class factories
// and the wire on top of them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace portavo {

// A 32-bit result: 0 and above is success, negative (high bit set) failure.
using HRESULT = std::int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;
inline constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
inline constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
inline constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);

constexpr bool Succeeded(HRESULT result) { return result >= 0; }
constexpr bool Failed(HRESULT result) { return result < 0; }

// A 128-bit identifier of an interface or class, laid out as on Windows.
struct GUID {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend constexpr bool operator==(const GUID&, const GUID&) = default;
};

using IID = GUID;
using CLSID = GUID;

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" with upper-case hexadecimal digits.
std::wstring GuidToString(const GUID& guid);

// Reads the text form above: exactly 38 characters with the braces and the
// four hyphens in place; hexadecimal digits of either case. Nothing for any
// other text.
std::optional<GUID> ParseGuid(std::wstring_view text);

// {00000000-0000-0000-C000-000000000046}
inline constexpr IID kIidIUnknown{
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The root of every interface: lookup of other interfaces of the same object
// and reference counting. An object deletes itself when its count drops to 0;
// nothing is ever deleted through an interface pointer.
//
// QueryInterface: on success stores an interface pointer that carries one new
// reference in `*object` and returns S_OK; for an interface the object does
// not have it stores null and returns E_NOINTERFACE; a null `object` gives
// E_POINTER. AddRef and Release return the new count (for information only).
class IUnknown {
 public:
  virtual HRESULT QueryInterface(const IID& iid, void** object) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  IUnknown() = default;
  IUnknown(const IUnknown&) = default;
  IUnknown& operator=(const IUnknown&) = default;
  ~IUnknown() = default;
};

// Holds one reference to an interface pointer and releases it when it goes.
// Not thread-safe itself (like std::shared_ptr, one object per thread); the
// reference counts it drives are the objects' own business.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ComPtr(std::nullptr_t) {}  // NOLINT: a null pointer reads naturally
  // Takes a new reference to `pointer`.
  explicit ComPtr(T* pointer) : pointer_(pointer) {
    if (pointer_ != nullptr) {
      pointer_->AddRef();
    }
  }
  ComPtr(const ComPtr& other) : ComPtr(other.pointer_) {}
  ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  // Adopts a reference the caller already owns (no AddRef).
  static ComPtr Adopt(T* pointer) {
    ComPtr result;
    result.pointer_ = pointer;
    return result;
  }

  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  T& operator*() const { return *pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

  // Releases the reference held, if any.
  void Reset() {
    if (T* old = std::exchange(pointer_, nullptr)) {
      old->Release();
    }
  }
  // Hands the reference to the caller, who must release it.
  [[nodiscard]] T* Detach() { return std::exchange(pointer_, nullptr); }
  // Releases the reference held and gives the place for an out parameter
  // that returns a new reference (QueryInterface and its kind).
  void** ReceiveVoid() {
    Reset();
    return reinterpret_cast<void**>(&pointer_);
  }
  T** Receive() {
    Reset();
    return &pointer_;
  }

  friend bool operator==(const ComPtr& a, const ComPtr& b) { return a.pointer_ == b.pointer_; }
  friend bool operator==(const ComPtr& a, std::nullptr_t) { return a.pointer_ == nullptr; }

 private:
  T* pointer_ = nullptr;
};

// Asks `object` for the interface `iid` and returns it as T; null when the
// object is null or has no such interface.
template <typename T>
ComPtr<T> QueryAs(IUnknown* object, const IID& iid) {
  ComPtr<T> result;
  if (object != nullptr) {
    object->QueryInterface(iid, result.ReceiveVoid());
  }
  return result;
}

}  // namespace portavo
