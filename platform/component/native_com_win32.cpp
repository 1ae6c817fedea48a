/*
 * Converts strings, identifiers, variants and whole objects between our COM types and those of
 * Windows. An object crosses inside a wrapper: OurObjectForNative puts one of ours around a system
 * object, NativeObjectForOur puts a system one around ours, unless ours already wraps a system
 * object, which is then handed back itself. Invoke on a wrapper copies the arguments into the
 * other side's types, makes the call, copies by-reference integers and strings back and then
 * converts the result. The two sides allocate strings separately, so a string that must be owned
 * is copied and each copy is freed by its own side's function.
 */
#include "platform/component/unknown_impl.h"

// The system headers come last (see the header).
#include "platform/component/native_com_win32.h"

#include <atomic>
#include <cstring>
#include <vector>

namespace portavo {
namespace {

// NativeGuid copies the whole structure with memcpy and relies on this.
static_assert(sizeof(::GUID) == sizeof(GUID), "identifier layouts differ");
// The name and string casts below only change the pointer type, which works only while both
// characters have the same size.
static_assert(sizeof(wchar_t) == sizeof(char16_t), "system strings are not UTF-16");

constexpr VarType kVtByRefI4 = kVtByRef | kVtI4;
constexpr VarType kVtByRefBstr = kVtByRef | kVtBstr;

// The names of a GetIDsOfNames call as the other side spells them (the
// units are the same; only the pointer types differ).
const char16_t* OurName(const wchar_t* name) { return reinterpret_cast<const char16_t*>(name); }
// The const is cast away because the system declares the names of GetIDsOfNames as LPOLESTR,
// although they are input only.
wchar_t* NativeName(const char16_t* name) {
  return const_cast<wchar_t*>(reinterpret_cast<const wchar_t*>(name));
}

// A value a system caller passed by value, as ours: 32-bit integers
// (smaller integers and booleans widen to it), strings and objects; the
// caller's variant stays its own. DISP_E_TYPEMISMATCH for anything else.
HRESULT OurValue(const VARIANT& native, Variant& value) {
  // Overwrites without freeing, so the value passed in must not own anything.
  value = Variant{};
  switch (native.vt) {
    case VT_EMPTY:
      return S_OK;
    case VT_BSTR:
      value.type = kVtBstr;
      value.text = OurStringFromNative(native.bstrVal);
      // A null system string is a valid empty value and stays null; only a null made from a real
      // string means that the allocation failed.
      return native.bstrVal != nullptr && value.text == nullptr ? E_OUTOFMEMORY : S_OK;
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      const ComPtr<IUnknown> object = OurObjectForNative(native.punkVal);
      value = MakeObjectVariant(object.get());
      // Keeps the kind the caller used, so a VT_DISPATCH argument does not arrive as a plain
      // kVtUnknown. A null object passes through as null.
      value.type = native.vt == VT_DISPATCH ? kVtDispatch : kVtUnknown;
      return S_OK;
    }
    default:
      break;
  }
  VARIANT number;
  VariantInit(&number);
  // Takes whatever the system can convert to VT_I4: a VT_I2 of 5 becomes 5 and a VT_BOOL true
  // becomes -1, while an array fails.
  if (FAILED(VariantChangeType(&number, const_cast<VARIANT*>(&native), 0, VT_I4))) {
    return DISP_E_TYPEMISMATCH;
  }
  value = MakeIntVariant(static_cast<std::int32_t>(number.lVal));
  return S_OK;
}

// A value of ours as a system variant that owns what it holds (VariantClear
// frees it).
HRESULT NativeValue(const Variant& value, VARIANT& native) {
  // Done first so that the variant can be given to VariantClear even when the conversion fails.
  VariantInit(&native);
  switch (value.type) {
    case kVtEmpty:
      return S_OK;
    case kVtI4:
      native.vt = VT_I4;
      native.lVal = value.intValue;
      return S_OK;
    case kVtBstr:
      native.vt = VT_BSTR;
      native.bstrVal = NativeStringFromOur(value.text);
      return value.text != nullptr && native.bstrVal == nullptr ? E_OUTOFMEMORY : S_OK;
    case kVtUnknown:
      native.vt = VT_UNKNOWN;
      native.punkVal = NativeObjectForOur(value.object);
      return S_OK;
    case kVtDispatch: {
      // Holds the reference only until QueryInterface has taken one of its own for the variant. An
      // object without IDispatch fails here, and the variant keeps a null pointer.
      NativePtr<::IUnknown> object(NativeObjectForOur(value.object));
      native.vt = VT_DISPATCH;
      native.pdispVal = nullptr;
      return object
                 ? object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&native.pdispVal))
                 : S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// The arguments of one call made through a system IDispatch: our variants
// as system ones, and the places of out parameters, whose values go back
// to our caller after the call.
class NativeArguments {
 public:
  NativeArguments() = default;
  // native_ points into the vectors and the strings have one owner, so a copy would point into the
  // other object and free its strings twice.
  NativeArguments(const NativeArguments&) = delete;
  NativeArguments& operator=(const NativeArguments&) = delete;
  ~NativeArguments() {
    for (VARIANT& value : values_) {
      // A by-reference value owns nothing. Its string lives in texts_ and is freed below, in
      // whatever state the call left it.
      if ((value.vt & VT_BYREF) == 0) {
        VariantClear(&value);
      }
    }
    for (::BSTR text : texts_) {
      SysFreeString(text);
    }
  }

  // DISP_E_TYPEMISMATCH with `failedAt` for a value of a kind the
  // automation interfaces do not carry.
  HRESULT Take(const DispParams* params, std::uint32_t& failedAt) {
    const std::uint32_t count = params != nullptr ? params->argumentCount : 0;
    // The vectors get their full size before any address is taken; growing them later would move
    // the elements and leave plVal and pbstrVal dangling.
    values_.resize(count);
    ints_.assign(count, 0);
    texts_.assign(count, nullptr);
    // Every variant is initialised before the first conversion, so that the destructor can clear
    // them all when the loop below returns early.
    for (std::uint32_t i = 0; i < count; ++i) {
      VariantInit(&values_[i]);
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      const Variant& value = params->arguments[i];
      HRESULT result = S_OK;
      if (value.type == kVtByRefI4 && value.intRef != nullptr) {
        // The current value goes in too, so the argument works as in-out, and a call that does not
        // touch it gives the same number back.
        ints_[i] = *value.intRef;
        values_[i].vt = VT_BYREF | VT_I4;
        values_[i].plVal = &ints_[i];
      } else if (value.type == kVtByRefBstr && value.textRef != nullptr) {
        texts_[i] = NativeStringFromOur(*value.textRef);
        values_[i].vt = VT_BYREF | VT_BSTR;
        values_[i].pbstrVal = &texts_[i];
      } else {
        // A by-reference value with a null pointer also ends up here and is refused with
        // DISP_E_TYPEMISMATCH, as NativeValue knows no by-reference type.
        result = NativeValue(value, values_[i]);
      }
      if (FAILED(result)) {
        failedAt = i;
        return result;
      }
    }
    if (params != nullptr) {
      named_.assign(params->namedArgumentIds,
                    params->namedArgumentIds + params->namedArgumentCount);
    }
    native_.rgvarg = values_.empty() ? nullptr : values_.data();
    native_.rgdispidNamedArgs = named_.empty() ? nullptr : named_.data();
    native_.cArgs = static_cast<UINT>(values_.size());
    native_.cNamedArgs = static_cast<UINT>(named_.size());
    return S_OK;
  }

  // Filled in by a successful Take and valid only as long as this object lives.
  DISPPARAMS* get() { return &native_; }

  // The out parameters' values, back into our caller's places.
  void GiveBack(DispParams* params) {
    // Needs the same params that Take was given: index and type find the place again, by the same
    // tests that chose it there.
    for (std::uint32_t i = 0; i < values_.size(); ++i) {
      Variant& value = params->arguments[i];
      if (value.type == kVtByRefI4 && value.intRef != nullptr) {
        *value.intRef = static_cast<std::int32_t>(ints_[i]);
      } else if (value.type == kVtByRefBstr && value.textRef != nullptr) {
        // The caller's old string is ours and is freed by our function; its replacement is a fresh
        // copy, as the system's stays in texts_ for the destructor.
        FreeAutomationString(*value.textRef);
        *value.textRef = OurStringFromNative(texts_[i]);
      }
    }
  }

 private:
  std::vector<VARIANT> values_;
  // LONG and not std::int32_t, because the system's plVal points to a LONG.
  std::vector<LONG> ints_;
  std::vector<::BSTR> texts_;
  std::vector<::DISPID> named_;
  DISPPARAMS native_{};
};

// Our view of a system object hands that object back to the system as what
// it is (kIidNativeObject), so that it keeps its identity across the bridge.
HRESULT HandBackNative(::IUnknown* native, const IID& iid, void** object) {
  if (iid != kIidNativeObject) {
    return E_NOINTERFACE;
  }
  // The caller receives a reference of its own, besides the one the wrapper keeps.
  native->AddRef();
  *object = native;
  return S_OK;
}

// Our IDispatch over a system object that has one.
class DispatchOverNative final : public UnknownImpl<IDispatch, kIidIDispatch> {
 public:
  explicit DispatchOverNative(NativePtr<::IDispatch> native) : native_(std::move(native)) {}

  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    if (count == nullptr) {
      return E_POINTER;
    }
    UINT native = 0;
    const HRESULT result = native_->GetTypeInfoCount(&native);
    *count = native;
    return result;
  }

  // The system's type information has no counterpart among ours.
  HRESULT GetTypeInfo(std::uint32_t, std::uint32_t, ITypeInfo** info) override {
    if (info == nullptr) {
      return E_POINTER;
    }
    *info = nullptr;
    return E_NOTIMPL;
  }

  HRESULT GetIDsOfNames(const IID& iid, const char16_t* const* names, std::uint32_t count,
                        std::uint32_t locale, DISPID* ids) override {
    if (names == nullptr || ids == nullptr) {
      return E_POINTER;
    }
    std::vector<LPOLESTR> nativeNames(count);
    // Starts as unknown, so a name the object leaves unanswered does not come back as id 0.
    std::vector<::DISPID> nativeIds(count, DISPID_UNKNOWN);
    for (std::uint32_t i = 0; i < count; ++i) {
      nativeNames[i] = NativeName(names[i]);
    }
    const HRESULT result = native_->GetIDsOfNames(NativeGuid(iid), nativeNames.data(), count,
                                                  locale, nativeIds.data());
    // Copied on failure as well: with DISP_E_UNKNOWNNAME the ids tell the caller which names were
    // not found.
    for (std::uint32_t i = 0; i < count; ++i) {
      ids[i] = static_cast<DISPID>(nativeIds[i]);
    }
    return result;
  }

  HRESULT Invoke(DISPID id, const IID& iid, std::uint32_t locale, std::uint16_t flags,
                 DispParams* params, Variant* result, ExcepInfo* exception,
                 std::uint32_t* argumentError) override {
    NativeArguments arguments;
    std::uint32_t failedAt = 0;
    HRESULT answer = arguments.Take(params, failedAt);
    if (FAILED(answer)) {
      if (argumentError != nullptr) {
        *argumentError = failedAt;
      }
      return answer;
    }
    VARIANT nativeResult;
    VariantInit(&nativeResult);
    // Zeroed because the strings in it are freed after every call, and SysFreeString ignores null.
    EXCEPINFO nativeException{};
    UINT nativeArgumentError = 0;
    answer = native_->Invoke(id, NativeGuid(iid), locale, flags, arguments.get(),
                             result != nullptr ? &nativeResult : nullptr, &nativeException,
                             &nativeArgumentError);
    // Done whatever the answer was, so our caller also sees out parameters written by a call that
    // failed.
    if (params != nullptr) {
      arguments.GiveBack(params);
    }
    if (result != nullptr) {
      // OurValue overwrites without freeing, so the old content has to go first. After a failed
      // call, or a result of a kind we do not carry, the caller gets an empty value.
      ClearVariant(*result);
      if (SUCCEEDED(answer) && FAILED(OurValue(nativeResult, *result))) {
        *result = Variant{};
      }
      VariantClear(&nativeResult);
    }
    if (exception != nullptr && answer == DISP_E_EXCEPTION) {
      exception->code = nativeException.wCode;
      exception->result = nativeException.scode;
      exception->source = AutomationStringToWide(OurName(nativeException.bstrSource));
      exception->description = AutomationStringToWide(OurName(nativeException.bstrDescription));
    }
    // The called object allocated these for its caller, which is this wrapper; they are freed even
    // when our caller asked for no exception.
    SysFreeString(nativeException.bstrSource);
    SysFreeString(nativeException.bstrDescription);
    SysFreeString(nativeException.bstrHelpFile);
    if (argumentError != nullptr) {
      *argumentError = nativeArgumentError;
    }
    return answer;
  }

 private:
  ~DispatchOverNative() override = default;

  // NativeObjectForOur asks for kIidNativeObject to learn whether an object of ours is such a
  // wrapper, and this is where it gets its answer.
  HRESULT QueryOtherInterface(const IID& iid, void** object) override {
    return HandBackNative(native_.get(), iid, object);
  }

  NativePtr<::IDispatch> native_;
};

// Our IUnknown over a system object without IDispatch.
class UnknownOverNative final : public UnknownImpl<IUnknown> {
 public:
  // The smart pointer adopts the pointer without counting it, so the reference it will release is
  // added here.
  explicit UnknownOverNative(::IUnknown* native) : native_(native) { native_->AddRef(); }

