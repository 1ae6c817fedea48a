// Pieces shared by the benchmark programs: generated data that compresses
// like real configuration and database files, peak resident memory, and
// elapsed time.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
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
