// The caller's cost of one log call and the sustained throughput to the log
// file, for KLogger with one file writer next to spdlog's asynchronous logger
// with a file sink, in the same run. Prints the ratios at the end.
//
// Both loggers get a message of about 100 characters made from a format with
// a text and a number, the time stamp and the source in their line. spdlog
// is measured twice for throughput: as it comes (its file stream flushed
// only when full) and flushing every line, which is what KLogger's writer
// does so that no written line is lost in a crash.
#include <benchmark/benchmark.h>

#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/basic_file_sink.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "logging/file_log_writer.h"
#include "logging/logger.h"

namespace {

namespace fs = std::filesystem;

constexpr std::wstring_view kSource = L"KConfigTransfer::ExportFiles";
constexpr std::wstring_view kFormat = L"Add file to archive: <%s> (%d bytes)";
const std::wstring kPath = L"/srv/velastore/config/VelastoreServer.xml.d/site/local";
const std::string kNarrowPath = "/srv/velastore/config/VelastoreServer.xml.d/site/local";

// Calls per run of the caller's-cost benchmarks. They come in rounds with a
// pause between them (not timed) in which the worker writes what was queued:
// a program logs while it does other work, so the caller's cost is measured
// with a worker that keeps up, not with a queue that grows without end (whose
// fresh memory would dominate the figure for either logger).
constexpr benchmark::IterationCount kCalls = 200000;
constexpr int kCallsPerRound = 1000;
constexpr auto kPauseBetweenRounds = std::chrono::milliseconds(10);

void PauseForTheWorker(benchmark::State& state, int calls) {
  if (calls % kCallsPerRound == 0) {
    state.PauseTiming();
    std::this_thread::sleep_for(kPauseBetweenRounds);
    state.ResumeTiming();
  }
}
// Messages per round of the throughput benchmarks.
constexpr int kBurst = 100000;

// A fresh folder for the log files of one benchmark, removed afterwards.
class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (fs::temp_directory_path() / "portavo-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = pattern;
  }
  ~BenchFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  std::wstring Wide() const { return path_.wstring() + L"/"; }
  std::string Narrow(const char* name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

std::unique_ptr<portavo::KLogger> MakeKLogger(const BenchFolder& folder) {
  auto logger = std::make_unique<portavo::KLogger>();
  logger->AddFileLogWriter(folder.Wide(), L"KConfigTransfer.log", true,
                           portavo::KFileLogWriter::TimeStampedFiles);
  logger->StartNewLogFile();
  logger->SetLogLevel(portavo::KLOGLEVEL_DEBUG);
  return logger;
}

struct SpdlogSetup {
  std::shared_ptr<spdlog::details::thread_pool> pool;
  std::shared_ptr<spdlog::async_logger> logger;

  // The queue holds a whole run, so callers never wait for room: the same
  // terms as KLogger's unbounded queue.
  SpdlogSetup(const BenchFolder& folder, bool flushEachLine, std::size_t queueSize) {
    pool = std::make_shared<spdlog::details::thread_pool>(queueSize, 1);
    auto sink =
        std::make_shared<spdlog::sinks::basic_file_sink_mt>(folder.Narrow("spdlog.log"), true);
    logger = std::make_shared<spdlog::async_logger>("bench", sink, pool,
                                                    spdlog::async_overflow_policy::block);
    logger->set_pattern("%d.%m.%Y %H:%M:%S:%e;%l;%v");
    logger->set_level(spdlog::level::debug);
    if (flushEachLine) {
      logger->flush_on(spdlog::level::trace);
    }
  }
  // Returns once every queued message is in the file.
  void Finish() {
    logger.reset();
    pool.reset();  // joins the worker after it has drained the queue
  }
};

void BM_KLogger_CallerCost(benchmark::State& state) {
  BenchFolder folder;
  auto logger = MakeKLogger(folder);
  int n = 0;
  for (auto _ : state) {
    logger->LogInfo(kSource, kFormat, kPath, ++n);
    PauseForTheWorker(state, n);
  }
  // Time after the loop is not counted: the drain belongs to throughput.
  logger.reset();
}
BENCHMARK(BM_KLogger_CallerCost)->Iterations(kCalls)->UseRealTime();

void BM_Spdlog_CallerCost(benchmark::State& state) {
  BenchFolder folder;
  SpdlogSetup spd(folder, false, static_cast<std::size_t>(kCalls) + 16);
  int n = 0;
  for (auto _ : state) {
    spd.logger->info("KConfigTransfer::ExportFiles;Add file to archive: <{}> ({} bytes)",
                     kNarrowPath, ++n);
    PauseForTheWorker(state, n);
  }
  spd.Finish();
}
BENCHMARK(BM_Spdlog_CallerCost)->Iterations(kCalls)->UseRealTime();

// A message the level rule stops: no formatting, no entry.
void BM_KLogger_HeldBackCall(benchmark::State& state) {
  BenchFolder folder;
  auto logger = MakeKLogger(folder);
  logger->SetLogLevel(portavo::KLOGLEVEL_INFO);
  int n = 0;
  for (auto _ : state) {
    logger->LogDebug(kSource, kFormat, kPath, ++n);
  }
}
BENCHMARK(BM_KLogger_HeldBackCall)->UseRealTime();

void BM_Spdlog_HeldBackCall(benchmark::State& state) {
  BenchFolder folder;
  SpdlogSetup spd(folder, false, 1024);
  spd.logger->set_level(spdlog::level::info);
  int n = 0;
  for (auto _ : state) {
    spd.logger->debug("KConfigTransfer::ExportFiles;Add file to archive: <{}> ({} bytes)",
                      kNarrowPath, ++n);
  }
  spd.Finish();
}
BENCHMARK(BM_Spdlog_HeldBackCall)->UseRealTime();

// From the first call until the last line is in the file.
void BM_KLogger_Throughput(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    BenchFolder folder;
    auto logger = MakeKLogger(folder);
    state.ResumeTiming();
    for (int n = 0; n < kBurst; ++n) {
      logger->LogInfo(kSource, kFormat, kPath, n);
    }
    logger->Shutdown();
    state.PauseTiming();
    logger.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
BENCHMARK(BM_KLogger_Throughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void SpdlogThroughput(benchmark::State& state, bool flushEachLine) {
  for (auto _ : state) {
    state.PauseTiming();
    BenchFolder folder;
    SpdlogSetup spd(folder, flushEachLine, kBurst + 16);
    state.ResumeTiming();
    for (int n = 0; n < kBurst; ++n) {
      spd.logger->info("KConfigTransfer::ExportFiles;Add file to archive: <{}> ({} bytes)",
                       kNarrowPath, n);
    }
    spd.Finish();
  }
  state.SetItemsProcessed(state.iterations() * kBurst);
}
void BM_Spdlog_Throughput(benchmark::State& state) { SpdlogThroughput(state, false); }
void BM_Spdlog_ThroughputFlushEachLine(benchmark::State& state) { SpdlogThroughput(state, true); }
BENCHMARK(BM_Spdlog_Throughput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Spdlog_ThroughputFlushEachLine)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the real time per iteration of every run for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        times_[run.benchmark_name()] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void PrintRatio(const std::string& ours, const std::string& theirs, const char* what) const {
    const auto a = Find(ours);
    const auto b = Find(theirs);
    if (a <= 0 || b <= 0) {
      return;
    }
    const double ratio = a / b;
    const char* verdict = ratio < 0.95   ? "KLogger faster"
                          : ratio > 1.05 ? "KLogger slower"
                                         : "on par (within 5%)";
    std::printf("%-40s KLogger/spdlog = %.2f (%s)\n", what, ratio, verdict);
  }

 private:
  double Find(const std::string& prefix) const {
    for (const auto& [name, time] : times_) {
      if (name.rfind(prefix, 0) == 0) {
        return time;
      }
    }
    return -1;
  }

  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nRatios of time per call (below 1: KLogger costs less):\n");
  reporter.PrintRatio("BM_KLogger_CallerCost", "BM_Spdlog_CallerCost", "caller's cost of one call");
  reporter.PrintRatio("BM_KLogger_HeldBackCall", "BM_Spdlog_HeldBackCall",
                      "call stopped by the level");
  reporter.PrintRatio("BM_KLogger_Throughput", "BM_Spdlog_ThroughputFlushEachLine",
                      "throughput, both flushing each line");
  reporter.PrintRatio("BM_KLogger_Throughput", "BM_Spdlog_Throughput/",
                      "throughput, spdlog buffered");
  benchmark::Shutdown();
  return 0;
}
