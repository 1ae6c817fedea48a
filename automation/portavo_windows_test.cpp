// portavo.exe as the system's COM runs it (here under Wine): registration
// and unregistration, activation from this process, two clients sharing
// one server process, a client that knows nothing but the type library,
// an encrypted archive through the fourth interface, and a client killed
// while it holds the server or in the middle of a transfer.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "automation/portavo_client.h"
#include "interface/portavo_ids.h"
#include "platform/processes/child_process.h"
#include "platform/processes/process_table.h"
#include "platform/registry/registry.h"
#include "testing/kill_process.h"
#include "testing/temp_dir.h"
#include "testing/wait_until.h"
#include "util/text.h"

// The system headers come last.
#include "platform/component/native_com_win32.h"
#include "portavo_idl.h"

namespace portavo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::wstring kClassKey = L"Software\\Classes\\CLSID\\" + GuidToString(kClsidPortavoConfig);
const std::wstring kLibraryKey = L"Software\\Classes\\TypeLib\\" + GuidToString(kPortavoLibraryId);
const std::wstring kProgIdKey = L"Software\\Classes\\Portavo.Config.1";
const std::wstring kIndependentProgIdKey = L"Software\\Classes\\Portavo.Config";

struct Run {
  int exitCode = -1;
  std::string output;
};

// Runs a program to its end; with `captureOutput` its output is kept. A
// program that uses COM must not have its output captured: under Wine a
// process it makes start (a local server is started by its client there)
// inherits its standard handles and may outlive it, so the pipe would not
// close.
Run RunProgram(const std::string& program, const std::vector<std::string>& arguments,
               bool captureOutput = false) {
  Run run;
  ChildProcess child;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  ChildStartOptions options;
  options.captureOutput = captureOutput;
  if (!child.Start(program, argv, options)) {
    ADD_FAILURE() << "cannot start " << program;
    return run;
  }
  if (captureOutput) {
    child.ReadOutput(run.output);
  }
  run.exitCode = child.Wait();
  return run;
}

int Portavo(const std::string& switchWord) {
  const Run run = RunProgram(PORTAVO_PROGRAM, {switchWord});
  EXPECT_EQ(run.exitCode, 0) << switchWord << ": " << run.output;
  return run.exitCode;
}

// The ids of the running processes of the program `name` (lower case).
std::vector<int> ProcessesNamed(std::wstring_view name) {
  std::vector<int> ids;
  std::vector<int> named;
  SystemProcessTable().ListProcessIds(ids);
  for (const int pid : ids) {
    std::string module;
    if (SystemProcessTable().ReadModuleName(pid, module) &&
        ToLowerText(Utf8ToWideLenient(module)) == name) {
      named.push_back(pid);
    }
  }
  return named;
}

std::vector<int> ServerProcesses() { return ProcessesNamed(L"portavo.exe"); }

bool RunningUnderWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Whether every server process ends (they end a moment after their last
// client lets go).
bool ServersEnd() {
  return testing::WaitUntil([] { return ServerProcesses().empty(); });
}

std::wstring ReadString(Registry& registry, const std::wstring& path,
                        const std::wstring& name = L"") {
  std::wstring text;
  EXPECT_EQ(ReadRegistryString(registry, RegistryRoot::kLocalMachine, path, name, text), kRegOk)
      << WideToUtf8Lenient(path);
  return text;
}

class PortavoWindowsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Portavo("/RegServer"); }
  static void TearDownTestSuite() { Portavo("/UnregServer"); }

  void SetUp() override {
    registry_ = OpenSystemRegistry();
    ASSERT_NE(registry_, nullptr);
    ASSERT_TRUE(ServersEnd()) << "a server of an earlier case still runs";
  }
  void TearDown() override { EndServers(); }

  // Ends the servers still running: one left behind would hold the next
  // case's activation.
  static void EndServers() {
    const std::vector<int> servers = ServerProcesses();
    for (const int pid : servers) {
      testing::KillProcess(pid);
    }
    // Wine's COM service keeps the class offer of a killed server and hands
    // it to the next client (RPC_S_SERVER_UNAVAILABLE); ended, it starts
    // afresh at the next activation. (Windows forgets the offer itself.)
    if (!servers.empty() && RunningUnderWine()) {
      for (const int pid : ProcessesNamed(L"rpcss.exe")) {
        testing::KillProcess(pid);
      }
    }
  }

  std::unique_ptr<Registry> registry_;
};

