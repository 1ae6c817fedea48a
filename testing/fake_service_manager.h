// A service manager for tests: services live in memory, their status is what
// the test sets, and every call is logged. Queries can be scripted (a queue of
// results taken one per query) so that a test walks a caller through a state
// change step by step.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

class FakeServiceManager {
 public:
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
    // Start: fails with `startError` when set; else goes to `statusAfterStart`.
    int startError = 0;
    ServiceStatus statusAfterStart{kServiceStartPending, 0, 2000, 0};
  };

  // When not 0, opening the manager fails with this number.
  int openError = 0;
  // When not 0, opening any service fails with this number.
  int openServiceError = 0;
  std::map<std::wstring, FakeService> services;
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
        return kServiceErrorDoesNotExist;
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
        return kServiceErrorDoesNotExist;
      }
      if (service->stopError != 0) {
        status = service->status;
        return service->stopError;
      }
      if (service->status.currentState == kServiceStopped) {
        status = service->status;
        return kServiceErrorNotActive;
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
    int Delete() override {
      owner_.calls.push_back("delete");
      return owner_.services.erase(name_) == 1 ? 0 : kServiceErrorDoesNotExist;
    }

   private:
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
      if (owner_.openServiceError != 0) {
        error = owner_.openServiceError;
        return nullptr;
      }
      if (owner_.services.count(std::wstring(name)) == 0) {
        error = kServiceErrorDoesNotExist;
        return nullptr;
      }
      error = 0;
      return std::make_unique<Handle>(owner_, std::wstring(name));
    }
    int CreateService(std::wstring_view name, const ServiceConfig& config) override {
      owner_.calls.push_back("create " + CallName(name));
      if (owner_.services.count(std::wstring(name)) != 0) {
        return kServiceErrorExists;
      }
      owner_.services[std::wstring(name)].config = config;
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
