// Windows: PortavoConfig as the system's COM sees it. The object's methods
// stand in the table slots of the dual interface IPortavoConfig7 (declared
// by widl from automation/portavo.idl), so that a client may call them
// through the table as well as by name; IDispatch is served from the type
// information of the registered PortavoLib 1.0 (the library in this program
// when none is registered). Each method converts its arguments and calls
// the object's own method; nothing of the object's logic is here. Invoke
// does two things the system's dispatcher does not: an out parameter takes
// a variant by reference (a script's variable), and a failure of the script
// form is raised as an automation exception.
#include "automation/portavo_config.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/component/unknown_impl.h"
#include "platform/processes/process_table.h"
#include "util/text.h"

// The system headers come last (see native_com_win32.h).
#include "platform/component/native_com_win32.h"
#include "portavo_idl.h"

namespace portavo {
namespace {

// Owns a string of ours made from a system BSTR.
class OurString {
 public:
  explicit OurString(::BSTR text) : text_(OurStringFromNative(text)) {}
  ~OurString() { FreeAutomationString(text_); }
  OurString(const OurString&) = delete;
  OurString& operator=(const OurString&) = delete;
  BSTR get() const { return text_; }

 private:
  BSTR text_;
};

// The type information of IPortavoConfig7's table, which DispInvoke calls
// through, and of its dispatch side, which GetTypeInfo hands out.
struct ConfigTypeInfo {
  NativePtr<::ITypeInfo> dispatch;
  NativePtr<::ITypeInfo> table;
};

HRESULT LoadConfigTypeInfo(ConfigTypeInfo& info) {
  NativePtr<::ITypeLib> library;
  HRESULT result = LoadRegTypeLib(NativeGuid(kPortavoLibraryId), kPortavoLibraryMajor,
                                  kPortavoLibraryMinor, 0, library.Receive());
  if (FAILED(result)) {
    const std::optional<std::string> module = RunningExecutablePath();
    if (!module) {
      return result;
    }
    const std::wstring path = Utf8ToWideLenient(*module);
    result = LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.Receive());
    if (FAILED(result)) {
      return result;
    }
  }
  result = library->GetTypeInfoOfGuid(NativeGuid(kIidIPortavoConfig7), info.dispatch.Receive());
  if (FAILED(result)) {
    return result;
  }
  // A dual interface's type information describes its dispatch side; the
  // table side is the one it refers to as -1.
  HREFTYPE tableSide = 0;
  result = info.dispatch->GetRefTypeOfImplType(static_cast<UINT>(-1), &tableSide);
  if (SUCCEEDED(result)) {
    result = info.dispatch->GetRefTypeInfo(tableSide, info.table.Receive());
  }
  return result;
}

// The client's callback as the transfer logger keeps it: as our
// IProgressCallback, over the client object's IDispatch, which is how a
// progress report reaches it (and how our client library's callback is
// called). An object without IDispatch is handed on as it is; the logger
// then finds no IProgressCallback in it and ignores it.
class CallbackOverNative final : public UnknownImpl<IProgressCallback, kIidIProgressCallback> {
 public:
  explicit CallbackOverNative(ComPtr<IDispatch> dispatch) : dispatch_(std::move(dispatch)) {}

  HRESULT ProgressInfo(std::int32_t lStep, std::int32_t lMax, BSTR bszInfo) override {
    Variant arguments[3];  // the last first; the string stays the caller's
    arguments[0].type = kVtBstr;
    arguments[0].text = bszInfo;
    arguments[1] = MakeIntVariant(lMax);
    arguments[2] = MakeIntVariant(lStep);
    DispParams params{arguments, nullptr, 3, 0};
    return dispatch_->Invoke(kDispidProgressInfo, kIidNull, 0, kDispatchMethod, &params, nullptr,
                             nullptr, nullptr);
  }

 private:
  ~CallbackOverNative() override = default;

  HRESULT QueryOtherInterface(const IID& iid, void** object) override {
    return iid == kIidIDispatch ? dispatch_->QueryInterface(iid, object) : E_NOINTERFACE;
  }

