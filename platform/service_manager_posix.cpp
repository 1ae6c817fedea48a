/*
 * Runs services as ordinary processes: the registry holds how a service is configured, and a small
 * record file holds its last state, process and sequence number. The manager checks names and
 * creates or finds the registry entry; the service object it hands out starts the command line,
 * asks for a stop with SIGTERM and reads the status back. A started process finds its name in an
 * environment variable and writes its own status to the same record through the reporter. Start
 * and the reporter write under the service's lock file and raise the sequence number, which tells
 * a waiting stop that the service has answered.
 */
#include "platform/service_manager.h"
#include "platform/service_record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/child_process.h"
#include "platform/command_line.h"
#include "platform/process_table.h"
#include "platform/registry.h"
#include "platform/registry_text.h"
#include "platform/sysroot.h"
#include "platform/unique_fd.h"

namespace portavo {
namespace {

using registry_detail::FromUtf8;
using registry_detail::ToUtf8;
using service_detail::FormatServiceRecord;
using service_detail::ParseServiceRecord;
using service_detail::StatusRecord;

constexpr std::wstring_view kServicesKey = L"SYSTEM\\CurrentControlSet\\Services";
// Records, and apart from them (so that no service's name can ever name
// another one's file) the lock files and the records being written.
constexpr std::string_view kRecordFolder = "run/services";
constexpr std::string_view kLockFolder = "run/service-locks";
constexpr std::string_view kWritingPattern = "/run/.service-XXXXXX";
constexpr std::size_t kMaxServiceNameLength = 256;
constexpr std::size_t kMaxRecordNameBytes = 255;
// The wait hint of a service that has been started and not yet reported,
// as the Windows service manager gives it.
constexpr std::uint32_t kStartWaitHint = 2000;
constexpr auto kControlPoll = std::chrono::milliseconds(10);
constexpr std::uint32_t kServiceOwnProcess = 16;

// The name becomes both one file name and one component of a registry path. Separators of either
// kind would lead to another file or a nested key, and "." and ".." name folders.
bool IsValidServiceName(std::wstring_view name) {
  if (name.empty() || name.size() > kMaxServiceNameLength || name == L"." || name == L"..") {
    return false;
  }
  for (const wchar_t c : name) {
    if (c < 0x20 || c == 0x7F || c == L'/' || c == L'\\' || !registry_detail::IsEncodable(c)) {
      return false;
    }
  }
  // The second limit counts bytes of the folded name, as the file name will hold them. A name of
  // 128 "é" passes the limit of 256 characters, but needs 256 bytes in UTF-8 and is refused.
  return ToUtf8(FoldRegistryName(name)).size() <= kMaxRecordNameBytes;
}

// The service's file in `folder`, the folder created; nothing (errno set)
// when the folder cannot be made.
std::optional<std::string> ServiceFile(std::string_view folder, std::wstring_view name) {
  SysrootError error;
  const std::optional<std::string> path = EnsureSystemFolder(folder, &error);
  if (!path) {
    // Callers return errno as their error code, so the folder's error has to be put there.
    errno = error.error;
    return std::nullopt;
  }
  // Folding the name lets spellings that the registry takes for the same service, such as
  // "Spooler" and "SPOOLER", share one record and one lock.
  return *path + "/" + ToUtf8(FoldRegistryName(name));
}

std::optional<std::string> RecordPath(std::wstring_view name) {
  return ServiceFile(kRecordFolder, name);
}

// Holds the service's lock file exclusively: every read-modify-write of its
// record, by the manager or by the service, happens under it.
class RecordLock {
 public:
  explicit RecordLock(std::wstring_view name) {
    const std::optional<std::string> path = ServiceFile(kLockFolder, name);
    if (!path) {
      return;
    }
    // Close-on-exec matters here: an flock belongs to the open file, which a forked child shares.
    // If the descriptor survived exec, a service started under the lock would keep holding it, and
    // its own first report would wait for it.
    UniqueFd file(::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) {
      return;
    }
    int result = 0;
    do {
      result = ::flock(file.get(), LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
      // Only a descriptor that got the lock is kept, so held() means locked and not merely opened.
      // Closing it with this object releases the lock; the file itself stays for the next holder.
      lock_ = std::move(file);
    }
  }
  bool held() const { return lock_.valid(); }

 private:
  UniqueFd lock_;
};

// The record, or nothing when there is none or it cannot be understood (a
// record is never half written, so that means none was ever written).
std::optional<StatusRecord> ReadRecord(const std::string& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!file.valid()) {
    return std::nullopt;
  }
  char buffer[512];
  std::string text;
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
      // The limit is checked after each read of at most 512 bytes, so an oversized file is given
      // up early instead of being read to its end.
      if (text.size() > service_detail::kMaxServiceRecordSize) {
        return std::nullopt;
      }
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      return std::nullopt;
    }
  }
  return ParseServiceRecord(text);
}

