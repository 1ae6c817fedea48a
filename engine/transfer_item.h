// One entry of a transfer catalogue.
#pragma once

#include <cstdint>
#include <list>
#include <string>

namespace portavo {

struct TransferItem {
  // How the consuming export step treats the entry; 0 or 1. Configuration
  // files: 1 = never exported by the file step. Registry branches: 1 = a
  // failed export is tolerated. Databases: 1 = a missing file is passed over.
  std::int32_t optional = 0;
  // A full file path, or a registry key path beginning with "HKLM\" or "HKCU\".
  std::wstring path;

  bool operator==(const TransferItem&) const = default;
};

// A catalogue list: insertion order kept, walked front to back. The caller
// owns it; the catalogue operations only append.
using TransferList = std::list<TransferItem>;

}  // namespace portavo