TEST_F(PortavoWindowsTest, RegistrationWritesTheClassAndTypeLibraryAndUnregistrationRemovesThem) {
  ASSERT_EQ(Portavo("/UnregServer"), 0);
  EXPECT_EQ(registry_->KeyExists(RegistryRoot::kLocalMachine, kClassKey), kRegNotFound);
  EXPECT_EQ(registry_->KeyExists(RegistryRoot::kLocalMachine, kLibraryKey), kRegNotFound);
  EXPECT_EQ(registry_->KeyExists(RegistryRoot::kLocalMachine, kProgIdKey), kRegNotFound);
  EXPECT_EQ(registry_->KeyExists(RegistryRoot::kLocalMachine, kIndependentProgIdKey), kRegNotFound);

  // Any mix of letter case.
  ASSERT_EQ(Portavo("-rEgSeRvEr"), 0);
  EXPECT_EQ(ReadString(*registry_, kClassKey), L"PortavoConfig Class");
  EXPECT_EQ(registry_->KeyExists(RegistryRoot::kLocalMachine, kClassKey + L"\\Programmable"),
            kRegOk);
  const std::wstring module =
      ReadString(*registry_, kClassKey + L"\\LocalServer32", L"ServerExecutable");
  EXPECT_TRUE(module.ends_with(L"\\portavo.exe")) << WideToUtf8Lenient(module);
  EXPECT_TRUE(fs::exists(fs::path(module)));
  EXPECT_EQ(ReadString(*registry_, kClassKey + L"\\LocalServer32"), L"\"" + module + L"\"");
  EXPECT_EQ(ReadString(*registry_, kClassKey + L"\\TypeLib"), GuidToString(kPortavoLibraryId));
  EXPECT_EQ(ReadString(*registry_, kClassKey + L"\\Version"), L"1.0");
  // The ProgIDs beside CLSID; the class key has nothing more.
  EXPECT_EQ(ReadString(*registry_, kProgIdKey), L"PortavoConfig Class");
  EXPECT_EQ(ReadString(*registry_, kProgIdKey + L"\\CLSID"), GuidToString(kClsidPortavoConfig));
  EXPECT_EQ(ReadString(*registry_, kIndependentProgIdKey + L"\\CLSID"),
            GuidToString(kClsidPortavoConfig));
  EXPECT_EQ(ReadString(*registry_, kIndependentProgIdKey + L"\\CurVer"), L"Portavo.Config.1");
  std::vector<std::wstring> below;
  ASSERT_EQ(registry_->ListSubkeys(RegistryRoot::kLocalMachine, kClassKey, below), kRegOk);
  EXPECT_EQ(below,
            (std::vector<std::wstring>{L"LocalServer32", L"Programmable", L"TypeLib", L"Version"}));
  // The system finds the class by either name.
  ::CLSID found{};
  EXPECT_EQ(CLSIDFromProgID(L"Portavo.Config", &found), S_OK);
  EXPECT_TRUE(IsEqualGUID(found, NativeGuid(kClsidPortavoConfig)));
  EXPECT_EQ(CLSIDFromProgID(L"Portavo.Config.1", &found), S_OK);
  EXPECT_TRUE(IsEqualGUID(found, NativeGuid(kClsidPortavoConfig)));
  // The type library, registered by the system from the program's resource.
  EXPECT_EQ(ReadString(*registry_, kLibraryKey + L"\\1.0"), L"PortavoLib");
  EXPECT_EQ(ReadString(*registry_, kLibraryKey + L"\\1.0\\0\\win64"), module);
  for (const IID& iid :
       {kIidIPortavoConfig, kIidIPortavoConfig2, kIidIPortavoConfig3, kIidIPortavoConfig4,
        kIidIPortavoConfig5, kIidIPortavoConfig6, kIidIPortavoConfig7, kIidIProgressCallback}) {
    const std::wstring key = L"Software\\Classes\\Interface\\" + GuidToString(iid);
    EXPECT_EQ(ReadString(*registry_, key + L"\\TypeLib"), GuidToString(kPortavoLibraryId));
  }

  ASSERT_EQ(Portavo("/UnregServer"), 0);
  EXPECT_EQ(registry_->KeyExists(RegistryRoot::kLocalMachine, kClassKey), kRegNotFound);
  EXPECT_EQ(registry_->KeyExists(RegistryRoot::kLocalMachine, L"Software\\Classes\\CLSID"), kRegOk);
  EXPECT_EQ(registry_->KeyExists(RegistryRoot::kLocalMachine, kLibraryKey), kRegNotFound);
  EXPECT_EQ(registry_->KeyExists(RegistryRoot::kLocalMachine, kProgIdKey), kRegNotFound);
  EXPECT_EQ(registry_->KeyExists(RegistryRoot::kLocalMachine, kIndependentProgIdKey), kRegNotFound);
  // Twice is fine.
  EXPECT_EQ(Portavo("/UnregServer"), 0);
  ASSERT_EQ(Portavo("/RegServer"), 0);
}

TEST_F(PortavoWindowsTest, ActivationStartsTheServerWhichEndsWithItsLastClient) {
  PortavoClient client;
  ASSERT_EQ(client.Activate(), S_OK);
  ASSERT_EQ(ServerProcesses().size(), 1u);
  std::wstring text = L"unset";
  EXPECT_EQ(client.GetLastError(text), S_OK);
  EXPECT_EQ(text, L"");
  // No server program in the folder: S_FALSE comes through as it is.
  const testing::TempDir folder;
  EXPECT_EQ(client.Init(folder.path().wstring(), 3, nullptr), S_FALSE);
  std::uint32_t count = 0;
  EXPECT_EQ(client.dispatch()->GetTypeInfoCount(&count), S_OK);
  EXPECT_EQ(count, 1u);
  client.Release();
  EXPECT_TRUE(ServersEnd());
}

TEST_F(PortavoWindowsTest, TwoClientsShareOneServerProcessUntilTheSecondLetsGo) {
  PortavoClient first;
  PortavoClient second;
  ASSERT_EQ(first.Activate(), S_OK);
  ASSERT_EQ(second.Activate(), S_OK);
  const std::vector<int> servers = ServerProcesses();
  ASSERT_EQ(servers.size(), 1u);
  first.Release();
  std::this_thread::sleep_for(1500ms);  // longer than the server's pause
  EXPECT_EQ(ServerProcesses(), servers);
  std::wstring text;
  EXPECT_EQ(second.GetLastError(text), S_OK);
  second.Release();
  EXPECT_TRUE(ServersEnd());
}

// Calls a method by name through IDispatch, as a script would.
class LateBound {
 public:
  explicit LateBound(::IDispatch* dispatch) : dispatch_(dispatch) {}

  ::DISPID Id(const wchar_t* name) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    ::DISPID id = DISPID_UNKNOWN;
    const ::HRESULT result = dispatch_->GetIDsOfNames(IID_NULL, names, 1, 0, &id);
    return SUCCEEDED(result) ? id : DISPID_UNKNOWN;
  }

  // The arguments in their order; the call's answer.
  ::HRESULT Call(const wchar_t* name, std::vector<VARIANT> arguments) {
    std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
    DISPPARAMS params{reversed.empty() ? nullptr : reversed.data(), nullptr,
                      static_cast<UINT>(reversed.size()), 0};
    const ::HRESULT result = dispatch_->Invoke(Id(name), IID_NULL, 0, DISPATCH_METHOD, &params,
                                               nullptr, nullptr, nullptr);
    for (VARIANT& value : arguments) {
      VariantClear(&value);
    }
    return result;
  }

  std::wstring LastError() { return OutText(L"GetLastError"); }

  // The text a method with one string out parameter gives.
  std::wstring OutText(const wchar_t* name) {
    ::BSTR text = nullptr;
    VARIANT out;
    VariantInit(&out);
    out.vt = VT_BYREF | VT_BSTR;
    out.pbstrVal = &text;
    DISPPARAMS params{&out, nullptr, 1, 0};
    EXPECT_EQ(dispatch_->Invoke(Id(name), IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr,
                                nullptr),
              S_OK);
    std::wstring result = text != nullptr ? std::wstring(text, SysStringLen(text)) : L"<null>";
    SysFreeString(text);
    return result;
  }

 private:
  ::IDispatch* dispatch_;
};