// Replaces the record whole: a reader sees the old one or the new one.
bool WriteRecord(const std::string& path, const StatusRecord& record) {
  const std::string text = FormatServiceRecord(record);
  // The temporary file lies below the same system root as the records, because rename replaces a
  // file in one step only within a file system. The run folder must exist already; the callers
  // make it when they ask for the record's path. mkostemp fills in the X characters in place,
  // hence the writable copy.
  std::string temporary = SystemRootPath() + std::string(kWritingPattern);
  UniqueFd file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.valid()) {
    return false;
  }
  std::string_view left(text);
  while (!left.empty()) {
    const ssize_t written = ::write(file.get(), left.data(), left.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      // unlink may change errno, and the caller needs the reason why the write failed.
      const int error = errno;
      ::unlink(temporary.c_str());
      errno = error;
      return false;
    }
    // A write may take only part of the text; the loop goes on with the rest.
    left.remove_prefix(static_cast<std::size_t>(written));
  }
  file.Reset();
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    return false;
  }
  return true;
}

// True while the record's process runs: the id is there and belongs to the
// process that started at the recorded moment.
bool ProcessAlive(const StatusRecord& record) {
  if (record.processId <= 0) {
    return false;
  }
  const std::optional<std::uint64_t> start = ReadProcessStartTime(record.processId);
  // The id alone is not enough, since the system reuses ids. If the record says process 700
  // started at 5000 and process 700 now shows 9000, the service is gone and a stranger has its id.
  return start && *start == record.startTime;
}

// The status a record stands for: stopped when its process is gone.
ServiceStatus EffectiveStatus(const std::optional<StatusRecord>& record) {
  ServiceStatus status;
  status.currentState = kServiceStopped;
  // A service that crashed never writes "stopped", so its record may still say running; the
  // process check overrides it. The check point, wait hint and process id then keep their
  // defaults.
  if (!record || !ProcessAlive(*record) || record->state == kServiceStopped) {
    return status;
  }
  status.currentState = record->state;
  status.checkPoint = record->checkPoint;
  status.waitHint = record->waitHint;
  status.processId = record->processId;
  return status;
}

// A missing key means that there is no such service. Other registry results pass through with
// their own numbers.
int RegistryError(RegStatus status) {
  return status == kRegNotFound ? kServiceErrorDoesNotExist : static_cast<int>(status);
}

class SystemService final : public Service {
 public:
  SystemService(std::shared_ptr<Registry> registry, std::wstring name,
                const ServiceManagerOptions& options)
      : registry_(std::move(registry)), name_(std::move(name)), options_(options) {}

  const std::wstring& name() const override { return name_; }

  int QueryStatus(ServiceStatus& status) override {
    const std::optional<std::string> path = RecordPath(name_);
    if (!path) {
      return errno;
    }
    status = EffectiveStatus(ReadRecord(*path));
    return kServiceOk;
  }

