// The benchmarks' system part on Windows: the process's times and working
// set, and CreateProcess for the programs compared against.
#include <windows.h>
// After windows.h, whose types it uses.
#include <psapi.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bench/bench_support.h"
#include "platform/processes/command_line.h"
#include "util/text.h"
#include "util/unique_handle.h"

namespace portavo::bench {
namespace {

double Mib(SIZE_T bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

double TimesSeconds(const FILETIME& kernel, const FILETIME& user) {
  const auto ticks = [](const FILETIME& time) {
    return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  };
  return static_cast<double>(ticks(kernel) + ticks(user)) / 1e7;  // 100 ns units
}

double ProcessTimesSeconds(HANDLE process) {
  FILETIME creation{};
  FILETIME exit{};
  FILETIME kernel{};
  FILETIME user{};
  if (!::GetProcessTimes(process, &creation, &exit, &kernel, &user)) {
    return 0;
  }
  return TimesSeconds(kernel, user);
}

SIZE_T WorkingSet(HANDLE process, bool peak) {
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof counters;
  if (!::GetProcessMemoryInfo(process, &counters, sizeof counters)) {
    return 0;
  }
  return peak ? counters.PeakWorkingSetSize : counters.WorkingSetSize;
}

// Windows keeps the peak working set since the process began and offers no
// way to start a new one, so a thread samples the working set and keeps the
// largest since the last Restart. It ends with the program (a static object).
class PeakSampler {
 public:
  PeakSampler() : thread_([this] { Run(); }) {}
  ~PeakSampler() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

  void Restart() { peak_ = WorkingSet(::GetCurrentProcess(), false); }

  SIZE_T Peak() {
    Sample();
    return peak_;
  }

 private:
  void Sample() {
    const SIZE_T now = WorkingSet(::GetCurrentProcess(), false);
    SIZE_T seen = peak_;
    while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
    }
  }

  void Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!wake_.wait_for(lock, std::chrono::milliseconds(10), [this] { return stop_; })) {
      Sample();
    }
  }

  std::atomic<SIZE_T> peak_{0};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;  // last: starts once the rest is ready
};

PeakSampler& Sampler() {
  static PeakSampler sampler;
  return sampler;
}

// A handle the child inherits: a duplicate of `handle`, or of a new handle
// of NUL when `handle` is null.
UniqueHandle InheritableHandle(HANDLE handle, DWORD access) {
  HANDLE copy = nullptr;
  if (handle != nullptr && handle != INVALID_HANDLE_VALUE) {
    ::DuplicateHandle(::GetCurrentProcess(), handle, ::GetCurrentProcess(), &copy, 0, TRUE,
                      DUPLICATE_SAME_ACCESS);
    return UniqueHandle(copy);
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  return UniqueHandle(::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                    OPEN_EXISTING, 0, nullptr));
}

}  // namespace

std::vector<std::filesystem::path> SystemDataFiles() { return {}; }

double PeakRssMb() { return Mib(Sampler().Peak()); }

void ResetPeak() { Sampler().Restart(); }

double ProcessCpuSeconds() { return ProcessTimesSeconds(::GetCurrentProcess()); }

std::string FindProgram(const std::string& name) {
  std::wstring wide;
  if (!Utf8ToWide(name, wide)) {
    return {};
  }
  std::wstring found(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = ::SearchPathW(nullptr, wide.c_str(), L".exe",
                                       static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (length == 0) {
      return {};
    }
    if (length < found.size()) {
      found.resize(length);
      const DWORD attributes = ::GetFileAttributesW(found.c_str());
      if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return {};
      }
      return WideToUtf8Lenient(found);
    }
    found.resize(length);
  }
}

bool RunTool(const std::vector<std::string>& args, const ToolOptions& options, ToolRun& run) {
  const auto start = Steady::now();
  run = ToolRun{};
  const std::string program = FindProgram(args.at(0));
  std::wstring commandLine;
  std::wstring folder;
  if (program.empty() || !Utf8ToWide(JoinArguments(args), commandLine) ||
      !Utf8ToWide(options.folder, folder)) {
    return false;
  }
  UniqueHandle input;
  if (options.input.empty()) {
    input = InheritableHandle(nullptr, GENERIC_READ);
  } else {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    input.Reset(::CreateFileW(Utf8ToWideLenient(options.input).c_str(), GENERIC_READ,
                              FILE_SHARE_READ, &inherit, OPEN_EXISTING, 0, nullptr));
  }
  const UniqueHandle output = InheritableHandle(nullptr, GENERIC_WRITE);
  const UniqueHandle errors = InheritableHandle(
      options.quietErrors ? nullptr : ::GetStdHandle(STD_ERROR_HANDLE), GENERIC_WRITE);
  if (!input.valid() || !output.valid() || !errors.valid()) {
    return false;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.get();
  startup.hStdOutput = output.get();
  startup.hStdError = errors.get();
  PROCESS_INFORMATION started{};
  if (!::CreateProcessW(Utf8ToWideLenient(program).c_str(), commandLine.data(), nullptr, nullptr,
                        TRUE, 0, nullptr, folder.empty() ? nullptr : folder.c_str(), &startup,
                        &started)) {
    return false;
  }
  const UniqueHandle process(started.hProcess);
  const UniqueHandle thread(started.hThread);
  DWORD exitCode = 1;
  const bool ok = ::WaitForSingleObject(process.get(), INFINITE) == WAIT_OBJECT_0 &&
                  ::GetExitCodeProcess(process.get(), &exitCode) &&
                  exitCode <= static_cast<DWORD>(options.maxExitCode);
  run.seconds = Seconds(start);
  run.cpuSeconds = ProcessTimesSeconds(process.get());
  run.peakMb = Mib(WorkingSet(process.get(), true));
  return ok;
}

std::vector<std::string> CopyCommand(const std::string& from, const std::string& to) {
  // "copy" is built into cmd; the line after /c begins with it, not with a
  // quote, so cmd keeps the quotes of the paths.
  return {"cmd.exe", "/c", "copy", "/y", from, to};
}

std::string SystemRegistryTool() {
  const char* windows = std::getenv("SystemRoot");
  const std::string tool =
      std::string(windows != nullptr && *windows != '\0' ? windows : "C:\\Windows") +
      "\\System32\\reg.exe";
  return FindProgram(tool);
}

void SetVariable(const char* name, const std::string& value) {
  // The C runtime's copy of the environment (getenv) and the process's
  // (children), both at once.
  ::_wputenv_s(Utf8ToWideLenient(name).c_str(), Utf8ToWideLenient(value).c_str());
}

}  // namespace portavo::bench