VARIANT Text(const std::wstring& text) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_BSTR;
  value.bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return value;
}

VARIANT Number(LONG number) {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_I4;
  value.lVal = number;
  return value;
}

VARIANT NoObject() {
  VARIANT value;
  VariantInit(&value);
  value.vt = VT_UNKNOWN;
  value.punkVal = nullptr;
  return value;
}

// The check text of an installation (files and both server branches).
std::string Check(const fs::path& install) {
  const Run run = RunProgram(PORTAVO_TRANSFER_PROBE, {"check", install.string()}, true);
  EXPECT_EQ(run.exitCode, 0) << run.output;
  return run.output;
}

TEST_F(PortavoWindowsTest, AClientOfTheTypeLibraryAloneExportsAndImports) {
  const testing::TempDir folder;
  const fs::path install = folder.path() / "install";
  const fs::path archive = folder.path() / "config.zip";
  ASSERT_EQ(RunProgram(PORTAVO_TRANSFER_PROBE, {"setup", install.string()}).exitCode, 0);
  const std::string before = Check(install);

  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  {
    NativePtr<::IDispatch> object;
    ASSERT_EQ(CoCreateInstance(NativeGuid(kClsidPortavoConfig), nullptr, CLSCTX_LOCAL_SERVER,
                               IID_IDispatch, object.ReceiveVoid()),
              S_OK);
    LateBound config(object.get());
    const std::vector<std::pair<const wchar_t*, ::DISPID>> ids = {
        {L"Init", 1},          {L"exit", 2},          {L"Import", 3},
        {L"EXPORT", 4},        {L"GetLastError", 5},  {L"Restore", 6},
        {L"GetLastBackup", 7}, {L"setpassphrase", 8}, {L"Nothing", DISPID_UNKNOWN}};
    for (const auto& [name, id] : ids) {
      EXPECT_EQ(config.Id(name), id) << WideToUtf8Lenient(name);
    }
    EXPECT_EQ(config.LastError(), L"");

    EXPECT_EQ(config.Call(L"Init", {Text(install.wstring()), Number(4), NoObject()}), S_OK);
    EXPECT_EQ(config.Call(L"Export", {Text(archive.wstring())}), S_OK)
        << WideToUtf8Lenient(config.LastError());
    EXPECT_TRUE(fs::is_regular_file(archive));
    // Imported back into the installation, which stays what it was.
    EXPECT_EQ(config.Call(L"Import", {Text(archive.wstring())}), S_OK)
        << WideToUtf8Lenient(config.LastError());
    EXPECT_EQ(Check(install), before);
    const std::wstring backup = config.OutText(L"GetLastBackup");
    EXPECT_TRUE(backup.starts_with((install / "backup" / "VelastoreBackup_").wstring()))
        << WideToUtf8Lenient(backup);
    EXPECT_TRUE(fs::is_regular_file(fs::path(backup)));
    // A failure answers S_FALSE, and the reason is in the last error.
    EXPECT_EQ(config.Call(L"Import", {Text((folder.path() / "missing.zip").wstring())}), S_FALSE);
    EXPECT_NE(config.LastError(), L"");
    // Wrong kinds of arguments are the dispatcher's to refuse.
    EXPECT_EQ(config.Call(L"Init", {Text(install.wstring())}), DISP_E_BADPARAMCOUNT);
    EXPECT_EQ(config.Call(L"Exit", {}), S_OK);

    // The dual interface's table, through the system's marshaling of the
    // registered type library.
    NativePtr<::IPortavoConfig3> typed;
    ASSERT_EQ(object->QueryInterface(NativeGuid(kIidIPortavoConfig3), typed.ReceiveVoid()), S_OK);
    ::BSTR path = SysAllocString(L"C:\\no\\such\\archive.zip");
    EXPECT_EQ(typed->Import(path), S_FALSE);
    SysFreeString(path);
    ::BSTR text = nullptr;
    EXPECT_EQ(typed->GetLastError(&text), S_OK);
    EXPECT_NE(SysStringLen(text), 0u);
    SysFreeString(text);
    text = nullptr;
    EXPECT_EQ(typed->GetLastBackup(&text), S_OK);  // the failed import wrote none
    EXPECT_EQ(SysStringLen(text), 0u);
    SysFreeString(text);
  }
  CoUninitialize();
  EXPECT_TRUE(ServersEnd());
  // The server's log (one time-stamped file per Init), written and closed
  // by its end.
  std::string log;
  for (const fs::directory_entry& entry : fs::directory_iterator(install / "logs")) {
    if (entry.path().filename().string().starts_with("KConfigTransfer_")) {
      log += testing::ReadFile(entry.path());
    }
  }
  EXPECT_NE(log.find("Import"), std::string::npos) << log;
}