  int SendStop(ServiceStatus& status) override {
    const std::optional<std::string> path = RecordPath(name_);
    if (!path) {
      return errno;
    }
    std::optional<StatusRecord> before;
    {
      // Taking the lock makes this wait for a Start or Report under way, so the sequence number
      // read here is not one that is just being replaced. It is released before the signal: the
      // service needs it to report its answer.
      RecordLock lock(name_);
      before = ReadRecord(*path);
    }
    status = EffectiveStatus(before);
    if (status.currentState == kServiceStopped) {
      return kServiceErrorNotActive;
    }
    // A service that is still starting or already stopping is not signalled. Past this point the
    // state came from a live process, so `before` holds a record.
    if (status.currentState == kServiceStartPending || status.currentState == kServiceStopPending) {
      return kServiceErrorCannotAcceptControl;
    }
    // The recorded start time was checked just now, so the id is still the
    // service's own and the signal cannot reach a stranger.
    if (::kill(before->processId, SIGTERM) != 0) {
      // The process ended between the look at the record and the signal, so the stop has reached
      // its goal.
      if (errno == ESRCH) {
        status = {kServiceStopped, 0, 0, 0};
        return kServiceOk;
      }
      return errno == EPERM ? kServiceErrorAccessDenied : errno;
    }
    // The control is answered when the service writes its next status or
    // its process ends.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.controlTimeoutMs);
    for (;;) {
      // Whether the process lives is asked once: it may end between two
      // looks, and the status returned must agree with the verdict.
      const std::optional<StatusRecord> now = ReadRecord(*path);
      const bool alive = now && ProcessAlive(*now);
      status = EffectiveStatus(alive ? now : std::nullopt);
      // Any new record counts as an answer: if `before` had sequence 4, the service's next report
      // writes 5 and ends the wait. Success therefore does not mean stopped; the returned status
      // may still say stop pending.
      if (!alive || now->sequence != before->sequence) {
        return kServiceOk;
      }
      // The deadline is checked after the look at the record, so even a timeout of 0 gives the
      // service one look. On timeout the status holds what was seen last.
      if (std::chrono::steady_clock::now() >= deadline) {
        return kServiceErrorRequestTimeout;
      }
      std::this_thread::sleep_for(kControlPoll);
    }
  }

  int Start() override {
    ServiceConfig config;
    if (const int error = QueryConfig(config); error != kServiceOk) {
      return error;
    }
    if (config.startType == kServiceDisabled) {
      return kServiceErrorDisabled;
    }
    // Program arguments end at the first NUL character, so the command would be cut short without
    // notice.
    if (config.imagePath.find(L'\0') != std::wstring::npos) {
      return EINVAL;
    }
    const std::string commandLine = ToUtf8(ExpandEnvironmentReferences(config.imagePath));
    std::vector<std::string> argv = SplitCommandLine<char>(commandLine);
    // A missing ImagePath is not an error in QueryConfig; it arrives here as an empty command
    // line.
    if (argv.empty() || argv.front().empty()) {
      return ENOENT;
    }
    const std::optional<std::string> path = RecordPath(name_);
    if (!path) {
      return errno;
    }
    // The lock keeps a second starter out, and keeps the new service from
    // reporting before its start pending is on record.
    RecordLock lock(name_);
    if (!lock.held()) {
      return errno;
    }
    const std::optional<StatusRecord> before = ReadRecord(*path);
    // Checked under the lock, so of two starters at once the second finds the first one's start
    // pending and gives up. A record left by a dead process counts as stopped and does not block a
    // new start.
    if (EffectiveStatus(before).currentState != kServiceStopped) {
      return kServiceErrorAlreadyRunning;
    }
    ChildProcess child;
    const ChildStartOptions options{
        .captureOutput = false,
        .newSession = true,
        .nullStandardStreams = true,
        .environment = {std::string(kServiceNameVariable) + "=" + ToUtf8(name_)}};
    // The environment variable set above carries the name as given, not folded; ForThisProcess
    // reads it in the new process, and both sides fold it when they build the file paths.
    const std::string program = argv.front();
    if (!child.Start(program, argv, options)) {
      return child.startError();
    }
    StatusRecord record;
    record.state = kServiceStartPending;
    record.waitHint = kStartWaitHint;
    record.processId = child.pid();
    // If the start time cannot be read, as when the process is already gone, 0 is recorded and the
    // service reads as stopped.
    record.startTime = ReadProcessStartTime(child.pid()).value_or(0);
    // Counting on from an earlier run keeps a SendStop that is still waiting from taking the new
    // record for the old one. The first start writes 1, the service's first report 2.
    record.sequence = before ? before->sequence + 1 : 1;
    // The service runs on its own; the reaper collects it when it ends.
    child.Release();
    if (!WriteRecord(*path, record)) {
      return errno;
    }
    return kServiceOk;
  }

