// Registration of a local-server class in the registry stand-in, in the
// Windows layout, and the lookup activation makes.
//
// Below the classes root of the scope (HKLM\Software\Classes for the
// machine, HKCU\Software\Classes for the current user):
//   CLSID\{CLSID}                  = "NAME Class"
//   CLSID\{CLSID}\Programmable     (empty key)
//   CLSID\{CLSID}\LocalServer32    = "\"MODULE\"", ServerExecutable = MODULE
//   CLSID\{CLSID}\TypeLib          = {LIBID}
//   CLSID\{CLSID}\Version          = "1.0"
// and, beside CLSID, the class's ProgIDs when it has them:
//   PROGID                         = "NAME Class"
//   PROGID\CLSID                   = {CLSID}
//   INDEPENDENT                    = "NAME Class"
//   INDEPENDENT\CLSID              = {CLSID}
//   INDEPENDENT\CurVer             = PROGID
// Registration deletes and recreates the class key and the ProgID keys;
// unregistration deletes the class key and every ProgID key whose CLSID
// names the class (also one an earlier version registered under another
// name); the CLSID key itself is never deleted. (The registrar doubles the
// apostrophes of the path only to quote it inside its script; the stored
// values hold the path as it is.)
#pragma once

#include <string>
#include <string_view>

#include "platform/component/automation_types.h"
#include "platform/component/type_library.h"
#include "platform/registry/registry.h"

namespace portavo {

struct ClassRegistration {
  CLSID clsid;
  std::wstring description;  // "PortavoConfig Class"
  GUID libraryId;
  std::wstring version;  // "1.0"
  // "Portavo.Config.1" and "Portavo.Config"; empty: none.
  std::wstring progId = {};
  std::wstring versionIndependentProgId = {};
};

// Module paths of 260 characters or more fail with kPathTooLongResult, as a
// Windows buffer of MAX_PATH would.
inline constexpr std::size_t kMaxModulePath = 260;

// Writes the class key and the ProgID keys in one transaction. S_OK, kPathTooLongResult, or the
// registry's failure as a result code (nothing changed).
HRESULT RegisterLocalServerClass(Registry& registry, RegistrationScope scope,
                                 const ClassRegistration& entry, std::wstring_view modulePath);
// Deletes the class key and the ProgID keys that name the class (missing
// keys are fine), in one transaction. S_OK or the registry's failure
// (nothing deleted).
HRESULT UnregisterLocalServerClass(Registry& registry, RegistrationScope scope, const CLSID& clsid);

// The LocalServer32 command of a class: the user's registration first, then
// the machine's. REGDB_E_CLASSNOTREG when neither has one.
HRESULT ReadLocalServerCommand(Registry& registry, const CLSID& clsid, std::wstring& command);

}  // namespace portavo
