// The global interface table: a process-wide place that keeps a reference to
// an object under a cookie, for code that must hold an object without holding
// a pointer to it.
//
// RegisterInterfaceInGlobal asks the object for the interface `iid`, keeps the
// reference it got and returns a cookie that is never 0 and never shared with
// another live registration. RevokeInterfaceFromGlobal drops that reference
// (outside the table's lock, so the object's destructor may use the table).
// GetInterfaceFromGlobal hands out a new reference to the kept interface.
// All operations are thread-safe.
#pragma once

#include <cstdint>

#include "platform/component/com_types.h"

namespace portavo {

// {00000323-0000-0000-C000-000000000046}
inline constexpr CLSID kClsidStdGlobalInterfaceTable{
    0x00000323, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// {00000146-0000-0000-C000-000000000046}
inline constexpr IID kIidIGlobalInterfaceTable{
    0x00000146, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class IGlobalInterfaceTable : public IUnknown {
 public:
  // S_OK with `*cookie` set; E_INVALIDARG for a null object, E_POINTER for a
  // null cookie, the object's own failure (E_NOINTERFACE) when it lacks
  // `iid`. On failure `*cookie` is 0.
  virtual HRESULT RegisterInterfaceInGlobal(IUnknown* object, const IID& iid,
                                            std::uint32_t* cookie) = 0;
  // S_OK when the cookie was registered (its reference is dropped);
  // E_INVALIDARG for an unknown cookie.
  virtual HRESULT RevokeInterfaceFromGlobal(std::uint32_t cookie) = 0;
  // A new reference to the registered object, asked for `iid`; E_INVALIDARG
  // for an unknown cookie, E_POINTER for a null `object`.
  virtual HRESULT GetInterfaceFromGlobal(std::uint32_t cookie, const IID& iid, void** object) = 0;

 protected:
  ~IGlobalInterfaceTable() = default;
};

// The table of this process; it lives until the process ends. Registrations
// never revoked are not released at exit.
ComPtr<IGlobalInterfaceTable> ProcessGlobalInterfaceTable();

// A separate table with the same behaviour, for tests; released with its
// last reference, together with every registration still in it.
ComPtr<IGlobalInterfaceTable> CreateGlobalInterfaceTable();

}  // namespace portavo