  int QueryConfig(ServiceConfig& config) override {
    const std::wstring key = ServiceConfigKey(name_);
    // The values are gathered here and moved out at the end, so a failure halfway leaves the
    // caller's config untouched. The snapshot keeps a concurrent change from mixing old and new
    // values.
    ServiceConfig read;
    RegStatus status = registry_->RunInSnapshot([&]() -> RegStatus {
      if (RegStatus found = registry_->KeyExists(RegistryRoot::kLocalMachine, key);
          found != kRegOk) {
        return found;
      }
      RegStatus got = ReadRegistryString(*registry_, RegistryRoot::kLocalMachine, key, L"ImagePath",
                                         read.imagePath, false);
      if (got != kRegOk && got != kRegNotFound) {
        return got;
      }
      got = ReadRegistryString(*registry_, RegistryRoot::kLocalMachine, key, L"DisplayName",
                               read.displayName, true);
      if (got == kRegNotFound) {
        // Missing optional values get defaults: the service's own name for display, and start on
        // demand. Other read errors still end the query.
        read.displayName = name_;
      } else if (got != kRegOk) {
        return got;
      }
      got =
          ReadRegistryDword(*registry_, RegistryRoot::kLocalMachine, key, L"Start", read.startType);
      if (got == kRegNotFound) {
        read.startType = kServiceDemandStart;
      } else if (got != kRegOk) {
        return got;
      }
      return kRegOk;
    });
    if (status != kRegOk) {
      return RegistryError(status);
    }
    config = std::move(read);
    return kServiceOk;
  }

  int Delete() override {
    const RegStatus status =
        registry_->DeleteKey(RegistryRoot::kLocalMachine, ServiceConfigKey(name_));
    if (status != kRegOk) {
      return RegistryError(status);
    }
    // A record of a stopped service goes with it; a running one's stays
    // until the service is gone, so that its process is still accounted for.
    if (const std::optional<std::string> path = RecordPath(name_)) {
      // The lock keeps a start or report from writing a fresh record between the check and the
      // unlink.
      RecordLock lock(name_);
      if (EffectiveStatus(ReadRecord(*path)).currentState == kServiceStopped) {
        ::unlink(path->c_str());
      }
    }
    return kServiceOk;
  }

 private:
  std::shared_ptr<Registry> registry_;
  std::wstring name_;
  ServiceManagerOptions options_;
};

class SystemServiceManager final : public ServiceManager {
 public:
  SystemServiceManager(std::shared_ptr<Registry> registry, const ServiceManagerOptions& options)
      : registry_(std::move(registry)), options_(options) {}

  std::unique_ptr<Service> OpenService(std::wstring_view name, int& error) override {
    if (!IsValidServiceName(name)) {
      error = kServiceErrorInvalidName;
      return nullptr;
    }
    const RegStatus status =
        registry_->KeyExists(RegistryRoot::kLocalMachine, ServiceConfigKey(name));
    if (status != kRegOk) {
      error = RegistryError(status);
      return nullptr;
    }
    error = kServiceOk;
    // The service shares ownership of the registry, so it may outlive the manager that opened it.
    return std::make_unique<SystemService>(registry_, std::wstring(name), options_);
  }

