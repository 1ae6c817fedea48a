// The import as one transaction, tried as a failing disk, a failing registry
// tool and a kill -9 would: whatever step fails, the installation's files and
// the server's registry branches end exactly as before the import (or, once
// it committed, exactly as the archive has them), and nothing is left under a
// temporary name.
#ifndef _WIN32
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "engine/import_transaction.h"
#include "engine/transfer_test_fixture.h"
#include "platform/processes/child_process.h"
#include "platform/processes/process_table.h"
#include "platform/registry/registry_file.h"
#include "testing/case_in_child.h"
#include "testing/fake_process_table.h"
#include "testing/faulty_file_system.h"
#include "testing/kill_process.h"
#include "testing/wait_until.h"

namespace portavo::testing {
namespace {

// A server branch as the registry holds it: each key as its path and a
// "\", each value as its key's path, "\" and its name in quotes, with its
// type and data. Names are folded to lower case, as the registry compares
// them without regard to the case of A-Z.
using Branch = std::map<std::string, std::string>;

// What an import may change: every installation file (content and mode)
// outside the backups and logs, and both server branches.
struct State {
  std::map<std::string, std::string> files;
  Branch machine;
  Branch user;

  bool operator==(const State&) const = default;
};

// Shown by the failed comparisons: each file's mode, size and first bytes,
// and each key and value of the branches.
void PrintTo(const State& state, std::ostream* out) {
  for (const auto& [name, content] : state.files) {
    *out << "\n  " << name << " " << content.size() << " bytes, hash "
         << std::hash<std::string>()(content) << ": " << content.substr(0, 24);
  }
  for (const auto* branch : {&state.machine, &state.user}) {
    *out << "\n  " << (branch == &state.machine ? "HKLM" : "HKCU") << ":";
    for (const auto& [name, value] : *branch) {
      *out << "\n    " << name << " = " << value;
    }
  }
}

std::string FoldedName(std::wstring_view name) {
  std::string folded = Narrow(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return folded;
}

// Collects the keys and values of a registry file into a branch per root.
class BranchReader final : public RegistryFileSink {
 public:
  RegStatus OnKey(RegistryRoot root, std::wstring_view path) override {
    Of(root)[FoldedName(path) + "\\"] = "<key>";
    return kRegOk;
  }
  // Neither an export nor the branches written out delete anything.
  RegStatus OnDeleteKey(RegistryRoot, std::wstring_view) override { return kRegInvalidData; }
  RegStatus OnDeleteValue(RegistryRoot, std::wstring_view, std::wstring_view) override {
    return kRegInvalidData;
  }
  RegStatus OnValue(RegistryRoot root, std::wstring_view path,
                    const RegistryValue& value) override {
    std::string text = "type " + std::to_string(value.type) + ":";
    if (value.type == kRegSz) {
      // Strings as text: the UTF-16 units of the test's values are ASCII.
      for (std::size_t i = 0; i + 1 < value.data.size() && value.data[i] != 0; i += 2) {
        text.push_back(static_cast<char>(value.data[i]));
      }
    } else {
      for (const std::uint8_t byte : value.data) {
        text += " " + std::to_string(byte);
      }
    }
    Of(root)[FoldedName(path) + "\\\"" + FoldedName(value.name) + "\""] = text;
    return kRegOk;
  }
  // Reads the registry file `text` into the branches; false when it is not one.
  bool Read(const std::string& text) {
    std::istringstream in(text);
    const RegistryFileResult result = ReadRegistryFile(in, *this);
    EXPECT_TRUE(result.ok()) << "line " << result.line << ": " << Narrow(result.message);
    return result.ok();
  }

  Branch machine;
  Branch user;

 private:
  Branch& Of(RegistryRoot root) { return root == RegistryRoot::kCurrentUser ? user : machine; }
};

// The server branch below `root` as the registry holds it now; empty when
// there is none.
Branch ReadBranch(Registry& registry, RegistryRoot root) {
  std::ostringstream out;
  const RegistryFileResult written = WriteRegistryFile(registry, root, kServerBranch, out);
  BranchReader reader;
  if (written.status != kRegNotFound) {
    EXPECT_TRUE(written.ok()) << Narrow(written.message);
    reader.Read(out.str());
  }
  return root == RegistryRoot::kCurrentUser ? reader.user : reader.machine;
}

// The record the tests journal as the server's state before ImportFinal.
constexpr char kServerRecord[] = "{\"mode\":3}";

// The exit code of a child that the fault file system killed: 128 + SIGKILL
// on POSIX, the code kill_process.h ends a process with on Windows.
constexpr int kKilledExitCode = kSignalExitBase + 9;

// More changing steps than any run of an import here makes: a step loop
// that has not reached a run without a fault by then fails.
constexpr int kMaxSteps = 1000;

class TransactionTest : public TransferTest {
 protected:
  // The mode of the imports the test makes.
  virtual ImportMode Mode() const { return ImportMode::kMerge; }

  void SetUp() override {
    TransferTest::SetUp();
    if (IsSkipped()) {
      return;
    }
    engine_.SetFileSystem(files_);
    // The archive holds state A; the installation then moves to state B,
    // where every file the archive carries differs, one of them is missing
    // (the import adds it), a registry value differs, one more exists, and
    // the user branch is gone (the import adds it). For an exact import,
    // state A has no user database, which B has (the import removes it).
    if (Mode() == ImportMode::kExact) {
      fs::remove(install_ / "databases/userdatabase.db");
    }
    ASSERT_TRUE(engine_.Export(archive_.wstring()));
    archiveState_ = Capture();
    MoveToStateB();
    before_ = Capture();
    logger_.Clear();
  }

  // State B again, and no backup: every run of an import then makes the
  // same steps (a backup already there would move the next one to another
  // name, and the record of backups would grow).
  void Reset() {
    MoveToStateB();
    fs::remove_all(install_ / "backup");
    ASSERT_TRUE(Capture() == before_);
  }

  State Capture() {
    State state;
    for (const auto& entry : fs::recursive_directory_iterator(install_)) {
      const std::string relative = fs::relative(entry.path(), install_).string();
      // Temporary names are looked at by Leftovers.
      const std::string name = entry.path().filename().string();
      if (relative.starts_with("backup") || relative.starts_with("logs") ||
          relative.starts_with("~m") || name.starts_with(".~p")) {
        continue;
      }
      state.files[relative] = ModeOf(entry.path()) + ":" +
                              (entry.is_regular_file() ? ReadFile(entry.path()) : "<folder>");
    }
    state.machine = ReadBranch(*registry_, RegistryRoot::kLocalMachine);
    state.user = ReadBranch(*registry_, RegistryRoot::kCurrentUser);
    return state;
  }

  // The permission bits; on Windows only the read-only attribute shows.
  static std::string ModeOf(const fs::path& path) {
    const auto mode = static_cast<unsigned>(fs::symlink_status(path).permissions());
    return std::to_string(mode & 07777u);
  }

  // What an import of the archive must give from state B, worked out from
  // the archive's entries as an independent reader gives them. An exact one
  // gives the archive's state itself. Any other takes every file the archive
  // carries, with the mode of the file it replaces (a file the installation
  // lacks takes the mode it had when it was exported), and sets the values
  // of the archive's registry files over the branches, where the values and
  // keys the archive does not know stay.
  State ExpectedImport() {
    if (Mode() == ImportMode::kExact) {
      return archiveState_;
    }
    State expected = before_;
    const std::vector<std::string> entries = ListArchive(archive_);
    EXPECT_FALSE(entries.empty());
    for (const std::string& stored : entries) {
      std::string entry = stored;
      for (char& c : entry) {
        c = c == '\\' ? '/' : c;
      }
      const std::string content = ReadArchiveEntry(archive_, stored);
      EXPECT_NE(content, "<unreadable>") << stored;
      if (entry == "content.xml") {
        continue;
      }
      // The registry files lie at the top, the files in their folders.
      if (entry.find('/') == std::string::npos) {
        BranchReader reader;
        reader.Read(content);
        for (const auto& [name, value] : reader.machine) {
          expected.machine[name] = value;
        }
        for (const auto& [name, value] : reader.user) {
          expected.user[name] = value;
        }
        continue;
      }
      const std::string file = Native(entry).string();
      const State& modeFrom = before_.files.contains(file) ? before_ : archiveState_;
      const auto old = modeFrom.files.find(file);
      if (old == modeFrom.files.end()) {
        ADD_FAILURE() << "the archive carries " << entry << ", which was never in the installation";
        continue;
      }
      expected.files[file] = old->second.substr(0, old->second.find(':') + 1) + content;
    }
    return expected;
  }

  // The names in the installation that a transfer writes only for a while.
  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(install_)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("~m") || name.starts_with(".~p")) {
        found.push_back(fs::relative(entry.path(), install_).string());
      }
    }
    return found;
  }

