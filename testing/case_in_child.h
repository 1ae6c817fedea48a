// Runs one case of the running test program again, in a process of its own:
// for work that must end the way a crash ends it (killed in the middle),
// leaving the case that started it to look at what remains. The same on
// POSIX and Windows: the child is a fresh start of this program's file, not
// a fork. The child case is a disabled one ("Suite.DISABLED_Name"), so that
// a plain run of the program passes it over, and it learns what to do from
// the environment it is given.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/processes/child_process.h"
#include "platform/processes/process_table.h"

namespace portavo::testing {

// How a case run in a child ended.
struct CaseInChild {
  bool started = false;
  int exitCode = -1;   // as ChildProcess::Wait gives it: 0 when the case passed
  std::string output;  // its standard output and error together
};

// Runs the case `name` of this program with `environment` ("NAME=value"
// each) added to ours, and waits until it and everything holding its output
// have ended. `started` is false when this program's file cannot be found
// or the child cannot be started.
inline CaseInChild RunCaseInChild(const std::string& name, std::vector<std::string> environment) {
  CaseInChild run;
  const std::optional<std::string> self = RunningExecutablePath();
  if (!self) {
    return run;
  }
  ChildStartOptions options;
  options.captureOutput = true;
  options.environment = std::move(environment);
  ChildProcess child;
  if (!child.Start(*self, {*self, "--gtest_also_run_disabled_tests", "--gtest_filter=" + name},
                   options)) {
    return run;
  }
  run.started = true;
  child.ReadOutput(run.output);
  run.exitCode = child.Wait();
  return run;
}

}  // namespace portavo::testing
