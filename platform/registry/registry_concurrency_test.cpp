// Several processes and threads on one store at once lose nothing.
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/registry/registry.h"
#include "testing/temp_dir.h"

namespace portavo {
namespace {

constexpr auto kLM = RegistryRoot::kLocalMachine;
// Writes per worker. The final check multiplies this by the number of workers, so each worker must
// complete every round.
constexpr int kRounds = 100;

// One writer: its own values, and a shared counter raised by
// read-modify-write transactions, which lose updates unless transactions
// really exclude each other.
bool Work(const std::string& path, int worker) {
  auto registry = OpenRegistryAt(path);
  if (registry == nullptr) {
    return false;
  }
  for (int i = 0; i < kRounds; ++i) {
    // Worker and round together make the name unique, such as "w1-7", so no write replaces another
    // and the number of values at the end equals the number of writes.
    const std::wstring name = L"w" + std::to_wstring(worker) + L"-" + std::to_wstring(i);
    if (WriteRegistryDword(*registry, kLM, L"Software\\Load\\Values", name,
                           static_cast<std::uint32_t>(i)) != kRegOk) {
      return false;
    }
    const RegStatus status = registry->RunInTransaction([&] {
      std::uint32_t count = 0;
      const RegStatus s = ReadRegistryDword(*registry, kLM, L"Software\\Load", L"Count", count);
      // A missing counter is the normal first case: count stays 0 and 1 is written. Other errors
      // are returned from the body, which rolls the transaction back.
      if (s != kRegOk && s != kRegNotFound) {
        return s;
      }
      return WriteRegistryDword(*registry, kLM, L"Software\\Load", L"Count", count + 1);
    });
    if (status != kRegOk) {
      return false;
    }
    // Only the success of the listing is checked, since its size changes while other workers add
    // values.
    std::vector<RegistryValue> values;
    if (registry->ListValues(kLM, L"Software\\Load\\Values", values) != kRegOk) {
      return false;
    }
  }
  return true;
}

// Call this only once all writers have finished. It reads through a newly opened object, so it
// sees what reached the store. With 3 workers both the counter and the number of values must be
// 300.
void ExpectEverythingThere(const std::string& path, int workers) {
  auto registry = OpenRegistryAt(path);
  ASSERT_NE(registry, nullptr);
  std::uint32_t count = 0;
  ASSERT_EQ(ReadRegistryDword(*registry, kLM, L"Software\\Load", L"Count", count), kRegOk);
  EXPECT_EQ(count, static_cast<std::uint32_t>(workers * kRounds));
  std::vector<RegistryValue> values;
  ASSERT_EQ(registry->ListValues(kLM, L"Software\\Load\\Values", values), kRegOk);
  EXPECT_EQ(values.size(), static_cast<std::size_t>(workers * kRounds));
}

TEST(RegistryConcurrencyTest, ProcessesWritingAtOnceLoseNothing) {
  portavo::testing::TempDir dir;
  const std::string path = (dir.path() / "registry.db").string();
  constexpr int kWorkers = 3;
  std::vector<pid_t> children;
  for (int worker = 0; worker < kWorkers; ++worker) {
    // No registry is open here yet: each child opens its own in Work, because an SQLite connection
    // must not be carried across a fork.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it neither continues this loop nor runs the test
    // framework's exit handlers; its exit code carries the result.
    if (pid == 0) {
      ::_exit(Work(path, worker) ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child killed by a signal fails here too, not just one returning 1.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  ExpectEverythingThere(path, kWorkers);
}

TEST(RegistryConcurrencyTest, ThreadsSharingOrNotSharingAnObjectLoseNothing) {
  portavo::testing::TempDir dir;
  const std::string path = (dir.path() / "registry.db").string();
  auto shared = OpenRegistryAt(path);
  ASSERT_NE(shared, nullptr);
  std::atomic<bool> ok{true};
  std::vector<std::thread> threads;
  // Two threads with their own connection, two through one shared object.
  for (int worker = 0; worker < 2; ++worker) {
    threads.emplace_back([&, worker] { ok = Work(path, worker) && ok; });
  }
  // Numbering continues at 2 so that these value names do not collide with those of the first two
  // threads.
  for (int worker = 2; worker < 4; ++worker) {
    threads.emplace_back([&, worker] {
      for (int i = 0; i < kRounds; ++i) {
        const std::wstring name = L"w" + std::to_wstring(worker) + L"-" + std::to_wstring(i);
        bool good = WriteRegistryDword(*shared, kLM, L"Software\\Load\\Values", name, 1) == kRegOk;
        good = good && shared->RunInTransaction([&] {
          std::uint32_t count = 0;
          ReadRegistryDword(*shared, kLM, L"Software\\Load", L"Count", count);
          return WriteRegistryDword(*shared, kLM, L"Software\\Load", L"Count", count + 1);
        }) == kRegOk;
        if (!good) {
          ok = false;
        }
      }
    });
  }
  // The threads use locals by reference, so they must end before the totals are read and those
  // locals are destroyed.
  for (std::thread& t : threads) {
    t.join();
  }
  EXPECT_TRUE(ok);
  ExpectEverythingThere(path, 4);
}

}  // namespace
}  // namespace portavo
