// A service manager for tests: services live in memory, their status is what
// the test sets, and every call is logged. Queries can be scripted (a queue of
// results taken one per query) so that a test walks a caller through a state
// change step by step.
//
// Apart from what a test scripts, it answers as the machine's service manager
// does: names compare without regard to the case of A-Z, a disabled service
// does not start, a stop is refused while the service starts or stops, and a
// name that is no longer installed reads as a service that never ran.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/services/service_manager.h"

namespace portavo::testing {

// The name in ASCII for the call log (tests use ASCII names).
inline std::string CallName(std::wstring_view name) {
  std::string ascii;
  for (const wchar_t c : name) {
    ascii.push_back(static_cast<char>(c));
  }
  return ascii;
}

// Whether the service manager takes `name` as a service name: 1 to 256
// characters without "/", "\" or control characters, whose record file name
// (the name in UTF-8) fits in 255 bytes.
inline bool IsValidFakeServiceName(std::wstring_view name) {
  if (name.empty() || name.size() > 256 || name == L"." || name == L"..") {
    return false;
  }
  std::size_t bytes = 0;
  for (const wchar_t c : name) {
    const auto u = static_cast<char32_t>(c);
    if (u < 0x20 || u == 0x7F || u == U'/' || u == U'\\' || u > 0x10FFFF ||
        (u >= 0xD800 && u <= 0xDFFF)) {
      return false;
    }
    bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : u < 0x10000 ? 3 : 4;
  }
  return bytes <= 255;
}

class FakeServiceManager {
 public:
  // Orders service names as the service manager compares them.
  struct NameLess {
    using is_transparent = void;
    bool operator()(std::wstring_view a, std::wstring_view b) const {
      return FoldRegistryName(a) < FoldRegistryName(b);
    }
  };

  struct QueryResult {
    int error = 0;
    ServiceStatus status;
  };

  struct FakeService {
    ServiceConfig config;
    ServiceStatus status{kServiceStopped, 0, 0, 0};
    // Taken one per QueryStatus; when empty, `status` answers.
    std::deque<QueryResult> queries;
    // SendStop: fails with `stopError` (giving `status`) when set; else the
    // service goes to `statusAfterStop`.
    int stopError = 0;
    ServiceStatus statusAfterStop{kServiceStopPending, 1, 1000, 0};
    // Start: fails with `startError` when set; else goes to `statusAfterStart`
    // (a started program runs: it has a process).
    int startError = 0;
    ServiceStatus statusAfterStart{kServiceStartPending, 0, 2000, 4100};
  };

  // When not 0, opening the manager fails with this number.
  int openError = 0;
  // When not 0, opening any service fails with this number.
  int openServiceError = 0;
  std::map<std::wstring, FakeService, NameLess> services;
  // The service each process runs as; a process not here runs as none.
  std::map<int, std::wstring> processServices;
  // "open manager", "open NAME", "query", "stop", "start", "create NAME",
  // "delete", "config", in the order they were called.
  std::vector<std::string> calls;

  FakeService& Add(const std::wstring& name, ServiceStatus status) {
    FakeService& service = services[name];
    service.status = status;
    return service;
  }

  ServiceManagerOpener Opener() {
    return [this](int& error) -> std::unique_ptr<ServiceManager> {
      calls.push_back("open manager");
      if (openError != 0) {
        error = openError;
        return nullptr;
      }
      error = 0;
      return std::make_unique<Manager>(*this);
    };
  }

 private:
  class Handle final : public Service {
   public:
    Handle(FakeServiceManager& owner, std::wstring name) : owner_(owner), name_(std::move(name)) {}
    const std::wstring& name() const override { return name_; }

