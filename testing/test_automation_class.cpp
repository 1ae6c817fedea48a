/*
 * Implements a small automation object that echoes text, remembers it, holds a callback and
 * reports its process id. One type library description drives it: type information, name lookup
 * and the argument handling of Invoke all start from it, and the switch in Invoke adds the
 * behaviour. The class table entry pairs that description with a factory that makes a new object
 * on each call, so the remembered text and the held callback belong to one object.
 */
#include "testing/test_automation_class.h"

#include <unistd.h>

#include "logging/transfer_progress.h"
#include "platform/component/global_interface_table.h"

namespace portavo::testing {
namespace {

class TestObject final : public SharedServerObject<IDispatch, kIidIDispatch, kIidTestObject> {
 public:
  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    if (count == nullptr) {
      return E_POINTER;
    }
    *count = 1;
    return S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t index, std::uint32_t, ITypeInfo** info) override {
    if (info == nullptr) {
      return E_POINTER;
    }
    *info = nullptr;
    // The count above is 1, so only index 0 exists; for any other the caller gets the error with a
    // null pointer, not a stale one.
    if (index != 0) {
      return DISP_E_BADINDEX;
    }
    *info = CreateTypeInfo(Description()).Detach();
    return S_OK;
  }
  HRESULT GetIDsOfNames(const IID&, const char16_t* const* names, std::uint32_t count,
                        std::uint32_t, DISPID* ids) override {
    return IdsOfNamesFromDescription(Description(), names, count, ids);
  }
  // The numbers passed to `arguments` are positions in the method's parameter list in
  // TestTypeLibrary: Echo reads sText at 0 and writes sCopy at 1. Reordering a list there means
  // changing the case here.
  HRESULT Invoke(DISPID id, const IID& iid, std::uint32_t, std::uint16_t flags, DispParams* params,
                 Variant*, ExcepInfo*, std::uint32_t* argumentError) override {
    return InvokeFromDescription(
        Description(), id, iid, flags, params, argumentError,
        [this](const MethodDescription& method, DispatchArguments& arguments) -> HRESULT {
          switch (method.id) {
            case kDispidEcho:
              last_ = arguments.String(0);
              arguments.SetOutString(1, last_);
              return S_OK;
            case kDispidRecall:
              arguments.SetOutString(0, last_);
              return S_OK;
            case kDispidHold:
              // Dropping first keeps at most one registration; otherwise the new cookie would
              // overwrite the old one, which could then no longer be revoked. A null callback
              // therefore just drops.
              Drop();
              if (arguments.Object(0) == nullptr) {
                return S_OK;
              }
              return ProcessGlobalInterfaceTable()->RegisterInterfaceInGlobal(
                  arguments.Object(0), kIidIProgressCallback, &cookie_);
            case kDispidDrop:
              Drop();
              return S_OK;
            case kDispidProcessId:
              arguments.SetOutInt32(0, static_cast<std::int32_t>(::getpid()));
              return S_OK;
            default:
              return DISP_E_MEMBERNOTFOUND;
          }
        });
  }

 private:
  // Revokes a callback still held, so that the table does not keep it alive after this object.
  ~TestObject() override { Drop(); }

  // Dereferenced unchecked: the library must go on listing kIidTestObject.
  static const InterfaceDescription& Description() {
    return *TestTypeLibrary().FindInterface(kIidTestObject);
  }
  void Drop() {
    if (cookie_ != 0) {
      ProcessGlobalInterfaceTable()->RevokeInterfaceFromGlobal(cookie_);
      cookie_ = 0;
    }
  }

  std::wstring last_;
  // 0 means that no callback is held, which makes a repeated Drop harmless.
  std::uint32_t cookie_ = 0;
};

}  // namespace

const TypeLibraryDescription& TestTypeLibrary() {
  // Built on the first call and never deleted, so references to it stay valid even in destructors
  // that run at process exit.
  static const TypeLibraryDescription* library = new TypeLibraryDescription{
      L"PortavoTestLib",
      kTestLibraryId,
      1,
      0,
      {InterfaceDescription{L"IProgressCallback",
                            kIidIProgressCallback,
                            kTypeFlagOleAutomation | kTypeFlagNonExtensible,
                            false,
                            {}},
       InterfaceDescription{
           L"ITestObject",
           kIidTestObject,
           kTypeFlagDual | kTypeFlagOleAutomation | kTypeFlagNonExtensible,
           true,
           {
               {L"Echo",
                kDispidEcho,
                {{L"sText", ParamType::kString, ParamDirection::kIn},
                 {L"sCopy", ParamType::kString, ParamDirection::kOut}}},
               {L"Recall", kDispidRecall, {{L"sText", ParamType::kString, ParamDirection::kOut}}},
               {L"Hold", kDispidHold, {{L"pCallBack", ParamType::kUnknown, ParamDirection::kIn}}},
               {L"Drop", kDispidDrop, {}},
               {L"ProcessId",
                kDispidProcessId,
                {{L"lPid", ParamType::kInt32, ParamDirection::kOut}}},
           }}},
      {ClassDescription{L"PortavoTestObject", kTestClassId, kIidTestObject}}};
  return *library;
}

LocalServerClass TestServerClass() {
  LocalServerClass entry;
  entry.registration = {kTestClassId, L"PortavoTestObject Class", kTestLibraryId, L"1.0"};
  entry.typeLibrary = &TestTypeLibrary();
  entry.create = [](ComPtr<IUnknown>& object) {
    object = ComPtr<IUnknown>(new TestObject);
    return S_OK;
  };
  return entry;
}

}  // namespace portavo::testing
