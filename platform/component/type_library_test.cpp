/*
 * Checks name lookup and calls against a small sample description, then class and type library
 * registration against an in-memory registry. The call tests build variants by hand in the
 * caller's reversed order and look at what the callback receives, what reaches the caller's places
 * and which error each wrong call gets. The registration tests run once per scope: they plant
 * leftovers, register, read the keys back, unregister and confirm what is gone and what stays. On
 * Windows the type library keys are left out of this and only the class registration is checked.
 */
#include "platform/component/type_library.h"

#include <gtest/gtest.h>

#include "platform/component/class_registration.h"
#include "util/text.h"

namespace portavo {
namespace {

// The identifiers differ in their last byte alone, so a mix-up between library, interface and
// class shows as a wrong key or a failed lookup.
constexpr GUID kLibraryId{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0, 0, 0, 0, 0, 1}};
constexpr IID kDualId{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0, 0, 0, 0, 0, 2}};
constexpr IID kCallbackId{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0, 0, 0, 0, 0, 3}};
constexpr IID kPlainId{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0, 0, 0, 0, 0, 4}};
constexpr CLSID kClassId{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0, 0, 0, 0, 0, 5}};

// The three interfaces cover the cases registration tells apart: dual with automation, automation
// alone, and neither flag. The methods cover in, out and kRetval parameters. The object is static
// because FindInterface returns pointers into it.
const TypeLibraryDescription& Library() {
  static const TypeLibraryDescription library{
      L"SampleLib",
      kLibraryId,
      1,
      0,
      {{L"ISample",
        kDualId,
        kTypeFlagDual | kTypeFlagOleAutomation,
        true,
        {{L"Init",
          1,
          {{L"sPath", ParamType::kString, ParamDirection::kIn},
           {L"lLevel", ParamType::kInt32, ParamDirection::kIn},
           {L"pCallBack", ParamType::kUnknown, ParamDirection::kIn}}},
         {L"GetLastError", 5, {{L"sError", ParamType::kString, ParamDirection::kOut}}},
         {L"LastError", 11, {{L"sError", ParamType::kString, ParamDirection::kRetval}}, true}}},
       {L"ICallback", kCallbackId, kTypeFlagOleAutomation, false, {}},
       {L"IPlain", kPlainId, 0, false, {}}},
      {{L"Sample", kClassId, kDualId}}};
  return library;
}

// Dereferences without a check, so kDualId must stay among the library's interfaces.
const InterfaceDescription& Sample() { return *Library().FindInterface(kDualId); }

TEST(TypeLibraryTest, IdsOfNamesIgnoreCaseAndNameParameters) {
  // "init" finds Init, whose id is 1. "LLEVEL" finds its second parameter, whose position is also
  // 1, so the two equal ids have different origins. "nothing" fails the lookup as a whole but
  // leaves the ids before it in place.
  const char16_t* names[] = {u"init", u"LLEVEL", u"nothing"};
  DISPID ids[3];
  EXPECT_EQ(IdsOfNamesFromDescription(Sample(), names, 3, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], 1);
  EXPECT_EQ(ids[1], 1);
  EXPECT_EQ(ids[2], kDispidUnknown);
  // Here the method name itself is unknown. The count is 1, so only ids[0] is rewritten, from the
  // 1 of the lookup above to kDispidUnknown.
  const char16_t* unknown[] = {u"Export"};
  EXPECT_EQ(IdsOfNamesFromDescription(Sample(), unknown, 1, ids), DISP_E_UNKNOWNNAME);
  EXPECT_EQ(ids[0], kDispidUnknown);
}