  // A temporary file whose removal was the failing step stays (until the
  // recovery after this process ends); nothing else may.
  void ExpectNoLeftoversButTheFailedRemoval() {
    std::vector<std::string> left = Leftovers();
    const std::string& failed = files_.failedStep();
    if (files_.fired() && failed.starts_with("remove ") && left.size() == 1 &&
        failed.ends_with(left.front())) {
      fs::remove(install_ / left.front());
      left.clear();
    }
    EXPECT_EQ(left, std::vector<std::string>{});
  }

  // A scratch folder of a dead import (the owner 999999999-1) whose journal
  // says its plan was being applied: the server stopped, nothing applied.
  void WriteInterruptedJournal(const fs::path& scratch) {
    fs::create_directories(scratch);
    ImportJournal journal(files_, scratch.string());
    ASSERT_EQ(journal.Begin(Narrow(installFolder())), 0);
    ASSERT_EQ(journal.RecordServer("{\"mode\":3}", true), 0);
    ASSERT_EQ(journal.RecordPlan({}, false), 0);
  }

  // The steps of a whole import as the kill test runs it (prepared, the
  // server's state journaled, applied, finished), from a run that counts
  // the changing calls: the last of the preparation, those that put the
  // server's record and the commit record in the journal (the renames of a
  // journal that ends with that record over the one before), and the last.
  struct ImportSteps {
    int prepared = 0;
    int serverRecorded = 0;
    int committed = 0;
    int total = 0;
  };

