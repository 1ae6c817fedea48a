// ignitor: starts the directory server and waits until it ends.
#include <iostream>

#include "launcher/ignitor.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return portavo::ignitor::RunIgnitor(args, std::cout, std::cerr);
}
