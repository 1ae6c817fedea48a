// Pieces shared by the benchmark programs: generated data that compresses
// like real configuration and database files, peak resident memory, and
// elapsed time.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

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
// then the largest shared library in /usr/lib/x86_64-linux-gnu.
inline std::vector<std::filesystem::path> SystemDataFiles() {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code error;
  for (const char* folder : {"/usr/include", "/usr/share/doc"}) {
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
      if (it->is_regular_file(error) && !it->is_symlink(error) &&
          ::access(it->path().c_str(), R_OK) == 0) {
        files.push_back(it->path());
      }
    }
    error.clear();
  }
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

// Peak resident memory of this process in MiB since the last ResetPeak.
inline double PeakRssMb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Starts a new peak for PeakRssMb.
inline void ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

inline double Seconds(Steady::time_point start) {
  return std::chrono::duration<double>(Steady::now() - start).count();
}

}  // namespace portavo::bench
