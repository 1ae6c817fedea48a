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
//                     zero byte, to FILE
//   fds               write the open descriptors above 2 to standard output,
//                     "fd N" one a line
//   pidfile FILE      write this process's id to FILE
//   signal N          raise signal N
//   exit CODE         exit with CODE
//   code CODE         end with CODE after the last step (default 0)
//   --                the steps end here; what follows is only data
// An unknown step ends the program with 93.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "platform/processes/named_mutex.h"

namespace {

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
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

void ListDescriptors() {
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
  WriteAll(1, text);
}

}  // namespace

int main(int argc, char** argv) {
  portavo::NamedMutex held;
  int code = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view step = argv[i];
    if (step == "--") {
      break;
    }
    const char* value = i + 1 < argc ? argv[i + 1] : "";
    if (step == "fds") {
      ListDescriptors();
      continue;
    }
    ++i;
    if (step == "out") {
      WriteAll(1, value);
    } else if (step == "err") {
      WriteAll(2, value);
    } else if (step == "bulk") {
      WriteBulk(1, std::atol(value));
      WriteBulk(2, std::atol(value));
    } else if (step == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(value)));
    } else if (step == "mutex") {
      if (held.Create(value) != 0) {
        return 90;
      }
    } else if (step == "args") {
      std::ofstream file(value, std::ios::binary);
      for (int a = 0; a < argc; ++a) {
        file.write(argv[a], static_cast<std::streamsize>(std::strlen(argv[a]) + 1));
      }
    } else if (step == "pidfile") {
      std::ofstream(value) << ::getpid();
    } else if (step == "signal") {
      ::raise(std::atoi(value));
    } else if (step == "exit") {
      return std::atoi(value);
    } else if (step == "code") {
      code = std::atoi(value);
    } else {
      return 93;
    }
  }
  return code;
}
