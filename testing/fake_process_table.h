// A process table for tests: the processes are whatever the test adds.
// As on the machine, a process's module name is the file name of the
// program it runs, so the two never disagree. A process may lack a program
// (then neither can be read) or a command line, as a process of another
// user or one that ends while the table is read does.
#pragma once

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/processes/process_table.h"

namespace portavo::testing {

class FakeProcessTable final : public ProcessTable {
 public:
  // A process that runs "/fake/bin/" + moduleName; without a module name,
  // one whose program cannot be read.
  void Add(int pid, std::optional<std::string> moduleName,
           std::optional<std::vector<std::string>> arguments) {
    std::optional<std::string> path;
    if (moduleName) {
      path = "/fake/bin/" + *moduleName;
    }
    processes_[pid] = {std::move(path), std::move(arguments)};
  }
  // A process that runs the program file `executablePath`; its module name
  // is the path's file name.
  void AddProgram(int pid, std::string executablePath,
                  std::optional<std::vector<std::string>> arguments) {
    processes_[pid] = {std::move(executablePath), std::move(arguments)};
  }
  void Remove(int pid) { processes_.erase(pid); }
  // Sets `name` to `value` in the environment of process `pid` (added).
  void SetVariable(int pid, const std::string& name, const std::string& value) {
    processes_[pid].environment[name] = value;
  }
  // Makes process `pid` refuse to be ended (EPERM), as another user's does.
  void SetUnendable(int pid) { processes_[pid].unendable = true; }
  bool Contains(int pid) const { return processes_.contains(pid); }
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
    std::string path;
    if (!ReadExecutablePath(pid, path)) {
      return false;
    }
    // The system's own separators: "/" on POSIX, "\\" and "/" on Windows.
    std::string file = std::filesystem::path(path).filename().string();
    if (file.empty()) {
      return false;
    }
    name = std::move(file);
    return true;
  }
  bool ReadExecutablePath(int pid, std::string& path) const override {
    const auto found = processes_.find(pid);
    if (found == processes_.end() || !found->second.executablePath ||
        found->second.executablePath->empty()) {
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
  // An ended process is gone from the table at once.
  EndedProcesses EndProcessesWith(std::string_view variable, std::string_view value,
                                  std::uint32_t) const override {
    EndedProcesses result;
    if (listFails_) {
      return result;
    }
    result.listed = true;
    for (auto it = processes_.begin(); it != processes_.end();) {
      const auto set = it->second.environment.find(std::string(variable));
      if (set == it->second.environment.end() || set->second != value) {
        ++it;
      } else if (it->second.unendable) {
        result.remaining.push_back(it->first);
        result.error = EPERM;
        ++it;
      } else {
        result.ended.push_back(it->first);
        it = processes_.erase(it);
      }
    }
    return result;
  }

 private:
  struct Process {
    std::optional<std::string> executablePath;
    std::optional<std::vector<std::string>> arguments;
    std::map<std::string, std::string> environment = {};
    bool unendable = false;
  };

  // Ending a process changes the table, which its users hold as const.
  mutable std::map<int, Process> processes_;
  bool listFails_ = false;
};

}  // namespace portavo::testing
