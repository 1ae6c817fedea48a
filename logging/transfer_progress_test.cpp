/*
 * Tests the transfer logger with a fake clock, a temporary folder and interface tables, so that
 * file names, time stamps and cookie numbers can be compared exactly. Where a test reads the log
 * file, it does so after an inner block has destroyed the logger. The callback lifetime test
 * watches two things at once: the calls that reach the table, recorded as short texts, and the
 * reference counts of the fake objects, which show whether a callback is still held.
 */
#include "logging/transfer_progress.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/fake_clock.h"
#include "testing/fake_com_object.h"
#include "testing/temp_dir.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using portavo::testing::FakeClock;
using portavo::testing::FakeComObject;
using portavo::testing::ReadFile;
using portavo::testing::TempDir;

// The day is the 12; the 4 before it shows up neither in the log's name nor in its stamps.
// kLogName and the expected log lines spell out these numbers and must change with them.
constexpr LocalTime kStart{2016, 5, 4, 12, 13, 39, 46, 42};
constexpr char kLogName[] = "KConfigTransfer_2016_05_12_13_39_46_.log";

// A table that records the calls made on it and passes them to a real one.
class RecordingTable final : public IGlobalInterfaceTable {
 public:
  HRESULT QueryInterface(const IID& iid, void** object) override {
    return real_->QueryInterface(iid, object);
  }
  std::uint32_t AddRef() override { return ++references_; }
  // The count starts at 1 and Release deletes nothing, so the table can live on the stack while a
  // ComPtr counts on it. Declare it before the logger that uses it, because the logger's
  // destructor may still call it.
  std::uint32_t Release() override { return --references_; }
  HRESULT RegisterInterfaceInGlobal(IUnknown* object, const IID& iid,
                                    std::uint32_t* cookie) override {
    const HRESULT result = real_->RegisterInterfaceInGlobal(object, iid, cookie);
    // Recorded after the real call because the cookie is known only then; a refused registration
    // is recorded too.
    calls.push_back("register " + std::to_string(*cookie) +
                    (iid == kIidIProgressCallback ? " as callback" : " as other"));
    return result;
  }
  HRESULT RevokeInterfaceFromGlobal(std::uint32_t cookie) override {
    calls.push_back("revoke " + std::to_string(cookie));
    return real_->RevokeInterfaceFromGlobal(cookie);
  }
  HRESULT GetInterfaceFromGlobal(std::uint32_t cookie, const IID& iid, void** object) override {
    calls.push_back("get");
    return real_->GetInterfaceFromGlobal(cookie, iid, object);
  }

  std::vector<std::string> calls;

 private:
  ComPtr<IGlobalInterfaceTable> real_ = CreateGlobalInterfaceTable();
  std::uint32_t references_ = 1;
};

class KTransferProgressTest : public ::testing::Test {
 protected:
  std::string LogFile() const { return ReadFile(dir_.path() / "logs" / kLogName); }

  TempDir dir_;
  FakeClock clock_{kStart};
};

TEST_F(KTransferProgressTest, CollectsWarningsAndErrorsWhateverTheLevel) {
  std::string log;
  {
    KTransferProgress logger(nullptr, clock_);
    logger.LogError(L"KConfigTransfer::Init", L"File not found '%s'.", L"/srv/VelaServer.exe");
    fs::create_directory(dir_.path() / "logs");
    logger.OpenLog(dir_.Wide("logs"), nullptr);
    logger.LogWarning(L"KConfigTransfer::ExportFiles", L"warning at level %d", 0);
    logger.LogInfo(L"KConfigTransfer::ExportFiles", L"info");
    logger.LogDebug(L"KConfigTransfer::ExportFiles", L"debug");
    // The argument has percent signs of its own. They must come out unchanged, which would fail if
    // the finished text were used as a format again.
    logger.LogError(L"KConfigTransfer::ExportFiles", L"%s", L"100% done, 'a%sb'");
    logger.SetLogLevel(KLOGLEVEL_DEBUG);
    logger.LogInfo(L"KConfigTransfer::ExportFiles", L"info at 4");
    EXPECT_EQ(logger.CollectedText(),
              L"File not found '/srv/VelaServer.exe'.\nwarning at level 0\n100% done, 'a%sb'");
    logger.Shutdown();
    EXPECT_EQ(logger.CollectedText(),
              L"File not found '/srv/VelaServer.exe'.\nwarning at level 0\n100% done, 'a%sb'");
  }
  log = LogFile();
  // The error logged before OpenLog is absent because the file's writer was not added yet. The
  // warning and the first info line are absent because the level then in force let only the error
  // through; after SetLogLevel the info line appears.
  EXPECT_EQ(log,
            "\xEF\xBB\xBF"
            "12.05.2016 13:39:46:042;4;Log;New Log File Created\r\n"
            "12.05.2016 13:39:46:042;1;KConfigTransfer::ExportFiles;100% done, 'a%sb'\r\n"
            "12.05.2016 13:39:46:042;4;Log;Loglevel changed to: KLOGLEVEL_DEBUG\r\n"
            "12.05.2016 13:39:46:042;4;KConfigTransfer::ExportFiles;info at 4\r\n");
}

