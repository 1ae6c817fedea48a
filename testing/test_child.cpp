// A child program for the process tests. Runs its arguments as a list of
// steps, in order:
//   out TEXT          write TEXT to standard output
//   err TEXT          write TEXT to standard error
//   bulk BYTES        write BYTES bytes ('a' to 'z' over and over) to standard
//                     output and as many to standard error
//   sleep MS          sleep MS milliseconds
//   mutex NAME        create the named mutex NAME and hold it until exit
//                     (exits with 90 when it cannot)
//   args FILE         write the argument vector, each argument followed by a
//                     zero byte, to FILE (UTF-8)
//   fds               write the open descriptors above 2 to standard output,
//                     "fd N" one a line (on Windows the C runtime's)
//   handle N NAME     Windows: when the handle value N is open here on a
//                     file whose name ends with NAME (so a handle of the
//                     parent reached us), write "handle N" to standard
//                     output and end with 95 after the last step
//   pidfile FILE      write this process's id to FILE
//   signal N          raise signal N; on Windows, where there are no
//                     signals, end at once as a killed process does
//                     (TerminateProcess) with exit code N
//   env NAME          write the value of the variable NAME to standard
//                     output, "-" when it is unset
//   start HOW FILE    start this program again as a child that sleeps for
//                     a minute, with the option HOW ("end-with-parent" or
//                     "new-session"), and write its id to FILE (exits with
//                     89 when it cannot); the child is not waited for
//   exit CODE         exit with CODE
//   code CODE         end with CODE after the last step (default 0)
//   --                the steps end here; what follows is only data
// Standard output and error carry the bytes as written (no line end
// translation). An unknown step ends the program with 93.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/processes/child_process.h"
#include "platform/processes/named_mutex.h"
#include "platform/processes/process_table.h"

#ifdef _WIN32
#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <process.h>

#include "util/text.h"
#else
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

#ifdef _WIN32

// The C runtime's wide argument vector, split from the command line as the
// runtime splits it for wmain (main's narrow one goes through the ANSI code
// page and loses what it cannot hold).
struct StartupInfo {
  int newMode;
};
extern "C" int __wgetmainargs(int* argc, wchar_t*** argv, wchar_t*** env, int expandWildcards,
                              StartupInfo* info);

std::vector<std::string> Arguments(int, char**) {
  int argc = 0;
  wchar_t** argv = nullptr;
  wchar_t** env = nullptr;
  StartupInfo info{0};
  if (__wgetmainargs(&argc, &argv, &env, 0, &info) < 0) {
    std::_Exit(94);
  }
  std::vector<std::string> arguments;
  for (int i = 0; i < argc; ++i) {
    arguments.push_back(portavo::WideToUtf8Lenient(argv[i]));
  }
  return arguments;
}

std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(portavo::Utf8ToWideLenient(utf8));
}

void BinaryStreams() {
  ::_setmode(1, _O_BINARY);
  ::_setmode(2, _O_BINARY);
}

int Write(int fd, const char* data, std::size_t size) {
  return ::_write(fd, data, static_cast<unsigned>(size));
}

int ProcessId() { return ::_getpid(); }

void Raise(int number) { ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(number)); }

std::string ListDescriptors() {
  std::string text;
  for (int fd = 3; fd < 2048; ++fd) {
    if (::_get_osfhandle(fd) != -1) {
      text += "fd " + std::to_string(fd) + "\n";
    }
  }
  return text;
}

std::string CheckHandle(const std::string& value, const std::string& name) {
  const auto handle = reinterpret_cast<HANDLE>(std::strtoull(value.c_str(), nullptr, 10));
  wchar_t path[4096];
  const DWORD size = ::GetFinalPathNameByHandleW(handle, path, 4096, 0);
  if (size == 0 || size >= 4096) {
    return "";
  }
  const std::string found = portavo::WideToUtf8Lenient(std::wstring_view(path, size));
  if (found.size() < name.size() || found.compare(found.size() - name.size(), name.size(), name)) {
    return "";
  }
  return "handle " + value + "\n";
}

