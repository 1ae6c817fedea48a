// A service program for the service manager's tests. Runs its work through
// RunServiceProgram, as a service or as a plain process, and takes its
// behaviour from its arguments (times in milliseconds):
//   start-delay MS   time in start pending before it runs (default 0)
//   stop-delay MS    time in stop pending before it ends (default 0)
//   checkpoint MS    how often the checkpoint advances while pending
//                    (default 50)
//   hint MS          the wait hint reported while pending (default 1000)
//   refuse           answers the first stop request by reporting running
//                    again, and runs on
//   ready FILE       writes FILE once it runs
//   code CODE        the exit code once stopped (default 0)
// An unknown argument ends the program with 93 before it reports anything.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "platform/services/service_manager.h"

namespace {

using portavo::ServiceSession;
using Milliseconds = std::chrono::milliseconds;

struct Behaviour {
  std::uint32_t startDelay = 0;
  std::uint32_t stopDelay = 0;
  std::uint32_t checkpoint = 50;
  std::uint32_t hint = 1000;
  bool refuse = false;
  int code = 0;
  std::string ready;
};

// Stays in the pending `state` for `delay`, advancing the checkpoint; true
// when a stop request came meanwhile.
bool Pending(ServiceSession& session, const Behaviour& behaviour, std::uint32_t state,
             std::uint32_t delay) {
  std::uint32_t checkPoint = 1;
  session.Report(state, checkPoint, behaviour.hint);
  bool asked = false;
  const auto deadline = std::chrono::steady_clock::now() + Milliseconds(delay);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<Milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return asked;
    }
    if (session.WaitForStopRequest(std::min(left, Milliseconds(behaviour.checkpoint)))) {
      asked = true;
      continue;
    }
    session.Report(state, ++checkPoint, behaviour.hint);
  }
}

int Serve(ServiceSession& session, const Behaviour& behaviour) {
  bool asked = Pending(session, behaviour, portavo::kServiceStartPending, behaviour.startDelay);
  session.Report(portavo::kServiceRunning, 0, 0);
  if (!behaviour.ready.empty()) {
    std::ofstream(behaviour.ready) << "running\n";
  }
  bool refuse = behaviour.refuse;
  while (!asked) {
    session.WaitForStopRequest(std::nullopt);
    if (refuse) {
      session.Report(portavo::kServiceRunning, 0, 0);
      refuse = false;
    } else {
      asked = true;
    }
  }
  Pending(session, behaviour, portavo::kServiceStopPending, behaviour.stopDelay);
  session.Report(portavo::kServiceStopped, 0, 0);
  return behaviour.code;
}

}  // namespace

int main(int argc, char** argv) {
  Behaviour behaviour;
  for (int i = 1; i < argc; ++i) {
    const std::string_view step = argv[i];
    if (step == "refuse") {
      behaviour.refuse = true;
      continue;
    }
    if (i + 1 >= argc) {
      return 93;
    }
    if (step == "ready") {
      behaviour.ready = argv[++i];
      continue;
    }
    const auto value = static_cast<std::uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    if (step == "start-delay") {
      behaviour.startDelay = value;
    } else if (step == "stop-delay") {
      behaviour.stopDelay = value;
    } else if (step == "checkpoint") {
      behaviour.checkpoint = std::max<std::uint32_t>(1, value);
    } else if (step == "hint") {
      behaviour.hint = value;
    } else if (step == "code") {
      behaviour.code = static_cast<int>(value);
    } else {
      return 93;
    }
  }
  return portavo::RunServiceProgram(
      [&behaviour](ServiceSession& session) { return Serve(session, behaviour); });
}
