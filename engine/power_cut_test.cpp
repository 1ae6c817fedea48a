// A power cut in the middle of an import or a restore: only what was made
// durable survives, and the next recovery leaves the installation exactly as
// before or exactly as imported.
#include <gtest/gtest.h>

#ifndef _WIN32  // the importer is a fork of the test
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine/backup_record.h"
#include "engine/import_transaction.h"
#include "engine/transfer_test_fixture.h"
#include "platform/registry/registry_file.h"
#include "platform/system/file_system.h"
#include "testing/crash_file_system.h"

namespace portavo::testing {
namespace {

// What an import may change: every installation file (mode and content)
// outside the backups, the logs and the temporary names, and both server
// branches.
struct State {
  std::map<std::string, std::string> files;
  std::string machine;
  std::string user;

  bool operator==(const State&) const = default;
};

std::ostream& operator<<(std::ostream& out, const State& state) {
  for (const auto& [name, content] : state.files) {
    out << name << " (" << content.size() << " bytes: " << content.substr(0, 24) << ")\n";
  }
  return out << "HKLM:\n" << state.machine << "HKCU:\n" << state.user;
}

std::string BranchText(Registry& registry, RegistryRoot root) {
  std::ostringstream out;
  const RegistryFileResult result = WriteRegistryFile(registry, root, kServerBranch, out);
  return result.status == kRegNotFound ? "<absent>" : out.str();
}

bool IsTemporaryName(const std::string& name) {
  return name.starts_with("~m") || name.starts_with(".~p");
}

class PowerCutTest : public TransferTest, public ::testing::WithParamInterface<ImportMode> {
 protected:
  // The archive holds state A; state B differs in every file the archive
  // carries, lacks one of them, has another registry value and one more, and
  // no user branch. A restore's archive also lacks the user database, which
  // B has (the restore removes it).
  void SetUp() override {
    TransferTest::SetUp();
    if (GetParam() == ImportMode::kExact) {
      fs::remove(install_ / "databases/userdatabase.db");
    }
    ASSERT_TRUE(engine_.Export(archive_.wstring()));
  }

  // State B, without the config folder when `withoutConfig` (the import
  // makes the folder); `before_` is that state and `imported_` what a clean
  // import of the archive gives from it.
  void StartFrom(bool withoutConfig) {
    withoutConfig_ = withoutConfig;
    ASSERT_NO_FATAL_FAILURE(BackToStart());
    before_ = Capture();
    std::wstring scratch;
    ASSERT_TRUE(engine_.ImportPrepare(archive_.wstring(), scratch, GetParam()));
    ASSERT_TRUE(engine_.ImportFinal(scratch));
    imported_ = Capture();
    ASSERT_FALSE(imported_ == before_);
    ASSERT_NO_FATAL_FAILURE(BackToStart());
    ASSERT_TRUE(Capture() == before_);
  }

  void BackToStart() {
    ASSERT_NO_FATAL_FAILURE(MoveToStateB());
    if (withoutConfig_) {
      fs::remove_all(install_ / "config");
    }
  }

  State Capture() {
    State state;
    for (const auto& entry : fs::recursive_directory_iterator(install_)) {
      const std::string relative = fs::relative(entry.path(), install_).string();
      // Folders do not count: a rollback leaves a folder the import made.
      if (relative.starts_with("backup") || relative.starts_with("logs") ||
          relative.starts_with("~mc") || IsTemporaryName(entry.path().filename().string()) ||
          entry.is_directory()) {
        continue;
      }
      const auto mode = static_cast<unsigned>(fs::symlink_status(entry.path()).permissions());
      state.files[relative] = std::to_string(mode & 07777u) + ":" + ReadFile(entry.path());
    }
    state.machine = BranchText(*registry_, RegistryRoot::kLocalMachine);
    state.user = BranchText(*registry_, RegistryRoot::kCurrentUser);
    return state;
  }

  std::vector<std::string> Leftovers() const {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(install_)) {
      if (IsTemporaryName(entry.path().filename().string())) {
        found.push_back(fs::relative(entry.path(), install_).string());
      }
    }
    return found;
  }

  // The journal a dead import left, as the next start reads it.
  std::optional<JournalState> LeftJournal() const {
    for (const auto& entry : fs::directory_iterator(install_)) {
      if (entry.path().filename().string().starts_with("~mc")) {
        return ImportJournal::Read(SystemFileSystem(), entry.path().string());
      }
    }
    return std::nullopt;
  }