TEST_F(KTransferProgressTest, TwoErrorsAreSeparatedByOneLineFeed) {
  KTransferProgress logger(nullptr, clock_);
  logger.LogError(L"A::B", L"first");
  logger.LogError(L"A::B", L"second %d", 2);
  EXPECT_EQ(logger.CollectedText(), L"first\nsecond 2");
}

TEST_F(KTransferProgressTest, OpenLogTwiceForOneFolderWritesEachLineOnce) {
  fs::create_directory(dir_.path() / "logs");
  {
    KTransferProgress logger(nullptr, clock_);
    logger.OpenLog(dir_.Wide("logs/"), nullptr);
    logger.OpenLog(dir_.Wide("logs"), nullptr);
    logger.LogError(L"A::B", L"once");
  }
  const std::string log = LogFile();
  // Equal first and last positions mean a single occurrence, but both are also npos when the text
  // is missing, so the next check is needed as well.
  EXPECT_EQ(log.find("once"), log.rfind("once"));
  EXPECT_NE(log.find("once"), std::string::npos);
}

TEST_F(KTransferProgressTest, CallbackRegistrationFollowsOpenLogAndRelease) {
  fs::create_directory(dir_.path() / "logs");
  RecordingTable table;
  auto countA = std::make_shared<std::atomic<int>>(0);
  auto countB = std::make_shared<std::atomic<int>>(0);
  auto a = ComPtr<IUnknown>::Adopt(FakeComObject::Create({kIidIProgressCallback}, countA));
  auto b = ComPtr<IUnknown>::Adopt(FakeComObject::Create({kIidIProgressCallback}, countB));
  {
    KTransferProgress logger(ComPtr<IGlobalInterfaceTable>(&table), clock_);
    // Nothing held, nothing given: the table is not touched.
    EXPECT_EQ(logger.OpenLog(dir_.Wide("logs"), nullptr), S_OK);
    EXPECT_TRUE(table.calls.empty());

    EXPECT_EQ(logger.OpenLog(dir_.Wide("logs"), a.get()), S_OK);
    // One reference belongs to the variable `a`, the other to the registration.
    EXPECT_EQ(*countA, 2);
    // Replacing the callback revokes cookie 1 before it registers `b` as 2, which brings the count
    // of `a` back to 1.
    EXPECT_EQ(logger.OpenLog(dir_.Wide("logs"), b.get()), S_OK);
    EXPECT_EQ(*countA, 1);
    EXPECT_EQ(*countB, 2);
    logger.ReleaseCallback();
    // The second release finds nothing held and must add no further revoke to the list compared
    // below.
    logger.ReleaseCallback();
    EXPECT_EQ(*countB, 1);
    EXPECT_EQ(logger.callbackCookie(), 0u);
    EXPECT_EQ(table.calls, (std::vector<std::string>{"register 1 as callback", "revoke 1",
                                                     "register 2 as callback", "revoke 2"}));

    // A null callback drops what is held; the destructor drops the rest.
    logger.SetCallback(a.get());
    // `a` was registered as 3 and is revoked here. `b` then gets cookie 4, the one the destructor
    // has to revoke when the block ends.
    logger.SetCallback(nullptr);
    logger.SetCallback(b.get());
    EXPECT_EQ(*countB, 2);
  }
  EXPECT_EQ(*countA, 1);
  EXPECT_EQ(*countB, 1);
  EXPECT_EQ(table.calls.back(), "revoke 4");
}

TEST_F(KTransferProgressTest, CallbackWithoutTheInterfaceOrWithoutATableIsNotHeld) {
  auto count = std::make_shared<std::atomic<int>>(0);
  auto plain = ComPtr<IUnknown>::Adopt(FakeComObject::Create({}, count));
  KTransferProgress withTable(CreateGlobalInterfaceTable(), clock_);
  // The object does not offer the callback interface, so the table refuses it and the cookie stays
  // 0.
  EXPECT_EQ(withTable.SetCallback(plain.get()), E_NOINTERFACE);
  EXPECT_EQ(withTable.callbackCookie(), 0u);

  KTransferProgress withoutTable(nullptr, clock_);
  EXPECT_EQ(withoutTable.SetCallback(plain.get()), E_POINTER);
  // With no callback given and nothing held there is no work for a table, so its absence is not a
  // failure.
  EXPECT_EQ(withoutTable.SetCallback(nullptr), S_OK);
  EXPECT_EQ(withoutTable.ReleaseCallback(), S_OK);
  // Only the test's own reference is left: neither refused registration kept one.
  EXPECT_EQ(*count, 1);
}

}  // namespace
}  // namespace portavo