  ComPtr<IDispatch> dispatch_;
};

// The out parameters of one call that came as variants by reference, each
// handed to the dispatcher as a reference of the parameter's own type and
// put into the caller's variant once the method has answered.
class VariantOutParameters {
 public:
  // Replaces, in `params`, every variant by reference that stands for an
  // out parameter of `method` (null: the call is not one of ours).
  VariantOutParameters(const MethodDescription* method, DISPPARAMS* params) : params_(params) {
    if (method == nullptr || params == nullptr || params->rgvarg == nullptr ||
        params->cNamedArgs != 0 || params->cArgs > method->params.size()) {
      return;
    }
    for (UINT p = 0; p < params->cArgs; ++p) {
      const ParamDescription& param = method->params[p];
      // Arguments arrive last first.
      const UINT at = params->cArgs - 1 - p;
      VARIANT& argument = params->rgvarg[at];
      if (param.direction != ParamDirection::kOut || argument.vt != (VT_BYREF | VT_VARIANT) ||
          argument.pvarVal == nullptr ||
          (param.type != ParamType::kString && param.type != ParamType::kInt32)) {
        continue;
      }
      places_.push_back(Place{at, argument, param.type, nullptr, 0});
    }
    // The places stay where they are from here on.
    for (Place& place : places_) {
      VARIANT& argument = params->rgvarg[place.at];
      if (place.type == ParamType::kString) {
        argument.vt = VT_BYREF | VT_BSTR;
        argument.pbstrVal = &place.text;
      } else {
        argument.vt = VT_BYREF | VT_I4;
        argument.plVal = &place.number;
      }
    }
  }
  // Puts the caller's variants back, each holding its value when the method
  // answered (else cleared, as a failed call leaves an out parameter).
  ~VariantOutParameters() {
    for (Place& place : places_) {
      params_->rgvarg[place.at] = place.caller;
      VARIANT& variable = *place.caller.pvarVal;
      VariantClear(&variable);
      if (place.type == ParamType::kString) {
        variable.vt = VT_BSTR;
        variable.bstrVal = place.text;  // the variable owns it now
      } else {
        variable.vt = VT_I4;
        variable.lVal = place.number;
      }
    }
  }
  VariantOutParameters(const VariantOutParameters&) = delete;
  VariantOutParameters& operator=(const VariantOutParameters&) = delete;

 private:
  struct Place {
    UINT at;
    VARIANT caller;  // the caller's argument, a variant by reference
    ParamType type;
    ::BSTR text;
    LONG number;
  };
  DISPPARAMS* params_;
  std::vector<Place> places_;
};

// The method of the compiled-in description that `id` names; null when
// none.
const MethodDescription* DescribedMethod(::DISPID id) {
  const InterfaceDescription* described = PortavoTypeLibrary().FindInterface(kIidIPortavoConfig7);
  for (const MethodDescription& method : described->methods) {
    if (method.id == id) {
      return &method;
    }
  }
  return nullptr;
}

// Hands the thread's error object the exception of a failed call of the
// script form, for a client that calls the table (and checks
// GetErrorInfo).
void SetThreadErrorInfo(const ExcepInfo& exception) {
  NativePtr<::ICreateErrorInfo> created;
  if (FAILED(CreateErrorInfo(created.Receive()))) {
    return;
  }
  std::wstring source = exception.source;
  std::wstring description = exception.description;
  created->SetGUID(NativeGuid(kIidIPortavoConfig7));
  created->SetSource(source.data());
  created->SetDescription(description.data());
  NativePtr<::IErrorInfo> info;
  if (SUCCEEDED(created->QueryInterface(IID_IErrorInfo, info.ReceiveVoid()))) {
    SetErrorInfo(0, info.get());
  }
}

// Fills the caller's EXCEPINFO (whatever the system's dispatcher put there
// first is freed).
void FillExcepInfo(const ExcepInfo& raised, EXCEPINFO& exception) {
  SysFreeString(exception.bstrSource);
  SysFreeString(exception.bstrDescription);
  SysFreeString(exception.bstrHelpFile);
  exception = EXCEPINFO{};
  exception.bstrSource = SysAllocString(raised.source.c_str());
  exception.bstrDescription = SysAllocString(raised.description.c_str());
  exception.scode = raised.result;
}

ComPtr<IUnknown> CallbackForLogger(::IUnknown* native) {
  ComPtr<IUnknown> ours = OurObjectForNative(native);
  ComPtr<IDispatch> dispatch = QueryAs<IDispatch>(ours.get(), kIidIDispatch);
  if (!dispatch) {
    return ours;
  }
  return ComPtr<IUnknown>(new CallbackOverNative(std::move(dispatch)));
}

class NativePortavoConfig final : public NativeUnknownImpl<::IPortavoConfig7> {
 public:
  explicit NativePortavoConfig(PortavoConfig& object) : object_(&object) {}

