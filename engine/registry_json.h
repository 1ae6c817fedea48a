// A registry value's type and data as the JSON documents of Portavo show
// them (`portavoctl list --json`, the preview of an import).
#pragma once

#include <nlohmann/json.hpp>

#include "platform/registry/registry.h"

namespace portavo {

// The data: a string for REG_SZ and REG_EXPAND_SZ, a list of strings for
// REG_MULTI_SZ, a number for REG_DWORD and REG_QWORD, hexadecimal digits
// (upper case) for everything else and for a number of the wrong size.
nlohmann::json RegistryDataJson(const RegistryValue& value);

}  // namespace portavo
