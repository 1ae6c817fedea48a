// Pieces shared by the benchmark programs: generated data that compresses
// like real configuration and database files, peak resident memory, processor
// time, elapsed time, and the programs a user would run instead (found and
// timed). The system's part is in bench_support_posix.cpp and
// bench_support_win32.cpp.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace portavo::bench {

using Steady = std::chrono::steady_clock;

// A fixed xorshift sequence, so every run generates the same data.
inline std::uint64_t NextRandom() {
  static std::uint64_t state = 0x9E3779B97F4A7C15ull;
  state ^= state << 13;
  state ^= state >> 7;
  state ^= state << 17;
  return state;
}

// Text that deflates well but not trivially: `words` with digits between.
template <std::size_t N>
void FillWords(std::vector<char>& buffer, const char* const (&words)[N]) {
  std::size_t at = 0;
  while (at < buffer.size()) {
    for (const char* c = words[NextRandom() % N]; *c != '\0' && at < buffer.size(); ++c) {
      buffer[at++] = *c;
    }
    if (at < buffer.size() && NextRandom() % 4 == 0) {
      buffer[at++] = static_cast<char>('0' + NextRandom() % 10);
    }
  }
}

inline void FillRandom(std::vector<char>& buffer) {
  for (std::size_t i = 0; i + 8 <= buffer.size(); i += 8) {
    const std::uint64_t value = NextRandom();
    std::memcpy(buffer.data() + i, &value, 8);
  }
}

// Writes `size` bytes of `words` text to `path`; with `mixed`, every fourth
// chunk of 64 KiB is random instead. Streams: memory stays at one chunk.
template <std::size_t N>
bool WriteGeneratedFile(const std::string& path, std::uint64_t size, bool mixed,
                        const char* const (&words)[N]) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> chunk(1 << 16);
  std::uint64_t written = 0;
  for (std::uint64_t index = 0; written < size; ++index) {
    if (mixed && index % 4 == 3) {
      FillRandom(chunk);
    } else {
      FillWords(chunk, words);
    }
    const std::uint64_t count = std::min<std::uint64_t>(chunk.size(), size - written);
    out.write(chunk.data(), static_cast<std::streamsize>(count));
    written += count;
  }
  return static_cast<bool>(out);
}

// Fills `chunk` with records of a directory database: a running number and
// fields whose values come from small sets, as rows of a table hold them.
inline void FillRecords(std::vector<char>& chunk, std::uint64_t& row) {
  static const char* const kStates[] = {"active", "stopped", "pending"};
  std::size_t at = 0;
  while (at < chunk.size()) {
    char record[160];
    const int length = std::snprintf(
        record, sizeof record,
        "row=%08llu|name=Replicator%03u|host=dir%02u.site1.example|port=%u|state=%s|"
        "changed=2024-%02u-%02u\n",
        static_cast<unsigned long long>(row++), static_cast<unsigned>(NextRandom() % 1000),
        static_cast<unsigned>(NextRandom() % 40), NextRandom() % 8 == 0 ? 636u : 389u,
        kStates[NextRandom() % 3], static_cast<unsigned>(1 + NextRandom() % 12),
        static_cast<unsigned>(1 + NextRandom() % 28));
    for (int i = 0; i < length && at < chunk.size(); ++i) {
      chunk[at++] = record[i];
    }
  }
}

// Writes a database of `size` bytes: every third chunk of 64 KiB random,
// the others records. Streams: memory stays at one chunk.
inline bool WriteDatabase(const std::string& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> chunk(1 << 16);
  std::uint64_t written = 0;
  std::uint64_t row = 0;
  for (std::uint64_t index = 0; written < size; ++index) {
    if (index % 3 == 2) {
      FillRandom(chunk);
    } else {
      FillRecords(chunk, row);
    }
    const std::uint64_t count = std::min<std::uint64_t>(chunk.size(), size - written);
    out.write(chunk.data(), static_cast<std::streamsize>(count));
    written += count;
  }
  return static_cast<bool>(out);
}

// Files every Debian system has, in a fixed order: the readable regular
// files below /usr/include and /usr/share/doc (headers and documentation),
// then the largest shared library in /usr/lib/x86_64-linux-gnu. Empty on
// Windows, which has no such set readable on every installation: the callers
// then generate their data.
std::vector<std::filesystem::path> SystemDataFiles();

// Peak resident memory of this process in MiB since the last ResetPeak. On
// Windows the peak working set cannot be reset: there it is the largest
// working set seen by a sampling thread (every 10 ms, and at the call) since
// the last ResetPeak, so a peak shorter than that can be missed, and the
// sampling adds its own processor time to the process's, a fraction of a
// percent.
double PeakRssMb();

// Starts a new peak for PeakRssMb.
void ResetPeak();

// Processor time (user and system) of this process so far, in seconds.
double ProcessCpuSeconds();

// The program `name` ("zip"; ".exe" is added on Windows) as the system's
// search finds it (PATH; on Windows our own folder and the system folders
// first), or empty when there is none. A path is taken as it stands when it
// exists.
std::string FindProgram(const std::string& name);

// How RunTool runs a program.
struct ToolOptions {
  std::string folder;        // its working folder; empty: ours
  std::string input;         // the file on its standard input; empty: none
  int maxExitCode = 0;       // a higher exit code is a failure
  bool quietErrors = false;  // its standard error discarded too
};

// What RunTool measured of the child: elapsed time, its processor time (user
// and system) and its peak resident memory (0 where the system cannot tell
// after its end).
struct ToolRun {
  double seconds = 0;
  double cpuSeconds = 0;
  double peakMb = 0;
};

// Runs `args` (the program first, searched as FindProgram does) with its
// standard output discarded and waits for it. False when it could not be
// started or ended with an exit code above options.maxExitCode; `run` is
// filled in either way.
bool RunTool(const std::vector<std::string>& args, const ToolOptions& options, ToolRun& run);

// The command by which a user copies `from` over `to` by hand: cp -f, on
// Windows cmd's copy /y.
std::vector<std::string> CopyCommand(const std::string& from, const std::string& to);

// The system's registry tool, reg.exe on Windows; empty where the system has
// none (the POSIX build's portavo-reg is ours, not the system's).
std::string SystemRegistryTool();

// Sets the environment variable `name` of this process (and of the children
// it starts from now on) to `value` (UTF-8).
void SetVariable(const char* name, const std::string& value);

inline double Seconds(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

}  // namespace portavo::bench
