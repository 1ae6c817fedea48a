// Opening the registry store: the file below the system root, created
// private, in WAL mode, with its schema and root keys.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/registry.h"
#include "platform/registry_sqlite.h"
#include "platform/sysroot.h"

namespace portavo {
namespace {

using registry_detail::DbPtr;
using registry_detail::FromSqlite;
using registry_detail::SqliteRegistry;

std::unique_ptr<Registry> OpenDatabase(const std::string& path, bool memory,
                                       const RegistryOptions& options, RegStatus* status) {
  auto fail = [&](RegStatus s) -> std::unique_ptr<Registry> {
    if (status != nullptr) {
      *status = s;
    }
    return nullptr;
  };
  bool readOnly = false;
  if (!memory) {
    // Create the file ourselves so that it is private from the first moment;
    // SQLite gives its -wal and -shm files the same mode. An existing file
    // is not opened here: closing a descriptor of it would drop the locks
    // that another connection of this process holds on it.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
    } else if (errno != EEXIST) {
      return fail(errno == EACCES || errno == EPERM ? kRegAccessDenied : kRegIoFailed);
    } else if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      if (errno != EACCES && errno != EROFS && errno != EPERM) {
        return fail(kRegIoFailed);
      }
      if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
        return fail(kRegAccessDenied);
      }
      readOnly = true;
    }
  }
  sqlite3* raw = nullptr;
  const int flags = (readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
                    SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(memory ? ":memory:" : path.c_str(), &raw, flags, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    return fail(FromSqlite(rc));
  }
  sqlite3_busy_timeout(db.get(), options.busyTimeoutMs);
  auto registry = std::make_unique<SqliteRegistry>(std::move(db));
  const std::uint32_t user = options.userId.value_or(static_cast<std::uint32_t>(::geteuid()));
  // While another process creates the store or turns it to WAL mode, SQLite
  // may answer "busy" at once, without waiting (it will not wait where
  // waiting could deadlock); such a start is retried for the busy timeout.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.busyTimeoutMs);
  for (int attempt = 0;; ++attempt) {
    RegStatus s = kRegOk;
    if (!memory && !readOnly) {
      s = registry->SetWalMode();
    }
    if (s == kRegOk) {
      s = registry->Initialise(user, readOnly);
    }
    if (s == kRegOk) {
      break;
    }
    if (s != kRegBusy || std::chrono::steady_clock::now() >= deadline) {
      return fail(s);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 5 * std::min(attempt, 10)));
  }
  if (status != nullptr) {
    *status = kRegOk;
  }
  return registry;
}

}  // namespace

std::string SystemRegistryPath() { return SystemRootPath() + "/registry.db"; }

std::unique_ptr<Registry> OpenSystemRegistry(RegStatus* status, const RegistryOptions& options) {
  SysrootError error;
  const std::optional<std::string> root = EnsureSystemFolder("", &error);
  if (!root) {
    if (status != nullptr) {
      *status = error.error == EACCES || error.error == EPERM ? kRegAccessDenied : kRegIoFailed;
    }
    return nullptr;
  }
  return OpenDatabase(*root + "/registry.db", false, options, status);
}

std::unique_ptr<Registry> OpenRegistryAt(const std::string& path, RegStatus* status,
                                         const RegistryOptions& options) {
  return OpenDatabase(path, false, options, status);
}

std::unique_ptr<Registry> OpenMemoryRegistry(const RegistryOptions& options) {
  return OpenDatabase("", true, options, nullptr);
}

}  // namespace portavo
