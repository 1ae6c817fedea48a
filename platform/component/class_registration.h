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
// Registration deletes and recreates the class key; unregistration deletes
// it; the CLSID key itself is never deleted. (The registrar doubles the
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
};

// Module paths of 260 characters or more fail with kPathTooLongResult, as a
// Windows buffer of MAX_PATH would.
inline constexpr std::size_t kMaxModulePath = 260;

// Writes the class key in one transaction. S_OK, kPathTooLongResult, or the
// registry's failure as a result code (nothing changed).
HRESULT RegisterLocalServerClass(Registry& registry, RegistrationScope scope,
                                 const ClassRegistration& entry, std::wstring_view modulePath);
// Deletes the class key (a missing key is fine). S_OK or the registry's
// failure.
HRESULT UnregisterLocalServerClass(Registry& registry, RegistrationScope scope, const CLSID& clsid);

// The LocalServer32 command of a class: the user's registration first, then
// the machine's. REGDB_E_CLASSNOTREG when neither has one.
HRESULT ReadLocalServerCommand(Registry& registry, const CLSID& clsid, std::wstring& command);

}  // namespace portavo
