// PortavoConfig in-process: a real installation and registry (the engine's
// fixture), the real registry tool, and a faked service manager and process
// table behind the server controller.
#include "automation/portavo_config.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <minizip/zip.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "engine/transfer_test_fixture.h"
#include "platform/component/unknown_impl.h"
#include "testing/fake_com_object.h"
#include "testing/fake_process_table.h"
#include "testing/fake_service_manager.h"
#include "testing/wait_until.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using testing::FakeComObject;
using testing::FakeProcessTable;
using testing::FakeServiceManager;

// A running service. RunningService adds its service in this state and has the fake return to it
// after a start.
constexpr ServiceStatus kRunning{kServiceRunning, 0, 0, 4242};
constexpr ServiceStatus kStopped{kServiceStopped, 0, 0, 0};
// Neither running nor stopped: a service left in this state after the stop control makes the
// controller wait, and that wait is where FailedCopyAndFailedRestartReportTheController gets its
// chance to act.
constexpr ServiceStatus kStopPending{kServiceStopPending, 1, 1000, 0};

std::wstring Wide(const fs::path& path) { return path.wstring(); }

// A client's callback as the transfer sees it: ProgressInfo through
// IDispatch. Records the steps; answers `answer` at the first report of
// `stopAt`.
class StepRecorder final : public testing::NamelessDispatch<
                               UnknownImpl<IDispatch, kIidIDispatch, kIidIProgressCallback>> {
 public:
  // Lives on the test's stack: the reference taken here is the test's own
  // and is never given back, so Release never deletes it.
  StepRecorder(std::wstring stopAt, HRESULT answer) : stopAt_(std::move(stopAt)), answer_(answer) {
    AddRef();
  }

  // Automation passes arguments last first, so ProgressInfo(512, 2048, "unpack") arrives as
  // arguments[0] = "unpack", arguments[1] = 2048 and arguments[2] = 512. Any other member or
  // argument count is refused before the array is read.
  HRESULT Invoke(DISPID id, const IID&, std::uint32_t, std::uint16_t, DispParams* params, Variant*,
                 ExcepInfo*, std::uint32_t*) override {
    if (id != kDispidProgressInfo || params->argumentCount != 3) {
      return DISP_E_MEMBERNOTFOUND;
    }
    if (onFirstReport) {
      // The handler is moved out and the member cleared before the call: a report that arrived
      // while the handler runs must not start it again. The explicit nullptr is needed because a
      // moved-from std::function has no specified state.
      const std::function<void()> report = std::move(onFirstReport);
      onFirstReport = nullptr;
      report();
    }
    const std::wstring step = AutomationStringToWide(params->arguments[0].text);
    // Repeated reports of one step collapse into one entry: unpack, unpack, check is kept as
    // unpack, check. Tests can then compare the order of steps without knowing how often each one
    // reports.
    if (steps.empty() || steps.back() != step) {
      steps.push_back(step);
    }
    // The amount done may not exceed the total. A total of 0 sets no bound, so the amount is then
    // compared with itself and passes. EXPECT is required here, since ASSERT returns without a
    // value and would not compile in a method that returns HRESULT.
    EXPECT_LE(params->arguments[2].intValue, params->arguments[1].intValue == 0
                                                 ? params->arguments[2].intValue
                                                 : params->arguments[1].intValue);
    // The comparison is made at each report, so the step keeps getting the same answer if it
    // reports again. A name that matches no step, such as "none", gives a callback that always
    // answers S_OK.
    return step == stopAt_ ? answer_ : S_OK;
  }

  std::vector<std::wstring> steps;
  // Run once, at the first report, from inside the call (a client that
  // calls back in).
  std::function<void()> onFirstReport;

 private:
  std::wstring stopAt_;
  HRESULT answer_;
};

class PortavoConfigTest : public testing::TransferTest {
 protected:
  void SetUp() override {
    TransferTest::SetUp();
    config_ = MakeConfig();
  }

  // An object on the fakes of this test (each client of a server has one).
  ComPtr<PortavoConfig> MakeConfig() {
    PortavoConfigSystem system;
    system.controller.openServiceManager = services_.Opener();
    system.controller.processTable = &table_;
    system.controller.clock = &clock_;
    system.controller.sleep = [this](std::uint32_t ms) {
      clock_.Advance(ms);
      if (onSleep_) {
        onSleep_();
      }
    };
    system.clock = &clock_;
    return PortavoConfig::Create(std::move(system));
  }

  HRESULT Init(const std::wstring& folder, std::int32_t level, IUnknown* callback = nullptr) {
    AutomationString text(folder);
    return config_->Init(text.get(), level, callback);
  }
  HRESULT Export(const fs::path& archive) {
    AutomationString text(Wide(archive));
    return config_->Export(text.get());
  }
  HRESULT Import(const fs::path& archive) {
    AutomationString text(Wide(archive));
    return config_->Import(text.get());
  }
  std::wstring LastError() {
    AutomationString text;
    EXPECT_EQ(config_->GetLastError(text.Receive()), S_OK);
    EXPECT_NE(text.get(), nullptr);
    return text.ToWide();
  }
  // PreviewImport's answer, and its plan read as JSON (null when empty).
  HRESULT Preview(const fs::path& archive, std::int32_t flags, nlohmann::json& plan) {
    AutomationString path(Wide(archive));
    AutomationString text;
    const HRESULT result = config_->PreviewImport(path.get(), flags, text.Receive());
    EXPECT_NE(text.get(), nullptr);
    const std::string utf8 = testing::Narrow(text.ToWide());
    plan = utf8.empty() ? nlohmann::json() : nlohmann::json::parse(utf8);
    return result;
  }
  // ImportArchive's answer, with whether it applied the archive.
  HRESULT ImportArchive(const fs::path& archive, std::int32_t flags, std::int32_t& applied) {
    AutomationString path(Wide(archive));
    return config_->ImportArchive(path.get(), flags, &applied);
  }
  std::wstring LastBackup() {
    AutomationString text;
    EXPECT_EQ(config_->GetLastBackup(text.Receive()), S_OK);
    EXPECT_NE(text.get(), nullptr);
    return text.ToWide();
  }
  // The scratch folders an import left in the installation.
  std::vector<std::string> Scratch() {
    std::vector<std::string> left;
    for (const std::string& name : testing::FolderNames(install_)) {
      if (name.rfind("~mc", 0) == 0) {
        left.push_back(name);
      }
    }
    return left;
  }
  // An archive of the installation as it is now.
  fs::path GoodArchive() {
    const fs::path archive = dir_.path() / "good.zip";
    EXPECT_EQ(Export(archive), S_OK) << testing::Narrow(LastError());
    return archive;
  }
  FakeServiceManager::FakeService& RunningService() {
    FakeServiceManager::FakeService& service = services_.Add(L"kvela3", kRunning);
    service.statusAfterStop = kStopped;
    service.statusAfterStart = kRunning;
    return service;
  }