TEST(TypeLibraryTest, InvokeHandsOverArgumentsInParameterOrder) {
  // Arguments arrive last first.
  Variant arguments[3] = {MakeObjectVariant(nullptr), MakeIntVariant(3), Variant{}};
  arguments[2].type = kVtBstr;  // a null string
  // The members are the arguments, the ids of named arguments, the argument count and the named
  // count.
  DispParams params{arguments, nullptr, 3, 0};
  // A start value other than "" shows that the callback really ran and that the null string was
  // read as empty.
  std::wstring path = L"unset";
  std::int32_t level = 0;
  const HRESULT result =
      InvokeFromDescription(Sample(), 1, kIidNull, kDispatchMethod, &params, nullptr,
                            [&](const MethodDescription& method, DispatchArguments& args) {
                              EXPECT_EQ(method.name, L"Init");
                              path = args.String(0);
                              level = args.Int32(1);
                              EXPECT_EQ(args.Object(2), nullptr);
                              // A success code other than S_OK, to show that the callback's result
                              // comes back unchanged.
                              return S_FALSE;
                            });
  EXPECT_EQ(result, S_FALSE);
  EXPECT_EQ(path, L"");
  EXPECT_EQ(level, 3);

  // Null at first, so that a string allocated by the call can be told from none at all.
  BSTR error = nullptr;
  Variant out;
  out.type = kVtByRef | kVtBstr;
  out.textRef = &error;
  DispParams outParams{&out, nullptr, 1, 0};
  // This is the overload without a result, so the null before the callback stands for
  // `argumentError`.
  EXPECT_EQ(InvokeFromDescription(Sample(), 5, kIidNull, kDispatchMethod, &outParams, nullptr,
                                  [](const MethodDescription&, DispatchArguments& args) {
                                    args.SetOutString(0, L"");
                                    return S_OK;
                                  }),
            S_OK);
  // An empty text, not a null one.
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(AutomationStringLength(error), 0u);
  // The string set through a typed reference belongs to the caller, hence the test frees it.
  FreeAutomationString(error);
}

