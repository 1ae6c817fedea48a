// Windows: our objects shown to the system's COM and the system's shown to
// us. The calls cross the bridge twice here (ours -> system -> ours), so
// every conversion runs in both directions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/component/unknown_impl.h"

// The system headers come last.
#include "platform/component/native_com_win32.h"

namespace portavo {
namespace {

// Records what a dispatch call brought and answers out parameters:
// method 7 takes (int, string, out int, out string), last first.
class RecordingDispatch final : public UnknownImpl<IDispatch, kIidIDispatch> {
 public:
  // What the calls to methods 7 and 8 left behind, public so that a test can read it from the
  // target. A call refused for its id, argument count or type changes none of these.
  std::int32_t number = 0;
  std::u16string text;
  VarType objectType = kVtEmpty;
  bool objectSeen = false;

  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t, std::uint32_t, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, const char16_t* const* names, std::uint32_t count,
                        std::uint32_t, DISPID* ids) override {
    for (std::uint32_t i = 0; i < count; ++i) {
      ids[i] = std::u16string_view(names[i]) == u"Seven" ? 7 : kDispidUnknown;
    }
    // The first name alone decides the answer, so the caller must pass at least one.
    return ids[0] == kDispidUnknown ? DISP_E_UNKNOWNNAME : S_OK;
  }
  HRESULT Invoke(DISPID id, const IID&, std::uint32_t, std::uint16_t, DispParams* params,
                 Variant* result, ExcepInfo*, std::uint32_t* argumentError) override {
    if (id == 8) {  // one object argument
      objectType = params->arguments[0].type;
      objectSeen = params->arguments[0].object != nullptr;
      return S_OK;
    }
    // Four arguments are required before any is read, because the indexes below are fixed.
    if (id != 7 || params->argumentCount != 4) {
      return DISP_E_MEMBERNOTFOUND;
    }
    Variant* arguments = params->arguments;
    if (arguments[3].type != kVtI4) {
      *argumentError = 3;
      return DISP_E_TYPEMISMATCH;
    }
    number = arguments[3].intValue;
    text = std::u16string(AutomationStringUnits(arguments[2].text));
    *arguments[1].intRef = number * 2;
    // The place holds a string that the argument owns, such as "old" in the test below, so it is
    // freed before the new one replaces it.
    FreeAutomationString(*arguments[0].textRef);
    *arguments[0].textRef = AllocAutomationString(L"answer \u00e9\U0001F600");
    if (result != nullptr) {
      *result = MakeIntVariant(42);
    }
    return S_OK;
  }

