// portavo-sc: the service control tool over the machine's service manager.
#include <iostream>

#include "platform/services/service_manager.h"
#include "tools/sc_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return portavo::ScExitStatus(
      portavo::RunScTool(args, portavo::SystemServiceManagerOpener(), std::cout, std::cerr));
}