// What a script host passes: its variable by reference for an out
// parameter (holding what the script put there before), and a property read
// as a method call and a property get at once.
TEST(TypeLibraryTest, AScriptsVariantTakesAnOutValueAndAPropertyItsResult) {
  // Serves both the out parameter of GetLastError and the kRetval of LastError: each is parameter
  // 0 of its method, and SetOutString finds the right place for it.
  const auto answer = [](const MethodDescription&, DispatchArguments& args) {
    args.SetOutString(0, L"the reason");
    return S_OK;
  };
  // Holds a string beforehand, so the call has to replace a value that owns memory.
  Variant variable = MakeStringVariant(L"what the script held");
  Variant reference;
  reference.type = kVtByRef | kVtVariant;
  reference.variantRef = &variable;
  DispParams byReference{&reference, nullptr, 1, 0};
  ASSERT_EQ(
      InvokeFromDescription(Sample(), 5, kIidNull, kDispatchMethod, &byReference, nullptr, answer),
      S_OK);
  ASSERT_EQ(variable.type, kVtBstr);
  EXPECT_EQ(AutomationStringToWide(variable.text), L"the reason");
  ClearVariant(variable);
  // A variant reference that points nowhere does not fit an out parameter, so the call is refused
  // before `answer` runs.
  reference.variantRef = nullptr;
  // Starts at 9 so that the 0 expected below must have been written by the call; the one argument
  // has index 0.
  std::uint32_t argumentError = 9;
  EXPECT_EQ(InvokeFromDescription(Sample(), 5, kIidNull, kDispatchMethod, &byReference,
                                  &argumentError, answer),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(argumentError, 0u);

  // Filled with a number first, to show that a property read replaces the whole result variant,
  // its type included.
  Variant result = MakeIntVariant(7);
  // Both flags are set, yet the member is found because a property needs just its own flag among
  // them. The null parameters count as a call without arguments.
  EXPECT_EQ(InvokeFromDescription(Sample(), 11, kIidNull, kDispatchMethod | kDispatchPropertyGet,
                                  nullptr, &result, nullptr, answer),
            S_OK);
  ASSERT_EQ(result.type, kVtBstr);
  EXPECT_EQ(AutomationStringToWide(result.text), L"the reason");
  ClearVariant(result);
  // Without a place for the value the read still succeeds.
  EXPECT_EQ(InvokeFromDescription(Sample(), 11, kIidNull, kDispatchPropertyGet, nullptr, nullptr,
                                  nullptr, answer),
            S_OK);
  // A property is read, not called, and takes no argument.
  EXPECT_EQ(InvokeFromDescription(Sample(), 11, kIidNull, kDispatchMethod, nullptr, &result,
                                  nullptr, answer),
            DISP_E_MEMBERNOTFOUND);
  // LastError has one parameter, but it is a kRetval and is not passed. The expected count is
  // therefore 0, and a single argument is one too many.
  Variant extra = MakeIntVariant(1);
  DispParams one{&extra, nullptr, 1, 0};
  EXPECT_EQ(InvokeFromDescription(Sample(), 11, kIidNull, kDispatchPropertyGet, &one, &result,
                                  nullptr, answer),
            DISP_E_BADPARAMCOUNT);
  // The result was cleared after the successful read, and the two refused calls since then have
  // not written to it.
  EXPECT_EQ(result.type, kVtEmpty);
}

TEST(TypeLibraryTest, InvokeRefusesWrongCalls) {
  Variant text = MakeStringVariant(L"x");
  Variant number = MakeIntVariant(1);
  // An empty variant is accepted for the object parameter, so in the cases below it is never the
  // cause of a refusal.
  Variant none;
  // Reversed as a caller would pass it: pCallBack, lLevel, sPath.
  Variant init[3] = {none, number, text};
  Variant swapped[3] = {none, text, number};
  DISPID named = 0;
  // The callback for calls that must be refused; reaching it fails the test even if the returned
  // code happened to match.
  const auto never = [](const MethodDescription&, DispatchArguments&) {
    ADD_FAILURE() << "called";
    return S_OK;
  };
  // Each case departs from a valid call to Init in one respect, so the expected code can be traced
  // to a single check.
  const struct {
    const char* name;
    DISPID id;
    IID iid;
    std::uint16_t flags;
    DispParams params;
    HRESULT expected;
  } cases[] = {
      {"unknown member",
       9,
       kIidNull,
       kDispatchMethod,
       {init, nullptr, 3, 0},
       DISP_E_MEMBERNOTFOUND},
      {"not a method call",
       1,
       kIidNull,
       kDispatchPropertyGet,
       {init, nullptr, 3, 0},
       DISP_E_MEMBERNOTFOUND},
      {"interface id", 1, kDualId, kDispatchMethod, {init, nullptr, 3, 0}, DISP_E_UNKNOWNINTERFACE},
      {"too few", 1, kIidNull, kDispatchMethod, {init, nullptr, 2, 0}, DISP_E_BADPARAMCOUNT},
      {"named", 1, kIidNull, kDispatchMethod, {init, &named, 3, 1}, DISP_E_NONAMEDARGS},
      {"types swapped",
       1,
       kIidNull,
       kDispatchMethod,
       {swapped, nullptr, 3, 0},
       DISP_E_TYPEMISMATCH},
  };
  // Copies each case, because the call takes a pointer to non-const DispParams and the table is
  // const.
  for (auto c : cases) {
    std::uint32_t argumentError = 99;
    EXPECT_EQ(
        InvokeFromDescription(Sample(), c.id, c.iid, c.flags, &c.params, &argumentError, never),
        c.expected)
        << c.name;
    // In `swapped` the number sits at index 2, where sPath is read. As sPath is the first
    // parameter checked, its index is reported and the misplaced string at index 1 is not reached.
    if (c.expected == DISP_E_TYPEMISMATCH) {
      EXPECT_EQ(argumentError, 2u) << "the string parameter comes last in the array";
    }
  }
  ClearVariant(text);
}

// An empty `name` means the key's default value. A failed read is recorded with the path and the
// test goes on, so one run can show several wrong keys.
std::wstring Read(Registry& registry, RegistryRoot root, const std::wstring& path,
                  const std::wstring& name = L"") {
  std::wstring text;
  EXPECT_EQ(ReadRegistryString(*&registry, root, path, name, text), kRegOk) << path;
  return text;
}

// The parameter is the scope: each TEST_P below runs for the machine's classes and for the user's,
// with the same expectations under a different root.
class RegistrationTest : public ::testing::TestWithParam<RegistrationScope> {};

// On Windows a type library is registered by the system from the module's
// resource (automation/portavo_windows_test checks that with the program);
// the keys written by hand are the stand-in's.
#ifdef _WIN32
constexpr bool kTypeLibraryByHand = false;
#else
constexpr bool kTypeLibraryByHand = true;
#endif

TEST_P(RegistrationTest, WritesAndRemovesTheWindowsLayout) {
  const RegistrationScope scope = GetParam();
  const RegistryRoot root = ScopeRoot(scope);
  // A new registry for each run, so nothing carries over from the other scope.
  auto registry = OpenMemoryRegistry();
  // Has spaces and an apostrophe, to show that the path is stored as it is and that the command
  // line puts it in quotes.
  const std::wstring module = L"/opt/it's here/portavo";
  const ClassRegistration entry{kClassId, L"Sample Class", kLibraryId, L"1.0"};
  // A leftover below the class key goes with the re-registration.
  ASSERT_EQ(WriteRegistryString(*registry, root,
                                L"Software\\Classes\\CLSID\\" + GuidToString(kClassId) + L"\\Stale",
                                L"", L"x"),
            kRegOk);
  ASSERT_EQ(RegisterLocalServerClass(*registry, scope, entry, module), S_OK);
  if (kTypeLibraryByHand) {
    ASSERT_EQ(RegisterTypeLibrary(*registry, scope, Library(), module, L""), S_OK);
  }

  const std::wstring key = L"Software\\Classes\\CLSID\\" + GuidToString(kClassId);
  EXPECT_EQ(Read(*registry, root, key), L"Sample Class");
  EXPECT_EQ(registry->KeyExists(root, key + L"\\Programmable"), kRegOk);
  EXPECT_EQ(registry->KeyExists(root, key + L"\\Stale"), kRegNotFound);
  // The default value is a command line and so is quoted, while ServerExecutable holds the bare
  // path.
  EXPECT_EQ(Read(*registry, root, key + L"\\LocalServer32"), L"\"" + module + L"\"");
  EXPECT_EQ(Read(*registry, root, key + L"\\LocalServer32", L"ServerExecutable"), module);
  EXPECT_EQ(Read(*registry, root, key + L"\\TypeLib"), GuidToString(kLibraryId));
  EXPECT_EQ(Read(*registry, root, key + L"\\Version"), L"1.0");
  const std::wstring lib = L"Software\\Classes\\TypeLib\\" + GuidToString(kLibraryId) + L"\\1.0";
  // No type library keys were written in this case, so just the class key is removed and checked.
  // Its parent, CLSID, must stay.
  if (!kTypeLibraryByHand) {
    ASSERT_EQ(UnregisterLocalServerClass(*registry, scope, kClassId), S_OK);
    EXPECT_EQ(registry->KeyExists(root, key), kRegNotFound);
    EXPECT_EQ(registry->KeyExists(root, L"Software\\Classes\\CLSID"), kRegOk);
    return;
  }
  EXPECT_EQ(Read(*registry, root, lib), L"SampleLib");
  EXPECT_EQ(Read(*registry, root, lib + L"\\FLAGS"), L"0");
  // Read also expects the value to exist, so an empty help folder has to be written as an empty
  // string and not left out.
  EXPECT_EQ(Read(*registry, root, lib + L"\\HELPDIR"), L"");
  EXPECT_EQ(Read(*registry, root, lib + L"\\0\\win32"), module);
  // These two carry the dual or automation flag and get an Interface key. IPlain has flags 0, and
  // the check after the loop expects no key for it.
  for (const IID& iid : {kDualId, kCallbackId}) {
    const std::wstring interfaceKey = L"Software\\Classes\\Interface\\" + GuidToString(iid);
    EXPECT_EQ(Read(*registry, root, interfaceKey + L"\\ProxyStubClsid32"),
              L"{00020424-0000-0000-C000-000000000046}");
    EXPECT_EQ(Read(*registry, root, interfaceKey + L"\\TypeLib", L"Version"), L"1.0");
  }
  EXPECT_EQ(registry->KeyExists(root, L"Software\\Classes\\Interface\\" + GuidToString(kPlainId)),
            kRegNotFound);
  // Activation finds it, whichever scope holds it.
  std::wstring command;
  // The lookup takes no scope, so it has to find the command in either root.
  EXPECT_EQ(ReadLocalServerCommand(*registry, kClassId, command), S_OK);
  EXPECT_EQ(command, L"\"" + module + L"\"");

  ASSERT_EQ(UnregisterLocalServerClass(*registry, scope, kClassId), S_OK);
  ASSERT_EQ(UnregisterTypeLibrary(*registry, scope, Library()), S_OK);
  EXPECT_EQ(registry->KeyExists(root, key), kRegNotFound);
  EXPECT_EQ(registry->KeyExists(root, L"Software\\Classes\\CLSID"), kRegOk);
  // 1.0 was the library's one version, so its identifier's key goes together with the version key.
  EXPECT_EQ(registry->KeyExists(root, L"Software\\Classes\\TypeLib\\" + GuidToString(kLibraryId)),
            kRegNotFound);
  EXPECT_EQ(registry->KeyExists(root, L"Software\\Classes\\Interface\\" + GuidToString(kDualId)),
            kRegNotFound);
  // Reuses `command` from the earlier read; what matters here is the code for a class that is no
  // longer registered.
  EXPECT_EQ(ReadLocalServerCommand(*registry, kClassId, command), REGDB_E_CLASSNOTREG);
  // Twice is fine.
  EXPECT_EQ(UnregisterLocalServerClass(*registry, scope, kClassId), S_OK);
  EXPECT_EQ(UnregisterTypeLibrary(*registry, scope, Library()), S_OK);
}

// The ProgIDs stand beside CLSID and name the class; the class key gains
// nothing. Unregistration takes every ProgID that names the class (an
// earlier version's too) and leaves another class's alone.
TEST_P(RegistrationTest, TheProgIdsStandBesideTheClassAndGoWithIt) {
  const RegistrationScope scope = GetParam();
  const RegistryRoot root = ScopeRoot(scope);
  auto registry = OpenMemoryRegistry();
  const std::wstring classes = L"Software\\Classes\\";
  // The last two members are the ProgID with a version and the one without.
  const ClassRegistration entry{kClassId, L"Sample Class",   kLibraryId,
                                L"1.0",   L"Sample.Thing.2", L"Sample.Thing"};
  const std::wstring other = L"{00000000-0000-0000-0000-00000000BEEF}";
  // Four entries are planted before registration. Other.Thing names another class and must
  // survive. Sample.Thing.1 names this class without being part of `entry`, so it must go at
  // unregistration. The Stale key must go at registration.
  ASSERT_EQ(WriteRegistryString(*registry, root, classes + L"Other.Thing\\CLSID", L"", other),
            kRegOk);
  ASSERT_EQ(WriteRegistryString(*registry, root, classes + L"Sample.Thing.1\\CLSID", L"",
                                GuidToString(kClassId)),
            kRegOk);
  ASSERT_EQ(WriteRegistryString(*registry, root, classes + L"Sample.Thing.2\\Stale", L"", L"x"),
            kRegOk);
  // A file extension that names the ProgID in its default value. It has no CLSID key of its own,
  // so unregistration must leave it alone.
  ASSERT_EQ(WriteRegistryString(*registry, root, classes + L".sample", L"", L"Sample.Thing"),
            kRegOk);
  ASSERT_EQ(RegisterLocalServerClass(*registry, scope, entry, L"/m"), S_OK);

  EXPECT_EQ(Read(*registry, root, classes + L"Sample.Thing.2"), L"Sample Class");
  EXPECT_EQ(Read(*registry, root, classes + L"Sample.Thing.2\\CLSID"), GuidToString(kClassId));
  EXPECT_EQ(registry->KeyExists(root, classes + L"Sample.Thing.2\\Stale"), kRegNotFound);
  // CurVer belongs to the ProgID without a version, where it names the current one; the versioned
  // ProgID has none.
  EXPECT_EQ(registry->KeyExists(root, classes + L"Sample.Thing.2\\CurVer"), kRegNotFound);
  EXPECT_EQ(Read(*registry, root, classes + L"Sample.Thing"), L"Sample Class");
  EXPECT_EQ(Read(*registry, root, classes + L"Sample.Thing\\CLSID"), GuidToString(kClassId));
  EXPECT_EQ(Read(*registry, root, classes + L"Sample.Thing\\CurVer"), L"Sample.Thing.2");
  std::vector<std::wstring> below;
  ASSERT_EQ(registry->ListSubkeys(root, classes + L"CLSID\\" + GuidToString(kClassId), below),
            kRegOk);
  // Compares the full list, so an additional subkey such as one for the ProgIDs would fail here.
  // The comparison also depends on the order ListSubkeys returns.
  EXPECT_EQ(below,
            (std::vector<std::wstring>{L"LocalServer32", L"Programmable", L"TypeLib", L"Version"}));

  ASSERT_EQ(UnregisterLocalServerClass(*registry, scope, kClassId), S_OK);
  for (const wchar_t* gone : {L"Sample.Thing.2", L"Sample.Thing", L"Sample.Thing.1"}) {
    EXPECT_EQ(registry->KeyExists(root, classes + gone), kRegNotFound) << WideToUtf8Lenient(gone);
  }
  EXPECT_EQ(Read(*registry, root, classes + L"Other.Thing\\CLSID"), other);
  EXPECT_EQ(Read(*registry, root, classes + L".sample"), L"Sample.Thing");
  // Twice is fine, and so is a registry without a classes root.
  EXPECT_EQ(UnregisterLocalServerClass(*registry, scope, kClassId), S_OK);
  // The temporary registry lives until the end of the full expression, and so for the whole call.
  EXPECT_EQ(UnregisterLocalServerClass(*OpenMemoryRegistry(), scope, kClassId), S_OK);
}

// The generated names end in the scope, PerUser or Machine, so a failure shows which root it
// concerns.
INSTANTIATE_TEST_SUITE_P(Scopes, RegistrationTest,
                         ::testing::Values(RegistrationScope::kMachine, RegistrationScope::kUser),
                         [](const auto& param) {
                           return param.param == RegistrationScope::kUser ? "PerUser" : "Machine";
                         });

TEST(ClassRegistrationTest, UserRegistrationComesFirstAndLongPathsFail) {
  auto registry = OpenMemoryRegistry();
  const ClassRegistration entry{kClassId, L"Sample Class", kLibraryId, L"1.0"};
  // Different paths for the two scopes, /m and /u, tell which registration the lookup took.
  ASSERT_EQ(RegisterLocalServerClass(*registry, RegistrationScope::kMachine, entry, L"/m"), S_OK);
  ASSERT_EQ(RegisterLocalServerClass(*registry, RegistrationScope::kUser, entry, L"/u"), S_OK);
  std::wstring command;
  ASSERT_EQ(ReadLocalServerCommand(*registry, kClassId, command), S_OK);
  EXPECT_EQ(command, L"\"/u\"");
  // The two calls mark the limit: a module path of 260 characters is refused and one of 259 is
  // accepted. The quotes added for the command line do not count, or 259 would fail as well.
  EXPECT_EQ(RegisterLocalServerClass(*registry, RegistrationScope::kMachine, entry,
                                     std::wstring(260, L'a')),
            kPathTooLongResult);
  EXPECT_EQ(RegisterLocalServerClass(*registry, RegistrationScope::kMachine, entry,
                                     std::wstring(259, L'a')),
            S_OK);
}

}  // namespace
}  // namespace portavo