  FakeServiceManager services_;
  FakeProcessTable table_;
  std::function<void()> onSleep_;
  // Declared last, so it is destroyed first: the object gives up its reference while the fakes and
  // the sleep hook that its system points to still exist.
  ComPtr<PortavoConfig> config_;
};

TEST_F(PortavoConfigTest, AnswersItsNineInterfacesWithOnePointer) {
  void* fifth = nullptr;
  void* sixth = nullptr;
  void* seventh = nullptr;
  void* unknown = nullptr;
  void* dispatch = nullptr;
  void* own = nullptr;
  void* second = nullptr;
  void* third = nullptr;
  void* fourth = nullptr;
  void* other = &unknown;
  ASSERT_EQ(config_->QueryInterface(kIidIUnknown, &unknown), S_OK);
  ASSERT_EQ(config_->QueryInterface(kIidIDispatch, &dispatch), S_OK);
  ASSERT_EQ(config_->QueryInterface(kIidIPortavoConfig, &own), S_OK);
  ASSERT_EQ(config_->QueryInterface(kIidIPortavoConfig2, &second), S_OK);
  ASSERT_EQ(config_->QueryInterface(kIidIPortavoConfig3, &third), S_OK);
  ASSERT_EQ(config_->QueryInterface(kIidIPortavoConfig4, &fourth), S_OK);
  ASSERT_EQ(config_->QueryInterface(kIidIPortavoConfig5, &fifth), S_OK);
  ASSERT_EQ(config_->QueryInterface(kIidIPortavoConfig6, &sixth), S_OK);
  ASSERT_EQ(config_->QueryInterface(kIidIPortavoConfig7, &seventh), S_OK);
  EXPECT_EQ(unknown, dispatch);
  EXPECT_EQ(dispatch, own);
  EXPECT_EQ(own, second);
  EXPECT_EQ(second, third);
  EXPECT_EQ(third, fourth);
  EXPECT_EQ(fourth, fifth);
  EXPECT_EQ(fifth, sixth);
  EXPECT_EQ(sixth, seventh);
  EXPECT_EQ(config_->QueryInterface(kIidIClassFactory, &other), E_NOINTERFACE);
  EXPECT_EQ(other, nullptr);
  for (int i = 0; i < 9; ++i) {
    config_->Release();
  }

  std::uint32_t count = 0;
  EXPECT_EQ(config_->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  ITypeInfo* info = nullptr;
  EXPECT_EQ(config_->GetTypeInfo(1, 0, &info), DISP_E_BADINDEX);
  ASSERT_EQ(config_->GetTypeInfo(0, 0, &info), S_OK);
  EXPECT_EQ(info->Interface().name, L"IPortavoConfig7");
  info->Release();
}

TEST_F(PortavoConfigTest, DispatchReachesEveryMethodByName) {
  const char16_t* names[] = {u"init",          u"EXIT",          u"Import",        u"Export",
                             u"GetLastError",  u"restore",       u"getLastBackup", u"SETPASSPHRASE",
                             u"previewImport", u"ImportArchive", u"lastError",     u"Open",
                             u"exportTo",      u"ImportFrom",    u"RestoreFrom"};
  for (DISPID expected = kDispidInit; expected <= kDispidRestoreFrom; ++expected) {
    DISPID id = 0;
    ASSERT_EQ(config_->GetIDsOfNames(kIidNull, &names[expected - 1], 1, 0, &id), S_OK);
    EXPECT_EQ(id, expected);
  }
  // Init through Invoke: arguments last first.
  Variant arguments[3] = {MakeObjectVariant(nullptr), MakeIntVariant(3),
                          MakeStringVariant(installFolder())};
  DispParams params{arguments, nullptr, 3, 0};
  EXPECT_EQ(config_->Invoke(kDispidInit, kIidNull, 0, kDispatchMethod, &params, nullptr, nullptr,
                            nullptr),
            S_OK);
  for (Variant& argument : arguments) {
    ClearVariant(argument);
  }
  EXPECT_EQ(config_->progress().GetLogLevel(), KLOGLEVEL_INFO);

  ASSERT_EQ(Export(dir_.path() / "missing" / "a.zip"), S_FALSE);
  AutomationString text;
  Variant out;
  out.type = kVtByRef | kVtBstr;
  out.textRef = text.Receive();
  DispParams outParams{&out, nullptr, 1, 0};
  EXPECT_EQ(config_->Invoke(kDispidGetLastError, kIidNull, 0, kDispatchMethod, &outParams, nullptr,
                            nullptr, nullptr),
            S_OK);
  EXPECT_EQ(text.ToWide(), config_->lastError());
  EXPECT_FALSE(text.ToWide().empty());
  AutomationString backup;
  out.textRef = backup.Receive();
  EXPECT_EQ(config_->Invoke(kDispidGetLastBackup, kIidNull, 0, kDispatchMethod, &outParams, nullptr,
                            nullptr, nullptr),
            S_OK);
  EXPECT_EQ(backup.ToWide(), L"");
}

// What a script host does: its variables passed by reference for out
// parameters, the last error read as a property, and the script form's
// methods, whose failure is an automation exception with the reason, while
// the same call of the earlier method by name still answers S_FALSE.
class ScriptCall {
 public:
  explicit ScriptCall(PortavoConfig& config) : config_(config) {}
  ~ScriptCall() { ClearVariant(result_); }
  ScriptCall(const ScriptCall&) = delete;
  ScriptCall& operator=(const ScriptCall&) = delete;

  // Calls `id` as VBScript does (a method call that may read a property),
  // with the arguments in their order; they are freed after the call.
  HRESULT Call(DISPID id, std::vector<Variant> arguments) {
    std::reverse(arguments.begin(), arguments.end());
    DispParams params{arguments.data(), nullptr, static_cast<std::uint32_t>(arguments.size()), 0};
    ClearVariant(result_);
    exception_ = ExcepInfo{};
    const HRESULT answer = config_.Invoke(id, kIidNull, 0, kDispatchMethod | kDispatchPropertyGet,
                                          &params, &result_, &exception_, nullptr);
    for (Variant& argument : arguments) {
      ClearVariant(argument);
    }
    return answer;
  }
  const Variant& result() const { return result_; }
  const ExcepInfo& exception() const { return exception_; }

 private:
  PortavoConfig& config_;
  Variant result_;
  ExcepInfo exception_;
};

TEST_F(PortavoConfigTest, AScriptLearnsOfAFailureAndItsReason) {
  ScriptCall script(*config_);
  const fs::path empty = dir_.path() / "empty";
  fs::create_directories(empty);
  // Open of a folder without the server: an exception with the reason,
  // which is also the last error now.
  ASSERT_EQ(script.Call(kDispidOpen, {MakeStringVariant(Wide(empty)), MakeIntVariant(2)}),
            DISP_E_EXCEPTION);
  EXPECT_EQ(script.exception().source, L"Portavo.Config");
  EXPECT_EQ(script.exception().result, kPortavoTransferFailed);
  EXPECT_NE(script.exception().description.find(L"VelaServer.exe"), std::wstring::npos)
      << testing::Narrow(script.exception().description);
  EXPECT_EQ(script.exception().description, config_->lastError());
  ASSERT_EQ(script.Call(kDispidLastError, {}), S_OK);
  ASSERT_EQ(script.result().type, kVtBstr);
  EXPECT_EQ(AutomationStringToWide(script.result().text), config_->lastError());
  // Init by name of the same folder answers as it always did.
  EXPECT_EQ(script.Call(kDispidInit, {MakeStringVariant(Wide(empty)), MakeIntVariant(2),
                                      MakeObjectVariant(nullptr)}),
            S_FALSE);

  ASSERT_EQ(script.Call(kDispidOpen, {MakeStringVariant(installFolder()), MakeIntVariant(2)}),
            S_OK);
  const fs::path archive = dir_.path() / "config.zip";
  EXPECT_EQ(script.Call(kDispidExportTo, {MakeStringVariant(Wide(archive))}), S_OK);
  EXPECT_EQ(script.exception().description, L"");
  EXPECT_EQ(script.Call(kDispidImportFrom, {MakeStringVariant(Wide(archive))}), S_OK)
      << testing::Narrow(config_->lastError());
  const fs::path missing = dir_.path() / "missing" / "a.zip";
  for (const DISPID id : {kDispidExportTo, kDispidImportFrom, kDispidRestoreFrom}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(script.Call(id, {MakeStringVariant(Wide(missing))}), DISP_E_EXCEPTION);
    EXPECT_EQ(script.exception().result, kPortavoTransferFailed);
    EXPECT_EQ(script.exception().description, config_->lastError());
    EXPECT_NE(script.exception().description.find(Wide(missing)), std::wstring::npos)
        << testing::Narrow(script.exception().description);
  }
  EXPECT_EQ(script.Call(kDispidExport, {MakeStringVariant(Wide(missing))}), S_FALSE);
  // The dispatcher's refusals are not the transfer's.
  EXPECT_EQ(script.Call(kDispidExportTo, {}), DISP_E_BADPARAMCOUNT);
  EXPECT_EQ(script.Call(kDispidExportTo, {MakeIntVariant(1)}), DISP_E_TYPEMISMATCH);

  // GetLastError into the script's variable, which held something else.
  Variant variable = MakeIntVariant(5);
  Variant reference;
  reference.type = kVtByRef | kVtVariant;
  reference.variantRef = &variable;
  EXPECT_EQ(script.Call(kDispidGetLastError, {reference}), S_OK);
  ASSERT_EQ(variable.type, kVtBstr);
  EXPECT_EQ(AutomationStringToWide(variable.text), config_->lastError());
  ClearVariant(variable);
  // ImportArchive's lApplied too (the archive's import changes nothing).
  variable = MakeStringVariant(L"before");
  EXPECT_EQ(script.Call(kDispidImportArchive, {MakeStringVariant(Wide(archive)),
                                               MakeIntVariant(kImportIfChanged), reference}),
            S_OK)
      << testing::Narrow(config_->lastError());
  ASSERT_EQ(variable.type, kVtI4);
  EXPECT_EQ(variable.intValue, 0);
  ClearVariant(variable);

  // A refusal carries its own code.
  ExcepInfo refused;
  ASSERT_TRUE(config_->ScriptFailure(RPC_E_CALL_REJECTED, refused));
  EXPECT_EQ(refused.result, RPC_E_CALL_REJECTED);
  EXPECT_FALSE(refused.description.empty());
  EXPECT_FALSE(config_->ScriptFailure(S_OK, refused));
}

TEST_F(PortavoConfigTest, GetLastErrorBeforeAnyFailureIsAnEmptyString) {
  EXPECT_EQ(LastError(), L"");
  EXPECT_EQ(config_->GetLastError(nullptr), E_POINTER);
  EXPECT_EQ(LastBackup(), L"");
  EXPECT_EQ(config_->GetLastBackup(nullptr), E_POINTER);
}

// Each failure reports its own reason, not an earlier transfer's; a success
// leaves the last failure's text as it was.
TEST_F(PortavoConfigTest, EachFailureReportsItsOwnReasonAndASuccessKeepsIt) {
  ASSERT_EQ(Init(installFolder(), 2), S_OK);
  ASSERT_EQ(Export(dir_.path() / "missing" / "first.zip"), S_FALSE);
  const std::wstring first = LastError();
  ASSERT_NE(first.find(L"first.zip"), std::wstring::npos) << testing::Narrow(first);
  ASSERT_EQ(Export(dir_.path() / "missing" / "second.zip"), S_FALSE);
  const std::wstring second = LastError();
  EXPECT_NE(second.find(L"second.zip"), std::wstring::npos) << testing::Narrow(second);
  EXPECT_EQ(second.find(L"first.zip"), std::wstring::npos) << testing::Narrow(second);
  EXPECT_EQ(Export(dir_.path() / "ok.zip"), S_OK);
  EXPECT_EQ(LastError(), second);
}

TEST_F(PortavoConfigTest, RejectedFolderChangesNothing) {
  const std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  ComPtr<IUnknown> callback =
      ComPtr<IUnknown>::Adopt(FakeComObject::Create({kIidIProgressCallback}, count));
  ASSERT_EQ(Init(installFolder(), 2, callback.get()), S_OK);
  const std::uint32_t cookie = config_->progress().callbackCookie();
  ASSERT_NE(cookie, 0u);
  ASSERT_EQ(*count, 2);

  const fs::path empty = dir_.path() / "empty";
  fs::create_directories(empty);
  EXPECT_EQ(Init(Wide(empty), 4, nullptr), S_FALSE);
  EXPECT_FALSE(fs::exists(empty / "logs"));
  EXPECT_EQ(config_->progress().callbackCookie(), cookie);
  EXPECT_EQ(*count, 2);
  EXPECT_EQ(config_->progress().GetLogLevel(), KLOGLEVEL_WARNING);
  // The reason is logged and collected, but GetLastError does not show it.
  EXPECT_NE(config_->progress().CollectedText().find(L"VelaServer.exe"), std::wstring::npos);
  EXPECT_EQ(LastError(), L"");
  // The folder is kept, so a later export fails on its missing files.
  EXPECT_EQ(Export(dir_.path() / "a.zip"), S_FALSE);
  EXPECT_NE(LastError().find((empty / "databases" / "veladatabase.db").wstring()),
            std::wstring::npos)
      << testing::Narrow(LastError());
}

TEST_F(PortavoConfigTest, LevelOutsideTheRangeIsIgnored) {
  ASSERT_EQ(Init(installFolder(), 1), S_OK);
  // One value above and one below the range. The level from the first Init must survive both, and
  // Init still reports success.
  EXPECT_EQ(Init(installFolder(), 7), S_OK);
  EXPECT_EQ(config_->progress().GetLogLevel(), KLOGLEVEL_ERROR);
  EXPECT_EQ(Init(installFolder(), -1), S_OK);
  EXPECT_EQ(config_->progress().GetLogLevel(), KLOGLEVEL_ERROR);
}

TEST_F(PortavoConfigTest, CallbackIsReplacedAndReleased) {
  const auto countA = std::make_shared<std::atomic<int>>(0);
  const auto countB = std::make_shared<std::atomic<int>>(0);
  ComPtr<IUnknown> a =
      ComPtr<IUnknown>::Adopt(FakeComObject::Create({kIidIProgressCallback}, countA));
  ComPtr<IUnknown> b =
      ComPtr<IUnknown>::Adopt(FakeComObject::Create({kIidIProgressCallback}, countB));
  ASSERT_EQ(Init(installFolder(), 3, a.get()), S_OK);
  EXPECT_EQ(*countA, 2);
  ASSERT_EQ(Init(installFolder(), 3, b.get()), S_OK);
  EXPECT_EQ(*countA, 1);
  EXPECT_EQ(*countB, 2);
  ASSERT_EQ(Init(installFolder(), 3, nullptr), S_OK);
  EXPECT_EQ(*countB, 1);
  EXPECT_EQ(config_->progress().callbackCookie(), 0u);

  ASSERT_EQ(Init(installFolder(), 3, a.get()), S_OK);
  EXPECT_EQ(config_->Exit(), S_OK);
  EXPECT_EQ(*countA, 1);
  EXPECT_EQ(config_->Exit(), S_OK);
  // A callback that is no IProgressCallback is refused; Init still succeeds.
  const auto countC = std::make_shared<std::atomic<int>>(0);
  ComPtr<IUnknown> c = ComPtr<IUnknown>::Adopt(FakeComObject::Create({}, countC));
  EXPECT_EQ(Init(installFolder(), 3, c.get()), S_OK);
  EXPECT_EQ(*countC, 1);
}

TEST_F(PortavoConfigTest, FreshInstallationGetsItsLogOnceHoweverOftenInitRuns) {
  ASSERT_FALSE(fs::exists(install_ / "logs"));
  // Without the trailing separator, then with it: the same log.
  ASSERT_EQ(Init(install_.wstring(), 3), S_OK);
  ASSERT_EQ(Init(installFolder(), 3), S_OK);
  ASSERT_EQ(Export(dir_.path() / "a.zip"), S_OK);
  config_.Reset();  // closes the log

  ASSERT_TRUE(fs::is_directory(install_ / "logs"));
#ifndef _WIN32  // Windows folders take their access list from their parent
  EXPECT_EQ(fs::status(install_ / "logs").permissions() & fs::perms::others_write, fs::perms::none);
#endif
  std::string all;
  // The text of all files is joined, so the test depends neither on the name of the log file nor
  // on their number.
  for (const auto& entry : fs::directory_iterator(install_ / "logs")) {
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  const std::string line = "KConfigTransfer::Export";
  std::size_t hits = 0;
  for (std::size_t at = all.find(line); at != std::string::npos; at = all.find(line, at + 1)) {
    ++hits;
  }
  // Guards the check below, which would pass on an empty log just as well.
  EXPECT_GE(hits, 1u) << all;
  // Every line of the export exactly once: no second writer on the file.
  std::istringstream lines(all);
  std::vector<std::string> seen;
  for (std::string l; std::getline(lines, l);) {
    if (l.find("KConfigTransfer::Export") != std::string::npos) {
      // A second writer on the same file would repeat whole lines, so each line is compared with
      // those before it. This relies on the lines of one export differing from each other.
      EXPECT_EQ(std::count(seen.begin(), seen.end(), l), 0) << l;
      seen.push_back(l);
    }
  }
}

TEST_F(PortavoConfigTest, ExportAndImportSucceedAroundARunningService) {
  ASSERT_EQ(Init(installFolder(), 3), S_OK);
  const fs::path archive = GoodArchive();
  testing::WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"1\"/>");
  RunningService();
  EXPECT_EQ(Import(archive), S_OK) << testing::Narrow(LastError());
  EXPECT_EQ(testing::ReadFile(install_ / "config/VelastoreServer.xml"), "<Server port=\"389\"/>");
  EXPECT_EQ(std::count(services_.calls.begin(), services_.calls.end(), "stop"), 1);
  EXPECT_EQ(std::count(services_.calls.begin(), services_.calls.end(), "start"), 1);
  EXPECT_EQ(Scratch(), std::vector<std::string>{});
  // The backup holds the configuration from before the import.
  const std::vector<std::string> backups = testing::FolderNames(install_ / "backup");
  ASSERT_EQ(backups,
            (std::vector<std::string>{"VelastoreBackup_20160302090503.zip", "backups.record"}));
  EXPECT_EQ(LastBackup(), InstallPath("backup/VelastoreBackup_20160302090503.zip"));
  EXPECT_EQ(
      testing::ReadArchiveEntry(install_ / "backup" / backups[0], "config\\VelastoreServer.xml"),
      "<Server port=\"1\"/>");
  EXPECT_EQ(LastError(), L"");
}

// The object names the backup its import wrote, whatever else the folder
// holds: not a file with a newer name, not the first import's backup when
// the clock went back an hour before the second (the autumn change of
// local time). A refused import has none.
TEST_F(PortavoConfigTest, AnImportNamesTheBackupItWrote) {
  ASSERT_EQ(Init(installFolder(), 3), S_OK);
  const fs::path archive = GoodArchive();
  testing::WriteFile(install_ / "backup/VelastoreBackup_99991231235959.zip", "7 bytes");
  RunningService();
  testing::WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"1\"/>");
  ASSERT_EQ(Import(archive), S_OK) << testing::Narrow(LastError());
  EXPECT_EQ(LastBackup(), InstallPath("backup/VelastoreBackup_20160302090503.zip"));

  clock_.SetUnixSeconds(testing::kExportSeconds - 3600);
  testing::WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"2\"/>");
  ASSERT_EQ(Import(archive), S_OK) << testing::Narrow(LastError());
  const std::wstring second = InstallPath("backup/VelastoreBackup_20160302080503.zip");
  EXPECT_EQ(LastBackup(), second);
  EXPECT_EQ(testing::ReadArchiveEntry(second, "config\\VelastoreServer.xml"),
            "<Server port=\"2\"/>");

  EXPECT_EQ(Import(dir_.path() / "missing.zip"), S_FALSE);
  EXPECT_EQ(LastBackup(), L"");
}