std::string Variable(const std::string& name) {
  const std::wstring wide = portavo::Utf8ToWideLenient(name);
  const DWORD size = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) {
    return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? "-" : "";
  }
  std::wstring value(size, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  value.resize(got);
  return portavo::WideToUtf8Lenient(value);
}

#else

std::vector<std::string> Arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::filesystem::path PathOf(const std::string& utf8) { return utf8; }

void BinaryStreams() {}

int Write(int fd, const char* data, std::size_t size) {
  return static_cast<int>(::write(fd, data, size));
}

int ProcessId() { return ::getpid(); }

void Raise(int number) { ::raise(number); }

std::string ListDescriptors() {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) {
    std::_Exit(92);
  }
  const int own = ::dirfd(folder);
  std::string text;
  while (const dirent* entry = ::readdir(folder)) {
    const int fd = std::atoi(entry->d_name);
    if (entry->d_name[0] != '.' && fd > 2 && fd != own) {
      text += "fd " + std::to_string(fd) + "\n";
    }
  }
  ::closedir(folder);
  return text;
}

std::string CheckHandle(const std::string&, const std::string&) { std::_Exit(93); }

std::string Variable(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  return value != nullptr ? value : "-";
}

#endif

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const int written = Write(fd, text.data(), std::min<std::size_t>(text.size(), 1 << 20));
    if (written <= 0) {
      std::_Exit(91);
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void WriteBulk(int fd, long bytes) {
  std::string chunk(8192, '\0');
  for (std::size_t i = 0; i < chunk.size(); ++i) {
    chunk[i] = static_cast<char>('a' + i % 26);
  }
  while (bytes > 0) {
    const auto size = static_cast<std::size_t>(std::min<long>(bytes, 8192));
    WriteAll(fd, std::string_view(chunk).substr(0, size));
    bytes -= static_cast<long>(size);
  }
}

}  // namespace

int main(int argc, char** argv) {
  BinaryStreams();
  const std::vector<std::string> args = Arguments(argc, argv);
  const std::size_t count = args.size();
  portavo::NamedMutex held;
  std::vector<portavo::ChildProcess> started;
  int code = 0;
  for (std::size_t i = 1; i < count; ++i) {
    const std::string_view step = args[i];
    if (step == "--") {
      break;
    }
    const std::string value = i + 1 < count ? args[i + 1] : "";
    if (step == "fds") {
      WriteAll(1, ListDescriptors());
      continue;
    }
    ++i;
    if (step == "out") {
      WriteAll(1, value);
    } else if (step == "err") {
      WriteAll(2, value);
    } else if (step == "bulk") {
      WriteBulk(1, std::atol(value.c_str()));
      WriteBulk(2, std::atol(value.c_str()));
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(value.c_str())));
    } else if (step == "mutex") {
      if (held.Create(value) != 0) {
        return 90;
      }
    } else if (step == "args") {
      std::ofstream file(PathOf(value), std::ios::binary);
      for (const std::string& argument : args) {
        file.write(argument.c_str(), static_cast<std::streamsize>(argument.size() + 1));
      }
    } else if (step == "handle") {
      const std::string name = ++i < count ? args[i] : "";
      const std::string report = CheckHandle(value, name);
      WriteAll(1, report);
      if (!report.empty()) {
        code = 95;
      }
    } else if (step == "pidfile") {
      std::ofstream(PathOf(value)) << ProcessId();
    } else if (step == "start") {
      const std::string file = ++i < count ? args[i] : "";
      const std::optional<std::string> self = portavo::RunningExecutablePath();
      portavo::ChildStartOptions options;
      options.endWithParent = value == "end-with-parent";
      options.newSession = value == "new-session";
      portavo::ChildProcess& child = started.emplace_back();
      if (!self || !child.Start(*self, {*self, "sleep", "60000"}, options)) {
        return 89;
      }
      std::ofstream(PathOf(file)) << child.pid();
    } else if (step == "signal") {
      Raise(std::atoi(value.c_str()));
    } else if (step == "env") {
      WriteAll(1, Variable(value));
    } else if (step == "exit") {
      return std::atoi(value.c_str());
    } else if (step == "code") {
      code = std::atoi(value.c_str());
    } else {
      return 93;
    }
  }
  return code;
}