// What a script host sees, first from here as a script host calls: an out
// parameter into a variant by reference, the last error as a property, and
// a failure of the script form as an automation exception with the reason.
// Then a VBScript run by the system's cscript creates the class by its
// ProgID and drives a transfer, checking Err after each call and ending
// with its result (cscript itself ends with 0 on an unhandled error).
TEST_F(PortavoWindowsTest, AScriptCreatesTheClassByNameAndLearnsWhyATransferFailed) {
  const testing::TempDir folder;
  const fs::path install = folder.path() / "install";
  const fs::path archive = folder.path() / "config.zip";
  const fs::path missing = folder.path() / "missing.zip";
  const fs::path empty = folder.path() / "empty";
  fs::create_directories(empty);
  ASSERT_EQ(RunProgram(PORTAVO_TRANSFER_PROBE, {"setup", install.string()}).exitCode, 0);
  const std::string before = Check(install);

  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  {
    ::CLSID clsid{};
    ASSERT_EQ(CLSIDFromProgID(L"Portavo.Config", &clsid), S_OK);
    NativePtr<::IDispatch> object;
    ASSERT_EQ(
        CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, object.ReceiveVoid()),
        S_OK);
    LateBound config(object.get());
    EXPECT_EQ(config.Call(L"Init", {Text(install.wstring()), Number(2), NoObject()}), S_OK);
    EXPECT_EQ(config.Call(L"Import", {Text(missing.wstring())}), S_FALSE);
    // GetLastError into a script's variable, which held a number.
    VARIANT variable;
    VariantInit(&variable);
    variable.vt = VT_I4;
    VARIANT reference;
    VariantInit(&reference);
    reference.vt = VT_BYREF | VT_VARIANT;
    reference.pvarVal = &variable;
    DISPPARAMS params{&reference, nullptr, 1, 0};
    ASSERT_EQ(object->Invoke(kDispidGetLastError, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr,
                             nullptr, nullptr),
              S_OK);
    ASSERT_EQ(variable.vt, VT_BSTR);
    const std::wstring reason(variable.bstrVal, SysStringLen(variable.bstrVal));
    VariantClear(&variable);
    EXPECT_NE(reason.find(missing.wstring()), std::wstring::npos) << WideToUtf8Lenient(reason);
    // The property, read as VBScript reads it.
    VARIANT value;
    VariantInit(&value);
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    ASSERT_EQ(
        object->Invoke(config.Id(L"LastError"), IID_NULL, 0, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                       &none, &value, nullptr, nullptr),
        S_OK);
    ASSERT_EQ(value.vt, VT_BSTR);
    EXPECT_EQ(std::wstring(value.bstrVal, SysStringLen(value.bstrVal)), reason);
    VariantClear(&value);
    // The script form raises.
    VARIANT path = Text(missing.wstring());
    DISPPARAMS one{&path, nullptr, 1, 0};
    EXCEPINFO exception{};
    EXPECT_EQ(object->Invoke(config.Id(L"ImportFrom"), IID_NULL, 0, DISPATCH_METHOD, &one, nullptr,
                             &exception, nullptr),
              DISP_E_EXCEPTION);
    VariantClear(&path);
    EXPECT_EQ(exception.scode, kPortavoTransferFailed);
    EXPECT_EQ(std::wstring(exception.bstrSource, SysStringLen(exception.bstrSource)),
              L"Portavo.Config");
    EXPECT_EQ(std::wstring(exception.bstrDescription, SysStringLen(exception.bstrDescription)),
              reason);
    SysFreeString(exception.bstrSource);
    SysFreeString(exception.bstrDescription);
    SysFreeString(exception.bstrHelpFile);
    EXPECT_EQ(config.Call(L"Exit", {}), S_OK);
  }
  CoUninitialize();
  ASSERT_TRUE(ServersEnd());

  const fs::path script = folder.path() / "transfer.vbs";
  testing::WriteFile(script, R"(Option Explicit
Dim config, reason, result
result = Run()
WScript.Quit result

' Each call, then Err: a failure's number says which step it was.
Function Run()
  On Error Resume Next
  Dim install, archive, missing, bare
  install = WScript.Arguments(0)
  archive = WScript.Arguments(1)
  missing = WScript.Arguments(2)
  bare = WScript.Arguments(3)
  Run = 10
  Set config = CreateObject("Portavo.Config")
  If Err.Number <> 0 Then Exit Function
  Run = 11
  config.Init install, 2, Nothing
  If Err.Number <> 0 Then Exit Function
  Run = 12
  config.Export archive
  If Err.Number <> 0 Then Exit Function
  Run = 13
  config.Import archive
  If Err.Number <> 0 Then Exit Function
  ' Import answers a failure without an error; GetLastError says why.
  Run = 14
  config.Import missing
  If Err.Number <> 0 Then Exit Function
  Run = 15
  reason = "none"
  config.GetLastError reason
  If Err.Number <> 0 Then Exit Function
  Run = 16
  If InStr(reason, missing) = 0 Then Exit Function
  Run = 17
  If config.LastError <> reason Then Exit Function
  ' The script form raises the failure with its reason.
  Run = 18
  config.ImportFrom missing
  If Err.Number <> &H80040200 Then Exit Function
  Run = 19
  If Err.Description <> reason Or Err.Source <> "Portavo.Config" Then Exit Function
  Err.Clear
  Run = 20
  config.Open bare, 2
  If Err.Number <> &H80040200 Then Exit Function
  Run = 21
  If InStr(Err.Description, "VelaServer.exe") = 0 Then Exit Function
  Err.Clear
  Run = 22
  config.Open install, 2
  If Err.Number <> 0 Then Exit Function
  Run = 23
  config.ExportTo archive
  If Err.Number <> 0 Then Exit Function
  Run = 24
  config.ImportFrom archive
  If Err.Number <> 0 Then Exit Function
  Run = 25
  config.Exit
  If Err.Number <> 0 Then Exit Function
  Set config = Nothing
  Run = 0
End Function
)");
  fs::remove(archive);
  const struct Run run = RunProgram("C:\\windows\\system32\\cscript.exe",
                                    {"//nologo", script.string(), install.string(),
                                     archive.string(), missing.string(), empty.string()});
  EXPECT_EQ(run.exitCode, 0) << "the step that failed";
  EXPECT_TRUE(fs::is_regular_file(archive));
  EXPECT_EQ(Check(install), before);
  EXPECT_TRUE(ServersEnd());
}

