// Registration of a type library on Windows: the system's own calls, with
// the library the module carries (its TYPELIB resource 1), else the ".tlb"
// file beside the module. The registry object is not used: the system
// writes its own registry.
#include "platform/component/type_library.h"

#include <string>

// The system headers come last (see native_com_win32.h).
#include "platform/component/native_com_win32.h"

namespace portavo {
namespace {

// The module's path with its extension replaced by ".tlb".
std::wstring TypeLibraryFileBeside(std::wstring_view modulePath) {
  std::wstring path(modulePath);
  const std::size_t slash = path.find_last_of(L"\\/");
  const std::size_t dot = path.rfind(L'.');
  if (dot != std::wstring::npos && (slash == std::wstring::npos || dot > slash)) {
    path.erase(dot);
  }
  return path + L".tlb";
}

// Loads the library of the module without registering it, and checks that
// it is the library described.
HRESULT LoadModuleLibrary(std::wstring_view modulePath, const TypeLibraryDescription& library,
                          NativePtr<::ITypeLib>& loaded) {
  const std::wstring module(modulePath);
  HRESULT result = LoadTypeLibEx(module.c_str(), REGKIND_NONE, loaded.Receive());
  if (FAILED(result)) {
    const std::wstring beside = TypeLibraryFileBeside(modulePath);
    result = LoadTypeLibEx(beside.c_str(), REGKIND_NONE, loaded.Receive());
    if (FAILED(result)) {
      return result;
    }
  }
  TLIBATTR* attributes = nullptr;
  result = loaded->GetLibAttr(&attributes);
  if (FAILED(result)) {
    return result;
  }
  const bool same = IsEqualGUID(attributes->guid, NativeGuid(library.libraryId)) &&
                    attributes->wMajorVerNum == library.majorVersion &&
                    attributes->wMinorVerNum == library.minorVersion;
  loaded->ReleaseTLibAttr(attributes);
  return same ? S_OK : TYPE_E_CANTLOADLIBRARY;
}

// A function of OLEAUT32.DLL that older systems lack: null then.
template <typename Function>
Function OleAutomationFunction(const char* name) {
  const HMODULE module = GetModuleHandleW(L"OLEAUT32.DLL");
  if (module == nullptr) {
    return nullptr;
  }
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

using RegisterForUser = ::HRESULT(WINAPI*)(::ITypeLib*, OLECHAR*, OLECHAR*);
using UnregisterForUser = ::HRESULT(WINAPI*)(const ::GUID&, WORD, WORD, LCID, SYSKIND);

}  // namespace

HRESULT RegisterTypeLibrary(Registry&, RegistrationScope scope,
                            const TypeLibraryDescription& library, std::wstring_view modulePath,
                            std::wstring_view helpFolder) {
  NativePtr<::ITypeLib> loaded;
  const HRESULT result = LoadModuleLibrary(modulePath, library, loaded);
  if (FAILED(result)) {
    return result;
  }
  std::wstring path(modulePath);
  std::wstring help(helpFolder);
  LPOLESTR helpArgument = help.empty() ? nullptr : help.data();
  // Per user where the system can, else for the machine.
  const auto forUser = scope == RegistrationScope::kUser
                           ? OleAutomationFunction<RegisterForUser>("RegisterTypeLibForUser")
                           : nullptr;
  return forUser != nullptr ? forUser(loaded.get(), path.data(), helpArgument)
                            : RegisterTypeLib(loaded.get(), path.data(), helpArgument);
}

HRESULT UnregisterTypeLibrary(Registry&, RegistrationScope scope,
                              const TypeLibraryDescription& library) {
  // The library is registered under its identifier and version, for the
  // neutral locale and 64-bit programs.
  const ::GUID libraryId = NativeGuid(library.libraryId);
  constexpr LCID kNeutral = 0;
  // A library that is not registered is gone already (the system's
  // unregistration would call that an invalid argument).
  ::BSTR registeredPath = nullptr;
  if (FAILED(QueryPathOfRegTypeLib(libraryId, library.majorVersion, library.minorVersion, kNeutral,
                                   &registeredPath))) {
    return S_OK;
  }
  SysFreeString(registeredPath);
  const auto forUser = scope == RegistrationScope::kUser
                           ? OleAutomationFunction<UnregisterForUser>("UnRegisterTypeLibForUser")
                           : nullptr;
  const HRESULT result =
      forUser != nullptr
          ? forUser(libraryId, library.majorVersion, library.minorVersion, kNeutral, SYS_WIN64)
          : UnRegisterTypeLib(libraryId, library.majorVersion, library.minorVersion, kNeutral,
                              SYS_WIN64);
  return result;
}

}  // namespace portavo
