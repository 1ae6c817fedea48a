#include "platform/services/service_manager.h"
#include "platform/services/service_record.h"
#include "platform/services/service_status_reporter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/processes/child_process.h"
#include "platform/processes/command_line.h"
#include "platform/processes/process_table.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_text.h"
#include "platform/system/sysroot.h"
#include "util/text.h"
#include "util/unique_fd.h"

namespace portavo {
namespace {

using service_detail::FormatServiceRecord;
using service_detail::ParseServiceRecord;
using service_detail::StatusRecord;

// Records, and apart from them (so that no service's name can ever name
// another one's file) the lock files and the records being written.
constexpr std::string_view kRecordFolder = "run/services";
constexpr std::string_view kLockFolder = "run/service-locks";
constexpr std::string_view kWritingFolder = "run";
constexpr std::size_t kMaxServiceNameLength = 256;
constexpr std::size_t kMaxRecordNameBytes = 255;
// The wait hint of a service that has been started and not yet reported,
// as the Windows service manager gives it.
constexpr std::uint32_t kStartWaitHint = 2000;
constexpr auto kControlPoll = std::chrono::milliseconds(10);
constexpr std::uint32_t kServiceOwnProcess = 16;

bool IsValidServiceName(std::wstring_view name) {
  if (name.empty() || name.size() > kMaxServiceNameLength || name == L"." || name == L"..") {
    return false;
  }
  for (const wchar_t c : name) {
    if (c < 0x20 || c == 0x7F || c == L'/' || c == L'\\' || !registry_detail::IsEncodable(c)) {
      return false;
    }
  }
  return WideToUtf8Lenient(FoldRegistryName(name)).size() <= kMaxRecordNameBytes;
}

std::string FoldedFileName(std::wstring_view name) {
  return WideToUtf8Lenient(FoldRegistryName(name));
}

// The service's file in `folder`, the folder created; nothing (errno set)
// when the folder cannot be made.
std::optional<std::string> ServiceFile(std::string_view folder, std::wstring_view name) {
  SystemStatus failure;
  const std::optional<std::string> path = EnsureSystemFolder(folder, &failure);
  if (!path) {
    errno = failure.code;
    return std::nullopt;
  }
  return *path + "/" + FoldedFileName(name);
}

// The service's record; nothing is created, so that reading works where
// nothing can be written.
std::string RecordFile(std::wstring_view name) {
  return SystemRootPath() + "/" + std::string(kRecordFolder) + "/" + FoldedFileName(name);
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
    UniqueFd file(::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!file.valid()) {
      return;
    }
    int result = 0;
    do {
      result = ::flock(file.get(), LOCK_EX);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
      lock_ = std::move(file);
    }
  }
  bool held() const { return lock_.valid(); }

 private:
  UniqueFd lock_;
};

// What a service's record file holds.
struct RecordRead {
  enum class Kind { kAbsent, kSound, kDamaged };
  Kind kind = Kind::kAbsent;
  StatusRecord record;             // when sound
  std::optional<int> salvagedPid;  // when damaged: the id it may still name

  bool damaged() const { return kind == Kind::kDamaged; }
  // The record when sound; nothing when absent or damaged.
  std::optional<StatusRecord> sound() const {
    return kind == Kind::kSound ? std::optional<StatusRecord>(record) : std::nullopt;
  }
};

// Reads the record. No file is no record (never started); a file that is not
// a record, or that cannot be read, is a damaged record: a record is
// written whole and flushed before it takes its name, so nothing else can
// be found there unless something broke it.
RecordRead ReadRecord(const std::string& path) {
  RecordRead result;
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!file.valid()) {
    if (errno != ENOENT) {
      result.kind = RecordRead::Kind::kDamaged;
    }
    return result;
  }
  result.kind = RecordRead::Kind::kDamaged;
  char buffer[512];
  std::string text;
  while (text.size() <= service_detail::kMaxServiceRecordSize) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      if (const std::optional<StatusRecord> record = ParseServiceRecord(text)) {
        result.kind = RecordRead::Kind::kSound;
        result.record = *record;
        return result;
      }
      break;
    } else if (errno != EINTR) {
      return result;
    }
  }
  result.salvagedPid = service_detail::SalvageServiceRecordPid(text);
  return result;
}

