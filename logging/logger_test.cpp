/*
 * Runs KLogger with its real worker thread, a fake clock for known times and a memory writer that
 * notes what it receives. A typical test starts the worker, adds the writer, logs, and calls
 * Shutdown before it compares, because Shutdown returns only after the queue is delivered and the
 * writers are destroyed. The record is shared between test and writer, so it can still be read
 * after that. Where a test needs an earlier look, it waits for a number of entries instead.
 */
#include "logging/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <tuple>

#include "testing/fake_clock.h"
#include "testing/memory_log_writer.h"
#include "testing/temp_dir.h"

namespace portavo {
namespace {

using namespace std::chrono_literals;
using portavo::testing::FakeClock;
using portavo::testing::MemoryLogRecord;
using portavo::testing::MemoryLogWriter;
using Trace = std::vector<std::string>;

// Counts how often it is formatted, to prove that held-back messages are not.
struct Counted {
  // A pointer, since the formatter sees only a const Counted and must still raise the test's
  // counter.
  std::atomic<int>* formats;
};

}  // namespace
}  // namespace portavo

// How fmt's printf formats a type of ours.
template <>
struct fmt::printf_formatter<portavo::Counted> {
  template <typename ParseContext>
  constexpr auto parse(ParseContext& context) {
    return context.begin();
  }
  template <typename Context>
  auto format(const portavo::Counted& counted, Context& context) const {
    // Runs in the thread that makes the log call, as KLogger formats before it queues, so a test
    // can read the count right after the call without waiting for the worker.
    ++*counted.formats;
    return fmt::format_to(context.out(), L"counted");
  }
};

namespace portavo {
namespace {

class KLoggerTest : public ::testing::Test {
 protected:
  // A running logger with one recording writer.
  std::shared_ptr<MemoryLogRecord> StartWithWriter(KLogger& logger, const std::string& name = {}) {
    auto record = std::make_shared<MemoryLogRecord>();
    // The worker has to be started first: until then stopRequested_ is true and AddLogWriter would
    // destroy the writer instead of keeping it.
    EXPECT_EQ(logger.StartWorker(), 0);
    logger.AddLogWriter(std::make_unique<MemoryLogWriter>(record, name));
    return record;
  }

