// The automation layer of the component runtime stand-in: the result codes
// of activation and dispatch, automation strings, the small set of variant
// types the automation interfaces carry, IDispatch and IClassFactory.
//
// Our own declarations with the Windows values and layouts where a client
// can see them (result codes, identifiers, the UTF-16 length-prefixed string,
// the reversed argument order of a dispatch call).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/component/com_types.h"

namespace portavo {

inline constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
inline constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
inline constexpr HRESULT E_ACCESSDENIED = static_cast<HRESULT>(0x80070005u);
inline constexpr HRESULT DISP_E_UNKNOWNINTERFACE = static_cast<HRESULT>(0x80020001u);
inline constexpr HRESULT DISP_E_MEMBERNOTFOUND = static_cast<HRESULT>(0x80020003u);
inline constexpr HRESULT DISP_E_TYPEMISMATCH = static_cast<HRESULT>(0x80020005u);
inline constexpr HRESULT DISP_E_UNKNOWNNAME = static_cast<HRESULT>(0x80020006u);
inline constexpr HRESULT DISP_E_NONAMEDARGS = static_cast<HRESULT>(0x80020007u);
inline constexpr HRESULT DISP_E_BADINDEX = static_cast<HRESULT>(0x8002000Bu);
inline constexpr HRESULT DISP_E_BADPARAMCOUNT = static_cast<HRESULT>(0x8002000Eu);
inline constexpr HRESULT DISP_E_EXCEPTION = static_cast<HRESULT>(0x80020009u);
inline constexpr HRESULT CLASS_E_NOAGGREGATION = static_cast<HRESULT>(0x80040110u);
inline constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);
inline constexpr HRESULT CO_E_OBJISREG = static_cast<HRESULT>(0x800401FBu);
inline constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = static_cast<HRESULT>(0x80080005u);
inline constexpr HRESULT CO_E_SERVER_STOPPING = static_cast<HRESULT>(0x8008000Eu);
inline constexpr HRESULT RPC_E_DISCONNECTED = static_cast<HRESULT>(0x80010108u);
inline constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
inline constexpr HRESULT RPC_E_TIMEOUT = static_cast<HRESULT>(0x8001011Fu);
inline constexpr HRESULT RPC_E_CALL_REJECTED = static_cast<HRESULT>(0x80010001u);
inline constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
// What Windows answers a call to an object whose process is gone: the
// peer's end no longer exists (RPC_S_SERVER_UNAVAILABLE) or the call broke
// off on the way (RPC_S_CALL_FAILED), as result codes.
inline constexpr HRESULT kRpcServerUnavailable = static_cast<HRESULT>(0x800706BAu);
inline constexpr HRESULT kRpcCallFailed = static_cast<HRESULT>(0x800706BEu);

// Whether `result` says that the peer of a call is gone or no longer
// answers: the call cannot have reached it, and no later one will.
constexpr bool PeerGone(HRESULT result) {
  return result == RPC_E_DISCONNECTED || result == RPC_E_TIMEOUT ||
         result == kRpcServerUnavailable || result == kRpcCallFailed;
}
// The path of the executable does not fit its buffer (ERROR_INSUFFICIENT_BUFFER).
inline constexpr HRESULT kPathTooLongResult = static_cast<HRESULT>(0x8007007Au);

// A Windows error number as a result code, as HRESULT_FROM_WIN32 makes it.
constexpr HRESULT HresultFromWin32(std::int32_t error) {
  return error <= 0
             ? error
             : static_cast<HRESULT>((static_cast<std::uint32_t>(error) & 0xFFFFu) | 0x80070000u);
}

// {00020400-0000-0000-C000-000000000046}
inline constexpr IID kIidIDispatch{
    0x00020400, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000001-0000-0000-C000-000000000046}