 private:
  ~UnknownOverNative() override = default;

  HRESULT QueryOtherInterface(const IID& iid, void** object) override {
    return HandBackNative(native_.get(), iid, object);
  }

  NativePtr<::IUnknown> native_;
};

// The system's IUnknown and IDispatch over an object of ours. (Inside it the
// bare names IUnknown and IDispatch are the system's.)
class NativeOverOurs final : public NativeUnknownImpl<::IDispatch> {
 public:
  // The dispatch pointer is null for an object without IDispatch; Answers then keeps that
  // interface from being offered.
  NativeOverOurs(ComPtr<portavo::IUnknown> object, ComPtr<portavo::IDispatch> dispatch)
      : object_(std::move(object)), dispatch_(std::move(dispatch)) {}

  ::HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) {
      return E_POINTER;
    }
    *count = 0;  // ours has no counterpart among the system's
    return S_OK;
  }
  ::HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ::ITypeInfo** info) override {
    if (info == nullptr) {
      return E_POINTER;
    }
    *info = nullptr;
    // With a count of 0 there is no valid index.
    return DISP_E_BADINDEX;
  }
  ::HRESULT STDMETHODCALLTYPE GetIDsOfNames(const ::IID& iid, LPOLESTR* names, UINT count,
                                            LCID locale, ::DISPID* ids) override {
    if (names == nullptr || ids == nullptr) {
      return E_POINTER;
    }
    std::vector<const char16_t*> ourNames(count);
    std::vector<DISPID> ourIds(count, kDispidUnknown);
    for (UINT i = 0; i < count; ++i) {
      ourNames[i] = OurName(names[i]);
    }
    const HRESULT result =
        dispatch_->GetIDsOfNames(OurGuid(iid), ourNames.data(), count, locale, ourIds.data());
    // The ids go back on failure too, as in the opposite direction.
    for (UINT i = 0; i < count; ++i) {
      ids[i] = ourIds[i];
    }
    return result;
  }

  ::HRESULT STDMETHODCALLTYPE Invoke(::DISPID id, const ::IID& iid, LCID locale, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                                     UINT* argumentError) override {
    const UINT count = params != nullptr ? params->cArgs : 0;
    // These three vectors keep their size through the call, since the by-reference values point
    // into ints and texts.
    std::vector<Variant> values(count);
    std::vector<std::int32_t> ints(count, 0);
    std::vector<BSTR> texts(count, nullptr);
    HRESULT answer = S_OK;
    // Stops at the first argument that cannot be converted and reports its index; the values after
    // it stay empty and can still be cleared below.
    for (UINT i = 0; i < count && SUCCEEDED(answer); ++i) {
      const VARIANT& native = params->rgvarg[i];
      if (native.vt == (VT_BYREF | VT_I4) && native.plVal != nullptr) {
        ints[i] = static_cast<std::int32_t>(*native.plVal);
        values[i].type = kVtByRefI4;
        values[i].intRef = &ints[i];
      } else if (native.vt == (VT_BYREF | VT_BSTR) && native.pbstrVal != nullptr) {
        texts[i] = OurStringFromNative(*native.pbstrVal);
        values[i].type = kVtByRefBstr;
        values[i].textRef = &texts[i];
      } else {
        answer = OurValue(native, values[i]);
      }
      if (FAILED(answer) && argumentError != nullptr) {
        *argumentError = i;
      }
    }
    std::vector<DISPID> named;
    if (params != nullptr && params->rgdispidNamedArgs != nullptr) {
      named.assign(params->rgdispidNamedArgs, params->rgdispidNamedArgs + params->cNamedArgs);
    }
    Variant ourResult;
    std::uint32_t ourArgumentError = 0;
    if (SUCCEEDED(answer)) {
      DispParams ourParams{values.data(), named.empty() ? nullptr : named.data(),
                           static_cast<std::uint32_t>(count),
                           static_cast<std::uint32_t>(named.size())};
      answer =
          dispatch_->Invoke(id, OurGuid(iid), locale, flags, &ourParams,
                            result != nullptr ? &ourResult : nullptr, nullptr, &ourArgumentError);
      // The index means something only with this answer, so with others the caller's variable is
      // left alone.
      if (argumentError != nullptr && answer == DISP_E_TYPEMISMATCH) {
        *argumentError = ourArgumentError;
      }
      // Also runs after a failed call. The caller's old string is freed and replaced by a copy of
      // what our object left, null included.
      for (UINT i = 0; i < count; ++i) {
        const VARIANT& native = params->rgvarg[i];
        if (values[i].type == kVtByRefI4) {
          *native.plVal = ints[i];
        } else if (values[i].type == kVtByRefBstr) {
          SysFreeString(*native.pbstrVal);
          *native.pbstrVal = NativeStringFromOur(texts[i]);
        }
      }
    }
    for (UINT i = 0; i < count; ++i) {
      FreeAutomationString(texts[i]);
      // By-reference values point into the local vectors and own nothing; their strings were freed
      // just above.
      if ((values[i].type & kVtByRef) == 0) {
        ClearVariant(values[i]);
      }
    }
    if (result != nullptr && SUCCEEDED(answer)) {
      // NativeValue initialises the variant without freeing it, so it is cleared first, which
      // needs a result the caller has initialised. A failed call leaves it untouched.
      VariantClear(result);
      answer = NativeValue(ourResult, *result);
    }
    ClearVariant(ourResult);
    return answer;
  }

 private:
  ~NativeOverOurs() override = default;

  // Without this test a system caller could get IDispatch for an object that has none, and its
  // calls would go through a null dispatch_.
  bool Answers(const ::IID& iid) const override {
    return dispatch_ && IsEqualIID(iid, IID_IDispatch);
  }

  // Keeps our object alive, also when it has no IDispatch and dispatch_ holds nothing.
  ComPtr<portavo::IUnknown> object_;
  ComPtr<portavo::IDispatch> dispatch_;
};

}  // namespace