// The callback hears every step of an import; its E_ABORT before the stop
// leaves everything as it was (no backup, the server untouched); after the
// stop the import goes through and says so; a client that is gone stops
// the import the same way.
TEST_F(PortavoConfigTest, ProgressReachesTheCallbackAndItsAnswerCanStopTheImport) {
  const fs::path archive = [&] {
    // EXPECT and not ASSERT, because the lambda returns a path. The archive is made once, before
    // any case alters the configuration, and serves every case.
    EXPECT_EQ(Init(installFolder(), 3), S_OK);
    return GoodArchive();
  }();
  struct Case {
    const wchar_t* stopAt;
    HRESULT answer;
    HRESULT result;
    bool applied;
  };
  // The boundary lies between the last two rows. "stop" is reported before the server is stopped,
  // so E_ABORT still cancels; "apply" is reported after it, so the same answer comes too late and
  // the import ends with S_OK.
  const Case cases[] = {
      {L"none", S_OK, S_OK, true},
      {L"unpack", RPC_E_DISCONNECTED, S_FALSE, false},
      // How Windows reports a client process that is gone.
      {L"unpack", kRpcServerUnavailable, S_FALSE, false},
      {L"check", E_ABORT, S_FALSE, false},
      {L"stop", E_ABORT, S_FALSE, false},
      {L"apply", E_ABORT, S_OK, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Narrow(c.stopAt));
    testing::WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"1\"/>");
    // Each case starts without a backup folder, with port 1 and with a fresh service manager whose
    // call list is empty. Otherwise an earlier case's backup or stop would be counted for this
    // one.
    fs::remove_all(install_ / "backup");
    services_ = FakeServiceManager();
    RunningService();
    StepRecorder callback(c.stopAt, c.answer);
    ASSERT_EQ(Init(installFolder(), 3, &callback), S_OK);
    // Taken before the import, so that the ReasonText call below looks only at what this import
    // added, not at earlier cases.
    const std::size_t mark = config_->progress().CollectedCount();
    EXPECT_EQ(Import(archive), c.result) << testing::Narrow(LastError());
    EXPECT_EQ(testing::ReadFile(install_ / "config/VelastoreServer.xml"),
              c.applied ? "<Server port=\"389\"/>" : "<Server port=\"1\"/>");
    EXPECT_EQ(Scratch(), std::vector<std::string>{});
    EXPECT_EQ(fs::exists(install_ / "backup"), c.applied);
    EXPECT_EQ(std::count(services_.calls.begin(), services_.calls.end(), "stop"),
              c.applied ? 1 : 0);
    if (c.result == S_FALSE) {
      EXPECT_EQ(LastError().rfind(L"The import of '" + Wide(archive) +
                                      L"' was cancelled before the server was stopped; nothing "
                                      L"was changed.",
                                  0),
                0u)
          << testing::Narrow(LastError());
    }
    // Wrapped in a wstring because comparing two wchar_t pointers would compare addresses, not
    // text.
    if (std::wstring(c.stopAt) == L"none") {
      EXPECT_EQ(callback.steps.front(), L"unpack");
      // Only the first step and the last five are fixed; what is reported between them is left
      // open.
      const std::vector<std::wstring> tail(callback.steps.end() - 5, callback.steps.end());
      EXPECT_EQ(tail,
                (std::vector<std::wstring>{L"check", L"stop", L"apply", L"registry", L"restart"}));
    }
    if (std::wstring(c.stopAt) == L"apply") {
      // The import succeeded, so GetLastError says nothing about the late abort. The note is found
      // only in the logger's text.
      EXPECT_NE(config_->progress().ReasonText(mark).find(L"it went through"), std::wstring::npos);
    }
    // Drops the registration before `callback` leaves its scope at the end of the round; the
    // object must not keep a pointer to a dead stack object.
    ASSERT_EQ(config_->Exit(), S_OK);
  }
}

