/*
 * Writes, deletes and looks up the registry entries that tie a class identifier to the command
 * starting its server. All three operations build the class key from the scope in the same way, so
 * what registration writes is what the lookup finds and unregistration removes. Registry statuses
 * become result codes on the way out of the two that change the registry.
 */
#include "platform/component/class_registration.h"

namespace portavo {
namespace {

std::wstring ClassKeyPath(RegistrationScope scope, const CLSID& clsid) {
  return ScopeClassesPath(scope, L"CLSID\\" + GuidToString(clsid));
}

}  // namespace

HRESULT RegisterLocalServerClass(Registry& registry, RegistrationScope scope,
                                 const ClassRegistration& entry, std::wstring_view modulePath) {
  // The limit counts the terminating zero, so 259 characters is the longest path that passes.
  if (modulePath.size() >= kMaxModulePath) {
    return kPathTooLongResult;
  }
  const RegistryRoot root = ScopeRoot(scope);
  const std::wstring key = ClassKeyPath(scope, entry.clsid);
  const RegStatus status = registry.RunInTransaction([&]() -> RegStatus {
    // ForceRemove: the class key is made anew, whatever was below it.
    RegStatus step = registry.DeleteKey(root, key);
    // On a first registration there is no key to delete, so kRegNotFound goes on.
    if (step != kRegOk && step != kRegNotFound) {
      return step;
    }
    step = WriteRegistryString(registry, root, key, L"", entry.description);
    // Each later step runs only while `step` is kRegOk, so the first failure skips the rest and is
    // the status returned.
    if (step == kRegOk) {
      step = registry.CreateKey(root, key + L"\\Programmable");
    }
    if (step == kRegOk) {
      // The quotes keep a path with spaces in one piece when the value is used as a command line;
      // ServerExecutable below takes the bare path.
      step = WriteRegistryString(registry, root, key + L"\\LocalServer32", L"",
                                 L"\"" + std::wstring(modulePath) + L"\"");
    }
    if (step == kRegOk) {
      step = WriteRegistryString(registry, root, key + L"\\LocalServer32", L"ServerExecutable",
                                 modulePath);
    }
    if (step == kRegOk) {
      step = WriteRegistryString(registry, root, key + L"\\TypeLib", L"",
                                 GuidToString(entry.libraryId));
    }
    if (step == kRegOk) {
      step = WriteRegistryString(registry, root, key + L"\\Version", L"", entry.version);
    }
    return step;
  });
  return status == kRegOk ? S_OK : HresultFromWin32(status);
}

HRESULT UnregisterLocalServerClass(Registry& registry, RegistrationScope scope,
                                   const CLSID& clsid) {
  const RegStatus status = registry.DeleteKey(ScopeRoot(scope), ClassKeyPath(scope, clsid));
  return status == kRegOk || status == kRegNotFound ? S_OK : HresultFromWin32(status);
}

HRESULT ReadLocalServerCommand(Registry& registry, const CLSID& clsid, std::wstring& command) {
  for (const RegistrationScope scope : {RegistrationScope::kUser, RegistrationScope::kMachine}) {
    std::wstring text;
    // A failed read of whatever kind, or an empty value, moves on to the next scope; `command` is
    // left untouched unless a text is found.
    if (ReadRegistryString(registry, ScopeRoot(scope),
                           ClassKeyPath(scope, clsid) + L"\\LocalServer32", L"", text) == kRegOk &&
        !text.empty()) {
      command = std::move(text);
      return S_OK;
    }
  }
  return REGDB_E_CLASSNOTREG;
}

}  // namespace portavo