    int QueryStatus(ServiceStatus& status) override {
      owner_.calls.push_back("query");
      FakeService* service = Find();
      if (service == nullptr) {
        status = kNeverRan;
        return kServiceOk;
      }
      if (!service->queries.empty()) {
        const QueryResult result = service->queries.front();
        service->queries.pop_front();
        if (result.error == 0) {
          service->status = result.status;
          status = result.status;
        }
        return result.error;
      }
      status = service->status;
      return 0;
    }
    int SendStop(ServiceStatus& status) override {
      owner_.calls.push_back("stop");
      FakeService* service = Find();
      if (service == nullptr) {
        status = kNeverRan;
        return kServiceErrorNotActive;
      }
      status = service->status;
      if (service->stopError != 0) {
        return service->stopError;
      }
      switch (service->status.currentState) {
        case kServiceStopped:
          return kServiceErrorNotActive;
        case kServiceStartPending:
        case kServiceStopPending:
          return kServiceErrorCannotAcceptControl;
        default:
          break;
      }
      service->status = service->statusAfterStop;
      status = service->status;
      return 0;
    }
    int Start() override {
      owner_.calls.push_back("start");
      FakeService* service = Find();
      if (service == nullptr) {
        return kServiceErrorDoesNotExist;
      }
      if (service->startError != 0) {
        return service->startError;
      }
      if (service->config.startType == kServiceDisabled) {
        return kServiceErrorDisabled;
      }
      if (service->status.currentState != kServiceStopped) {
        return kServiceErrorAlreadyRunning;
      }
      service->status = service->statusAfterStart;
      return 0;
    }
    int QueryConfig(ServiceConfig& config) override {
      owner_.calls.push_back("config");
      FakeService* service = Find();
      if (service == nullptr) {
        return kServiceErrorDoesNotExist;
      }
      config = service->config;
      return 0;
    }
    // The service goes with its status: the fake has no service that runs
    // on after its removal.
    int Delete() override {
      owner_.calls.push_back("delete");
      return owner_.services.erase(name_) == 1 ? 0 : kServiceErrorDoesNotExist;
    }

   private:
    // A name without a service has no status record: it never ran.
    static constexpr ServiceStatus kNeverRan{kServiceStopped, 0, 0, 0};

    FakeService* Find() {
      const auto found = owner_.services.find(name_);
      return found == owner_.services.end() ? nullptr : &found->second;
    }
    FakeServiceManager& owner_;
    std::wstring name_;
  };

  class Manager final : public ServiceManager {
   public:
    explicit Manager(FakeServiceManager& owner) : owner_(owner) {}
    std::unique_ptr<Service> OpenService(std::wstring_view name, int& error) override {
      owner_.calls.push_back("open " + CallName(name));
      if (!IsValidFakeServiceName(name)) {
        error = kServiceErrorInvalidName;
        return nullptr;
      }
      if (owner_.openServiceError != 0) {
        error = owner_.openServiceError;
        return nullptr;
      }
      if (owner_.services.count(name) == 0) {
        error = kServiceErrorDoesNotExist;
        return nullptr;
      }
      error = 0;
      return std::make_unique<Handle>(owner_, std::wstring(name));
    }
    int CreateService(std::wstring_view name, const ServiceConfig& config) override {
      owner_.calls.push_back("create " + CallName(name));
      if (!IsValidFakeServiceName(name)) {
        return kServiceErrorInvalidName;
      }
      if (config.imagePath.empty() || config.startType < kServiceAutoStart ||
          config.startType > kServiceDisabled) {
        return static_cast<int>(kRegInvalidParameter);
      }
      if (owner_.services.count(name) != 0) {
        return kServiceErrorExists;
      }
      ServiceConfig stored = config;
      if (stored.displayName.empty()) {
        stored.displayName = std::wstring(name);
      }
      owner_.services[std::wstring(name)].config = std::move(stored);
      return 0;
    }
    std::optional<std::wstring> ServiceOfProcess(int pid) override {
      const auto found = owner_.processServices.find(pid);
      return found == owner_.processServices.end() ? std::nullopt
                                                   : std::optional<std::wstring>(found->second);
    }

   private:
    FakeServiceManager& owner_;
  };
};

}  // namespace portavo::testing
