// The service side on POSIX: reports go into the status record through
// ServiceStatusReporter, and stop requests are signals, taken with sigwait
// so that one that comes while the program is busy is kept, never lost to a
// handler.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <memory>
#include <optional>

#include "platform/services/service_manager.h"
#include "platform/services/service_status_reporter.h"

namespace portavo {
namespace {

using Milliseconds = std::chrono::milliseconds;

sigset_t StopSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

class PosixServiceSession final : public ServiceSession {
 public:
  PosixServiceSession()
      : signals_(StopSignals()), reporter_(ServiceStatusReporter::ForThisProcess()) {}

  bool isService() const override { return reporter_ != nullptr; }

  bool Report(std::uint32_t state, std::uint32_t checkPoint, std::uint32_t waitHint) override {
    if (state < kServiceStopped || state > kServicePaused) {
      errno = EINVAL;
      return false;
    }
    return reporter_ == nullptr || reporter_->Report(state, checkPoint, waitHint);
  }

  bool WaitForStopRequest(std::optional<Milliseconds> limit) override {
    if (!limit) {
      int signal = 0;
      return sigwait(&signals_, &signal) == 0;
    }
    const auto deadline = std::chrono::steady_clock::now() + *limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
          deadline - std::chrono::steady_clock::now());
      timespec wait{};
      if (left.count() > 0) {
        wait.tv_sec = static_cast<time_t>(left.count() / 1000000000L);
        wait.tv_nsec = static_cast<long>(left.count() % 1000000000L);
      }
      if (sigtimedwait(&signals_, nullptr, &wait) >= 0) {
        return true;
      }
      if (errno != EINTR || left.count() <= 0) {
        return false;  // EAGAIN: the time is over
      }
    }
  }

 private:
  const sigset_t signals_;
  std::unique_ptr<ServiceStatusReporter> reporter_;
};

}  // namespace

int RunServiceProgram(const ServiceBody& body) {
  const sigset_t signals = StopSignals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  PosixServiceSession session;
  return body(session);
}

int RequestProgramStop(int pid) {
  if (pid <= 0) {
    return ESRCH;
  }
  return ::kill(pid, SIGTERM) == 0 ? 0 : errno;
}

}  // namespace portavo
