// portavo-sc on any command line (arguments separated by zero bytes) against
// a fake service manager: it must not fail, must write exactly one line to
// standard error on failure, and nothing there on success.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/fuzz_seeds.h"
#include "testing/fake_service_manager.h"
#include "tools/sc_tool.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  portavo::fuzz::WriteSeedsIfAsked([] {
    using namespace std::string_literals;
    return portavo::fuzz::Seeds{
        {"create",
         "create\0kvela3\0binPath=\0\"/opt/v/VelaServer.exe\" -start -h\0"
         "DisplayName=\0Vela\0start=\0auto"s},
        {"query", "query\0kvela3"s},
        {"stop", "stop\0kvela3"s},
        {"start", "START\0kvela3"s},
        {"delete", "delete\0other"s},
    };
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::size_t start = 0;
  while (start <= text.size() && !text.empty()) {
    const std::size_t end = text.find('\0', start);
    args.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) {
      break;
    }
    start = end + 1;
  }
  portavo::testing::FakeServiceManager services;
  services.Add(L"kvela3", {portavo::kServiceRunning, 0, 0, 12});
  std::ostringstream out;
  std::ostringstream err;
  const int code = portavo::RunScTool(args, services.Opener(), out, err);
  const std::string message = err.str();
  if (code == 0 ? !message.empty() : message.empty() || message.find('\n') != message.size() - 1) {
    std::abort();
  }
  return 0;
}
