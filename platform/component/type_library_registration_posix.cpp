// Registration of a type library in the registry stand-in: the keys a
// registered library has on Windows, written and removed by hand.
#include "platform/component/type_library.h"

namespace portavo {
namespace {

HRESULT RegistryResult(RegStatus status) {
  return status == kRegOk ? S_OK : HresultFromWin32(status);
}

// Either flag is enough. An interface with neither gets no Interface key, and registration passes
// over it without an error.
bool Registrable(const InterfaceDescription& description) {
  return (description.flags & (kTypeFlagDual | kTypeFlagOleAutomation)) != 0;
}

}  // namespace

HRESULT RegisterTypeLibrary(Registry& registry, RegistrationScope scope,
                            const TypeLibraryDescription& library, std::wstring_view modulePath,
                            std::wstring_view helpFolder) {
  const RegistryRoot root = ScopeRoot(scope);
  const std::wstring libraryId = GuidToString(library.libraryId);
  const std::wstring version = library.VersionText();
  const std::wstring versionKey =
      ScopeClassesPath(scope, L"TypeLib\\" + libraryId + L"\\" + version);
  // Each write runs only while status is still kRegOk, so the lambda returns the first failure and
  // the transaction sees it. A new step must keep that pattern, or a later success would hide an
  // earlier error.
  return RegistryResult(registry.RunInTransaction([&]() -> RegStatus {
    RegStatus status = WriteRegistryString(registry, root, versionKey, L"", library.name);
    if (status == kRegOk) {
      status = WriteRegistryString(registry, root, versionKey + L"\\FLAGS", L"", L"0");
    }
    if (status == kRegOk) {
      status = WriteRegistryString(registry, root, versionKey + L"\\HELPDIR", L"", helpFolder);
    }
    if (status == kRegOk) {
      status = WriteRegistryString(registry, root, versionKey + L"\\0\\win32", L"", modulePath);
    }
    for (const InterfaceDescription& description : library.interfaces) {
      // Catches a failure of the library's own keys as well as one from the previous interface.
      if (status != kRegOk) {
        break;
      }
      if (!Registrable(description)) {
        continue;
      }
      const std::wstring key =
          ScopeClassesPath(scope, L"Interface\\" + GuidToString(description.iid));
      const std::wstring proxyStub = GuidToString(kClsidAutomationProxyStub);
      status = WriteRegistryString(registry, root, key, L"", description.name);
      if (status == kRegOk) {
        status = WriteRegistryString(registry, root, key + L"\\ProxyStubClsid", L"", proxyStub);
      }
      if (status == kRegOk) {
        status = WriteRegistryString(registry, root, key + L"\\ProxyStubClsid32", L"", proxyStub);
      }
      if (status == kRegOk) {
        status = WriteRegistryString(registry, root, key + L"\\TypeLib", L"", libraryId);
      }
      if (status == kRegOk) {
        // The same text that names the version key, so the interface points at exactly the version
        // written above.
        status = WriteRegistryString(registry, root, key + L"\\TypeLib", L"Version", version);
      }
    }
    return status;
  }));
}

HRESULT UnregisterTypeLibrary(Registry& registry, RegistrationScope scope,
                              const TypeLibraryDescription& library) {
  const RegistryRoot root = ScopeRoot(scope);
  const std::wstring libraryId = GuidToString(library.libraryId);
  const std::wstring libraryKey = ScopeClassesPath(scope, L"TypeLib\\" + libraryId);
  // A missing key counts as removed, which lets a second unregistration succeed.
  const auto gone = [](RegStatus status) { return status == kRegOk || status == kRegNotFound; };
  return RegistryResult(registry.RunInTransaction([&]() -> RegStatus {
    RegStatus status = registry.DeleteKey(root, libraryKey + L"\\" + library.VersionText());
    if (!gone(status)) {
      return status;
    }
    std::vector<std::wstring> versions;
    // The version key is deleted before this listing, so it is not counted as a remaining version.
    // If a key 2.0 is still there, the library key stays. A failed listing also leaves the library
    // key in place, and the removal goes on with the interfaces.
    if (registry.ListSubkeys(root, libraryKey, versions) == kRegOk && versions.empty()) {
      status = registry.DeleteKey(root, libraryKey);
      if (!gone(status)) {
        return status;
      }
    }
    // Goes through all interfaces without asking Registrable: one that was never registered has no
    // TypeLib value to read and is skipped below.
    for (const InterfaceDescription& description : library.interfaces) {
      const std::wstring key =
          ScopeClassesPath(scope, L"Interface\\" + GuidToString(description.iid));
      // Reading the owner fails when the interface key is already gone, and that is treated like a
      // foreign owner: the loop moves on.
      std::wstring owner;
      // Only the keys that name this library: another library may have
      // registered the same interface since.
      if (ReadRegistryString(registry, root, key + L"\\TypeLib", L"", owner) != kRegOk ||
          !RegistryNamesEqual(owner, libraryId)) {
        continue;
      }
      status = registry.DeleteKey(root, key);
      if (!gone(status)) {
        return status;
      }
    }
    // Not status, which may still hold kRegNotFound from a key that was already gone and would
    // turn a good removal into a failure.
    return kRegOk;
  }));
}

}  // namespace portavo