// A callback that calls back in while the transfer waits for it: every call
// that could change the transfer is refused, the transfer goes on.
TEST_F(PortavoConfigTest, CallsFromTheCallbackCannotChangeTheRunningTransfer) {
  ASSERT_EQ(Init(installFolder(), 3), S_OK);
  const fs::path archive = GoodArchive();
  RunningService();
  std::vector<HRESULT> answers;
  const fs::path elsewhere = dir_.path() / "elsewhere.zip";
  // Another client's object, reached in the middle of this transfer on the
  // same thread (as when the apartment pumps its messages while it waits
  // for the server to start): it cannot wait for this transfer, which waits
  // for it; its transfers are refused too, at once.
  const ComPtr<PortavoConfig> other = MakeConfig();
  AutomationString otherFolder(installFolder());
  ASSERT_EQ(other->Init(otherFolder.get(), 3, nullptr), S_OK);
  AutomationString otherArchive(Wide(elsewhere));
  StepRecorder callback(L"none", S_OK);
  callback.onFirstReport = [&] {
    answers.push_back(Init(installFolder(), 4));
    answers.push_back(Import(archive));
    answers.push_back(Export(elsewhere));
    answers.push_back(config_->Exit());
    answers.push_back(other->Export(otherArchive.get()));
    answers.push_back(other->Import(otherArchive.get()));
    nlohmann::json plan;
    answers.push_back(Preview(archive, 0, plan));
    AutomationString otherPlan;
    answers.push_back(other->PreviewImport(otherArchive.get(), 0, otherPlan.Receive()));
  };
  ASSERT_EQ(Init(installFolder(), 3, &callback), S_OK);
  EXPECT_EQ(Import(archive), S_OK) << testing::Narrow(LastError());
  EXPECT_EQ(answers, std::vector<HRESULT>(8, RPC_E_CALL_REJECTED));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_EQ(other->Export(otherArchive.get()), S_OK);
  EXPECT_EQ(other->Exit(), S_OK);
  // Once it is done, the object takes calls again.
  EXPECT_EQ(config_->Exit(), S_OK);
}

