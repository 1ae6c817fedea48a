// What a running transfer tells about its progress, and how it learns that
// it shall stop.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace portavo {

// The steps a transfer reports, by name.
namespace transfer_steps {
inline constexpr std::wstring_view kWait = L"wait";          // for another transfer to end
inline constexpr std::wstring_view kUnpack = L"unpack";      // the archive into the scratch folder
inline constexpr std::wstring_view kBackup = L"backup";      // the current state into a backup
inline constexpr std::wstring_view kCheck = L"check";        // the manifest, the plan, staging
inline constexpr std::wstring_view kStop = L"stop";          // stopping the server
inline constexpr std::wstring_view kApply = L"apply";        // the files into place
inline constexpr std::wstring_view kRegistry = L"registry";  // the registry branches
inline constexpr std::wstring_view kRestart = L"restart";    // starting the server again
inline constexpr std::wstring_view kPack = L"pack";          // an export writing its archive
}  // namespace transfer_steps

class TransferObserver {
 public:
  virtual ~TransferObserver() = default;
  // The transfer is at `step`, `done` of `total` bytes (a total of 0: the
  // step has no byte measure). Called on the transfer's thread, at each
  // change of step and at most about ten times a second in between. False
  // asks the transfer to stop: before the server is stopped it changes
  // nothing; after, it goes through (or rolls back on a failure).
  virtual bool Progress(std::wstring_view step, std::uint64_t done, std::uint64_t total) = 0;
};

// Told the bytes a zip step has just read or written; false stops it.
using ByteProgress = std::function<bool(std::uint64_t bytes)>;

}  // namespace portavo