// The registered type library describes the later interfaces as a client
// compiled against them needs them: each a dual interface on the one
// before whose methods of its own have their dispatch ids, kinds and
// parameters.
TEST_F(PortavoWindowsTest, TheTypeLibraryHoldsTheLaterInterfacesWithTheirMethods) {
  struct Param {
    const wchar_t* name;
    VARTYPE type;
    USHORT direction;
  };
  struct Method {
    DISPID id;
    const wchar_t* name;
    INVOKEKIND kind;
    std::vector<Param> params;
  };
  struct Case {
    const char* name;
    IID iid;
    IID base;
    std::vector<Method> methods;
  };
  const Case cases[] = {
      {"IPortavoConfig4",
       kIidIPortavoConfig4,
       kIidIPortavoConfig3,
       {{kDispidSetPassphrase,
         L"SetPassphrase",
         INVOKE_FUNC,
         {{L"sPassphrase", VT_BSTR, PARAMFLAG_FIN}}}}},
      {"IPortavoConfig5",
       kIidIPortavoConfig5,
       kIidIPortavoConfig4,
       {{kDispidPreviewImport,
         L"PreviewImport",
         INVOKE_FUNC,
         {{L"sFilePath", VT_BSTR, PARAMFLAG_FIN},
          {L"lFlags", VT_I4, PARAMFLAG_FIN},
          {L"sPlan", VT_PTR, PARAMFLAG_FOUT}}}}},
      {"IPortavoConfig6",
       kIidIPortavoConfig6,
       kIidIPortavoConfig5,
       {{kDispidImportArchive,
         L"ImportArchive",
         INVOKE_FUNC,
         {{L"sFilePath", VT_BSTR, PARAMFLAG_FIN},
          {L"lFlags", VT_I4, PARAMFLAG_FIN},
          {L"lApplied", VT_PTR, PARAMFLAG_FOUT}}}}},
      {"IPortavoConfig7",
       kIidIPortavoConfig7,
       kIidIPortavoConfig6,
       {{kDispidLastError,
         L"LastError",
         INVOKE_PROPERTYGET,
         {{L"sError", VT_PTR, PARAMFLAG_FOUT | PARAMFLAG_FRETVAL}}},
        {kDispidOpen,
         L"Open",
         INVOKE_FUNC,
         {{L"sVelaAppPath", VT_BSTR, PARAMFLAG_FIN}, {L"lLogLevel", VT_I4, PARAMFLAG_FIN}}},
        {kDispidExportTo, L"ExportTo", INVOKE_FUNC, {{L"sFilePath", VT_BSTR, PARAMFLAG_FIN}}},
        {kDispidImportFrom, L"ImportFrom", INVOKE_FUNC, {{L"sFilePath", VT_BSTR, PARAMFLAG_FIN}}},
        {kDispidRestoreFrom,
         L"RestoreFrom",
         INVOKE_FUNC,
         {{L"sBackupPath", VT_BSTR, PARAMFLAG_FIN}}}}},
  };
  NativePtr<::ITypeLib> library;
  ASSERT_EQ(LoadRegTypeLib(NativeGuid(kPortavoLibraryId), kPortavoLibraryMajor,
                           kPortavoLibraryMinor, 0, library.Receive()),
            S_OK);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NativePtr<::ITypeInfo> dispatchSide;
    ASSERT_EQ(library->GetTypeInfoOfGuid(NativeGuid(c.iid), dispatchSide.Receive()), S_OK);
    HREFTYPE tableRef = 0;
    ASSERT_EQ(dispatchSide->GetRefTypeOfImplType(static_cast<UINT>(-1), &tableRef), S_OK);
    NativePtr<::ITypeInfo> table;
    ASSERT_EQ(dispatchSide->GetRefTypeInfo(tableRef, table.Receive()), S_OK);

    ::TYPEATTR* attributes = nullptr;
    ASSERT_EQ(table->GetTypeAttr(&attributes), S_OK);
    EXPECT_EQ(attributes->typekind, TKIND_INTERFACE);
    EXPECT_NE(attributes->wTypeFlags & TYPEFLAG_FDUAL, 0);
    EXPECT_EQ(static_cast<std::size_t>(attributes->cFuncs), c.methods.size());
    EXPECT_EQ(attributes->cImplTypes, 1);
    table->ReleaseTypeAttr(attributes);

    HREFTYPE baseRef = 0;
    ASSERT_EQ(table->GetRefTypeOfImplType(0, &baseRef), S_OK);
    NativePtr<::ITypeInfo> base;
    ASSERT_EQ(table->GetRefTypeInfo(baseRef, base.Receive()), S_OK);
    ASSERT_EQ(base->GetTypeAttr(&attributes), S_OK);
    EXPECT_TRUE(IsEqualGUID(attributes->guid, NativeGuid(c.base)));
    base->ReleaseTypeAttr(attributes);

    for (std::size_t m = 0; m < c.methods.size(); ++m) {
      const Method& expected = c.methods[m];
      SCOPED_TRACE(WideToUtf8Lenient(expected.name));
      ::FUNCDESC* method = nullptr;
      ASSERT_EQ(table->GetFuncDesc(static_cast<UINT>(m), &method), S_OK);
      EXPECT_EQ(method->memid, expected.id);
      EXPECT_EQ(method->invkind, expected.kind);
      EXPECT_EQ(method->elemdescFunc.tdesc.vt, VT_HRESULT);
      ASSERT_EQ(static_cast<std::size_t>(method->cParams), expected.params.size());
      for (std::size_t i = 0; i < expected.params.size(); ++i) {
        EXPECT_EQ(method->lprgelemdescParam[i].tdesc.vt, expected.params[i].type) << i;
        EXPECT_EQ(method->lprgelemdescParam[i].paramdesc.wParamFlags &
                      (PARAMFLAG_FIN | PARAMFLAG_FOUT | PARAMFLAG_FRETVAL),
                  expected.params[i].direction)
            << i;
      }
      ::BSTR names[5] = {};
      UINT count = 0;
      EXPECT_EQ(table->GetNames(method->memid, names, 5, &count), S_OK);
      table->ReleaseFuncDesc(method);
      ASSERT_EQ(count, expected.params.size() + 1);
      EXPECT_STREQ(names[0], expected.name);
      for (std::size_t i = 0; i < expected.params.size(); ++i) {
        EXPECT_STREQ(names[i + 1], expected.params[i].name);
      }
      for (::BSTR& name : names) {
        SysFreeString(name);
      }
    }
  }
}

// A system string that is freed when it goes.
class NativeString {
 public:
  explicit NativeString(const std::wstring& text)
      : text_(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}
  ~NativeString() { SysFreeString(text_); }
  NativeString(const NativeString&) = delete;
  NativeString& operator=(const NativeString&) = delete;
  ::BSTR get() const { return text_; }

 private:
  ::BSTR text_;
};

// Not ASCII, with a character past the first plane (a surrogate pair in
// UTF-16): the archive is encrypted under its UTF-8, whichever way it came.
const std::wstring kPassphrase = L"Z\u00FCrich \u263A \U0001F511 vela";
const std::string kPassphraseUtf8 = "Z\xC3\xBCrich \xE2\x98\xBA \xF0\x9F\x94\x91 vela";

