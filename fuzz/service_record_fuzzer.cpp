// Service status records on any bytes: the reader must not fail, and a record
// it accepts must be written back as exactly the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_seeds.h"
#include "platform/services/service_record.h"

using portavo::service_detail::FormatServiceRecord;
using portavo::service_detail::ParseServiceRecord;
using portavo::service_detail::StatusRecord;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  portavo::fuzz::WriteSeedsIfAsked([] {
    StatusRecord running;
    running.state = 4;
    running.processId = 4242;
    running.startTime = 987654321;
    running.sequence = 3;
    StatusRecord pending = running;
    pending.state = 3;
    pending.checkPoint = 17;
    pending.waitHint = 2000;
    return portavo::fuzz::Seeds{
        {"running", FormatServiceRecord(running)},
        {"stop-pending", FormatServiceRecord(pending)},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto record = ParseServiceRecord(text);
  if (record && FormatServiceRecord(*record) != text) {
    std::abort();
  }
  return 0;
}