// A preview names what an import or restore would change and how the
// server runs, and changes nothing: not the files, not the registry, no
// backup, no scratch, no log file beyond Init's, the server neither stopped
// nor started.
TEST_F(PortavoConfigTest, PreviewNamesTheChangesAndChangesNothing) {
  ASSERT_EQ(Init(installFolder(), 3), S_OK);
  const fs::path archive = GoodArchive();
  testing::WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"1\"/>");
  ASSERT_EQ(WriteRegistryString(*registry_, RegistryRoot::kLocalMachine, testing::kServerBranch,
                                L"Port", L"1"),
            kRegOk);
  RunningService();
  // The installation as it is, the log files by name only: the preview logs
  // into Init's file and makes no other.
  const auto installation = [this] {
    auto files = testing::Snapshot(install_);
    for (auto& [name, content] : files) {
      if (name.rfind("logs", 0) == 0 && content != "<folder>") {
        content = "<log>";
      }
    }
    return files;
  };
  const auto before = installation();
  struct Case {
    const char* name;
    std::int32_t flags;
    const char* mode;
    bool diff;
  };
  const Case cases[] = {
      {"import", 0, "import", false},
      {"restore", kPreviewRestore, "restore", false},
      {"import with diffs", kPreviewWithDiff, "import", true},
      {"restore with diffs", kPreviewRestore | kPreviewWithDiff, "restore", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json plan;
    ASSERT_EQ(Preview(archive, c.flags, plan), S_OK) << testing::Narrow(LastError());
    EXPECT_EQ(plan["mode"], c.mode);
    EXPECT_EQ(plan["changed"], true);
    EXPECT_EQ(plan["server"], (nlohmann::json{{"runs", "service"}, {"wouldBeStopped", true}}));
    EXPECT_GE(plan["counts"]["registryValues"].get<int>(), 1);
    bool named = false;
    for (const nlohmann::json& change : plan["changes"]) {
      if (change.value("path", "") == testing::Native("config/VelastoreServer.xml").string()) {
        named = true;
        EXPECT_EQ(change["action"], "changed");
        EXPECT_EQ(change.contains("diff"), c.diff);
      }
    }
    EXPECT_TRUE(named) << plan.dump(2);
  }
  EXPECT_EQ(installation(), before);
  EXPECT_EQ(RegistryString(RegistryRoot::kLocalMachine, testing::kServerBranch, L"Port"), L"1");
  EXPECT_EQ(std::count(services_.calls.begin(), services_.calls.end(), "stop"), 0);
  EXPECT_EQ(std::count(services_.calls.begin(), services_.calls.end(), "start"), 0);
  EXPECT_EQ(LastBackup(), L"");

  // Once the import went through, the same archive changes nothing, and the
  // server would be left alone; a stopped service stays one.
  ASSERT_EQ(Import(archive), S_OK) << testing::Narrow(LastError());
  nlohmann::json plan;
  ASSERT_EQ(Preview(archive, 0, plan), S_OK) << testing::Narrow(LastError());
  EXPECT_EQ(plan["changed"], false);
  EXPECT_EQ(plan["changes"], nlohmann::json::array());
  EXPECT_EQ(plan["server"], (nlohmann::json{{"runs", "service"}, {"wouldBeStopped", false}}));
  services_ = FakeServiceManager();
  services_.Add(L"kvela3", kStopped);
  testing::WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"2\"/>");
  ASSERT_EQ(Preview(archive, 0, plan), S_OK) << testing::Narrow(LastError());
  EXPECT_EQ(plan["server"],
            (nlohmann::json{{"runs", "stopped service"}, {"wouldBeStopped", false}}));
  EXPECT_EQ(std::count(services_.calls.begin(), services_.calls.end(), "start"), 0);
}