  ::HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (count == nullptr) {
      return E_POINTER;
    }
    *count = 1;
    return S_OK;
  }
  ::HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ::ITypeInfo** info) override {
    if (info == nullptr) {
      return E_POINTER;
    }
    *info = nullptr;
    if (index != 0) {
      return DISP_E_BADINDEX;
    }
    const HRESULT result = EnsureTypeInfo();
    if (FAILED(result)) {
      return result;
    }
    typeInfo_.dispatch->AddRef();
    *info = typeInfo_.dispatch.get();
    return S_OK;
  }
  ::HRESULT STDMETHODCALLTYPE GetIDsOfNames(const ::IID& iid, LPOLESTR* names, UINT count, LCID,
                                            ::DISPID* ids) override {
    if (!IsEqualIID(iid, IID_NULL)) {
      return DISP_E_UNKNOWNINTERFACE;
    }
    const HRESULT result = EnsureTypeInfo();
    return FAILED(result) ? result : DispGetIDsOfNames(typeInfo_.table.get(), names, count, ids);
  }
  ::HRESULT STDMETHODCALLTYPE Invoke(::DISPID id, const ::IID& iid, LCID, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* exception,
                                     UINT* argumentError) override {
    if (!IsEqualIID(iid, IID_NULL)) {
      return DISP_E_UNKNOWNINTERFACE;
    }
    const HRESULT loaded = EnsureTypeInfo();
    if (FAILED(loaded)) {
      return loaded;
    }
    // The system's dispatcher answers S_OK for any success of the method,
    // but S_FALSE is what tells a failed transfer: the method notes its
    // answer here, and that is what the call answers. (A call from the
    // client's callback during a transfer comes in on this thread and has
    // a note of its own.)
    // A failure of the script form is raised rather than answered.
    HRESULT answer = S_OK;
    std::optional<ExcepInfo> raised;
    HRESULT* const outer = std::exchange(methodAnswer_, &answer);
    std::optional<ExcepInfo>* const outerRaised = std::exchange(raised_, &raised);
    HRESULT dispatched = S_OK;
    {
      const VariantOutParameters variants(DescribedMethod(id), params);
      dispatched = DispInvoke(static_cast<::IPortavoConfig7*>(this), typeInfo_.table.get(), id,
                              flags, params, result, exception, argumentError);
    }
    methodAnswer_ = outer;
    raised_ = outerRaised;
    if (raised) {
      // The exception travels in the EXCEPINFO; the thread's error object
      // is the table caller's, not this one's.
      SetErrorInfo(0, nullptr);
      if (exception != nullptr) {
        FillExcepInfo(*raised, *exception);
      }
      return DISP_E_EXCEPTION;
    }
    return dispatched == S_OK ? answer : dispatched;
  }

  ::HRESULT STDMETHODCALLTYPE Init(::BSTR sVelaAppPath, LONG lLogLevel,
                                   ::IUnknown* pCallBack) override {
    const OurString path(sVelaAppPath);
    const ComPtr<portavo::IUnknown> callback = CallbackForLogger(pCallBack);
    return Note(object_->Init(path.get(), static_cast<std::int32_t>(lLogLevel), callback.get()));
  }
  ::HRESULT STDMETHODCALLTYPE Exit() override { return Note(object_->Exit()); }
  ::HRESULT STDMETHODCALLTYPE Import(::BSTR sFilePathExport) override {
    const OurString path(sFilePathExport);
    return Note(object_->Import(path.get()));
  }
  ::HRESULT STDMETHODCALLTYPE Export(::BSTR sFilePathImport) override {
    const OurString path(sFilePathImport);
    return Note(object_->Export(path.get()));
  }
  ::HRESULT STDMETHODCALLTYPE GetLastError(::BSTR* sError) override {
    if (sError == nullptr) {
      return E_POINTER;
    }
    *sError = nullptr;
    AutomationString text;
    const HRESULT result = object_->GetLastError(text.Receive());
    if (FAILED(result)) {
      return result;
    }
    *sError = NativeStringFromOur(text.get());
    return Note(*sError == nullptr ? E_OUTOFMEMORY : S_OK);
  }
  ::HRESULT STDMETHODCALLTYPE Restore(::BSTR sBackupPath) override {
    const OurString path(sBackupPath);
    return Note(object_->Restore(path.get()));
  }
  ::HRESULT STDMETHODCALLTYPE GetLastBackup(::BSTR* sBackupPath) override {
    if (sBackupPath == nullptr) {
      return E_POINTER;
    }
    *sBackupPath = nullptr;
    AutomationString text;
    const HRESULT result = object_->GetLastBackup(text.Receive());
    if (FAILED(result)) {
      return result;
    }
    *sBackupPath = NativeStringFromOur(text.get());
    return Note(*sBackupPath == nullptr ? E_OUTOFMEMORY : S_OK);
  }
  ::HRESULT STDMETHODCALLTYPE SetPassphrase(::BSTR sPassphrase) override {
    // Taken from the caller's string itself, which is wiped: no copy of
    // ours is made on the way.
    static_assert(sizeof(OLECHAR) == sizeof(char16_t));
    return Note(
        object_->SetPassphraseUnits(reinterpret_cast<char16_t*>(sPassphrase),
                                    sPassphrase == nullptr ? 0 : SysStringLen(sPassphrase)));
  }
  ::HRESULT STDMETHODCALLTYPE PreviewImport(::BSTR sFilePath, LONG lFlags, ::BSTR* sPlan) override {
    if (sPlan == nullptr) {
      return E_POINTER;
    }
    *sPlan = nullptr;
    const OurString path(sFilePath);
    AutomationString plan;
    const HRESULT result =
        object_->PreviewImport(path.get(), static_cast<std::int32_t>(lFlags), plan.Receive());
    if (FAILED(result)) {
      return result;
    }
    *sPlan = NativeStringFromOur(plan.get());
    return Note(*sPlan == nullptr ? E_OUTOFMEMORY : result);
  }
  ::HRESULT STDMETHODCALLTYPE ImportArchive(::BSTR sFilePath, LONG lFlags,
                                            LONG* lApplied) override {
    if (lApplied == nullptr) {
      return E_POINTER;
    }
    *lApplied = 0;
    const OurString path(sFilePath);
    std::int32_t applied = 0;
    const HRESULT result =
        object_->ImportArchive(path.get(), static_cast<std::int32_t>(lFlags), &applied);
    *lApplied = applied;
    return Note(result);
  }
  ::HRESULT STDMETHODCALLTYPE get_LastError(::BSTR* sError) override {
    return GetLastError(sError);
  }
  ::HRESULT STDMETHODCALLTYPE Open(::BSTR sVelaAppPath, LONG lLogLevel) override {
    const OurString path(sVelaAppPath);
    return Raise(object_->Open(path.get(), static_cast<std::int32_t>(lLogLevel)));
  }
  ::HRESULT STDMETHODCALLTYPE ExportTo(::BSTR sFilePath) override {
    const OurString path(sFilePath);
    return Raise(object_->Export(path.get()));
  }
  ::HRESULT STDMETHODCALLTYPE ImportFrom(::BSTR sFilePath) override {
    const OurString path(sFilePath);
    return Raise(object_->Import(path.get()));
  }
  ::HRESULT STDMETHODCALLTYPE RestoreFrom(::BSTR sBackupPath) override {
    const OurString path(sBackupPath);
    return Raise(object_->Restore(path.get()));
  }

 private:
  ~NativePortavoConfig() override = default;

  bool Answers(const ::IID& iid) const override {
    return IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, NativeGuid(kIidIPortavoConfig)) ||
           IsEqualIID(iid, NativeGuid(kIidIPortavoConfig2)) ||
           IsEqualIID(iid, NativeGuid(kIidIPortavoConfig3)) ||
           IsEqualIID(iid, NativeGuid(kIidIPortavoConfig4)) ||
           IsEqualIID(iid, NativeGuid(kIidIPortavoConfig5)) ||
           IsEqualIID(iid, NativeGuid(kIidIPortavoConfig6)) ||
           IsEqualIID(iid, NativeGuid(kIidIPortavoConfig7));
  }

  // The script form's answer: S_OK, or the failure's result code with the
  // exception noted for the Invoke that called it, if any, and handed to
  // the thread's error object for a caller of the table.
  HRESULT Raise(HRESULT answer) {
    ExcepInfo exception;
    if (!object_->ScriptFailure(answer, exception)) {
      return Note(answer);
    }
    SetThreadErrorInfo(exception);
    const HRESULT failure = exception.result;
    if (raised_ != nullptr) {
      *raised_ = std::move(exception);
    }
    return Note(failure);
  }

  // A method's answer, noted for the Invoke that called it, if any.
  HRESULT Note(HRESULT answer) {
    if (methodAnswer_ != nullptr) {
      *methodAnswer_ = answer;
    }
    return answer;
  }

  HRESULT EnsureTypeInfo() {
    if (!typeInfo_.table) {
      ConfigTypeInfo loaded;
      const HRESULT result = LoadConfigTypeInfo(loaded);
      if (FAILED(result)) {
        return result;
      }
      typeInfo_ = std::move(loaded);
    }
    return S_OK;
  }

  ComPtr<PortavoConfig> object_;
  ConfigTypeInfo typeInfo_;
  HRESULT* methodAnswer_ = nullptr;             // the running Invoke's note
  std::optional<ExcepInfo>* raised_ = nullptr;  // the running Invoke's exception
};

}  // namespace

HRESULT PortavoConfig::QueryOtherInterface(const IID& iid, void** object) {
  if (iid != kIidNativeObject) {
    return E_NOINTERFACE;
  }
  *object = static_cast<::IUnknown*>(new NativePortavoConfig(*this));
  return S_OK;
}

}  // namespace portavo
