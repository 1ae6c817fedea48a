// Waiting in tests for what another process or thread brings about.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace portavo::testing {

// How long a test waits for something it expects to happen. A passing run
// waits a fraction of a second; the limit only ends a failing one, so it is
// generous: a loaded machine, the sanitizers and Wine can each make a step
// many times slower than it is here.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(60);

// Polls `condition` until it holds (true) or `limit` has passed (false).
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace portavo::testing