// A refused archive answers S_FALSE with the import's own reason and no
// plan; the passphrase handed for a preview is dropped at its end, as a
// transfer's is.
TEST_F(PortavoConfigTest, PreviewRefusesAsTheImportDoesAndDropsThePassphrase) {
  ASSERT_EQ(Init(installFolder(), 3), S_OK);
  const fs::path archive = GoodArchive();
  RunningService();
  nlohmann::json plan;
  const fs::path missing = dir_.path() / "missing.zip";
  ASSERT_EQ(Import(missing), S_FALSE);
  const std::wstring importReason = LastError();
  EXPECT_EQ(Preview(missing, 0, plan), S_FALSE);
  EXPECT_TRUE(plan.is_null());
  EXPECT_EQ(LastError(), importReason);

  // A passphrase for an archive that is not encrypted: refused, and then
  // gone, so that the same preview goes through.
  AutomationString passphrase(L"secret");
  ASSERT_EQ(config_->SetPassphrase(passphrase.get()), S_OK);
  EXPECT_EQ(Preview(archive, 0, plan), S_FALSE);
  EXPECT_FALSE(LastError().empty());
  EXPECT_EQ(Preview(archive, 0, plan), S_OK) << testing::Narrow(LastError());
  EXPECT_EQ(plan["changed"], false);

  AutomationString path(Wide(archive));
  EXPECT_EQ(config_->PreviewImport(path.get(), 0, nullptr), E_POINTER);
  EXPECT_EQ(Scratch(), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(install_ / "backup"));
  EXPECT_EQ(std::count(services_.calls.begin(), services_.calls.end(), "stop"), 0);
}