  ImportSteps CountImportSteps() {
    ImportSteps steps;
    files_.Arm(1 << 30);
    std::wstring scratch;
    EXPECT_TRUE(engine_.ImportPrepare(archive_.wstring(), scratch, Mode()));
    steps.prepared = files_.calls();
    EXPECT_TRUE(engine_.RecordServerState(scratch, kServerRecord, true));
    EXPECT_TRUE(engine_.ImportFinal(scratch));
    // Each record is one line, in the order they were written.
    std::vector<std::string> records;
    std::istringstream journal(ReadFile(fs::path(scratch) / transfer_names::kJournalName));
    for (std::string line; std::getline(journal, line);) {
      const std::size_t at = line.find("\"step\":\"");
      records.push_back(
          at == std::string::npos ? line : line.substr(at + 8, line.find('"', at + 8) - at - 8));
    }
    engine_.FinishImport(scratch);
    steps.total = files_.calls();
    files_.Disarm();
    const std::string replaced = std::string(transfer_names::kJournalName) + ".new ";
    std::size_t written = 0;
    for (std::size_t i = 0; i < files_.log().size(); ++i) {
      const std::string& call = files_.log()[i];
      if (!call.starts_with("rename ") || call.find(replaced) == std::string::npos ||
          !call.ends_with(transfer_names::kJournalName)) {
        continue;
      }
      const std::string record = written < records.size() ? records[written] : "";
      if (record == "server") {
        steps.serverRecorded = static_cast<int>(i) + 1;
      } else if (record == "commit") {
        steps.committed = static_cast<int>(i) + 1;
      }
      ++written;
    }
    EXPECT_EQ(written, records.size()) << "a journal rename for each record";
    EXPECT_TRUE(0 < steps.prepared && steps.prepared < steps.serverRecorded &&
                steps.serverRecorded < steps.committed && steps.committed <= steps.total)
        << steps.prepared << " " << steps.serverRecorded << " " << steps.committed << " "
        << steps.total;
    return steps;
  }

  fs::path archive_ = dir_.path() / "Site1.zip";
  State archiveState_;
  State before_;
  // Worked out without the engine (ExpectedImport), for the cases that
  // import the archive whole.
  State imported_;
  FaultyFileSystem files_;
};

// The three step loops below run for an import and for an exact one (a
// restore), whose plan also removes a file and whose registry step also
// removes the branches.
class ModeTransactionTest : public TransactionTest,
                            public ::testing::WithParamInterface<ImportMode> {
 protected:
  ImportMode Mode() const override { return GetParam(); }

  void SetUp() override {
    TransactionTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    ASSERT_NO_FATAL_FAILURE(imported_ = ExpectedImport());
    ASSERT_FALSE(before_ == imported_);
    if (Mode() == ImportMode::kMerge) {
      ASSERT_FALSE(imported_ == archiveState_);  // the extra value stays
    }
  }
};

INSTANTIATE_TEST_SUITE_P(Modes, ModeTransactionTest,
                         ::testing::Values(ImportMode::kMerge, ImportMode::kExact),
                         [](const ::testing::TestParamInfo<ImportMode>& mode) {
                           return mode.param == ImportMode::kExact ? "Exact" : "Merge";
                         });

