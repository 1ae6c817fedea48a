// The service manager on Windows: the system's service control manager.
#include "platform/services/service_manager.h"

#include <windows.h>
// The API's names of the narrow or wide function, which would rename our
// methods; the wide functions are called by their own names.
#undef CreateService
#undef OpenService

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "util/text.h"
#include "util/windows_error.h"

namespace portavo {
namespace {

constexpr std::size_t kMaxServiceNameLength = 256;
constexpr std::size_t kMaxServiceNameBytes = 255;

// Owns a handle of the service control manager (SC_HANDLE).
class ScHandle {
 public:
  ScHandle() = default;
  explicit ScHandle(SC_HANDLE handle) : handle_(handle) {}
  ~ScHandle() {
    if (handle_ != nullptr) {
      ::CloseServiceHandle(handle_);
    }
  }
  ScHandle(ScHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  ScHandle& operator=(ScHandle&& other) noexcept {
    std::swap(handle_, other.handle_);
    return *this;
  }

  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_ = nullptr;
};

// The same rule as the POSIX stand-in's, so that a name is good on both
// systems or on neither.
bool IsValidServiceName(std::wstring_view name) {
  if (name.empty() || name.size() > kMaxServiceNameLength || name == L"." || name == L"..") {
    return false;
  }
  for (std::size_t i = 0; i < name.size(); ++i) {
    const wchar_t c = name[i];
    if (c < 0x20 || c == 0x7F || c == L'/' || c == L'\\') {
      return false;
    }
    // Surrogates are refused even in pairs: the name must be UCS-2 text
    // that both systems store alike.
    if (c >= 0xD800 && c <= 0xDFFF) {
      return false;
    }
  }
  return WideToUtf8Lenient(name).size() <= kMaxServiceNameBytes;
}

int LastError() { return static_cast<int>(::GetLastError()); }

// Errors of StartServiceW that say the program cannot be started are the
// system's own, spoken as errno values; the rest are the manager's.
int StartError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_NAME:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ErrnoFromWindowsError(error);
    case ERROR_DIRECTORY:
    case ERROR_BAD_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return ENOEXEC;
    default:
      return static_cast<int>(error);
  }
}

ServiceStatus FromStatus(const SERVICE_STATUS_PROCESS& status) {
  ServiceStatus result;
  result.currentState = status.dwCurrentState;
  result.checkPoint = status.dwCheckPoint;
  result.waitHint = status.dwWaitHint;
  result.processId = static_cast<int>(status.dwProcessId);
  return result;
}

// The status; 0 or the manager's error, with `status` unchanged.
int QueryStatusOf(SC_HANDLE service, ServiceStatus& status) {
  SERVICE_STATUS_PROCESS read{};
  DWORD needed = 0;
  if (!::QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&read),
                              sizeof read, &needed)) {
    return LastError();
  }
  status = FromStatus(read);
  return kServiceOk;
}

// One stop control on its way: ControlService waits for the service's
// handler to return, as long as the manager lets it (30 s on Windows), and
// the caller's time-out may be shorter. The call runs on a thread of its
// own that owns this; whoever comes last frees it.
struct ControlCall {
  ScHandle service;
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  int error = 0;
};

class SystemService final : public Service {
 public:
  SystemService(std::shared_ptr<ScHandle> manager, std::wstring name,
                const ServiceManagerOptions& options)
      : manager_(std::move(manager)), name_(std::move(name)), options_(options) {}

  const std::wstring& name() const override { return name_; }

  // A service deleted since it was opened reads as stopped, as it does
  // through a handle of Windows' own that outlives the deletion (this one
  // opens the service anew for each call).
  int QueryStatus(ServiceStatus& status) override {
    int error = 0;
    const ScHandle service = Open(SERVICE_QUERY_STATUS, error);
    if (!service && error == kServiceErrorDoesNotExist) {
      status = ServiceStatus{kServiceStopped, 0, 0, 0};
      return kServiceOk;
    }
    return service ? QueryStatusOf(service.get(), status) : error;
  }

  int SendStop(ServiceStatus& status) override {
    int error = 0;
    auto call = std::make_shared<ControlCall>();
    call->service = Open(SERVICE_STOP | SERVICE_QUERY_STATUS, error);
    if (!call->service) {
      if (error == kServiceErrorDoesNotExist) {  // deleted since it was opened: stopped
        status = ServiceStatus{kServiceStopped, 0, 0, 0};
        return kServiceErrorNotActive;
      }
      return error;
    }
    if (const int failed = QueryStatusOf(call->service.get(), status); failed != kServiceOk) {
      return failed;
    }
    // Told apart before the control is sent, as the manager of Windows does
    // (some managers refuse a control they are not offered with another
    // number first).
    if (status.currentState == kServiceStopped) {
      return kServiceErrorNotActive;
    }
    if (status.currentState == kServiceStartPending || status.currentState == kServiceStopPending) {
      return kServiceErrorCannotAcceptControl;
    }
    std::thread([call] {
      SERVICE_STATUS answer{};
      const int result =
          ::ControlService(call->service.get(), SERVICE_CONTROL_STOP, &answer) ? 0 : LastError();
      const std::lock_guard lock(call->mutex);
      call->finished = true;
      call->error = result;
      call->done.notify_all();
    }).detach();
    bool finished = false;
    int result = kServiceOk;
    {
      std::unique_lock lock(call->mutex);
      finished = call->done.wait_for(lock, std::chrono::milliseconds(options_.controlTimeoutMs),
                                     [&] { return call->finished; });
      result = call->error;
    }
    ServiceStatus now;
    if (QueryStatusOf(call->service.get(), now) == kServiceOk) {
      status = now;
    }
    return finished ? result : kServiceErrorRequestTimeout;
  }