  int CreateService(std::wstring_view name, const ServiceConfig& config) override {
    if (!IsValidServiceName(name)) {
      return kServiceErrorInvalidName;
    }
    // The start type must lie between automatic start and disabled, both included.
    if (config.imagePath.empty() || config.startType < kServiceAutoStart ||
        config.startType > kServiceDisabled) {
      return kRegInvalidParameter;
    }
    const std::wstring key = ServiceConfigKey(name);
    const std::wstring displayName =
        config.displayName.empty() ? std::wstring(name) : config.displayName;
    const RegStatus status = registry_->RunInTransaction([&]() -> RegStatus {
      if (registry_->KeyExists(RegistryRoot::kLocalMachine, key) == kRegOk) {
        // An error returned from here cancels the transaction, so an existing service keeps its
        // values, and a write failing halfway leaves no partly configured key. Service and
        // registry codes travel through the same return type and come out unchanged.
        return kServiceErrorExists;
      }
      constexpr auto kLM = RegistryRoot::kLocalMachine;
      // Stored as an expandable string because Start replaces environment references in it at each
      // start, not once at creation.
      RegStatus result =
          WriteRegistryString(*registry_, kLM, key, L"ImagePath", config.imagePath, kRegExpandSz);
      if (result == kRegOk) {
        result = WriteRegistryString(*registry_, kLM, key, L"DisplayName", displayName);
      }
      if (result == kRegOk) {
        result = WriteRegistryDword(*registry_, kLM, key, L"Start", config.startType);
      }
      if (result == kRegOk) {
        result = WriteRegistryDword(*registry_, kLM, key, L"Type", kServiceOwnProcess);
      }
      return result;
    });
    return static_cast<int>(status);
  }

 private:
  std::shared_ptr<Registry> registry_;
  ServiceManagerOptions options_;
};

}  // namespace

std::wstring ServiceConfigKey(std::wstring_view name) {
  return std::wstring(kServicesKey) + L"\\" + std::wstring(name);
}

std::unique_ptr<ServiceManager> OpenSystemServiceManager(int& error,
                                                         const ServiceManagerOptions& options) {
  RegStatus status = kRegOk;
  std::shared_ptr<Registry> registry = OpenSystemRegistry(&status);
  if (!registry) {
    // The caller must not get a null manager together with a success code, so a failed open that
    // reports no reason still becomes an error.
    error = status == kRegOk ? kServiceErrorDatabaseLocked : static_cast<int>(status);
    return nullptr;
  }
  SysrootError folderError;
  // Making the record folder now shows a system root that cannot be written at open, not at the
  // first start.
  if (!EnsureSystemFolder(kRecordFolder, &folderError)) {
    error = folderError.error;
    return nullptr;
  }
  error = kServiceOk;
  return std::make_unique<SystemServiceManager>(std::move(registry), options);
}

ServiceManagerOpener SystemServiceManagerOpener(const ServiceManagerOptions& options) {
  // The options are captured by value, since the opener may be called after the caller's object is
  // gone.
  return [options](int& error) { return OpenSystemServiceManager(error, options); };
}

std::unique_ptr<ServiceStatusReporter> ServiceStatusReporter::ForThisProcess() {
  const char* value = std::getenv(std::string(kServiceNameVariable).c_str());
  std::wstring name;
  // Returns null when the process was not started as a service, or when the variable holds bad
  // UTF-8 or a name that the manager would refuse.
  if (value == nullptr || !FromUtf8(value, name) || !IsValidServiceName(name)) {
    return nullptr;
  }
  return std::make_unique<ServiceStatusReporter>(std::move(name));
}

ServiceStatusReporter::ServiceStatusReporter(std::wstring name) : name_(std::move(name)) {}

bool ServiceStatusReporter::Report(std::uint32_t state, std::uint32_t checkPoint,
                                   std::uint32_t waitHint) {
  // The name is checked again because the constructor takes any string, and it goes into file
  // paths below.
  if (!IsValidServiceName(name_) || state < kServiceStopped || state > kServicePaused) {
    errno = EINVAL;
    return false;
  }
  const std::optional<std::string> path = RecordPath(name_);
  if (!path) {
    return false;
  }
  // During a start this waits until Start has written its start pending, so that record cannot
  // overwrite a newer report.
  RecordLock lock(name_);
  if (!lock.held()) {
    return false;
  }
  const std::optional<StatusRecord> before = ReadRecord(*path);
  StatusRecord record;
  record.state = state;
  record.checkPoint = checkPoint;
  record.waitHint = waitHint;
  // The reporter records its own process, so the process that reports becomes the one that later
  // gets the stop signal, even if it is not the one that Start launched.
  record.processId = static_cast<int>(::getpid());
  record.startTime = ReadProcessStartTime(record.processId).value_or(0);
  record.sequence = before ? before->sequence + 1 : 1;
  return WriteRecord(*path, record);
}

}  // namespace portavo
