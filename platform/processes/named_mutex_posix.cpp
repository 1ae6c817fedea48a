#include "platform/processes/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/processes/named_mutex_name.h"
#include "platform/system/sysroot.h"
#include "util/unique_fd.h"

namespace portavo {
namespace {

std::string FolderOf(const MutexName& parsed) {
  return std::string("run/mutex/").append(parsed.space);
}

// Owners hold the lock file exclusively; NamedMutexExists only ever takes a
// shared lock for an instant. So a failed exclusive lock means either a real
// owner or a passing test, and a shared lock tells them apart.
constexpr auto kProbeRetryPause = std::chrono::milliseconds(1);
constexpr int kProbeRetries = 1000;

}  // namespace

struct NamedMutex::Hold {
  UniqueFd lock;  // the lock file, locked exclusively
};

void NamedMutex::HoldDeleter::operator()(Hold* hold) const { delete hold; }

std::optional<std::string> NamedMutexPath(std::string_view name) {
  const std::optional<MutexName> parsed = ParseMutexName(name);
  if (!parsed) {
    return std::nullopt;
  }
  return SystemRootPath() + "/" + FolderOf(*parsed) + "/" + std::string(parsed->name);
}

bool NamedMutexExists(std::string_view name) {
  const std::optional<std::string> path = NamedMutexPath(name);
  if (!path) {
    return false;
  }
  UniqueFd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.valid()) {
    return false;  // ENOENT: never created, so nobody holds it
  }
  int result = 0;
  do {
    result = ::flock(file.get(), LOCK_SH | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    if (errno == EWOULDBLOCK) {
      return true;
    }
    return false;
  }
  errno = ENOENT;  // closing the file drops the shared lock
  return false;
}

int NamedMutex::Create(std::string_view name) {
  Close();
  const std::optional<MutexName> parsed = ParseMutexName(name);
  if (!parsed) {
    return errno;
  }
  SystemStatus folderFailure;
  const std::optional<std::string> folder = EnsureSystemFolder(FolderOf(*parsed), &folderFailure);
  if (!folder) {
    return folderFailure.code;
  }
  const std::string path = *folder + "/" + std::string(parsed->name);
  UniqueFd file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!file.valid()) {
    return errno;
  }
  for (int attempt = 0;; ++attempt) {
    if (::flock(file.get(), LOCK_EX | LOCK_NB) == 0) {
      hold_.reset(new Hold{std::move(file)});
      return 0;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      return errno;
    }
    // Held exclusively by an owner, or only for a moment by a test?
    UniqueFd probe(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!probe.valid()) {
      return errno;
    }
    if (::flock(probe.get(), LOCK_SH | LOCK_NB) != 0) {
      return errno == EWOULDBLOCK ? EEXIST : errno;
    }
    if (attempt >= kProbeRetries) {
      return EAGAIN;  // a stream of tests without end; not an owner
    }
    probe.Reset();
    std::this_thread::sleep_for(kProbeRetryPause);
  }
}

}  // namespace portavo
