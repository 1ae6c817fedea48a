// A process table for tests: the processes are whatever the test adds.
// A process may lack a module name or a command line, as a process of
// another user or one that ends while the table is read does.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/processes/process_table.h"

namespace portavo::testing {

class FakeProcessTable final : public ProcessTable {
 public:
  struct Process {
    std::optional<std::string> moduleName;
    std::optional<std::vector<std::string>> arguments;
    std::optional<std::string> executablePath;
  };

  // Without `executablePath`, the process runs "/fake/bin/" + moduleName.
  void Add(int pid, std::optional<std::string> moduleName,
           std::optional<std::vector<std::string>> arguments,
           std::optional<std::string> executablePath = std::nullopt) {
    if (!executablePath && moduleName) {
      executablePath = "/fake/bin/" + *moduleName;
    }
    processes_[pid] = {std::move(moduleName), std::move(arguments), std::move(executablePath)};
  }
  void Remove(int pid) { processes_.erase(pid); }
  // Makes ListProcessIds fail, as an unreadable /proc does.
  void set_list_fails(bool fails) { listFails_ = fails; }

  bool ListProcessIds(std::vector<int>& ids) const override {
    ids.clear();
    if (listFails_) {
      return false;
    }
    for (const auto& [pid, process] : processes_) {
      ids.push_back(pid);
    }
    return true;
  }
  bool ReadModuleName(int pid, std::string& name) const override {
    const auto found = processes_.find(pid);
    if (found == processes_.end() || !found->second.moduleName) {
      return false;
    }
    name = *found->second.moduleName;
    return true;
  }
  bool ReadExecutablePath(int pid, std::string& path) const override {
    const auto found = processes_.find(pid);
    if (found == processes_.end() || !found->second.executablePath) {
      return false;
    }
    path = *found->second.executablePath;
    return true;
  }
  bool ReadCommandLine(int pid, std::vector<std::string>& arguments) const override {
    arguments.clear();
    const auto found = processes_.find(pid);
    if (found == processes_.end() || !found->second.arguments) {
      return false;
    }
    arguments = *found->second.arguments;
    return true;
  }

 private:
  std::map<int, Process> processes_;
  bool listFails_ = false;
};

}  // namespace portavo::testing