 private:
  // Private, so that the object can go only through its last Release.
  ~RecordingDispatch() override = default;
};

TEST(NativeComTest, StringsKeepEveryUnitBothWays) {
  // The count of 6 takes a, the zero, b, the space, the accented letter and the first half of the
  // surrogate pair. A conversion that stopped at a zero or checked for well-formed text would
  // change the string.
  const std::u16string units(u"a\0b \u00e9\U0001F600", 6);
  BSTR original = AllocAutomationStringUnits(units);
  ::BSTR native = NativeStringFromOur(original);
  ASSERT_NE(native, nullptr);
  EXPECT_EQ(SysStringLen(native), units.size());
  BSTR back = OurStringFromNative(native);
  EXPECT_EQ(AutomationStringUnits(back), units);
  // Null stays null in both directions and does not turn into an allocated empty string.
  EXPECT_EQ(NativeStringFromOur(nullptr), nullptr);
  EXPECT_EQ(OurStringFromNative(nullptr), nullptr);
  // Each string goes back to the allocator it came from: the system's with SysFreeString, ours
  // with FreeAutomationString.
  SysFreeString(native);
  FreeAutomationString(back);
  FreeAutomationString(original);
}

TEST(NativeComTest, GuidsAreTheSameBytes) {
  const GUID ours{0x01234567, 0x89AB, 0xCDEF, {1, 2, 3, 4, 5, 6, 7, 8}};
  const ::GUID native = NativeGuid(ours);
  EXPECT_EQ(native.Data1, 0x01234567u);
  EXPECT_EQ(native.Data3, 0xCDEF);
  EXPECT_EQ(native.Data4[7], 8);
  EXPECT_EQ(OurGuid(native), ours);
  // The bridge compares and forwards identifiers by value, so our constant for IDispatch has to
  // equal the system's.
  EXPECT_TRUE(IsEqualIID(NativeGuid(kIidIDispatch), IID_IDispatch));
}

TEST(NativeComTest, CallsCrossBothWaysWithOutParameters) {
  const ComPtr<RecordingDispatch> target(new RecordingDispatch);
  NativePtr<::IUnknown> native(NativeObjectForOur(target.get()));
  ASSERT_TRUE(native);
  // A call on this view runs through our wrapper of the system object, then the system wrapper of
  // our object, and ends in the target.
  const ComPtr<IUnknown> back = OurObjectForNative(native.get());
  const ComPtr<IDispatch> dispatch = QueryAs<IDispatch>(back.get(), kIidIDispatch);
  ASSERT_TRUE(dispatch);

  const char16_t* names[] = {u"Seven"};
  DISPID id = 0;
  ASSERT_EQ(dispatch->GetIDsOfNames(kIidNull, names, 1, 0, &id), S_OK);
  EXPECT_EQ(id, 7);
  const char16_t* unknown[] = {u"Eight"};
  EXPECT_EQ(dispatch->GetIDsOfNames(kIidNull, unknown, 1, 0, &id), DISP_E_UNKNOWNNAME);

  std::int32_t doubled = 0;
  BSTR reply = AllocAutomationString(L"old");
  Variant arguments[4];
  // Arguments are stored last first, so the first parameter of method 7 sits at index 3 and the
  // out string at index 0.
  arguments[3] = MakeIntVariant(21);
  arguments[2] = MakeStringVariant(L"in \u00e9");
  arguments[1].type = kVtByRef | kVtI4;
  arguments[1].intRef = &doubled;
  arguments[0].type = kVtByRef | kVtBstr;
  arguments[0].textRef = &reply;
  DispParams params{arguments, nullptr, 4, 0};
  Variant result;
  ASSERT_EQ(dispatch->Invoke(7, kIidNull, 0, kDispatchMethod, &params, &result, nullptr, nullptr),
            S_OK);
  EXPECT_EQ(target->number, 21);
  EXPECT_EQ(target->text, u"in \u00e9");
  // 21 went in by value; the target wrote 42 into a copy on the far side, and both wrappers had to
  // carry it back to reach this variable.
  EXPECT_EQ(doubled, 42);
  EXPECT_EQ(AutomationStringToWide(reply), L"answer \u00e9\U0001F600");
  EXPECT_EQ(result.type, kVtI4);
  EXPECT_EQ(result.intValue, 42);
  ClearVariant(arguments[2]);
  FreeAutomationString(reply);
  reply = nullptr;  // still passed by reference below

  // A failure and the index of the argument it is about come back as they
  // were answered.
  arguments[3] = MakeStringVariant(L"not a number");
  std::uint32_t failedAt = 99;
  // The bridge can carry a string in this place; it is the target that refuses it, since it wants
  // kVtI4 at index 3. It does so before it reads the cleared arguments[2].
  EXPECT_EQ(dispatch->Invoke(7, kIidNull, 0, kDispatchMethod, &params, nullptr, nullptr, &failedAt),
            DISP_E_TYPEMISMATCH);
  // The index starts at 99, so a 3 here has come all the way back from the target.
  EXPECT_EQ(failedAt, 3u);
  EXPECT_EQ(reply, nullptr);
  ClearVariant(arguments[3]);
}

TEST(NativeComTest, ObjectsKeepTheirIdentityAcrossTheBridge) {
  const ComPtr<RecordingDispatch> target(new RecordingDispatch);
  NativePtr<::IUnknown> native(NativeObjectForOur(target.get()));
  // Our view of a system object, shown to the system again, is that
  // system object itself.
  const ComPtr<IUnknown> ours = OurObjectForNative(native.get());
  NativePtr<::IUnknown> again(NativeObjectForOur(ours.get()));
  // Comparing pointers is enough: a second wrapper around the first would have another address.
  EXPECT_EQ(again.get(), native.get());

  // An object argument arrives as an object.
  const ComPtr<IDispatch> dispatch = QueryAs<IDispatch>(ours.get(), kIidIDispatch);
  const ComPtr<RecordingDispatch> lent(new RecordingDispatch);
  Variant argument = MakeObjectVariant(lent.get());
  DispParams params{&argument, nullptr, 1, 0};
  ASSERT_EQ(dispatch->Invoke(8, kIidNull, 0, kDispatchMethod, &params, nullptr, nullptr, nullptr),
            S_OK);
  // The lent object arrives inside wrappers and not as the same pointer, so the test looks only at
  // its type and presence.
  EXPECT_EQ(target->objectType, kVtUnknown);
  EXPECT_TRUE(target->objectSeen);
  ClearVariant(argument);
}

TEST(NativeComTest, SystemValuesOfOtherKindsWidenOrAreRefused) {
  const ComPtr<RecordingDispatch> target(new RecordingDispatch);
  NativePtr<::IUnknown> native(NativeObjectForOur(target.get()));
  NativePtr<::IDispatch> dispatch;
  // From here the test plays the system caller and uses system types only, so each call crosses
  // the bridge once.
  ASSERT_EQ(native->QueryInterface(IID_IDispatch, dispatch.ReceiveVoid()), S_OK);

  // A script passes small numbers as 16-bit integers.
  ::BSTR reply = nullptr;
  LONG doubled = 0;
  VARIANT arguments[4];
  for (VARIANT& value : arguments) {
    VariantInit(&value);
  }
  arguments[3].vt = VT_I2;
  arguments[3].iVal = 5;
  arguments[2].vt = VT_BSTR;
  arguments[2].bstrVal = SysAllocString(L"x");
  arguments[1].vt = VT_BYREF | VT_I4;
  arguments[1].plVal = &doubled;
  arguments[0].vt = VT_BYREF | VT_BSTR;
  arguments[0].pbstrVal = &reply;
  DISPPARAMS params{arguments, nullptr, 4, 0};
  UINT failedAt = 99;
  ASSERT_EQ(dispatch->Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &failedAt),
            S_OK);
  // The 16-bit 5 was widened to kVtI4 on the way, otherwise the target would have answered
  // DISP_E_TYPEMISMATCH.
  EXPECT_EQ(target->number, 5);
  EXPECT_EQ(doubled, 10);
  ASSERT_NE(reply, nullptr);
  EXPECT_EQ(std::wstring(reply, SysStringLen(reply)), L"answer \u00e9\U0001F600");
  // The string came back as a system string and belongs to this caller.
  SysFreeString(reply);
  reply = nullptr;

  // An array is nothing the automation interfaces carry.
  VariantClear(&arguments[3]);
  arguments[3].vt = VT_ARRAY | VT_I4;
  arguments[3].parray = nullptr;
  // The wrapper converts the arguments from index 0 up and stops at 3, so this call is refused
  // before it reaches the target.
  EXPECT_EQ(dispatch->Invoke(7, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, &failedAt),
            DISP_E_TYPEMISMATCH);
  EXPECT_EQ(failedAt, 3u);
  EXPECT_EQ(reply, nullptr);
  // The array type was set by hand and owns nothing, so the variant is just marked empty. The
  // string in arguments[2] is still the test's to free, as a by-value argument stays with its
  // caller.
  arguments[3].vt = VT_EMPTY;
  VariantClear(&arguments[2]);
}

}  // namespace
}  // namespace portavo