inline constexpr IID kIidIClassFactory{
    0x00000001, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// The null identifier, the only one IDispatch::Invoke accepts as `iid`.
inline constexpr IID kIidNull{};

// Automation strings: UTF-16 code units preceded by their length in bytes
// (32 bits) and followed by a zero unit. A BSTR points at the first unit; the
// null pointer is a valid string and reads as the empty one. They may hold
// zero units inside; a copy into a wide string ends at the first of them.
using BSTR = char16_t*;

// A new string with the UTF-16 form of `text` (a character that UTF-16
// cannot carry becomes U+FFFD). Null only when memory runs out.
BSTR AllocAutomationString(std::wstring_view text);
// A new string of the given UTF-16 units, zero units included.
BSTR AllocAutomationStringUnits(std::u16string_view units);
// Frees a string made above; null is fine.
void FreeAutomationString(BSTR text);
// The number of UTF-16 units (0 for null).
std::uint32_t AutomationStringLength(const char16_t* text);
// The units of the string, whole (zero units included).
std::u16string_view AutomationStringUnits(const char16_t* text);
// The wide text of the string up to its first zero unit; null gives "".
// An unpaired surrogate becomes U+FFFD.
std::wstring AutomationStringToWide(const char16_t* text);

// Owns one automation string and frees it.
class AutomationString {
 public:
  AutomationString() = default;
  explicit AutomationString(std::wstring_view text) : text_(AllocAutomationString(text)) {}
  ~AutomationString() { FreeAutomationString(text_); }
  AutomationString(AutomationString&& other) noexcept : text_(other.Detach()) {}
  AutomationString& operator=(AutomationString&& other) noexcept {
    if (this != &other) {
      FreeAutomationString(text_);
      text_ = other.Detach();
    }
    return *this;
  }
  AutomationString(const AutomationString&) = delete;
  AutomationString& operator=(const AutomationString&) = delete;

  BSTR get() const { return text_; }
  // The place for an out parameter; frees the string held first.
  BSTR* Receive() {
    FreeAutomationString(text_);
    text_ = nullptr;
    return &text_;
  }
  [[nodiscard]] BSTR Detach() {
    BSTR text = text_;
    text_ = nullptr;
    return text;
  }
  std::wstring ToWide() const { return AutomationStringToWide(text_); }

 private:
  BSTR text_ = nullptr;
};

// Variant types carried by the automation interfaces, with the Windows
// numbers. kVtByRef combines with kVtI4 and kVtBstr for out parameters, and
// with kVtVariant for the place of a whole variant (how a script host
// passes its variable to an out parameter).
using VarType = std::uint16_t;
inline constexpr VarType kVtEmpty = 0;
inline constexpr VarType kVtI4 = 3;
inline constexpr VarType kVtBstr = 8;
inline constexpr VarType kVtDispatch = 9;
inline constexpr VarType kVtVariant = 12;
inline constexpr VarType kVtUnknown = 13;
inline constexpr VarType kVtByRef = 0x4000;

// One value of a dispatch call. Which field counts depends on `type`:
// kVtI4 intValue; kVtBstr text (owned); kVtUnknown and kVtDispatch object
// (one reference owned; IDispatch objects are stored as their IUnknown);
// kVtByRef|kVtI4 intRef, kVtByRef|kVtBstr textRef and kVtByRef|kVtVariant
// variantRef (the caller's places, not owned; the variant a variantRef
// points at owns its value as any variant does).
struct Variant {
  VarType type = kVtEmpty;
  std::int32_t intValue = 0;
  BSTR text = nullptr;
  IUnknown* object = nullptr;
  std::int32_t* intRef = nullptr;
  BSTR* textRef = nullptr;
  Variant* variantRef = nullptr;
};

// Frees what the variant owns and makes it empty.
void ClearVariant(Variant& value);
// Variants that own their value.
Variant MakeIntVariant(std::int32_t value);
Variant MakeStringVariant(std::wstring_view text);
// Takes a new reference to `object` (null is fine).
Variant MakeObjectVariant(IUnknown* object);

using DISPID = std::int32_t;
inline constexpr DISPID kDispidUnknown = -1;

// The arguments of a dispatch call, the last argument first, as on Windows.
struct DispParams {
  Variant* arguments = nullptr;
  DISPID* namedArgumentIds = nullptr;
  std::uint32_t argumentCount = 0;
  std::uint32_t namedArgumentCount = 0;
};

// Call kinds of IDispatch::Invoke.
inline constexpr std::uint16_t kDispatchMethod = 1;
inline constexpr std::uint16_t kDispatchPropertyGet = 2;

// Details of a failed call, which a method fills when it answers
// DISP_E_EXCEPTION: who raised it, the reason in words and the result code
// the caller sees as the error (a script host's Err.Source,
// Err.Description and Err.Number). `code` stays 0: the result code says
// it all.
struct ExcepInfo {
  std::uint16_t code = 0;
  std::wstring source;
  std::wstring description;
  HRESULT result = S_OK;
};

class ITypeInfo;

// Late-bound calls by dispatch id, with names resolved by GetIDsOfNames.
class IDispatch : public IUnknown {
 public:
  // 1 when the object has type information, 0 when not.
  virtual HRESULT GetTypeInfoCount(std::uint32_t* count) = 0;
  // The type information of index 0; DISP_E_BADINDEX for any other index.
  virtual HRESULT GetTypeInfo(std::uint32_t index, std::uint32_t locale, ITypeInfo** info) = 0;
  // The dispatch ids of a method name and its parameter names (names
  // compared without regard to case). DISP_E_UNKNOWNNAME when one is
  // unknown; its id is then kDispidUnknown.
  virtual HRESULT GetIDsOfNames(const IID& iid, const char16_t* const* names, std::uint32_t count,
                                std::uint32_t locale, DISPID* ids) = 0;
  // Calls method `id` with `params`; out parameters are written through
  // their references, a property's value into `result`. `argumentError`
  // gets the index (in `params`) of the argument a DISP_E_TYPEMISMATCH is
  // about; `exception` (null: the caller does not want it) the details of
  // a DISP_E_EXCEPTION.
  virtual HRESULT Invoke(DISPID id, const IID& iid, std::uint32_t locale, std::uint16_t flags,
                         DispParams* params, Variant* result, ExcepInfo* exception,
                         std::uint32_t* argumentError) = 0;

 protected:
  ~IDispatch() = default;
};

// Makes instances of one class.
class IClassFactory : public IUnknown {
 public:
  // `outer` is the aggregating object (none here supports aggregation).
  virtual HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) = 0;
  // Takes (true) or releases (false) one lock on the server process.
  virtual HRESULT LockServer(bool lock) = 0;

 protected:
  ~IClassFactory() = default;
};

}  // namespace portavo
