// Opening the registry store: the file below the system root, created
// private, in WAL mode, with its schema and root keys.
#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/registry/registry.h"
#include "platform/registry/registry_backend.h"
#include "platform/registry/registry_sqlite.h"
#include "platform/system/sysroot.h"
#include "util/unique_fd.h"

namespace portavo {
namespace {

using registry_detail::DbPtr;
using registry_detail::FromSqlite;
using registry_detail::SqliteRegistry;

// The registry result for a failing system call on the store's file or
// folder.
RegStatus FromErrno(int error) {
  switch (error) {
    case EACCES:
    case EPERM:
      return kRegAccessDenied;
    case ENOSPC:
    case EDQUOT:
      return kRegDiskFull;
    default:
      return kRegIoFailed;
  }
}

// True when the file system of `path` has no block left for us.
bool DiskIsFull(const std::string& path) {
  struct statvfs disk {};
  return ::statvfs(path.c_str(), &disk) == 0 && disk.f_bavail == 0;
}

// One connection to the store at `name`, set up for use. `writeRefusal` is
// kRegOk for a store that may be written, kRegAccessDenied for a file that
// may only be read, kRegDiskFull for a disk without room (see OpenDatabase).
std::unique_ptr<Registry> Connect(const char* name, bool memory, RegStatus writeRefusal,
                                  const RegistryOptions& options, RegStatus& status) {
  sqlite3* raw = nullptr;
  const int flags =
      (writeRefusal == kRegAccessDenied ? SQLITE_OPEN_READONLY
                                        : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE) |
      SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  const int rc = sqlite3_open_v2(name, &raw, flags, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    status = FromSqlite(rc);
    return nullptr;
  }
  sqlite3_busy_timeout(db.get(), options.busyTimeoutMs);
  auto registry = std::make_unique<SqliteRegistry>(std::move(db));
  if (writeRefusal == kRegDiskFull) {
    if (status = registry->UseExclusiveLocking(); status != kRegOk) {
      return nullptr;
    }
  }
  const std::uint32_t user = options.userId.value_or(static_cast<std::uint32_t>(::geteuid()));
  // While another process creates the store or turns it to WAL mode, SQLite
  // may answer "busy" at once, without waiting (it will not wait where
  // waiting could deadlock); such a start is retried for the busy timeout.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(options.busyTimeoutMs);
  for (int attempt = 0;; ++attempt) {
    status = kRegOk;
    if (!memory && writeRefusal == kRegOk) {
      status = registry->SetWalMode();
    }
    if (status == kRegOk) {
      status = registry->Initialise(user, writeRefusal);
    }
    if (status == kRegOk) {
      return registry;
    }
    if (status != kRegBusy || std::chrono::steady_clock::now() >= deadline) {
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + 5 * std::min(attempt, 10)));
  }
}

std::unique_ptr<Registry> OpenDatabase(const std::string& path, bool memory,
                                       const RegistryOptions& options, RegStatus* status) {
  RegStatus result = kRegOk;
  RegStatus writeRefusal = kRegOk;
  std::unique_ptr<Registry> registry;
  if (!memory) {
    // Create the file ourselves so that it is private from the first moment;
    // SQLite gives its -wal and -shm files the same mode. An existing file
    // is not opened here: closing a descriptor of it would drop the locks
    // that another connection of this process holds on it.
    // The new file is closed at once: it only has to exist.
    const bool made =
        UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600))
            .valid();
    if (!made && errno != EEXIST) {
      result = FromErrno(errno);
    } else if (!made && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      if (errno != EACCES && errno != EROFS && errno != EPERM) {
        result = kRegIoFailed;
      } else if (::faccessat(AT_FDCWD, path.c_str(), R_OK, AT_EACCESS) != 0) {
        result = kRegAccessDenied;
      } else {
        writeRefusal = kRegAccessDenied;
      }
    }
  }
  if (result == kRegOk) {
    registry = Connect(memory ? ":memory:" : path.c_str(), memory, writeRefusal, options, result);
  }
  if (!registry && result == kRegDiskFull && writeRefusal == kRegOk) {
    // Using the store the shared way needs room on its disk (the WAL index
    // file is made and grown on opening). Without room the store is opened
    // for this connection alone, its index in memory: reading works, every
    // change fails for lack of space, and other processes wait until this
    // connection closes.
    registry = Connect(path.c_str(), false, kRegDiskFull, options, result);
  }
  if (!registry && result == kRegBusy && !memory && DiskIsFull(path)) {
    // Another connection holds the store alone, as one does on a full disk:
    // the lack of room is what keeps this one out.
    result = kRegDiskFull;
  }
  if (status != nullptr) {
    *status = registry ? kRegOk : result;
  }
  return registry;
}

}  // namespace

std::wstring registry_detail::OtherResultText(RegStatus status) {
  return L"Registry error " + std::to_wstring(status) + L".";
}

std::string SystemRegistryPath() { return SystemRootPath() + "/registry.db"; }

std::unique_ptr<Registry> OpenSystemRegistry(RegStatus* status, const RegistryOptions& options) {
  SystemStatus failure;
  const std::optional<std::string> root = EnsureSystemFolder("", &failure);
  if (!root) {
    if (status != nullptr) {
      *status = FromErrno(failure.code);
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