// PreviewImport through the fifth interface's table and by name (the
// client library): the plan of an archive of the installation as it is
// changes nothing; a missing archive is refused with its reason. And
// ImportArchive through the sixth, asked to change something only: the same
// archive does nothing.
TEST_F(PortavoWindowsTest, APreviewAndAnUnchangedImportChangeNothing) {
  const testing::TempDir folder;
  const fs::path install = folder.path() / "install";
  const fs::path archive = folder.path() / "config.zip";
  ASSERT_EQ(RunProgram(PORTAVO_TRANSFER_PROBE, {"setup", install.string()}).exitCode, 0);
  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  {
    NativePtr<::IDispatch> object;
    ASSERT_EQ(CoCreateInstance(NativeGuid(kClsidPortavoConfig), nullptr, CLSCTX_LOCAL_SERVER,
                               IID_IDispatch, object.ReceiveVoid()),
              S_OK);
    NativePtr<::IPortavoConfig5> typed;
    ASSERT_EQ(object->QueryInterface(NativeGuid(kIidIPortavoConfig5), typed.ReceiveVoid()), S_OK);
    const NativeString installPath(install.wstring());
    const NativeString archivePath(archive.wstring());
    ASSERT_EQ(typed->Init(installPath.get(), 4, nullptr), S_OK);
    ASSERT_EQ(typed->Export(archivePath.get()), S_OK);
    const std::string before = Check(install);
    ::BSTR plan = nullptr;
    ASSERT_EQ(typed->PreviewImport(archivePath.get(), kPreviewWithDiff, &plan), S_OK);
    ASSERT_NE(plan, nullptr);
    const std::string text = WideToUtf8Lenient(plan);
    SysFreeString(plan);
    EXPECT_NE(text.find("\"changed\": false"), std::string::npos) << text;
    EXPECT_NE(text.find("\"wouldBeStopped\": false"), std::string::npos) << text;
    const NativeString missing((folder.path() / "missing.zip").wstring());
    plan = nullptr;
    EXPECT_EQ(typed->PreviewImport(missing.get(), 0, &plan), S_FALSE);
    EXPECT_EQ(SysStringLen(plan), 0u);
    SysFreeString(plan);

    PortavoClient client;
    ASSERT_EQ(client.Activate(), S_OK);
    ASSERT_EQ(client.Init(install.wstring(), 3, nullptr), S_OK);
    std::string byName;
    EXPECT_EQ(client.PreviewImport(archive.wstring(), kPreviewRestore, byName), S_OK);
    EXPECT_NE(byName.find("\"mode\": \"restore\""), std::string::npos) << byName;
    EXPECT_EQ(client.PreviewImport((folder.path() / "missing.zip").wstring(), 0, byName), S_FALSE);
    EXPECT_EQ(byName, "");
    EXPECT_NE(client.LastError().find(L"missing.zip"), std::wstring::npos);

    // The sixth interface: an import that would change nothing does
    // nothing, through the table and by name.
    NativePtr<::IPortavoConfig6> sixth;
    ASSERT_EQ(object->QueryInterface(NativeGuid(kIidIPortavoConfig6), sixth.ReceiveVoid()), S_OK);
    LONG applied = -1;
    EXPECT_EQ(sixth->ImportArchive(archivePath.get(), kImportIfChanged, &applied), S_OK);
    EXPECT_EQ(applied, 0);
    EXPECT_EQ(sixth->ImportArchive(archivePath.get(), 64, &applied), E_INVALIDARG);
    bool appliedByName = true;
    EXPECT_EQ(
        client.ImportArchive(archive.wstring(),
                             kImportRestore | kImportOnlyConfig | kImportIfChanged, appliedByName),
        S_OK);
    EXPECT_FALSE(appliedByName);
    EXPECT_EQ(client.Exit(), S_OK);
    client.Release();
    EXPECT_EQ(Check(install), before);
    EXPECT_FALSE(fs::exists(install / "backup") && !fs::is_empty(install / "backup"));
    EXPECT_EQ(typed->Exit(), S_OK);
  }
  CoUninitialize();
  ASSERT_TRUE(ServersEnd());
}

TEST_F(PortavoWindowsTest, AnEncryptedArchiveThroughTheFourthInterfaceOpensOnlyWithItsPassphrase) {
  const testing::TempDir folder;
  const fs::path install = folder.path() / "install";
  const fs::path archive = folder.path() / "config.zip";
  const fs::path passphraseFile = folder.path() / "passphrase.txt";
  testing::WriteFile(passphraseFile, kPassphraseUtf8);
  ASSERT_EQ(RunProgram(PORTAVO_TRANSFER_PROBE, {"setup", install.string()}).exitCode, 0);
  const std::string exported = Check(install);
  const std::string needed = "The archive is encrypted: give its passphrase";
  const std::string wrong = "The passphrase does not open this archive.";
  std::string changed;
  std::wstring backup;

  ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
  {
    NativePtr<::IDispatch> object;
    ASSERT_EQ(CoCreateInstance(NativeGuid(kClsidPortavoConfig), nullptr, CLSCTX_LOCAL_SERVER,
                               IID_IDispatch, object.ReceiveVoid()),
              S_OK);
    NativePtr<::IPortavoConfig4> typed;
    ASSERT_EQ(object->QueryInterface(NativeGuid(kIidIPortavoConfig4), typed.ReceiveVoid()), S_OK);
    LateBound config(object.get());
    const auto lastError = [&] { return WideToUtf8Lenient(config.LastError()); };

    // Through the table: the export writes the archive under the passphrase.
    const NativeString installPath(install.wstring());
    const NativeString archivePath(archive.wstring());
    ASSERT_EQ(typed->Init(installPath.get(), 4, nullptr), S_OK);
    const NativeString passphrase(kPassphrase);
    EXPECT_EQ(typed->SetPassphrase(passphrase.get()), S_OK);
    ASSERT_EQ(typed->Export(archivePath.get()), S_OK) << lastError();
    testing::WriteFile(install / "databases" / "userdatabase.db", "changed");
    changed = Check(install);

    // The passphrase was the export's alone; a wrong one (by name) and one
    // dropped with a null string do not open the archive either, and each
    // refusal changes nothing.
    EXPECT_EQ(typed->Import(archivePath.get()), S_FALSE);
    EXPECT_NE(lastError().find(needed), std::string::npos) << lastError();
    EXPECT_EQ(config.Call(L"SetPassphrase", {Text(L"Z\u00FCrich \u263A \U0001F511 Vela")}), S_OK);
    EXPECT_EQ(config.Call(L"Import", {Text(archive.wstring())}), S_FALSE);
    EXPECT_NE(lastError().find(wrong), std::string::npos) << lastError();
    EXPECT_EQ(config.Call(L"SetPassphrase", {Text(kPassphrase)}), S_OK);
    EXPECT_EQ(typed->SetPassphrase(nullptr), S_OK);
    EXPECT_EQ(config.Call(L"Import", {Text(archive.wstring())}), S_FALSE);
    EXPECT_NE(lastError().find(needed), std::string::npos) << lastError();
    EXPECT_EQ(Check(install), changed);
    EXPECT_EQ(config.OutText(L"GetLastBackup"), L"");
    EXPECT_FALSE(fs::exists(install / "backup") && !fs::is_empty(install / "backup"));

    // By name with the right one: applied.
    EXPECT_EQ(config.Call(L"SetPassphrase", {Text(kPassphrase)}), S_OK);
    EXPECT_EQ(config.Call(L"Import", {Text(archive.wstring())}), S_OK) << lastError();
    EXPECT_EQ(Check(install), exported);
    backup = config.OutText(L"GetLastBackup");
    EXPECT_EQ(typed->Exit(), S_OK);
  }
  CoUninitialize();
  ASSERT_TRUE(ServersEnd());

  // The archive and the import's backup open with the passphrase's UTF-8,
  // as portavoctl and the other system give it, and not without.
  ASSERT_TRUE(fs::is_regular_file(fs::path(backup))) << WideToUtf8Lenient(backup);
  for (const fs::path& written : {archive, fs::path(backup)}) {
    SCOPED_TRACE(written.string());
    const auto plain =
        RunProgram(PORTAVO_TRANSFER_PROBE, {"import", install.string(), written.string()}, true);
    EXPECT_EQ(plain.exitCode, 1);
    EXPECT_NE(plain.output.find(needed), std::string::npos) << plain.output;
    const auto opened =
        RunProgram(PORTAVO_TRANSFER_PROBE,
                   {"import", install.string(), written.string(), passphraseFile.string()}, true);
    EXPECT_EQ(opened.exitCode, 0) << opened.output;
  }
  EXPECT_EQ(Check(install), changed);  // the backup, applied last
}