// Replaces the service's record whole: a reader sees the old one or the new
// one. The file being written lives apart from the records (see
// kWritingFolder).
// 0 or the error number of the failure.
int WriteRecord(std::wstring_view name, const StatusRecord& record) {
  SystemStatus failure;
  const std::optional<std::string> writing = EnsureSystemFolder(kWritingFolder, &failure);
  if (!writing || !EnsureSystemFolder(kRecordFolder, &failure)) {
    return failure.code;
  }
  return ReplaceSystemFile(RecordFile(name), FormatServiceRecord(record), *writing).code;
}

// One process for good: its id and the moment it started.
struct ProcessRef {
  int pid = 0;
  std::uint64_t startTime = 0;
};

bool ProcessAlive(const ProcessRef& process) {
  if (process.pid <= 0) {
    return false;
  }
  const std::optional<std::uint64_t> start = ReadProcessStartTime(process.pid);
  return start && *start == process.startTime;
}

// True while the record's process runs: the id is there and belongs to the
// process that started at the recorded moment.
bool ProcessAlive(const StatusRecord& record) {
  return ProcessAlive(ProcessRef{record.processId, record.startTime});
}

// The status a record stands for: stopped when its process is gone.
ServiceStatus EffectiveStatus(const std::optional<StatusRecord>& record) {
  ServiceStatus status;
  status.currentState = kServiceStopped;
  if (!record || !ProcessAlive(*record) || record->state == kServiceStopped) {
    return status;
  }
  status.currentState = record->state;
  status.checkPoint = record->checkPoint;
  status.waitHint = record->waitHint;
  status.processId = record->processId;
  return status;
}

StatusRecord StoppedRecord() {
  StatusRecord record;
  record.state = kServiceStopped;
  record.sequence = 1;
  return record;
}

// The name of the service process `pid` was started as (its
// PORTAVO_SERVICE_NAME); nothing when it was not started as one, or its
// environment cannot be read.
std::optional<std::wstring> ServiceNameOf(int pid) {
  std::vector<std::optional<std::string>> values;
  std::wstring name;
  if (!ReadProcessEnvironment(pid, {kServiceNameVariable}, values) || !values[0] ||
      !Utf8ToWide(*values[0], name)) {
    return std::nullopt;
  }
  return name;
}

// A process that may be a service's own.
struct Candidate {
  ProcessRef process;
  bool startedAsService = false;  // as this very service
};

// The processes of this system root (this one excepted) that may be the
// service `name`'s own: they run `program`, the service's program as the
// manager starts it, and were not started as another service.
std::vector<Candidate> ProgramProcesses(const std::string& program, std::wstring_view name) {
  std::vector<Candidate> found;
  char resolved[PATH_MAX];
  if (::realpath(program.c_str(), resolved) == nullptr) {
    return found;  // no such program, so nothing runs it
  }
  const ProcessTable& table = SystemProcessTable();
  std::vector<int> ids;
  table.ListProcessIds(ids);
  for (const int pid : ids) {
    std::string image;
    if (pid == CurrentProcessId() || !table.ReadExecutablePath(pid, image) || image != resolved) {
      continue;
    }
    const std::optional<std::wstring> service = ServiceNameOf(pid);
    if (service && !RegistryNamesEqual(*service, name)) {
      continue;
    }
    if (const std::optional<std::uint64_t> start = ReadProcessStartTime(pid)) {
      found.push_back({{pid, *start}, service.has_value()});
    }
  }
  return found;
}

