// The type library stand-in: a compiled-in description of a library's
// interfaces and classes (identifiers, version, method names, dispatch ids,
// parameter kinds), from which IDispatch is served, and the registry keys a
// registered type library has (HKCR\TypeLib and HKCR\Interface, in the
// Windows layout).
//
// Descriptions are plain constant data; everything here is thread-safe
// except what a Registry object itself says.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/component/automation_types.h"
#include "platform/registry/registry.h"

namespace portavo {

enum class ParamType { kInt32, kString, kUnknown };
// kRetval: the value of a property read ([out, retval]), which is not one
// of the call's arguments but its result.
enum class ParamDirection { kIn, kOut, kRetval };

struct ParamDescription {
  std::wstring name;
  ParamType type = ParamType::kInt32;
  ParamDirection direction = ParamDirection::kIn;
};

// A method that returns an HRESULT and nothing else; with `propertyGet`
// the read of a property, whose one parameter is its kRetval value.
struct MethodDescription {
  std::wstring name;
  DISPID id = 0;
  std::vector<ParamDescription> params;
  bool propertyGet = false;
};

// Interface flags, with the Windows numbers (TYPEFLAG_*).
inline constexpr std::uint32_t kTypeFlagDual = 0x40;
inline constexpr std::uint32_t kTypeFlagNonExtensible = 0x80;
inline constexpr std::uint32_t kTypeFlagOleAutomation = 0x100;

struct InterfaceDescription {
  std::wstring name;
  IID iid;
  std::uint32_t flags = 0;
  // True when the interface derives from IDispatch, false for IUnknown.
  bool dispatchBase = false;
  std::vector<MethodDescription> methods;
};

struct ClassDescription {
  std::wstring name;
  CLSID clsid;
  IID defaultInterface;
};

struct TypeLibraryDescription {
  std::wstring name;
  GUID libraryId;
  std::uint16_t majorVersion = 1;
  std::uint16_t minorVersion = 0;
  std::vector<InterfaceDescription> interfaces;
  std::vector<ClassDescription> classes;

