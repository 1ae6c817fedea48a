// portavo-reg: the registry tool over the system root's registry.
#include <iostream>

#include "platform/registry/registry.h"
#include "tools/reg_tool.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return portavo::RunRegTool(
      args, [](portavo::RegStatus& status) { return portavo::OpenSystemRegistry(&status); },
      std::cout, std::cerr);
}
