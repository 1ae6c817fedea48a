/*
 * Writes, removes and looks up the registry entries through which a local-server class is found.
 * Registering and unregistering each do their work in a lambda passed to RunInTransaction, which
 * stops at the first failing step and returns its status; that status is then turned into a result
 * code. The two are tied together by the CLSID text stored below each ProgID key: registration
 * writes it, and unregistration finds the keys to delete by it. The lookup only reads and uses no
 * transaction.
 */
#include "platform/component/class_registration.h"

#include <vector>

namespace portavo {
namespace {

// Shared by registration, removal and lookup, so that the three agree on the place of the class
// key.
std::wstring ClassKeyPath(RegistrationScope scope, const CLSID& clsid) {
  return ScopeClassesPath(scope, L"CLSID\\" + GuidToString(clsid));
}

// Writes one ProgID key anew: its name, its CLSID and, for the
// version-independent one, CurVer.
RegStatus WriteProgIdKey(Registry& registry, RegistrationScope scope,
                         const ClassRegistration& entry, const std::wstring& progId,
                         const std::wstring& currentVersion) {
  const RegistryRoot root = ScopeRoot(scope);
  const std::wstring key = ScopeClassesPath(scope, progId);
  // Deleting first removes leftovers such as an old CurVer. A key that is not there is the normal
  // case of a first registration.
  RegStatus step = registry.DeleteKey(root, key);
  if (step != kRegOk && step != kRegNotFound) {
    return step;
  }
  step = WriteRegistryString(registry, root, key, L"", entry.description);
  if (step == kRegOk) {
    step = WriteRegistryString(registry, root, key + L"\\CLSID", L"", GuidToString(entry.clsid));
  }
  // An empty `currentVersion` marks the versioned ProgID, which gets no CurVer.
  if (step == kRegOk && !currentVersion.empty()) {
    step = WriteRegistryString(registry, root, key + L"\\CurVer", L"", currentVersion);
  }
  return step;
}

// Whether a key directly below the classes root may be a ProgID: a dotted
// name ("Vendor.Component.1"), not a file extension (".zip").
bool MayBeProgId(std::wstring_view name) {
  // "Portavo.Config.1" passes; ".zip" fails on its leading dot and "CLSID" for having none. The
  // empty test must come first, since front() needs a character. This only narrows the candidates;
  // the stored CLSID decides.
  return !name.empty() && name.front() != L'.' && name.find(L'.') != std::wstring_view::npos;
}

}  // namespace

HRESULT RegisterLocalServerClass(Registry& registry, RegistrationScope scope,
                                 const ClassRegistration& entry, std::wstring_view modulePath) {
  // Checked before the registry is touched: 259 characters pass, 260 fail.
  if (modulePath.size() >= kMaxModulePath) {
    return kPathTooLongResult;
  }
  const RegistryRoot root = ScopeRoot(scope);
  const std::wstring key = ClassKeyPath(scope, entry.clsid);
  const RegStatus status = registry.RunInTransaction([&]() -> RegStatus {
    // ForceRemove: the class key is made anew, whatever was below it.
    RegStatus step = registry.DeleteKey(root, key);
    if (step != kRegOk && step != kRegNotFound) {
      return step;
    }
    step = WriteRegistryString(registry, root, key, L"", entry.description);
    if (step == kRegOk) {
      step = registry.CreateKey(root, key + L"\\Programmable");
    }
    if (step == kRegOk) {
      // The quotes keep a path with spaces in one piece when the value is used as a command line.
      // ServerExecutable below holds the bare path.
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
    if (step == kRegOk && !entry.progId.empty()) {
      step = WriteProgIdKey(registry, scope, entry, entry.progId, L"");
    }
    if (step == kRegOk && !entry.versionIndependentProgId.empty()) {
      // The versioned ProgID becomes CurVer here; if the class has none, CurVer is left out.
      step = WriteProgIdKey(registry, scope, entry, entry.versionIndependentProgId, entry.progId);
    }
    return step;
  });
  // A status of 5, for example, becomes 0x80070005, which is E_ACCESSDENIED.
  return status == kRegOk ? S_OK : HresultFromWin32(status);
}

HRESULT UnregisterLocalServerClass(Registry& registry, RegistrationScope scope,
                                   const CLSID& clsid) {
  const RegistryRoot root = ScopeRoot(scope);
  const std::wstring classId = GuidToString(clsid);
  const RegStatus status = registry.RunInTransaction([&]() -> RegStatus {
    // A missing class key does not end the work, so ProgID keys left behind without it are still
    // removed.
    RegStatus step = registry.DeleteKey(root, ClassKeyPath(scope, clsid));
    if (step != kRegOk && step != kRegNotFound) {
      return step;
    }
    std::wstring classes = ScopeClassesPath(scope, L"");
    classes.pop_back();  // its closing separator
    std::vector<std::wstring> names;
    // The names are gathered in full before the loop deletes keys, so the deletions cannot disturb
    // the listing.
    step = registry.ListSubkeys(root, classes, names);
    if (step == kRegNotFound) {
      return kRegOk;  // no classes root: no ProgID either
    }
    if (step != kRegOk) {
      return step;
    }
    for (const std::wstring& name : names) {
      if (!MayBeProgId(name)) {
        continue;
      }
      const std::wstring key = ScopeClassesPath(scope, name);
      std::wstring named;
      // A dotted key whose CLSID cannot be read is passed over, not treated as a failure, because
      // it need not be a ProgID at all.
      if (ReadRegistryString(registry, root, key + L"\\CLSID", L"", named) != kRegOk ||
          !RegistryNamesEqual(named, classId)) {
        continue;
      }
      step = registry.DeleteKey(root, key);
      if (step != kRegOk && step != kRegNotFound) {
        return step;
      }
    }
    // Returns kRegOk and not `step`, which may still hold kRegNotFound from a harmless deletion.
    return kRegOk;
  });
  return status == kRegOk ? S_OK : HresultFromWin32(status);
}

HRESULT ReadLocalServerCommand(Registry& registry, const CLSID& clsid, std::wstring& command) {
  for (const RegistrationScope scope : {RegistrationScope::kUser, RegistrationScope::kMachine}) {
    std::wstring text;
    // An empty command counts as none, so the search goes on to the machine's entry. Any read
    // failure is treated the same way, and `command` keeps its old value unless a command is
    // found.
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