  FakeClock clock_{{2016, 5, 4, 12, 13, 39, 46, 42}};
};

TEST_F(KLoggerTest, NothingIsQueuedBeforeTheWorkerRuns) {
  KLogger logger(clock_);
  auto record = std::make_shared<MemoryLogRecord>();
  // An error passes even at the initial level 0, so the -1 comes from QueueEntry finding no
  // worker, not from the level rule.
  EXPECT_EQ(logger.LogError(L"T::F", L"lost"), -1);
  EXPECT_EQ(logger.StartNewLogFile(), -1);
  // A writer offered to a logger never started is not taken over.
  EXPECT_EQ(logger.AddLogWriter(std::make_unique<MemoryLogWriter>(record)), 0);
  EXPECT_TRUE(record->destroyed());
  EXPECT_EQ(logger.Shutdown(), 0);
  EXPECT_EQ(record->size(), 0u);
}

TEST_F(KLoggerTest, MessagesAndCommandsKeepTheirOrderAcrossBatches) {
  KLogger logger(clock_);
  auto record = StartWithWriter(logger);
  logger.SetLogLevel(KLOGLEVEL_DEBUG);
  // Waiting here makes sure the level change is delivered before the next entries are queued, so
  // the order is checked across separate rounds of the worker.
  ASSERT_TRUE(record->WaitFor(1, 5s));  // the level change message
  logger.LogInfo(L"A::One", L"one");
  logger.StartNewLogFile();
  logger.LogWarning(L"A::Two", L"two %d", 2);
  // The command counts too: level change, "one", the command and "two 2" make four.
  ASSERT_TRUE(record->WaitFor(4, 5s));  // a batch boundary
  logger.LogDebug(L"A::Three", L"three");
  logger.StartNewLogFile();
  logger.LogError(L"A::Four", L"four");
  logger.Shutdown();
  EXPECT_EQ(record->Trace(),
            (Trace{"msg:Loglevel changed to: KLOGLEVEL_DEBUG", "msg:one", "cmd:65539", "msg:two 2",
                   "msg:three", "cmd:65539", "msg:four"}));
  EXPECT_TRUE(record->destroyed());
}

TEST_F(KLoggerTest, EntriesCarryTheirFieldsAndTheTimeOfTheCall) {
  KLogger logger(clock_);
  auto record = StartWithWriter(logger);
  logger.LogError(L"KConfigTransfer::ImportFinal", L"failed '%s' (0x%08x)", L"a.db", 5u);
  const LocalTime callTime = clock_.Now();
  // The entry may be delivered after this step, yet it must keep the earlier time, because
  // QueueEntry stamps it during the call.
  clock_.Set({2016, 5, 4, 12, 13, 40, 0, 0});
  logger.Shutdown();

  const auto entries = record->entries();
  ASSERT_EQ(entries.size(), 1u);
  const KLogEntry& entry = entries[0].entry;
  EXPECT_EQ(entry.type, 1);
  EXPECT_EQ(entry.level, 1);
  EXPECT_EQ(entry.source, L"KConfigTransfer::ImportFinal");
  EXPECT_EQ(entry.text, L"failed 'a.db' (0x00000005)");
  EXPECT_EQ(entry.time, callTime);
  EXPECT_EQ(entry.param, 0);
}

TEST_F(KLoggerTest, LevelRuleStopsMessagesBeforeFormatting) {
  KLogger logger(clock_);
  auto record = StartWithWriter(logger);
  std::atomic<int> formats{0};
  // Level 0: errors only.
  EXPECT_EQ(logger.GetLogLevel(), 0u);
  logger.LogWarning(L"T::F", L"%s", Counted{&formats});
  logger.LogInfo(L"T::F", L"%s", Counted{&formats});
  logger.LogDebug(L"T::F", L"%s", Counted{&formats});
  EXPECT_EQ(formats, 0);
  // The first call that passes at level 0, and so the first to format its argument.
  logger.LogError(L"T::F", L"%s", Counted{&formats});
  EXPECT_EQ(formats, 1);
  logger.SetLogLevel(KLOGLEVEL_INFO);
  logger.LogDebug(L"T::F", L"%s", Counted{&formats});
  logger.LogInfo(L"T::F", L"%s", Counted{&formats});
  // At level 3 the debug call, which needs 4, adds nothing; the info call raises the count from 1
  // to 2.
  EXPECT_EQ(formats, 2);
  logger.Shutdown();
  EXPECT_EQ(record->Trace(),
            (Trace{"msg:counted", "msg:Loglevel changed to: KLOGLEVEL_INFO", "msg:counted"}));
}

TEST_F(KLoggerTest, SetLogLevelQueuesOneMessagePerChange) {
  KLogger logger(clock_);
  logger.SetLogLevel(KLOGLEVEL_DEBUG);  // before the worker: dropped, level set
  auto record = StartWithWriter(logger);
  EXPECT_EQ(logger.SetLogLevel(5), -1);
  // -1 becomes 4294967295 as an unsigned value, so it is refused just like 5 and the level stays
  // at 4.
  EXPECT_EQ(logger.SetLogLevel(static_cast<std::uint32_t>(-1)), -1);
  EXPECT_EQ(logger.GetLogLevel(), KLOGLEVEL_DEBUG);
  EXPECT_EQ(logger.SetLogLevel(KLOGLEVEL_CRITICAL), 0);
  // The level is 0 here, which would hold back an info message, but SetLogLevel hands its message
  // to QueueEntry directly, past the level rule.
  EXPECT_EQ(logger.SetLogLevel(KLOGLEVEL_INFO), 0);
  EXPECT_EQ(logger.SetLogLevel(KLOGLEVEL_INFO), 0);
  logger.Shutdown();

  const auto entries = record->entries();
  // Only the changes from 4 to 0 and from 0 to 3 leave a message. The refused values and the
  // repeated 3 queue nothing, and the change made before the worker started was dropped.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].entry.text, L"Loglevel changed to: KLOGLEVEL_CRITICAL");
  EXPECT_EQ(entries[1].entry.text, L"Loglevel changed to: KLOGLEVEL_INFO");
  for (const auto& received : entries) {
    EXPECT_EQ(received.entry.source, L"Log");
    EXPECT_EQ(received.entry.type, 4);
    EXPECT_EQ(received.entry.level, 3);
  }
  EXPECT_EQ(KLogger::GetLogLevelName(9), L"KLOGLEVEL_UNKNOWN");
}

TEST_F(KLoggerTest, TwoWritersReceiveEverythingInRegistrationOrder) {
  KLogger logger(clock_);
  auto record = StartWithWriter(logger, "first");
  logger.AddLogWriter(std::make_unique<MemoryLogWriter>(record, "second"));
  // Without "::" the whole source is the route key. No route has that name, so the entry goes to
  // the "*" list, which holds both writers.
  logger.LogError(L"Log", L"no route key separator");
  logger.StartNewLogFile();
  logger.LogError(L"A::B::C", L"x");
  logger.Shutdown();
  EXPECT_EQ(record->Trace(),
            (Trace{"first msg:no route key separator", "second msg:no route key separator",
                   "first cmd:65539", "second cmd:65539", "first msg:x", "second msg:x"}));
}

TEST_F(KLoggerTest, ShutdownDeliversWhatWasQueuedThenDropsEverything) {
  KLogger logger(clock_);
  auto record = StartWithWriter(logger);
  EXPECT_EQ(logger.StartWorker(), 0);  // a second start keeps the one worker
  constexpr int kCount = 2000;
  // The stop is requested only after all of these are queued, so the worker's last round must
  // deliver whatever earlier rounds have not taken.
  for (int i = 0; i < kCount; ++i) {
    logger.LogError(L"T::F", L"%d", i);
  }
  EXPECT_EQ(logger.Shutdown(), 0);
  ASSERT_EQ(record->size(), static_cast<std::size_t>(kCount));
  EXPECT_EQ(record->entries().back().entry.text, L"1999");
  EXPECT_TRUE(record->destroyed());

  EXPECT_EQ(logger.LogError(L"T::F", L"after"), -1);
  // shutDown_ stays set, so no new worker is made.
  EXPECT_EQ(logger.StartWorker(), -1);
  EXPECT_EQ(logger.Shutdown(), 0);
  EXPECT_EQ(record->size(), static_cast<std::size_t>(kCount));
}

TEST_F(KLoggerTest, StoppingTheWorkerIsToldOnTheDebuggerChannel) {
  portavo::testing::ScopedEnv debug("PORTAVO_DEBUG", "1");
  KLogger logger(clock_);
  // Started before the capture, so that only output from Shutdown is compared. Without a worker
  // Shutdown would skip Terminate and its two lines.
  logger.StartWorker();
  ::testing::internal::CaptureStderr();
  logger.Shutdown();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Terminating thread\nTerminating thread done\n");
}

// A clock one millisecond further at every reading.
class TickingClock final : public Clock {
 public:
  LocalTime Now() const override {
    // fetch_add gives each reading its own number, even when threads read at once. Reading 61005
    // becomes minute 1, second 1, millisecond 5.
    const int ms = ticks_.fetch_add(1);
    return LocalTime{2016, 5, 4, 12, 13, ms / 60000 % 60, ms / 1000 % 60, ms % 1000};
  }
  std::int64_t UnixSeconds() const override { return 0; }
  std::uint32_t TickCount() const override { return 0; }