// Which of `candidates` is the process of a service whose record is
// damaged: the one the record still names, else the only one started as
// the service. A process that was not started as the service may be a plain
// one of the same program, so it is never taken on a guess. Nothing when
// none runs; `ambiguous` when one runs that cannot be told apart.
std::optional<ProcessRef> ChooseServiceProcess(const std::vector<Candidate>& candidates,
                                               std::optional<int> salvagedPid, bool& ambiguous) {
  ambiguous = false;
  for (const Candidate& candidate : candidates) {
    if (salvagedPid && candidate.process.pid == *salvagedPid) {
      return candidate.process;
    }
  }
  const auto started = std::count_if(candidates.begin(), candidates.end(),
                                     [](const Candidate& c) { return c.startedAsService; });
  for (const Candidate& candidate : candidates) {
    if (started == 1 && candidate.startedAsService) {
      return candidate.process;
    }
  }
  ambiguous = !candidates.empty();
  return std::nullopt;
}

// The program of a service's command line (%NAME% references expanded), as
// the manager starts it; an error when there is none.
int ServiceCommand(const std::wstring& imagePath, std::vector<std::string>& argv) {
  if (imagePath.find(L'\0') != std::wstring::npos) {
    return EINVAL;
  }
  argv = SplitCommandLine<char>(WideToUtf8Lenient(ExpandEnvironmentReferences(imagePath)));
  if (argv.empty() || argv.front().empty()) {
    return ENOENT;
  }
  return kServiceOk;
}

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
    const RecordRead read = ReadRecord(RecordFile(name_));
    if (read.damaged()) {
      return kServiceErrorRecordDamaged;
    }
    status = EffectiveStatus(read.sound());
    return kServiceOk;
  }

  int SendStop(ServiceStatus& status) override {
    const std::string path = RecordFile(name_);
    RecordRead read;
    {
      // Without the lock (none can be made on a full disk) the read is
      // still sound: records are replaced whole.
      RecordLock lock(name_);
      read = ReadRecord(path);
    }
    if (read.damaged()) {
      return StopWithDamagedRecord(read, status);
    }
    const std::optional<StatusRecord> before = read.sound();
    status = EffectiveStatus(before);
    if (status.currentState == kServiceStopped) {
      return kServiceErrorNotActive;
    }
    if (status.currentState == kServiceStartPending || status.currentState == kServiceStopPending) {
      return kServiceErrorCannotAcceptControl;
    }
    // The recorded start time was checked just now, so the id is still the
    // service's own and the signal cannot reach a stranger.
    if (::kill(before->processId, SIGTERM) != 0) {
      if (errno == ESRCH) {
        status = {kServiceStopped, 0, 0, 0};
        return kServiceOk;
      }
      return errno == EPERM ? kServiceErrorAccessDenied : errno;
    }
    // The control is answered when the service writes its next status or
    // its process ends.
    const auto deadline = ControlDeadline();
    for (;;) {
      // Whether the process lives is asked once: it may end between two
      // looks, and the status returned must agree with the verdict.
      const std::optional<StatusRecord> now = ReadRecord(path).sound();
      const bool alive = now && ProcessAlive(*now);
      status = EffectiveStatus(alive ? now : std::nullopt);
      if (!alive || now->sequence != before->sequence) {
        return kServiceOk;
      }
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
    std::vector<std::string> argv;
    if (const int error = ServiceCommand(config.imagePath, argv); error != kServiceOk) {
      return error;
    }
    // The lock keeps a second starter out, and keeps the new service from
    // reporting before its start pending is on record.
    RecordLock lock(name_);
    if (!lock.held()) {
      return errno;
    }
    const RecordRead read = ReadRecord(RecordFile(name_));
    const std::optional<StatusRecord> before = read.sound();
    if (read.damaged()) {
      // The record cannot say whether the service runs; its program running
      // in this system root can, and a second instance is never started.
      if (!ProgramProcesses(argv.front(), name_).empty()) {
        return kServiceErrorAlreadyRunning;
      }
    } else if (EffectiveStatus(before).currentState != kServiceStopped) {
      return kServiceErrorAlreadyRunning;
    }
    ChildProcess child;
    const ChildStartOptions options{
        .captureOutput = false,
        .newSession = true,
        .nullStandardStreams = true,
        .environment = {std::string(kServiceNameVariable) + "=" + WideToUtf8Lenient(name_)}};
    const std::string program = argv.front();
    if (!child.Start(program, argv, options)) {
      return child.startError();
    }
    StatusRecord record;
    record.state = kServiceStartPending;
    record.waitHint = kStartWaitHint;
    record.processId = child.pid();
    record.startTime = ReadProcessStartTime(child.pid()).value_or(0);
    record.sequence = before ? before->sequence + 1 : 1;
    if (const int error = WriteRecord(name_, record); error != 0) {
      // A service without a record would run unseen (on a full disk, say):
      // it is ended at once; it cannot have reported, as the lock is held.
      ::kill(child.pid(), SIGKILL);
      child.Wait();
      return error;
    }
    // The service runs on its own; the reaper collects it when it ends.
    child.Release();
    return kServiceOk;
  }

  int QueryConfig(ServiceConfig& config) override {
    const std::wstring key = ServiceConfigKey(name_);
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
    // until the service is gone, so that its process is still accounted
    // for, and so does a damaged one, which may stand for a running one.
    const std::string path = RecordFile(name_);
    RecordLock lock(name_);
    const RecordRead read = ReadRecord(path);
    if (!read.damaged() && EffectiveStatus(read.sound()).currentState == kServiceStopped) {
      ::unlink(path.c_str());
    }
    return kServiceOk;
  }

 private:
  std::chrono::steady_clock::time_point ControlDeadline() const {
    return std::chrono::steady_clock::now() + std::chrono::milliseconds(options_.controlTimeoutMs);
  }

  // Writes a stopped record over a record that is still damaged.
  int RepairAsStopped() {
    RecordLock lock(name_);
    if (ReadRecord(RecordFile(name_)).damaged()) {
      return WriteRecord(name_, StoppedRecord());
    }
    return kServiceOk;
  }

  // SendStop for a damaged record: the control goes to the service's process
  // as found by its program, and the record is made sound again.
  int StopWithDamagedRecord(const RecordRead& damaged, ServiceStatus& status) {
    ServiceConfig config;
    std::vector<std::string> argv;
    int error = QueryConfig(config);
    if (error == kServiceOk) {
      error = ServiceCommand(config.imagePath, argv);
    }
    if (error != kServiceOk) {
      return error;
    }
    bool ambiguous = false;
    const std::optional<ProcessRef> process =
        ChooseServiceProcess(ProgramProcesses(argv.front(), name_), damaged.salvagedPid, ambiguous);
    if (ambiguous) {
      return kServiceErrorRecordDamaged;
    }
    if (!process) {
      if (const int failed = RepairAsStopped(); failed != kServiceOk) {
        return failed;
      }
      status = EffectiveStatus(ReadRecord(RecordFile(name_)).sound());
      return status.currentState == kServiceStopped ? kServiceErrorNotActive : kServiceOk;
    }
    // The start time was read with the process just now: the id is still
    // the one found.
    if (::kill(process->pid, SIGTERM) != 0 && errno != ESRCH) {
      return errno == EPERM ? kServiceErrorAccessDenied : errno;
    }
    // Answered when the service writes a status (which makes the record
    // sound) or its process ends.
    const auto deadline = ControlDeadline();
    for (;;) {
      const bool alive = ProcessAlive(*process);
      const RecordRead now = ReadRecord(RecordFile(name_));
      if (!now.damaged()) {
        status = EffectiveStatus(now.sound());
        return kServiceOk;
      }
      if (!alive) {
        status = {kServiceStopped, 0, 0, 0};
        return RepairAsStopped();
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        status = {kServiceRunning, 0, 0, process->pid};
        return kServiceErrorRequestTimeout;
      }
      std::this_thread::sleep_for(kControlPoll);
    }
  }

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
    return std::make_unique<SystemService>(registry_, std::wstring(name), options_);
  }

  int CreateService(std::wstring_view name, const ServiceConfig& config) override {
    if (!IsValidServiceName(name)) {
      return kServiceErrorInvalidName;
    }
    if (config.imagePath.empty() || config.startType < kServiceAutoStart ||
        config.startType > kServiceDisabled) {
      return kRegInvalidParameter;
    }
    const std::wstring key = ServiceConfigKey(name);
    const std::wstring displayName =
        config.displayName.empty() ? std::wstring(name) : config.displayName;
    const RegStatus status = registry_->RunInTransaction([&]() -> RegStatus {
      if (registry_->KeyExists(RegistryRoot::kLocalMachine, key) == kRegOk) {
        return kServiceErrorExists;
      }
      constexpr auto kLM = RegistryRoot::kLocalMachine;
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

  std::optional<std::wstring> ServiceOfProcess(int pid) override {
    // The name it was started with, confirmed by the service's record: a
    // plain process may carry the variable too.
    std::optional<std::wstring> name = ServiceNameOf(pid);
    if (!name || !IsValidServiceName(*name)) {
      return std::nullopt;
    }
    int error = 0;
    const std::unique_ptr<Service> service = OpenService(*name, error);
    if (!service) {
      return std::nullopt;
    }
    ServiceStatus status;
    const int queried = service->QueryStatus(status);
    if (queried == kServiceErrorRecordDamaged ||
        (queried == kServiceOk && status.processId == pid)) {
      return name;
    }
    return std::nullopt;
  }

 private:
  std::shared_ptr<Registry> registry_;
  ServiceManagerOptions options_;
};

}  // namespace

std::unique_ptr<ServiceManager> OpenSystemServiceManager(int& error,
                                                         const ServiceManagerOptions& options) {
  RegStatus status = kRegOk;
  std::shared_ptr<Registry> registry = OpenSystemRegistry(&status);
  if (!registry) {
    error = status == kRegOk ? kServiceErrorDatabaseLocked : static_cast<int>(status);
    return nullptr;
  }
  error = kServiceOk;
  return std::make_unique<SystemServiceManager>(std::move(registry), options);
}

std::unique_ptr<ServiceStatusReporter> ServiceStatusReporter::ForThisProcess() {
  const char* value = std::getenv(std::string(kServiceNameVariable).c_str());
  std::wstring name;
  if (value == nullptr || !Utf8ToWide(value, name) || !IsValidServiceName(name)) {
    return nullptr;
  }
  return std::make_unique<ServiceStatusReporter>(std::move(name));
}

ServiceStatusReporter::ServiceStatusReporter(std::wstring name) : name_(std::move(name)) {}

bool ServiceStatusReporter::Report(std::uint32_t state, std::uint32_t checkPoint,
                                   std::uint32_t waitHint) {
  if (!IsValidServiceName(name_) || state < kServiceStopped || state > kServicePaused) {
    errno = EINVAL;
    return false;
  }
  RecordLock lock(name_);
  if (!lock.held()) {
    return false;
  }
  // After a damaged record the count starts afresh.
  const std::optional<StatusRecord> before = ReadRecord(RecordFile(name_)).sound();
  StatusRecord record;
  record.state = state;
  record.checkPoint = checkPoint;
  record.waitHint = waitHint;
  record.processId = static_cast<int>(::getpid());
  record.startTime = ReadProcessStartTime(record.processId).value_or(0);
  record.sequence = before ? before->sequence + 1 : 1;
  // Told as Windows tells it: false, and the reason as the thread's last
  // error.
  if (const int error = WriteRecord(name_, record); error != 0) {
    errno = error;
    return false;
  }
  return true;
}

}  // namespace portavo
