// One transfer at a time on an installation: the lock a transfer takes
// waits for another holder (of any process or system root), reports that it
// waits, and gives up when asked to or after its limit, changing nothing.
#include <cerrno>
#include <thread>

#include <gtest/gtest.h>

#include "engine/import_transaction.h"
#include "engine/transfer_test_fixture.h"
#include "platform/system/file_lock.h"

namespace portavo::testing {
namespace {

// Counts the reports of each step; answers `goOn`.
class WaitObserver final : public TransferObserver {
 public:
  explicit WaitObserver(bool goOn) : goOn_(goOn) {}
  bool Progress(std::wstring_view step, std::uint64_t, std::uint64_t) override {
    steps.emplace_back(step);
    return goOn_;
  }
  std::vector<std::wstring> steps;

 private:
  bool goOn_;
};

class InstallationLockTest : public TransferTest {
 protected:
  std::string LockPath() const {
    return (install_ / transfer_names::kInstallationLockName).string();
  }
};

TEST_F(InstallationLockTest, WaitsForAnotherHolderAndSaysSo) {
  WaitObserver observer(true);
  engine_.SetObserver(&observer);
  FileLock other;
  ASSERT_EQ(other.TryAcquire(LockPath()), 0);
  std::thread release([&other] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    other.Release();
  });
  FileLock lock;
  EXPECT_TRUE(engine_.LockInstallation(lock, L"Test"));
  release.join();
  EXPECT_TRUE(lock.held());
  ASSERT_FALSE(observer.steps.empty());
  EXPECT_EQ(observer.steps.front(), L"wait");
  ASSERT_EQ(logger_.Texts(KLogKind::kInfo).size(), 1u);
  EXPECT_NE(logger_.Texts(KLogKind::kInfo)[0].find(L"Another transfer runs on the installation"),
            std::wstring::npos);
  EXPECT_TRUE(logger_.Texts(KLogKind::kError).empty());
  // Held: a second one is refused at once; let go: nothing stays behind.
  FileLock second;
  EXPECT_FALSE(engine_.TryLockInstallation(second));
  lock.Release();
  EXPECT_FALSE(fs::exists(LockPath()));
  EXPECT_TRUE(engine_.TryLockInstallation(second));
}

TEST_F(InstallationLockTest, GivesUpWhenCancelledOrAfterItsLimit) {
  FileLock other;
  ASSERT_EQ(other.TryAcquire(LockPath()), 0);
  struct Case {
    const char* name;
    bool goOn;
    const wchar_t* error;
  };
  for (const Case& c : {Case{"cancelled", false, L"was cancelled while it waited"},
                        Case{"too long", true, L"Another transfer has been running"}}) {
    SCOPED_TRACE(c.name);
    logger_.Clear();
    WaitObserver observer(c.goOn);
    engine_.SetObserver(&observer);
    FileLock lock;
    EXPECT_FALSE(engine_.LockInstallation(lock, L"Test", std::chrono::milliseconds(300)));
    EXPECT_FALSE(lock.held());
    ASSERT_EQ(logger_.Texts(KLogKind::kError).size(), 1u);
    EXPECT_NE(logger_.Texts(KLogKind::kError)[0].find(c.error), std::wstring::npos)
        << Narrow(logger_.Texts(KLogKind::kError)[0]);
    EXPECT_NE(logger_.Texts(KLogKind::kError)[0].find(L"nothing was changed"), std::wstring::npos);
  }
  engine_.SetObserver(nullptr);
}

}  // namespace
}  // namespace portavo::testing