  int Start() override {
    int error = 0;
    const ScHandle service = Open(SERVICE_START, error);
    if (!service) {
      return error;
    }
    return ::StartServiceW(service.get(), 0, nullptr) ? kServiceOk : StartError(::GetLastError());
  }

  int QueryConfig(ServiceConfig& config) override {
    int error = 0;
    const ScHandle service = Open(SERVICE_QUERY_CONFIG, error);
    if (!service) {
      return error;
    }
    std::vector<std::uint64_t> buffer(1024 / sizeof(std::uint64_t));  // aligned
    for (;;) {
      DWORD needed = 0;
      const auto size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
      auto* read = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
      if (::QueryServiceConfigW(service.get(), read, size, &needed)) {
        ServiceConfig result;
        result.imagePath = read->lpBinaryPathName != nullptr ? read->lpBinaryPathName : L"";
        result.displayName = read->lpDisplayName != nullptr && read->lpDisplayName[0] != L'\0'
                                 ? std::wstring(read->lpDisplayName)
                                 : name_;
        result.startType = read->dwStartType;
        config = std::move(result);
        return kServiceOk;
      }
      if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= size) {
        return LastError();
      }
      buffer.resize(needed / sizeof(std::uint64_t) + 1);
    }
  }

  int Delete() override {
    int error = 0;
    // Closed on return: the service goes once no other handle holds it.
    const ScHandle service = Open(DELETE, error);
    if (!service) {
      return error;
    }
    return ::DeleteService(service.get()) ? kServiceOk : LastError();
  }

 private:
  // A handle of the service with `access`, opened for one call, so that a
  // deleted service goes at once and each call asks only for what it needs.
  ScHandle Open(DWORD access, int& error) const {
    ScHandle service(::OpenServiceW(manager_->get(), name_.c_str(), access));
    error = service ? kServiceOk : LastError();
    return service;
  }

  std::shared_ptr<ScHandle> manager_;
  std::wstring name_;
  ServiceManagerOptions options_;
};

class SystemServiceManager final : public ServiceManager {
 public:
  SystemServiceManager(std::shared_ptr<ScHandle> manager, const ServiceManagerOptions& options)
      : manager_(std::move(manager)), options_(options) {}

  std::unique_ptr<Service> OpenService(std::wstring_view name, int& error) override {
    if (!IsValidServiceName(name)) {
      error = kServiceErrorInvalidName;
      return nullptr;
    }
    const std::wstring text(name);
    // Opened to learn that it exists; each call opens its own handle.
    const ScHandle service(::OpenServiceW(manager_->get(), text.c_str(), SERVICE_QUERY_STATUS));
    if (!service) {
      error = LastError();
      return nullptr;
    }
    error = kServiceOk;
    return std::make_unique<SystemService>(manager_, text, options_);
  }

  int CreateService(std::wstring_view name, const ServiceConfig& config) override {
    if (!IsValidServiceName(name)) {
      return kServiceErrorInvalidName;
    }
    if (config.imagePath.empty() || config.startType < kServiceAutoStart ||
        config.startType > kServiceDisabled) {
      return ERROR_INVALID_PARAMETER;
    }
    const ScHandle creator(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
    if (!creator) {
      return LastError();
    }
    const std::wstring text(name);
    const std::wstring displayName = config.displayName.empty() ? text : config.displayName;
    const ScHandle created(
        ::CreateServiceW(creator.get(), text.c_str(), displayName.c_str(), SERVICE_QUERY_STATUS,
                         SERVICE_WIN32_OWN_PROCESS, config.startType, SERVICE_ERROR_NORMAL,
                         config.imagePath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    return created ? kServiceOk : LastError();
  }

  std::optional<std::wstring> ServiceOfProcess(int pid) override {
    if (pid <= 0) {
      return std::nullopt;
    }
    std::vector<std::uint64_t> buffer(16384 / sizeof(std::uint64_t));  // aligned
    for (;;) {
      DWORD needed = 0;
      DWORD count = 0;
      DWORD resume = 0;
      const auto size = static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t));
      if (::EnumServicesStatusExW(manager_->get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32,
                                  SERVICE_ACTIVE, reinterpret_cast<BYTE*>(buffer.data()), size,
                                  &needed, &count, &resume, nullptr)) {
        const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
        for (DWORD i = 0; i < count; ++i) {
          if (services[i].ServiceStatusProcess.dwProcessId == static_cast<DWORD>(pid) &&
              services[i].ServiceStatusProcess.dwCurrentState != SERVICE_STOPPED) {
            return std::wstring(services[i].lpServiceName);
          }
        }
        return std::nullopt;
      }
      if (::GetLastError() != ERROR_MORE_DATA || needed == 0) {
        return std::nullopt;
      }
      // The list may grow between two calls: room for some more.
      buffer.resize((static_cast<std::size_t>(needed) + 4096) / sizeof(std::uint64_t) + 1);
    }
  }

 private:
  std::shared_ptr<ScHandle> manager_;
  ServiceManagerOptions options_;
};

}  // namespace

std::unique_ptr<ServiceManager> OpenSystemServiceManager(int& error,
                                                         const ServiceManagerOptions& options) {
  auto manager = std::make_shared<ScHandle>(
      ::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!*manager) {
    error = LastError();
    return nullptr;
  }
  error = kServiceOk;
  return std::make_unique<SystemServiceManager>(std::move(manager), options);
}

}  // namespace portavo