// The engine's import gives the state worked out from the archive, which the
// step loops below compare with.
TEST_P(ModeTransactionTest, ACleanImportGivesTheArchivesState) {
  std::wstring scratch;
  ASSERT_TRUE(engine_.ImportPrepare(archive_.wstring(), scratch, Mode()));
  ASSERT_TRUE(engine_.ImportFinal(scratch));
  EXPECT_EQ(Capture(), imported_);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// Every changing file step of ImportPrepare fails once, in turn, the backup
// it writes on its second thread included: each time the preparation either
// goes on as if nothing had failed (a step whose failure does no harm), or
// is refused with an error and leaves the files and registry branches
// exactly as before, no backup of its own and nothing under a temporary
// name once the caller abandons it.
TEST_P(ModeTransactionTest, AFailureAtAnyStepOfThePreparationChangesNothing) {
  const fs::path backup = install_ / "backup";
  int failures = 0;
  bool backupFailed = false;
  bool clean = false;
  for (int step = 1; step <= kMaxSteps && !clean; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    ASSERT_NO_FATAL_FAILURE(Reset());
    logger_.Clear();
    std::wstring scratch;
    files_.Arm(step, step % 2 == 0 ? ENOSPC : EIO);
    const bool prepared = engine_.ImportPrepare(archive_.wstring(), scratch, Mode());
    files_.Disarm();
    clean = !files_.fired();
    if (prepared) {
      ASSERT_TRUE(engine_.ImportFinal(scratch));
      EXPECT_EQ(Capture(), imported_) << files_.failedStep();
      ExpectNoLeftoversButTheFailedRemoval();
      continue;
    }
    ASSERT_FALSE(clean) << "refused without a failure";
    ++failures;
    backupFailed = backupFailed || files_.failedStep().find(backup.string()) != std::string::npos;
    const std::vector<std::wstring> errors = logger_.Texts(KLogKind::kError);
    ASSERT_FALSE(errors.empty()) << files_.failedStep();
    if (step % 2 == 0) {
      EXPECT_TRUE(std::any_of(errors.begin(), errors.end(),
                              [](const std::wstring& error) {
                                return error.find(L"not enough space on the device") !=
                                       std::wstring::npos;
                              }))
          << files_.failedStep() << ": " << Narrow(errors.front());
    }
    EXPECT_EQ(Capture(), before_) << files_.failedStep();
    EXPECT_FALSE(fs::exists(backup)) << files_.failedStep();  // there was none before
    if (!scratch.empty()) {
      engine_.AbandonImport(scratch);
    }
    ExpectNoLeftoversButTheFailedRemoval();
  }
  EXPECT_TRUE(clean) << "every one of " << kMaxSteps << " steps failed";
  EXPECT_GE(failures, 10);
  EXPECT_TRUE(backupFailed) << "no step of the backup failed";
}

// Every changing file step of ImportFinal fails once, in turn: each time the
// import either goes through whole or reports the failure and that it was
// rolled back, with the files and registry branches exactly as before. Past
// the last step the import goes through and gives the archive's state.
TEST_P(ModeTransactionTest, AFailureAtAnyStepAfterTheStopRollsBackExactly) {
  int failures = 0;
  bool clean = false;
  for (int step = 1; step <= kMaxSteps && !clean; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    ASSERT_NO_FATAL_FAILURE(Reset());
    logger_.Clear();
    std::wstring scratch;
    ASSERT_TRUE(engine_.ImportPrepare(archive_.wstring(), scratch, Mode()));
    files_.Arm(step, step % 2 == 0 ? ENOSPC : EIO);
    const bool applied = engine_.ImportFinal(scratch);
    files_.Disarm();
    clean = !files_.fired();
    if (applied) {
      // A step whose failure does no harm (removing what is not there), or
      // none was reached: the import went through.
      EXPECT_EQ(Capture(), imported_) << files_.failedStep();
      ExpectNoLeftoversButTheFailedRemoval();
      continue;
    }
    ASSERT_FALSE(clean) << "rolled back without a failure";
    ++failures;
    const std::vector<std::wstring> errors = logger_.Texts(KLogKind::kError);
    ASSERT_FALSE(errors.empty());
    // Once anything was applied, the error says it was rolled back.
    if (!logger_.Texts(KLogKind::kInfo).empty() &&
        (logger_.Texts(KLogKind::kInfo).back().starts_with(L"Import ") ||
         logger_.Texts(KLogKind::kInfo).back().starts_with(L"Remove"))) {
      EXPECT_EQ(errors.back(),
                L"The import was rolled back: the installation's files and registry branches "
                L"are as they were before it.");
    }
    if (step % 2 == 0) {
      EXPECT_NE(errors.front().find(L"not enough space on the device"), std::wstring::npos)
          << Narrow(errors.front());
    }
    EXPECT_EQ(Capture(), before_) << files_.failedStep();
    engine_.AbandonImport(scratch);
    ExpectNoLeftoversButTheFailedRemoval();
  }
  EXPECT_TRUE(clean) << "every one of " << kMaxSteps << " steps failed";
  EXPECT_GE(failures, 10);
}

// The registry tool fails on the second branch: the first one, loaded
// already, is restored whole (the value the import changed and the value it
// did not know), and the branch the import was adding is gone again.
TEST_P(ModeTransactionTest, AFailingRegistryLoadRestoresTheBranchesWhole) {
#ifdef _WIN32
  const char* windows = std::getenv("SystemRoot");
  const std::string realTool =
      (fs::path(windows != nullptr ? windows : "C:\\Windows") / "System32" / "reg.exe").string();
#else
  const std::string realTool = PORTAVO_REG_PROGRAM;
#endif
  // The second load fails; every other run of the tool is the real one's.
  ScopedEnv failing("PORTAVO_REG_TOOL", PORTAVO_STAND_IN_REG_TOOL);
  ScopedEnv fail("PORTAVO_STAND_IN_FAIL", "import:2");
  ScopedEnv count("PORTAVO_STAND_IN_COUNT", (dir_.path() / "runs").string());
  ScopedEnv real("PORTAVO_STAND_IN_REAL_TOOL", realTool);
  std::wstring scratch;
  ASSERT_TRUE(engine_.ImportPrepare(archive_.wstring(), scratch, Mode()));
  EXPECT_FALSE(engine_.ImportFinal(scratch));
  EXPECT_TRUE(Capture() == before_);
  const std::vector<std::wstring> errors = logger_.Texts(KLogKind::kError);
  ASSERT_GE(errors.size(), 2u);
  EXPECT_NE(errors.front().find(L"Unable to load the registry file"), std::wstring::npos);
  const std::vector<std::wstring> warnings = logger_.Texts(KLogKind::kWarning);
  ASSERT_FALSE(warnings.empty());
  EXPECT_NE(warnings.back().find(L"run 2 of IMPORT failed on purpose"), std::wstring::npos)
      << Narrow(warnings.back());
  engine_.AbandonImport(scratch);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// The case the kill test runs in a child of its own: an import of the
// archive PORTAVO_TEST_ARCHIVE into the installation PORTAVO_TEST_INSTALL
// (PORTAVO_TEST_MODE "exact" for a restore), the server's state journaled
// before ImportFinal, and the process killed at the changing step
// PORTAVO_TEST_KILL_AT. Past the last step it passes when the import went
// through.
TEST(TransactionChild, DISABLED_ImportKilledAtAStep) {
  const char* install = std::getenv("PORTAVO_TEST_INSTALL");
  const char* archive = std::getenv("PORTAVO_TEST_ARCHIVE");
  const char* mode = std::getenv("PORTAVO_TEST_MODE");
  const char* step = std::getenv("PORTAVO_TEST_KILL_AT");
  if (install == nullptr || archive == nullptr || mode == nullptr || step == nullptr) {
    GTEST_SKIP() << "run by AKillAtAnyStepIsUndoneByTheNextRecovery";
  }
  RecordingLogger logger;
  FakeClock clock;
  clock.SetUnixSeconds(kExportSeconds);
  TransferEngine engine(&logger, clock);
  FaultyFileSystem files;
  engine.SetFileSystem(files);
  ASSERT_TRUE(engine.Init(Utf8ToWideLenient(install)));
  files.Arm(std::atoi(step), EIO, /*kill=*/true);
  std::wstring scratch;
  const bool done = engine.ImportPrepare(Utf8ToWideLenient(archive), scratch,
                                         std::string_view(mode) == "exact" ? ImportMode::kExact
                                                                           : ImportMode::kMerge) &&
                    engine.RecordServerState(scratch, kServerRecord, true) &&
                    engine.ImportFinal(scratch);
  if (done) {
    engine.FinishImport(scratch);
  }
  files.Disarm();
  EXPECT_TRUE(done);
  for (const RecordedMessage& message : logger.messages()) {
    std::cerr << "  engine: " << Narrow(message.text) << "\n";
  }
}

// A kill at any changing step of an import, the preparation and its backup,
// the journaling of the server's state, the apply and the tidying up after
// it alike. The kill runs in a child, a fresh run of this program. From a
// run that counts the steps, the test knows for each step whether the
// import had committed (its commit record renamed into the journal) when it
// was killed: the next recovery leaves the files and registry branches
// exactly as they were before the import when it had not, and exactly as
// the archive has them when it had, with nothing under a temporary name.
// It hands back the server's record from the step on which it is in the
// journal (so that the caller starts the server again), and none before.
// Past the last step the child is never killed and the import goes through.
TEST_P(ModeTransactionTest, AKillAtAnyStepIsUndoneByTheNextRecovery) {
  const ImportSteps steps = CountImportSteps();
  ASSERT_FALSE(HasFailure());
  ASSERT_NO_FATAL_FAILURE(Reset());
  const std::vector<std::string> environment = {
      "PORTAVO_TEST_INSTALL=" + Narrow(installFolder()),
      "PORTAVO_TEST_ARCHIVE=" + archive_.string(),
      std::string("PORTAVO_TEST_MODE=") + (Mode() == ImportMode::kExact ? "exact" : "merge"),
  };
  for (int step = 1; step <= steps.total + 1; ++step) {
    SCOPED_TRACE("step " + std::to_string(step) + " of " + std::to_string(steps.total) +
                 " (prepared after " + std::to_string(steps.prepared) + ", server recorded at " +
                 std::to_string(steps.serverRecorded) + ", committed at " +
                 std::to_string(steps.committed) + ")");
    std::vector<std::string> child = environment;
    child.push_back("PORTAVO_TEST_KILL_AT=" + std::to_string(step));
    const CaseInChild run = RunCaseInChild("TransactionChild.DISABLED_ImportKilledAtAStep", child);
    ASSERT_TRUE(run.started);
    if (step > steps.total) {
      ASSERT_EQ(run.exitCode, 0) << run.output;
      EXPECT_EQ(Capture(), imported_);
      EXPECT_EQ(Leftovers(), std::vector<std::string>{});
      break;
    }
    ASSERT_EQ(run.exitCode, kKilledExitCode) << run.output;
    std::vector<std::string> servers;
    EXPECT_TRUE(engine_.RecoverInterruptedImports(servers));
    EXPECT_EQ(Capture(), step > steps.committed ? imported_ : before_);
    EXPECT_EQ(servers, step > steps.serverRecorded ? std::vector<std::string>{kServerRecord}
                                                   : std::vector<std::string>{});
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    ASSERT_NO_FATAL_FAILURE(Reset());
  }
}

#ifndef _WIN32  // the registry lock is Python's SQLite, the importer a fork
// The write lock of the registry held by another program until released
// (Python's SQLite: a program of its own, so that no SQLite state of this
// process is shared with it).
class RegistryLock {
 public:
  explicit RegistryLock(const fs::path& marker) {
    const std::string database =
        (fs::path(std::getenv("PORTAVO_SYSROOT")) / "registry.db").string();
    const bool started =
        holder_.Start("/bin/sh", {"sh", "-c", "exec python3 -c \"$1\" \"$2\" \"$3\"", "sh",
                                  "import sqlite3, sys, time\n"
                                  "db = sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                  "db.execute('BEGIN IMMEDIATE')\n"
                                  "open(sys.argv[2], 'w').close()\n"
                                  "time.sleep(600)\n",
                                  database, marker.string()});
    EXPECT_TRUE(started);
    EXPECT_TRUE(started && WaitUntil([&] { return fs::exists(marker); }));
  }
  ~RegistryLock() { Release(); }
  RegistryLock(const RegistryLock&) = delete;
  RegistryLock& operator=(const RegistryLock&) = delete;

  void Release() {
    if (holder_.running()) {
      KillProcess(holder_.pid());
      holder_.Wait();
    }
  }

 private:
  ChildProcess holder_;
};

// The registry tool of this system root that loads a registry file, or 0.
int RunningRegistryImport() {
  std::vector<int> ids;
  SystemProcessTable().ListProcessIds(ids);
  for (const int pid : ids) {
    std::vector<std::string> arguments;
    if (SystemProcessTable().ReadCommandLine(pid, arguments) && arguments.size() > 1 &&
        arguments[1] == "IMPORT") {
      return pid;
    }
  }
  return 0;
}

// An import killed while its registry tool waits for the registry, which
// another program holds: the tool must not outlive it. The recovery, which
// waits for the same lock to restore the branches, leaves them exactly as
// before, and so they stay once the lock is free: no tool of the dead import
// loads the archive's branch after them.
TEST_F(TransactionTest, ARegistryToolWaitingWhenTheImportIsKilledNeverLoadsAfterTheRecovery) {
  RegistryLock lock(dir_.path() / "locked");
  const pid_t importer = ::fork();
  ASSERT_GE(importer, 0);
  if (importer == 0) {
    std::wstring scratch;
    const bool done = engine_.ImportPrepare(archive_.wstring(), scratch) &&
                      engine_.RecordServerState(scratch, "{\"mode\":3}", true) &&
                      engine_.ImportFinal(scratch);
    ::_exit(done ? 0 : 1);
  }
  int tool = 0;
  const bool waiting = WaitUntil([&] { return (tool = RunningRegistryImport()) != 0; });
  const std::optional<std::uint64_t> toolStart = ReadProcessStartTime(tool);
  const auto toolRuns = [&] { return tool != 0 && ReadProcessStartTime(tool) == toolStart; };
  ::kill(importer, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(importer, &status, 0), importer);
  ASSERT_TRUE(waiting) << "no registry tool started";
  ASSERT_TRUE(WIFSIGNALED(status));

  std::vector<std::string> servers;
  bool recovered = false;
  std::thread recovery([&] { recovered = engine_.RecoverInterruptedImports(servers); });
  // Gone while the registry is still held, before the tool could load.
  EXPECT_TRUE(WaitUntil([&] { return !toolRuns(); }, std::chrono::seconds(15)));
  lock.Release();
  recovery.join();
  EXPECT_TRUE(recovered);
  EXPECT_EQ(servers, std::vector<std::string>{"{\"mode\":3}"});
  // Past the moment a tool that ran on would have loaded its branch.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(Capture() == before_);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
  if (toolRuns()) {
    KillProcess(tool);
  }
}
#endif

// A process that a dead import started and that still runs (the system's
// own end of it did not reach it) is ended by the recovery before the
// import is rolled back.
TEST_F(TransactionTest, TheRecoveryEndsWhatTheDeadImportStartedBeforeItRollsBack) {
  const fs::path scratch = install_ / "~mc999999999-1-5.tmp";
  ASSERT_NO_FATAL_FAILURE(WriteInterruptedJournal(scratch));
  ChildProcess left;
  ASSERT_TRUE(left.Start(PORTAVO_TEST_CHILD, {PORTAVO_TEST_CHILD, "sleep", "60000"},
                         {.environment = {"PORTAVO_TRANSFER_OWNER=999999999-1"}}));
  ChildProcess unrelated;
  ASSERT_TRUE(unrelated.Start(PORTAVO_TEST_CHILD, {PORTAVO_TEST_CHILD, "sleep", "60000"},
                              {.environment = {"PORTAVO_TRANSFER_OWNER=999999999-2"}}));
  // Until it has reached its program, its environment is ours.
  std::vector<std::string> arguments;
  ASSERT_TRUE(WaitUntil([&] {
    return SystemProcessTable().ReadCommandLine(left.pid(), arguments) && arguments.size() == 3;
  }));

  std::vector<std::string> servers;
  EXPECT_TRUE(engine_.RecoverInterruptedImports(servers));
  EXPECT_FALSE(ReadProcessStartTime(left.pid()).has_value()) << "still runs";
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_TRUE(ReadProcessStartTime(unrelated.pid()).has_value());
  for (ChildProcess* child : {&left, &unrelated}) {
    KillProcess(child->pid());
    EXPECT_EQ(child->Wait(), kSignalExitBase + 9);
  }
}

// A process of the dead import that cannot be ended keeps the import from
// being rolled back: its journal stays for the next start, which rolls it
// back once the process is gone.
TEST_F(TransactionTest, AProcessOfTheDeadImportThatCannotBeEndedKeepsItsJournal) {
  const fs::path scratch = install_ / "~mc999999999-1-5.tmp";
  ASSERT_NO_FATAL_FAILURE(WriteInterruptedJournal(scratch));
  FakeProcessTable table;
  table.Add(4242, "portavo-reg", std::vector<std::string>{"portavo-reg", "IMPORT", "x.reg"});
  table.SetVariable(4242, "PORTAVO_TRANSFER_OWNER", "999999999-1");
  table.SetUnendable(4242);
  engine_.SetProcessTable(table);

  std::vector<std::string> servers;
  EXPECT_FALSE(engine_.RecoverInterruptedImports(servers));
  EXPECT_TRUE(fs::exists(scratch / "transfer.journal"));
  EXPECT_TRUE(servers.empty());
  const std::vector<std::wstring> errors = logger_.Texts(KLogKind::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find(L"cannot be ended"), std::wstring::npos) << Narrow(errors[0]);
  EXPECT_TRUE(logger_.Texts(KLogKind::kWarning).empty());

  table.Remove(4242);
  EXPECT_TRUE(engine_.RecoverInterruptedImports(servers));
  EXPECT_FALSE(fs::exists(scratch));
  EXPECT_EQ(servers, std::vector<std::string>{"{\"mode\":3}"});
  engine_.SetProcessTable(SystemProcessTable());
}

// A rollback that cannot finish (the disk fails for good just after the
// first old file was moved aside) keeps what can still finish it: the
// journal and the old file stay, so nothing is lost.
TEST_F(TransactionTest, ARollbackThatCannotFinishKeepsTheJournalAndTheOldFile) {
  const std::string destination = (install_ / "config" / "VelastoreServer.xml").string();
  const std::string old = ReadFile(destination);
  // A counting run finds the step that moves the old file aside.
  std::wstring scratch;
  ASSERT_TRUE(engine_.ImportPrepare(archive_.wstring(), scratch));
  ASSERT_TRUE(engine_.RecordServerState(scratch, "{\"mode\":3}", true));
  files_.Arm(1000000);
  ASSERT_TRUE(engine_.ImportFinal(scratch));
  files_.Disarm();
  engine_.FinishImport(scratch);
  int aside = 0;
  for (std::size_t i = 0; i < files_.log().size(); ++i) {
    if (files_.log()[i].rfind("rename " + destination + " ", 0) == 0) {
      aside = static_cast<int>(i) + 1;
      break;
    }
  }
  ASSERT_GT(aside, 0);
  MoveToStateB();

  ASSERT_TRUE(engine_.ImportPrepare(archive_.wstring(), scratch));
  ASSERT_TRUE(engine_.RecordServerState(scratch, "{\"mode\":3}", true));
  files_.Arm(aside + 1, EIO, false, true);
  EXPECT_FALSE(engine_.ImportFinal(scratch));
  engine_.FinishImport(scratch);
  files_.Disarm();
  EXPECT_EQ(logger_.Texts(KLogKind::kError)
                .back()
                .rfind(L"The import could not be rolled back completely", 0),
            0u);
  const std::vector<std::string> left = Leftovers();
  std::string kept;
  for (const std::string& name : left) {
    if (name.find(".~pa") != std::string::npos) {
      kept = ReadFile(install_ / name);
    }
  }
  EXPECT_EQ(kept, old);  // the old file, aside
  EXPECT_TRUE(fs::exists(fs::path(scratch) / "transfer.journal"));
  for (const std::string& name : left) {
    fs::remove_all(install_ / name);
  }
}

// A power cut may keep a later change on disk and lose an earlier one whose
// folder was not flushed. The rollback's moves back must therefore reach the
// disk (each folder flushed) before the journal records the rollback, which
// lets the journal and the scratch folder go: otherwise the next start could
// find the old files still aside, with no journal, and remove them as
// leftovers. Tried by failing the commit record, after every file moved in.
TEST_F(TransactionTest, TheRollbacksMovesReachTheDiskBeforeItIsRecorded) {
  const auto commitStep = [this](const std::wstring& scratch) {
    files_.Arm(1000000);
    EXPECT_TRUE(engine_.ImportFinal(scratch));
    files_.Disarm();
    int last = 0;
    for (std::size_t i = 0; i < files_.log().size(); ++i) {
      if (files_.log()[i].starts_with("create ") &&
          files_.log()[i].ends_with("transfer.journal.new")) {
        last = static_cast<int>(i) + 1;
      }
    }
    return last;
  };
  std::wstring scratch;
  ASSERT_TRUE(engine_.ImportPrepare(archive_.wstring(), scratch));
  ASSERT_TRUE(engine_.RecordServerState(scratch, "{\"mode\":3}", true));
  const int commit = commitStep(scratch);
  ASSERT_GT(commit, 0);
  engine_.FinishImport(scratch);
  MoveToStateB();

  ASSERT_TRUE(engine_.ImportPrepare(archive_.wstring(), scratch));
  ASSERT_TRUE(engine_.RecordServerState(scratch, "{\"mode\":3}", true));
  files_.Arm(commit);
  EXPECT_FALSE(engine_.ImportFinal(scratch));
  files_.Disarm();
  ASSERT_TRUE(files_.fired());
  EXPECT_TRUE(Capture() == before_);

  // After the failed record: the moves back, then each folder they changed
  // flushed, then the rolled-back record.
  const std::vector<std::string>& log = files_.log();
  std::set<std::string> movedInto;
  std::size_t recorded = 0;
  std::set<std::string> flushedBeforeRecord;
  for (std::size_t i = static_cast<std::size_t>(commit); i < log.size(); ++i) {
    if (log[i].starts_with("rename ") && log[i].find(".~pa") != std::string::npos &&
        log[i].find(".~pa") < log[i].rfind(' ')) {
      movedInto.insert(fs::path(log[i].substr(log[i].rfind(' ') + 1)).parent_path().string());
    } else if (log[i].starts_with("flush folder ")) {
      flushedBeforeRecord.insert(fs::path(log[i].substr(13)).string());
    } else if (log[i].starts_with("create ") && log[i].ends_with("transfer.journal.new")) {
      recorded = i;
      break;
    }
  }
  ASSERT_GT(recorded, 0u) << "the rollback is not recorded";
  ASSERT_FALSE(movedInto.empty());
  for (const std::string& folder : movedInto) {
    EXPECT_TRUE(flushedBeforeRecord.contains(folder) || flushedBeforeRecord.contains(folder + "/"))
        << folder << " is not flushed before the rollback is recorded";
  }
  engine_.AbandonImport(scratch);
  EXPECT_EQ(Leftovers(), std::vector<std::string>{});
}

// A dead import whose journal cannot be read may have moved old files
// aside: its folder and every aside file are kept, and recovery says so.
TEST_F(TransactionTest, AnUnreadableJournalKeepsItsFolderAndTheOldFiles) {
  const fs::path scratch = install_ / "~mc999999999-1-5.tmp";
  WriteFile(scratch / "transfer.journal", "not a journal\n");
  const fs::path aside = install_ / "config" / ".~pa999999999-1-6.tmp";
  WriteFile(aside, "an old file");
  std::vector<std::string> servers;
  EXPECT_FALSE(engine_.RecoverInterruptedImports(servers));
  EXPECT_TRUE(fs::exists(scratch / "transfer.journal"));
  EXPECT_EQ(ReadFile(aside), "an old file");
  ASSERT_FALSE(logger_.Texts(KLogKind::kError).empty());
  EXPECT_NE(logger_.Texts(KLogKind::kError)[0].find(L"cannot be read"), std::wstring::npos);
  fs::remove_all(scratch);
  fs::remove(aside);
}

// Leftovers of a transfer whose process still runs are not touched.
TEST_F(TransactionTest, ARunningTransfersFilesAreNotLeftovers) {
  const fs::path mine =
      install_ / "databases" / Narrow(NewOwnedName(transfer_names::kStagedPrefix));
  WriteFile(mine, "staged");
  const fs::path dead = install_ / "databases" / ".~pv999999999-1-1.tmp";
  WriteFile(dead, "left");
  // The file the registry tool grows beside a saved branch while it writes
  // it: left for good when the transfer and its tool were killed together.
  const fs::path savedBranch = install_ / Narrow(NewOwnedName(transfer_names::kSavedBranchPrefix));
  const fs::path mineGrowing = install_ / ("." + savedBranch.filename().string() + "~0A1B2C3D.tmp");
  WriteFile(mineGrowing, "growing");
  const fs::path deadGrowing = install_ / ".~mr999999999-1-4.tmp~0A1B2C3D.tmp";
  WriteFile(deadGrowing, "left");
  // Names of that look that no transfer wrote stay.
  const fs::path foreign = install_ / ".~mr999999999-1-4.tmp~notes.tmp";
  WriteFile(foreign, "a user's");
  std::vector<std::string> servers;
  EXPECT_TRUE(engine_.RecoverInterruptedImports(servers));
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(mineGrowing));
  EXPECT_FALSE(fs::exists(deadGrowing));
  EXPECT_TRUE(fs::exists(foreign));
  EXPECT_TRUE(servers.empty());
  fs::remove(mineGrowing);
  fs::remove(foreign);

  // A partial archive a killed export left beside its target goes with the
  // next export there.
  const fs::path partial = dir_.path() / ".~pz999999999-1-2.tmp";
  const fs::path running =
      dir_.path() / Narrow(NewOwnedName(transfer_names::kPartialArchivePrefix));
  WriteFile(partial, "partial");
  WriteFile(running, "partial");
  ASSERT_TRUE(engine_.Export((dir_.path() / "Next.zip").wstring()));
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_TRUE(fs::exists(running));
}

}  // namespace
}  // namespace portavo::testing
