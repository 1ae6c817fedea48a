// The benchmarks' system part on POSIX: /proc for the peak, resource usage
// for processor time, fork and exec for the programs compared against.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include "bench/bench_support.h"

namespace portavo::bench {
namespace {

// Supplies the benchmarks with input files, this process's peak memory and processor time, and
// timed runs of other programs. Processor time is user plus system time, both for this process and
// for a child reaped with wait4, so the two figures compare directly. ResetPeak belongs before a
// measured step and PeakRssMb after it, because the kernel keeps one high-water mark until it is
// reset.
double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

bool IsExecutableFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::filesystem::path> SystemDataFiles() {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code error;
  // A missing folder or a failed step ends the walk of that folder only; files already found stay
  // in the list.
  for (const char* folder : {"/usr/include", "/usr/share/doc"}) {
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      // is_regular_file follows links, so the separate symlink test keeps a linked file from being
      // listed beside its target.
      if (it->is_regular_file(error) && !it->is_symlink(error) &&
          ::access(it->path().c_str(), R_OK) == 0) {
        files.push_back(it->path());
      }
    }
    error.clear();
  }
  // Directory order is unspecified, so sorting gives repeated runs the same sequence. The library
  // is added later and stays last.
  std::sort(files.begin(), files.end());
  fs::path library;
  std::uintmax_t largest = 0;
  for (fs::directory_iterator it("/usr/lib/x86_64-linux-gnu", error), end; !error && it != end;
       it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.find(".so") != std::string::npos && it->is_regular_file(error) &&
        !it->is_symlink(error) && it->file_size(error) > largest) {
      largest = it->file_size(error);
      library = it->path();
    }
  }
  if (!library.empty()) {
    files.push_back(library);
  }
  return files;
}

double PeakRssMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // strtod starts after the six characters of the label, skips blanks and stops at the unit:
    // 204800 kB gives 200.
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  // Linux takes this value as a request to lower VmHWM to the current resident size. If the write
  // fails, the old peak stays.
  clear << "5";
}

double ProcessCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return CpuSeconds(usage);
}

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    return IsExecutableFile(name) ? name : std::string();
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (true) {
    const std::size_t colon = rest.find(':');
    const std::string_view folder = rest.substr(0, colon);
    // An empty PATH entry means the current folder: "/opt/bin::/bin" tries /opt/bin, then ".",
    // then /bin.
    const std::string candidate =
        (folder.empty() ? std::string(".") : std::string(folder)) + "/" + name;
    if (IsExecutableFile(candidate)) {
      return candidate;
    }
    if (colon == std::string_view::npos) {
      return {};
    }
    rest.remove_prefix(colon + 1);
  }
}

bool RunTool(const std::vector<std::string>& args, const ToolOptions& options, ToolRun& run) {
  const auto start = Steady::now();
  const pid_t child = ::fork();
  if (child == 0) {
    // Opened before chdir, so a relative input path is resolved against the caller's folder, not
    // options.folder.
    const int in = ::open(options.input.empty() ? "/dev/null" : options.input.c_str(), O_RDONLY);
    const int out = ::open("/dev/null", O_WRONLY);
    if (in < 0 || out < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
        (options.quietErrors && ::dup2(out, 2) < 0) ||
        (!options.folder.empty() && ::chdir(options.folder.c_str()) != 0)) {
      ::_exit(127);
    }
    std::vector<char*> argv;
    for (const std::string& arg : args) {
      argv.push_back(const_cast<char*>(arg.c_str()));
    }
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  // Both start at zero, so a failed fork reports no processor time and no memory.
  int status = 0;
  rusage usage{};
  // A child killed by a signal fails here whatever maxExitCode is. With maxExitCode 1, exit codes
  // 0 and 1 both count as success.
  const bool ok = child > 0 && ::wait4(child, &status, 0, &usage) == child && WIFEXITED(status) &&
                  WEXITSTATUS(status) <= options.maxExitCode;
  run.seconds = Seconds(start);
  run.cpuSeconds = CpuSeconds(usage);
  run.peakMb = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return ok;
}

std::vector<std::string> CopyCommand(const std::string& from, const std::string& to) {
  return {"cp", "-f", from, to};
}

std::string SystemRegistryTool() { return {}; }

void SetVariable(const char* name, const std::string& value) { ::setenv(name, value.c_str(), 1); }

}  // namespace portavo::bench