  // Runs the whole import in a child on the crash file system, which cuts
  // the power at `step` and ends the child. True when the child was cut;
  // `committed` tells whether the commit was durable by then.
  bool ImportUntilCut(int step, bool& committed) {
    const fs::path marker = dir_.path() / "committed";
    fs::remove(marker);
    const pid_t child = ::fork();
    if (child < 0) {
      ADD_FAILURE() << "fork failed";
      return false;
    }
    if (child == 0) {
      std::atomic<bool> applied{false};
      CrashFileSystem files;
      engine_.SetFileSystem(files);
      // ImportFinal makes no file call after its commit record is durable:
      // a cut after it returned is one after the commit.
      files.Arm(install_.string(), stash_.string(), step, /*endProcess=*/true, [&] {
        if (applied) {
          ::close(::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        }
      });
      std::wstring scratch;
      bool done = engine_.ImportPrepare(archive_.wstring(), scratch, GetParam()) &&
                  engine_.RecordServerState(scratch, "{\"mode\":3}", true) &&
                  engine_.ImportFinal(scratch);
      applied = done;
      if (done) {
        engine_.FinishImport(scratch);
      }
      ::_exit(done ? 0 : 1);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    fs::remove_all(stash_);
    committed = fs::exists(marker);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the import failed without a cut";
      return false;
    }
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    return true;
  }

  // The next start after a cut: the installation is exactly as before the
  // import, or, when its commit was durable, exactly as imported, and
  // nothing under a temporary name is left; the record of backups names
  // only backups that are there. Then back to state B.
  void RecoverAndCheck(bool committed) {
    if (const std::optional<JournalState> journal = LeftJournal()) {
      EXPECT_EQ(journal->phase == ImportPhase::kCommitted, committed);
    }
    std::vector<std::string> servers;
    EXPECT_TRUE(engine_.RecoverInterruptedImports(servers));
    const State after = Capture();
    EXPECT_TRUE(after == (committed ? imported_ : before_))
        << (committed ? "committed" : "not committed") << ", found:\n"
        << after;
    EXPECT_EQ(Leftovers(), std::vector<std::string>{});
    std::vector<BackupRecordEntry> backups;
    ASSERT_EQ(ReadBackupRecord(SystemFileSystem(), (install_ / "backup").string(), backups), 0);
    for (const BackupRecordEntry& backup : backups) {
      const fs::path file = install_ / "backup" / backup.name;
      EXPECT_TRUE(fs::exists(file) && fs::file_size(file) == backup.size) << file;
    }
    if (committed) {
      EXPECT_FALSE(backups.empty()) << "the import committed without a recorded backup";
      ASSERT_NO_FATAL_FAILURE(BackToStart());
    }
    ASSERT_TRUE(Capture() == before_);
  }

  fs::path archive_ = dir_.path() / "Site1.zip";
  fs::path stash_ = dir_.path() / "stash";
  bool withoutConfig_ = false;
  State before_;
  State imported_;
};

INSTANTIATE_TEST_SUITE_P(Modes, PowerCutTest,
                         ::testing::Values(ImportMode::kMerge, ImportMode::kExact),
                         [](const ::testing::TestParamInfo<ImportMode>& mode) {
                           return mode.param == ImportMode::kExact ? "Restore" : "Import";
                         });

// The power is cut at each changing file step in turn, from the preparation
// through the cleanup after the server runs again; the recovery then runs
// on the plain file system, as after the reboot. The server's registry is
// the stand-in's SQLite store, written by the registry tool (a process of
// its own) or by the engine through SQLite: each change is durable by
// itself once it returns, so only the files need the simulation.
TEST_P(PowerCutTest, TheRecoveryAfterACutAtAnyStepLeavesTheStateBeforeOrAfter) {
  struct Pass {
    const char* name;
    bool newBackupFolder;  // making the backup folder is one of the steps
    bool withoutConfig;    // and making the config folder
  };
  for (const Pass& pass :
       {Pass{"new backup folder", true, false}, Pass{"backup folder there", false, false},
        Pass{"new config folder", false, true}}) {
    SCOPED_TRACE(pass.name);
    ASSERT_NO_FATAL_FAILURE(StartFrom(pass.withoutConfig));
    bool reachedEnd = false;
    for (int step = 1; step < 400 && !reachedEnd && !HasFailure(); ++step) {
      SCOPED_TRACE("step " + std::to_string(step));
      if (pass.newBackupFolder) {
        fs::remove_all(install_ / "backup");
      }
      bool committed = false;
      if (!ImportUntilCut(step, committed)) {
        reachedEnd = true;
        EXPECT_TRUE(Capture() == imported_);
        EXPECT_EQ(Leftovers(), std::vector<std::string>{});
        break;
      }
      ASSERT_NO_FATAL_FAILURE(RecoverAndCheck(committed));
    }
    EXPECT_TRUE(reachedEnd || HasFailure()) << "no run went past the last step";
  }
}

}  // namespace
}  // namespace portavo::testing
#endif