// ImportArchive takes only the groups it is given (the backup still holds
// all), and with kImportIfChanged leaves the server alone when nothing
// would change: no backup, no stop. Both last for the one call.
TEST_F(PortavoConfigTest, ImportArchiveTakesItsGroupsAndLeavesAnUnchangedServerAlone) {
  ASSERT_EQ(Init(installFolder(), 3), S_OK);
  const fs::path archive = GoodArchive();
  RunningService();
  const auto stops = [this] {
    return std::count(services_.calls.begin(), services_.calls.end(), "stop");
  };
  std::int32_t applied = -1;
  ASSERT_EQ(ImportArchive(archive, kImportIfChanged, applied), S_OK)
      << testing::Narrow(LastError());
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(stops(), 0);
  EXPECT_EQ(LastBackup(), L"");
  EXPECT_FALSE(fs::exists(install_ / "backup"));
  EXPECT_EQ(Scratch(), std::vector<std::string>{});
  // The log's writer runs on a thread of its own.
  EXPECT_TRUE(testing::WaitUntil([this] {
    std::string logged;
    for (const auto& entry : fs::directory_iterator(install_ / "logs")) {
      logged += testing::ReadFile(entry.path());
    }
    return logged.find("Nothing to change; the server was not stopped.") != std::string::npos;
  }));

  // A change outside the groups taken is no change; inside, it is applied,
  // and only it.
  testing::WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"1\"/>");
  ASSERT_EQ(WriteRegistryString(*registry_, RegistryRoot::kLocalMachine, testing::kServerBranch,
                                L"Port", L"1"),
            kRegOk);
  ASSERT_EQ(ImportArchive(archive, kImportOnlyDatabases | kImportIfChanged, applied), S_OK);
  EXPECT_EQ(applied, 0);
  ASSERT_EQ(
      ImportArchive(archive, kImportRestore | kImportOnlyRegistry | kImportIfChanged, applied),
      S_OK)
      << testing::Narrow(LastError());
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(stops(), 1);
  EXPECT_EQ(RegistryString(RegistryRoot::kLocalMachine, testing::kServerBranch, L"Port"), L"389");
  EXPECT_EQ(testing::ReadFile(install_ / "config/VelastoreServer.xml"), "<Server port=\"1\"/>");
  const std::wstring backup = LastBackup();
  ASSERT_FALSE(backup.empty());
  EXPECT_EQ(testing::ReadArchiveEntry(backup, "config\\VelastoreServer.xml"),
            "<Server port=\"1\"/>");

  // Without kImportIfChanged it goes ahead whatever it changes, and of every
  // group again; the preview of one group shows only that group.
  nlohmann::json plan;
  ASSERT_EQ(Preview(archive, kImportOnlyRegistry, plan), S_OK) << testing::Narrow(LastError());
  EXPECT_EQ(plan["changed"], false);
  EXPECT_EQ(plan["groups"], nlohmann::json::array({"registry"}));
  ASSERT_EQ(ImportArchive(archive, 0, applied), S_OK) << testing::Narrow(LastError());
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(stops(), 2);
  EXPECT_EQ(testing::ReadFile(install_ / "config/VelastoreServer.xml"), "<Server port=\"389\"/>");
  ASSERT_EQ(ImportArchive(archive, 0, applied), S_OK);
  EXPECT_EQ(stops(), 3);

  // A flag it does not know is refused before anything happens.
  EXPECT_EQ(ImportArchive(archive, kPreviewWithDiff, applied), E_INVALIDARG);
  EXPECT_EQ(ImportArchive(archive, 64, applied), E_INVALIDARG);
  EXPECT_EQ(Preview(archive, kImportIfChanged, plan), E_INVALIDARG);
  AutomationString path(Wide(archive));
  EXPECT_EQ(config_->ImportArchive(path.get(), 0, nullptr), E_POINTER);
  EXPECT_EQ(stops(), 3);
}