::GUID NativeGuid(const GUID& guid) {
  ::GUID native;
  std::memcpy(&native, &guid, sizeof native);
  return native;
}

GUID OurGuid(const ::GUID& native) {
  GUID guid;
  guid.data1 = static_cast<std::uint32_t>(native.Data1);
  guid.data2 = native.Data2;
  guid.data3 = native.Data3;
  std::memcpy(guid.data4.data(), native.Data4, guid.data4.size());
  return guid;
}

BSTR OurStringFromNative(::BSTR text) {
  if (text == nullptr) {
    return nullptr;
  }
  // The length comes from the string's own record and not from a terminator, so zeros inside the
  // text survive.
  return AllocAutomationStringUnits(
      std::u16string_view(reinterpret_cast<const char16_t*>(text), SysStringLen(text)));
}

::BSTR NativeStringFromOur(const char16_t* text) {
  if (text == nullptr) {
    return nullptr;
  }
  // The text must be one of our automation strings, whose length is stored with it; a plain
  // literal will not do.
  const std::u16string_view units = AutomationStringUnits(text);
  return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(units.data()),
                           static_cast<UINT>(units.size()));
}

ComPtr<IUnknown> OurObjectForNative(::IUnknown* native) {
  if (native == nullptr) {
    return nullptr;
  }
  NativePtr<::IDispatch> dispatch;
  // IDispatch is preferred, as only that wrapper can pass calls on. Every call makes a new
  // wrapper, so two views of one system object are different pointers.
  if (SUCCEEDED(native->QueryInterface(IID_IDispatch, dispatch.ReceiveVoid())) && dispatch) {
    return ComPtr<IUnknown>(new DispatchOverNative(std::move(dispatch)));
  }
  return ComPtr<IUnknown>(new UnknownOverNative(native));
}

::IUnknown* NativeObjectForOur(IUnknown* object) {
  if (object == nullptr) {
    return nullptr;
  }
  void* own = nullptr;
  // A wrapper of ours gives up the system object inside it, with a reference already added, so
  // crossing back does not stack a second wrapper on top.
  if (SUCCEEDED(object->QueryInterface(kIidNativeObject, &own)) && own != nullptr) {
    return static_cast<::IUnknown*>(own);
  }
  // The caller owns the returned reference. QueryAs yields null for an object without IDispatch,
  // which NativeOverOurs allows for.
  return new NativeOverOurs(ComPtr<IUnknown>(object), QueryAs<IDispatch>(object, kIidIDispatch));
}

}  // namespace portavo