// Starts the disabled case `name` of this program in a process of its own,
// with `environment` added to ours: a client to be killed.
bool StartClientCase(ChildProcess& process, const std::string& name,
                     std::vector<std::string> environment) {
  const std::optional<std::string> self = RunningExecutablePath();
  if (!self) {
    return false;
  }
  ChildStartOptions options;
  options.environment = std::move(environment);
  return process.Start(*self,
                       {*self, "--gtest_also_run_disabled_tests",
                        "--gtest_filter=PortavoWindowsTest.DISABLED_" + name},
                       options);
}

// The client of the next case, in a process of its own: activates, says
// so through the file PORTAVO_TEST_READY names, and holds the server until
// it is killed.
TEST_F(PortavoWindowsTest, DISABLED_HoldTheServer) {
  const char* ready = std::getenv("PORTAVO_TEST_READY");
  ASSERT_NE(ready, nullptr);
  PortavoClient client;
  ASSERT_EQ(client.Activate(), S_OK);
  std::wstring text;
  ASSERT_EQ(client.GetLastError(text), S_OK);
  testing::WriteFile(ready, "holding");
  std::this_thread::sleep_for(120s);
}

TEST_F(PortavoWindowsTest, AClientKilledWhileItHoldsTheServerLeavesItServingOthers) {
  const testing::TempDir folder;
  const fs::path ready = folder.path() / "ready";
  ChildProcess holder;
  ASSERT_TRUE(StartClientCase(holder, "HoldTheServer", {"PORTAVO_TEST_READY=" + ready.string()}));
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(ready); }));
  const std::vector<int> servers = ServerProcesses();
  ASSERT_EQ(servers.size(), 1u);

  ASSERT_TRUE(testing::KillProcess(holder.pid()));
  holder.Wait();
  // The same server takes the next client and serves it whole.
  PortavoClient client;
  ASSERT_EQ(client.Activate(), S_OK);
  EXPECT_EQ(ServerProcesses(), servers);
  std::wstring text = L"unset";
  EXPECT_EQ(client.GetLastError(text), S_OK);
  EXPECT_EQ(text, L"");
  EXPECT_EQ(client.Init(folder.path().wstring(), 3, nullptr), S_FALSE);
  EXPECT_EQ(client.Exit(), S_OK);
  client.Release();
  // The system releases what the killed client held only after its pings
  // are missed (minutes on Windows); TearDown ends the server meanwhile.
}

// The client of the next case, in a process of its own: exports the
// installation PORTAVO_TEST_INSTALL names into PORTAVO_TEST_ARCHIVE with a
// progress callback that, at its first report, says so through the file
// PORTAVO_TEST_READY names and then does not return until it is killed.
TEST_F(PortavoWindowsTest, DISABLED_ExportAndHangInTheCallback) {
  const char* ready = std::getenv("PORTAVO_TEST_READY");
  const char* install = std::getenv("PORTAVO_TEST_INSTALL");
  const char* archive = std::getenv("PORTAVO_TEST_ARCHIVE");
  ASSERT_TRUE(ready != nullptr && install != nullptr && archive != nullptr);
  PortavoClient client;
  ASSERT_EQ(client.Activate(), S_OK);
  const ComPtr<ProgressCallback> callback =
      ProgressCallback::Create([ready](std::int32_t, std::int32_t, std::wstring_view) {
        testing::WriteFile(ready, "in the callback");
        std::this_thread::sleep_for(120s);
      });
  ASSERT_EQ(client.Init(Utf8ToWideLenient(install), 4, callback.get()), S_OK);
  client.Export(Utf8ToWideLenient(archive));
}

