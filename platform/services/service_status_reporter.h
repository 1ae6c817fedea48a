// The service side of the POSIX stand-in: what a program started as a
// service writes into its status record. RunServiceProgram reports through
// it; on Windows the service manager itself keeps the status, and this does
// not exist. Private to the service manager and its tests. Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace portavo {

class ServiceStatusReporter {
 public:
  // The reporter of this process when it runs as a service
  // (PORTAVO_SERVICE_NAME names a valid service), else nullptr.
  static std::unique_ptr<ServiceStatusReporter> ForThisProcess();

  explicit ServiceStatusReporter(std::wstring name);

  const std::wstring& name() const { return name_; }

  // Writes the status record: this process, `state`, `checkPoint` and
  // `waitHint` (ms). False (errno set) when it cannot be written.
  bool Report(std::uint32_t state, std::uint32_t checkPoint, std::uint32_t waitHint);

 private:
  std::wstring name_;
};

}  // namespace portavo