  // The interface of that identifier; null when the library has none.
  const InterfaceDescription* FindInterface(const IID& iid) const;
  // "1.0"
  std::wstring VersionText() const;
};

// The type information of one interface, as GetTypeInfo hands it out.
// {00020401-0000-0000-C000-000000000046}
inline constexpr IID kIidITypeInfo{
    0x00020401, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

class ITypeInfo : public IUnknown {
 public:
  // The interface described; it lives as long as its library description.
  virtual const InterfaceDescription& Interface() const = 0;
  // As IDispatch::GetIDsOfNames.
  virtual HRESULT GetIDsOfNames(const char16_t* const* names, std::uint32_t count, DISPID* ids) = 0;

 protected:
  ~ITypeInfo() = default;
};

// A new type information object for `description` (which must outlive it),
// with one reference for the caller.
ComPtr<ITypeInfo> CreateTypeInfo(const InterfaceDescription& description);

// GetIDsOfNames from a description: the first name is a method's, the rest
// its parameters' (their ids are their positions, 0 first).
HRESULT IdsOfNamesFromDescription(const InterfaceDescription& description,
                                  const char16_t* const* names, std::uint32_t count, DISPID* ids);

// The arguments of one call, checked against the method's description and
// held in the method's parameter order.
class DispatchArguments {
 public:
  // Values of in parameters: a string (null read as ""), a number, an object
  // (borrowed; null allowed).
  const std::wstring& String(std::size_t index) const { return strings_[index]; }
  // Overwrites the copy of in string `index` with zeros, for a secret the
  // method takes from the caller's string itself.
  void WipeString(std::size_t index);
  std::int32_t Int32(std::size_t index) const { return ints_[index]; }
  IUnknown* Object(std::size_t index) const { return objects_[index]; }
  // Out parameters: the value is stored into the caller's place (a
  // variant passed by reference is cleared first and then holds the value;
  // a kRetval value goes into the call's result).
  void SetOutString(std::size_t index, std::wstring_view text);
  void SetOutInt32(std::size_t index, std::int32_t value);

 private:
  friend HRESULT InvokeFromDescription(
      const InterfaceDescription&, DISPID, const IID&, std::uint16_t, DispParams*, Variant*,
      std::uint32_t*, const std::function<HRESULT(const MethodDescription&, DispatchArguments&)>&);

  // The place of out parameter `index`: a variant of the caller's whose
  // value is replaced, or null when its place is one of a typed reference.
  Variant* WholeVariantPlace(std::size_t index) const;

  std::vector<std::wstring> strings_;
  std::vector<std::int32_t> ints_;
  std::vector<IUnknown*> objects_;
  std::vector<Variant*> outs_;
  std::vector<bool> retvals_;
};

// IDispatch::Invoke from a description: finds the method (DISP_E_MEMBERNOTFOUND,
// also for a method called without kDispatchMethod and a property read
// without kDispatchPropertyGet), refuses another `iid` than the null one
// (DISP_E_UNKNOWNINTERFACE), named arguments (DISP_E_NONAMEDARGS), a wrong
// count (DISP_E_BADPARAMCOUNT; a kRetval value is not counted) and an
// argument of the wrong type (DISP_E_TYPEMISMATCH with `argumentError`),
// then calls `call` and returns its result. An out parameter takes the
// reference of its own type or of a variant (kVtByRef|kVtVariant, as a
// script host passes its variables). A property's value goes into `result`
// (null: nowhere).
HRESULT InvokeFromDescription(
    const InterfaceDescription& description, DISPID id, const IID& iid, std::uint16_t flags,
    DispParams* params, Variant* result, std::uint32_t* argumentError,
    const std::function<HRESULT(const MethodDescription&, DispatchArguments&)>& call);
// The same without a result.
HRESULT InvokeFromDescription(
    const InterfaceDescription& description, DISPID id, const IID& iid, std::uint16_t flags,
    DispParams* params, std::uint32_t* argumentError,
    const std::function<HRESULT(const MethodDescription&, DispatchArguments&)>& call);

// The proxy/stub class Windows names for dual and automation interfaces
// (PSOAInterface), {00020424-0000-0000-C000-000000000046}.
inline constexpr CLSID kClsidAutomationProxyStub{
    0x00020424, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// Where registration writes: the machine's classes (HKLM\Software\Classes,
// which HKCR writes reach) or the current user's (HKCU\Software\Classes).
enum class RegistrationScope { kMachine, kUser };

// The registry root and the path prefix of the classes root of a scope
// ("Software\Classes\").
RegistryRoot ScopeRoot(RegistrationScope scope);
std::wstring ScopeClassesPath(RegistrationScope scope, std::wstring_view below);

// Writes, in one transaction:
//   TypeLib\{LIBID}\1.0 = name; 1.0\FLAGS = "0"; 1.0\HELPDIR = `helpFolder`;
//   1.0\0\win32 = `modulePath`
//   Interface\{IID} = name for every oleautomation or dual interface, with
//   ProxyStubClsid and ProxyStubClsid32 = the automation proxy/stub class and
//   TypeLib = {LIBID} with the value Version = "1.0".
// S_OK, or the registry's failure as a result code (nothing written).
HRESULT RegisterTypeLibrary(Registry& registry, RegistrationScope scope,
                            const TypeLibraryDescription& library, std::wstring_view modulePath,
                            std::wstring_view helpFolder);
// Removes the version key TypeLib\{LIBID}\1.0 (and TypeLib\{LIBID} when no
// other version remains) and the Interface keys of the library's interfaces
// whose TypeLib names this library. Keys already gone are fine. S_OK or the
// registry's failure (nothing removed).
HRESULT UnregisterTypeLibrary(Registry& registry, RegistrationScope scope,
                              const TypeLibraryDescription& library);

}  // namespace portavo