TEST_F(PortavoWindowsTest, AClientKilledInTheMiddleOfAnExportStopsItAndTheServerServesOthers) {
  const testing::TempDir folder;
  const fs::path install = folder.path() / "install";
  const fs::path archive = folder.path() / "config.zip";
  const fs::path ready = folder.path() / "ready";
  ASSERT_EQ(RunProgram(PORTAVO_TRANSFER_PROBE, {"setup", install.string()}).exitCode, 0);
  ChildProcess client;
  ASSERT_TRUE(StartClientCase(
      client, "ExportAndHangInTheCallback",
      {"PORTAVO_TEST_READY=" + ready.string(), "PORTAVO_TEST_INSTALL=" + install.string(),
       "PORTAVO_TEST_ARCHIVE=" + archive.string()}));
  ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(ready); }));
  const std::vector<int> servers = ServerProcesses();
  ASSERT_EQ(servers.size(), 1u);

  ASSERT_TRUE(testing::KillProcess(client.pid()));
  client.Wait();
  // The server's call to the callback comes back as the client's end: the
  // export stops and leaves no archive, and the server serves the next
  // client whole.
  const auto logText = [&] {
    std::string log;
    for (const fs::directory_entry& entry : fs::directory_iterator(install / "logs")) {
      log += testing::ReadFile(entry.path());
    }
    return log;
  };
  EXPECT_TRUE(testing::WaitUntil([&] {
    return logText().find("progress callback is gone") != std::string::npos;
  })) << logText();
  PortavoClient next;
  ASSERT_EQ(next.Activate(), S_OK);
  EXPECT_EQ(ServerProcesses(), servers);
  std::wstring text = L"unset";
  EXPECT_EQ(next.GetLastError(text), S_OK);
  EXPECT_EQ(text, L"");
  EXPECT_EQ(next.Init(install.wstring(), 4, nullptr), S_OK);
  EXPECT_EQ(next.Export((folder.path() / "next.zip").wstring()), S_OK);
  EXPECT_EQ(next.Exit(), S_OK);
  next.Release();
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_TRUE(fs::is_regular_file(folder.path() / "next.zip"));
  // The server keeps the killed client's references until the system
  // gives up on it (minutes), and its log open meanwhile.
  EndServers();
}

// The client of the next case, in a process of its own: imports
// PORTAVO_TEST_ARCHIVE into the installation PORTAVO_TEST_INSTALL with a
// progress callback that, at the first report of the step PORTAVO_TEST_STEP,
// says so through the file PORTAVO_TEST_READY names and then does not
// return until it is killed.
TEST_F(PortavoWindowsTest, DISABLED_ImportAndHangInTheCallback) {
  const char* ready = std::getenv("PORTAVO_TEST_READY");
  const char* install = std::getenv("PORTAVO_TEST_INSTALL");
  const char* archive = std::getenv("PORTAVO_TEST_ARCHIVE");
  const char* step = std::getenv("PORTAVO_TEST_STEP");
  ASSERT_TRUE(ready != nullptr && install != nullptr && archive != nullptr && step != nullptr);
  PortavoClient client;
  ASSERT_EQ(client.Activate(), S_OK);
  const std::wstring hangAt = Utf8ToWideLenient(step);
  const ComPtr<ProgressCallback> callback =
      ProgressCallback::Create([ready, hangAt](std::int32_t, std::int32_t, std::wstring_view info) {
        if (info == hangAt) {
          testing::WriteFile(ready, "in the callback");
          std::this_thread::sleep_for(120s);
        }
      });
  ASSERT_EQ(client.Init(Utf8ToWideLenient(install), 4, callback.get()), S_OK);
  client.Import(Utf8ToWideLenient(archive));
}

// A client killed while the server waits in its callback, before the
// server is stopped and after: the import stops as a cancel does (nothing
// changed before, the archive applied whole after; never a mixture), and
// the same server serves the next client whole.
TEST_F(PortavoWindowsTest, AClientKilledInTheMiddleOfAnImportLeavesTheInstallationWhole) {
  struct Case {
    const char* step;
    bool applied;  // before the stop nothing changes; after, the import goes through
  };
  for (const Case c : {Case{"unpack", false}, Case{"apply", true}}) {
    SCOPED_TRACE(c.step);
    const testing::TempDir folder;
    const fs::path install = folder.path() / "install";
    const fs::path archive = folder.path() / "config.zip";
    const fs::path ready = folder.path() / "ready";
    ASSERT_EQ(RunProgram(PORTAVO_TRANSFER_PROBE, {"setup", install.string()}).exitCode, 0);
    ASSERT_EQ(
        RunProgram(PORTAVO_TRANSFER_PROBE, {"export", install.string(), archive.string()}).exitCode,
        0);
    const std::string exported = Check(install);
    testing::WriteFile(install / "databases" / "userdatabase.db", "changed");
    const std::string changed = Check(install);

    ChildProcess client;
    ASSERT_TRUE(StartClientCase(
        client, "ImportAndHangInTheCallback",
        {"PORTAVO_TEST_READY=" + ready.string(), "PORTAVO_TEST_INSTALL=" + install.string(),
         "PORTAVO_TEST_ARCHIVE=" + archive.string(), std::string("PORTAVO_TEST_STEP=") + c.step}));
    ASSERT_TRUE(testing::WaitUntil([&] { return fs::exists(ready); }));
    const std::vector<int> servers = ServerProcesses();
    ASSERT_EQ(servers.size(), 1u);

    ASSERT_TRUE(testing::KillProcess(client.pid()));
    client.Wait();
    // The next client's call is served once the import's call has ended:
    // the server takes one call at a time.
    PortavoClient next;
    ASSERT_EQ(next.Activate(), S_OK);
    EXPECT_EQ(ServerProcesses(), servers);
    EXPECT_EQ(next.Init(install.wstring(), 4, nullptr), S_OK);
    std::string log;
    for (const fs::directory_entry& entry : fs::directory_iterator(install / "logs")) {
      log += testing::ReadFile(entry.path());
    }
    EXPECT_NE(log.find("progress callback is gone"), std::string::npos) << log;
    EXPECT_EQ(Check(install), c.applied ? exported : changed) << log;
    for (const auto& entry : fs::recursive_directory_iterator(install)) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.starts_with("~mc") || name.starts_with(".~p")) << name;
    }
    // The next client's own import goes through.
    EXPECT_EQ(next.Import(archive.wstring()), S_OK);
    EXPECT_EQ(Check(install), exported);
    EXPECT_EQ(next.Exit(), S_OK);
    next.Release();
    // The server keeps the killed client's references until the system
    // gives up on it (minutes), and its log open meanwhile.
    EndServers();
    ASSERT_TRUE(ServersEnd());
  }
}

}  // namespace
}  // namespace portavo
