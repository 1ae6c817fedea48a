// The local server of the automation tests: serves the test class of
// test_automation_class.h the way a product server serves its class.
//
// With the arguments "hold FILE" it is a client instead: it connects to the
// running server, creates the test object, creates FILE and then sleeps
// until it is killed (a client that dies while it holds a reference).
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "automation/local_server.h"
#include "platform/component/com_client.h"
#include "testing/test_automation_class.h"

int main(int argc, char** argv) {
  using namespace portavo;
  if (argc > 2 && std::strcmp(argv[1], "hold") == 0) {
    ComPtr<IUnknown> object;
    if (Failed(
            ConnectLocalServerInstance(testing::kTestClassId, testing::kIidTestObject, object))) {
      return 2;
    }
    std::FILE* ready = std::fopen(argv[2], "w");
    if (ready == nullptr) {
      return 3;
    }
    std::fclose(ready);
    for (;;) {
      ::pause();
    }
  }
  return RunLocalServer(testing::TestServerClass(), CommandLineOfArguments(argc, argv));
}