 private:
  mutable std::atomic<int> ticks_{0};
};

// Each thread's entries keep their order, and the times of all entries, in
// the order they reach the writers, never go backwards.
TEST_F(KLoggerTest, CallsFromSeveralThreadsKeepEachThreadsOrder) {
  // Declared before the logger, which keeps a reference to it and so must be destroyed first.
  TickingClock clock;
  KLogger logger(clock);
  auto record = StartWithWriter(logger);
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kEach; ++i) {
        logger.LogError(L"T::F", L"%d %d", t, i);
      }
    });
  }
  for (auto& thread : threads) {
    // All threads must be done before Shutdown, since entries offered after the stop request are
    // dropped and the counts would fall short.
    thread.join();
  }
  logger.Shutdown();
  // For each thread, the number its next entry must carry.
  std::vector<int> next(kThreads, 0);
  const auto sortKey = [](const LocalTime& time) {
    return std::make_tuple(time.minute, time.second, time.millisecond);
  };
  // Lower than every real time, so the first entry passes the comparison.
  std::tuple<int, int, int> last{-1, -1, -1};
  for (const auto& received : record->entries()) {
    if (!received.command) {
      // Holds because the clock is read under the queue's lock. If it were read before locking,
      // another thread could queue a later time first and the order would break.
      ASSERT_LE(last, sortKey(received.entry.time)) << received.entry.text.size();
      last = sortKey(received.entry.time);
    }
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::swscanf(received.entry.text.c_str(), L"%d %d", &t, &i), 2);
    ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << "thread " << t;
    ++next[static_cast<std::size_t>(t)];
  }
  // The loop finds gaps and swaps but not entries missing at a thread's end; the final counts of
  // 500 each cover those.
  EXPECT_EQ(next, std::vector<int>(kThreads, kEach));
}

}  // namespace
}  // namespace portavo
