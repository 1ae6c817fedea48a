// portavo: the local server of PortavoConfig.
//
//   portavo -RegServer | -UnregServer           register for the machine
//   portavo -RegServerPerUser | -UnregServerPerUser   for the current user
//   portavo -Embedding                          serve (the runtime starts it
//                                               so when a client asks)
//
// The exit code of a registration switch is 0 or the first failure; serving
// ends with 0 once the last client has let go.
#include "automation/local_server.h"
#include "automation/portavo_config.h"

int main(int argc, char** argv) {
  using namespace portavo;
  return RunLocalServer(PortavoConfigClass(), CommandLineOfArguments(argc, argv));
}