TEST_F(PortavoConfigTest, RefusedManifestLeavesServerAloneAndNoScratch) {
  ASSERT_EQ(Init(installFolder(), 3), S_OK);
  const fs::path archive = dir_.path() / "bad.zip";
#ifdef _WIN32
  // An archive whose only entry is a manifest of another kind.
  zipFile zip = zipOpen64(archive.string().c_str(), APPEND_STATUS_CREATE);
  ASSERT_NE(zip, nullptr);
  constexpr std::string_view kManifest = "<Other/>";
  ASSERT_EQ(zipOpenNewFileInZip(zip, "content.xml", nullptr, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, Z_DEFAULT_COMPRESSION),
            ZIP_OK);
  ASSERT_EQ(zipWriteInFileInZip(zip, kManifest.data(), static_cast<unsigned>(kManifest.size())),
            ZIP_OK);
  // The entry must be closed before the archive is, since zipClose writes the directory that lists
  // the finished entries.
  ASSERT_EQ(zipCloseFileInZip(zip), ZIP_OK);
  ASSERT_EQ(zipClose(zip, nullptr), ZIP_OK);
#else
  // The script stands in single quotes for the shell, which leaves double quotes free for Python.
  // The path is passed as sys.argv[1] in quotes of its own, so blanks in it do no harm.
  const std::string command =
      "python3 -c 'import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1], \"w\")\n"
      "z.writestr(\"content.xml\", \"<Other/>\")\n"
      "z.close()' '" +
      archive.string() + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
#endif
  RunningService();
  EXPECT_EQ(Import(archive), S_FALSE);
  EXPECT_EQ(LastError(), config_->progress().CollectedText());
  EXPECT_NE(LastError().find(L"The manifest of the archive '" + Wide(archive) + L"' is refused"),
            std::wstring::npos)
      << testing::Narrow(LastError());
  EXPECT_EQ(Scratch(), std::vector<std::string>{});
  // The manifest is checked before the server is touched, so a refused archive causes neither a
  // stop nor a start.
  EXPECT_EQ(std::count(services_.calls.begin(), services_.calls.end(), "stop"), 0);
  EXPECT_EQ(std::count(services_.calls.begin(), services_.calls.end(), "start"), 0);
}

TEST_F(PortavoConfigTest, FailedStopSkipsTheCopyAndTheRestart) {
  ASSERT_EQ(Init(installFolder(), 3), S_OK);
  const fs::path archive = GoodArchive();
  testing::WriteFile(install_ / "config/VelastoreServer.xml", "<Server port=\"1\"/>");
  // The service does not answer the stop control in time.
  RunningService().stopError = kServiceErrorRequestTimeout;
  EXPECT_EQ(Import(archive), S_FALSE);
  EXPECT_FALSE(config_->controller().errorText().empty());
  // Nothing was copied, so the controller's text is the whole message. After a failed copy it
  // would be only the first part.
  EXPECT_EQ(LastError(), config_->controller().errorText());
  EXPECT_EQ(testing::ReadFile(install_ / "config/VelastoreServer.xml"), "<Server port=\"1\"/>");
  // A server that was not stopped must not be started.
  EXPECT_EQ(std::count(services_.calls.begin(), services_.calls.end(), "start"), 0);
  EXPECT_EQ(Scratch(), std::vector<std::string>{});
}

TEST_F(PortavoConfigTest, FailedCopyAndFailedRestartReportTheController) {
  ASSERT_EQ(Init(installFolder(), 3), S_OK);
  const fs::path archive = GoodArchive();
  FakeServiceManager::FakeService& service = RunningService();
  // The stop control is accepted, but the service stays pending. The controller then has to sleep,
  // which triggers the hook below at the one moment between the stop and the copy.
  service.statusAfterStop = kStopPending;
  // Disabled while it ran: it stops, but does not start again.
  service.config.startType = kServiceDisabled;
  // While the service stops, its configuration folder turns into a file:
  // the copy fails.
  onSleep_ = [this] {
    // Ending the pending state lets the controller go on to the copy, which then meets a file
    // where it needs a folder.
    services_.services[L"kvela3"].status = kStopped;
    fs::remove_all(install_ / "config");
    testing::WriteFile(install_ / "config", "not a folder");
    // Only the first sleep may do this; later ones, for instance during the rollback or the
    // restart, must find the hook empty.
    onSleep_ = nullptr;
  };
  EXPECT_EQ(Import(archive), S_FALSE);
  const std::wstring collected = config_->progress().CollectedText();
  EXPECT_NE(collected, L"");
  // The failed restart first, then why the import failed and that it was
  // rolled back.
  const std::wstring controllerText = config_->controller().errorText();
  EXPECT_FALSE(controllerText.empty());
  // The controller's text must come first, followed by a line break and then the reason of the
  // import, so the client sees both failures in one string.
  EXPECT_EQ(LastError().rfind(controllerText + L"\n", 0), 0u) << testing::Narrow(LastError());
  EXPECT_NE(LastError().find(L"The import was rolled back"), std::wstring::npos);
  // The restart is attempted although the copy failed, because the import had stopped the server
  // itself. The call is counted even though the disabled service refuses to start.
  EXPECT_EQ(std::count(services_.calls.begin(), services_.calls.end(), "start"), 1);
  EXPECT_EQ(Scratch(), std::vector<std::string>{});
}

TEST_F(PortavoConfigTest, ExportBeforeInitReportsTheEmptyFolder) {
  EXPECT_EQ(Export(dir_.path() / "a.zip"), S_FALSE);
  EXPECT_FALSE(LastError().empty());
  // A failed export must not leave a partial archive that could be taken for a good one.
  EXPECT_FALSE(fs::exists(dir_.path() / "a.zip"));
}

}  // namespace
}  // namespace portavo
