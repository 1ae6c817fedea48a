/*
 * Calls the PortavoConfig object by method name through IDispatch, and supplies the callback
 * object by which the server reports progress. Activate or Attach stores the interface, and the
 * named methods then pack their arguments and go through Call, which looks the name up and invokes
 * it. Until one of the two has succeeded, and again after Release, calls return E_UNEXPECTED. In
 * the other direction, ProgressCallback accepts a call through its inner dispatch object, checks
 * the arguments and passes them to the handler. ActivationAdvice turns a failed activation into
 * text for the user.
 */
#include "automation/portavo_client.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "util/text.h"

namespace portavo {

// The old object is let go first, so after a failure the client holds none. Attach keeps a
// reference of its own, which is why the local pointer may go at return.
HRESULT PortavoClient::Activate(const ActivationOptions& options) {
  Release();
  ComPtr<IUnknown> object;
  const HRESULT result =
      CreateLocalServerInstance(kClsidPortavoConfig, kIidIPortavoConfig, object, options);
  if (Failed(result)) {
    return result;
  }
  return Attach(object.get());
}

// The new interface is stored once it has been obtained, so a refused object leaves an earlier
// attachment as it was.
HRESULT PortavoClient::Attach(IUnknown* object) {
  ComPtr<IDispatch> dispatch = QueryAs<IDispatch>(object, kIidIDispatch);
  if (!dispatch) {
    return E_NOINTERFACE;
  }
  dispatch_ = std::move(dispatch);
  return S_OK;
}

void PortavoClient::Release() { dispatch_.Reset(); }

// Arguments are expected last first and remain the caller's to clear. The name is looked up on
// each call, so one method call makes two calls on the object.
HRESULT PortavoClient::Call(std::wstring_view method, Variant* arguments, std::uint32_t count) {
  if (!dispatch_) {
    return E_UNEXPECTED;
  }
  // Copies character by character, which is exact for the plain ASCII method names used here.
  const std::u16string name(method.begin(), method.end());
  const char16_t* names[] = {name.c_str()};
  DISPID id = kDispidUnknown;
  const HRESULT found = dispatch_->GetIDsOfNames(kIidNull, names, 1, 0, &id);
  if (Failed(found)) {
    return found;
  }
  DispParams params{arguments, nullptr, count, 0};
  return dispatch_->Invoke(id, kIidNull, 0, kDispatchMethod, &params, nullptr, nullptr, nullptr);
}

namespace {

// Variants in call order are passed last first.
template <std::size_t N>
struct Arguments {
  std::array<Variant, N> values{};
  // Runs after the call's result is known and on every way out, so strings and object references
  // made for a call are freed even when it fails.
  ~Arguments() {
    for (Variant& value : values) {
      ClearVariant(value);
    }
  }
};

}  // namespace

// The first parameter goes into the highest index: folder at 2, level at 1, callback at 0.
HRESULT PortavoClient::Init(std::wstring_view installFolder, std::int32_t logLevel,
                            IUnknown* callback) {
  Arguments<3> arguments;
  arguments.values[2] = MakeStringVariant(installFolder);
  arguments.values[1] = MakeIntVariant(logLevel);
  arguments.values[0] = MakeObjectVariant(callback);
  return Call(L"Init", arguments.values.data(), 3);
}

// Ends the session on the object but keeps the interface, so later calls such as GetLastError can
// still be made until Release.
HRESULT PortavoClient::Exit() { return Call(L"Exit", nullptr, 0); }

HRESULT PortavoClient::CallWithPath(std::wstring_view method, std::wstring_view path) {
  Arguments<1> arguments;
  arguments.values[0] = MakeStringVariant(path);
  return Call(method, arguments.values.data(), 1);
}

HRESULT PortavoClient::Import(std::wstring_view archivePath) {
  return CallWithPath(L"Import", archivePath);
}

HRESULT PortavoClient::Export(std::wstring_view archivePath) {
  return CallWithPath(L"Export", archivePath);
}

HRESULT PortavoClient::Restore(std::wstring_view backupPath) {
  return CallWithPath(L"Restore", backupPath);
}

// The text is emptied first and filled on success alone, so a failed call never leaves an older
// answer in it. `value` takes the returned string; the variant just points to it.
HRESULT PortavoClient::CallForString(std::wstring_view method, std::wstring& text) {
  text.clear();
  AutomationString value;
  Variant out;
  out.type = kVtByRef | kVtBstr;
  out.textRef = value.Receive();
  const HRESULT result = Call(method, &out, 1);
  if (Succeeded(result)) {
    text = value.ToWide();
  }
  return result;
}

HRESULT PortavoClient::GetLastError(std::wstring& text) {
  return CallForString(L"GetLastError", text);
}

HRESULT PortavoClient::GetLastBackup(std::wstring& path) {
  return CallForString(L"GetLastBackup", path);
}

// The first conversion just counts UTF-16 units and rejects text that is not valid UTF-8; the
// second writes them. The two UTF-8 bytes of "é" become one unit, so the byte length would be
// wrong.
HRESULT PortavoClient::SetPassphrase(std::string_view passphrase) {
  const std::optional<std::size_t> count = Utf8ToUtf16Units(passphrase, nullptr);
  if (!count) {
    return E_INVALIDARG;
  }
  // A string of the right length, filled in place: no other copy is made.
  BSTR text = AllocAutomationStringUnits(std::u16string(*count, u'\0'));
  if (text == nullptr) {
    return E_OUTOFMEMORY;
  }
  Utf8ToUtf16Units(passphrase, text);
  // A plain variant rather than Arguments, whose destructor would free the string before it is
  // wiped.
  Variant argument;
  argument.type = kVtBstr;
  argument.text = text;
  const HRESULT result = Call(L"SetPassphrase", &argument, 1);
  // The memory is freed right after, so a compiler could drop ordinary writes as useless; volatile
  // makes it perform them. The wipe happens whether or not the call succeeded.
  volatile char16_t* units = text;
  for (std::size_t i = 0; i < *count; ++i) {
    units[i] = u'\0';
  }
  FreeAutomationString(text);
  return result;
}

HRESULT PortavoClient::PreviewImport(std::wstring_view archivePath, std::int32_t flags,
                                     std::string& planJson) {
  planJson.clear();
  // Declared before `arguments` and so destroyed after it, because one of those variants points
  // into this string.
  AutomationString plan;
  Arguments<3> arguments;  // the last first
  arguments.values[2] = MakeStringVariant(archivePath);
  arguments.values[1] = MakeIntVariant(flags);
  arguments.values[0].type = kVtByRef | kVtBstr;
  arguments.values[0].textRef = plan.Receive();
  const HRESULT result = Call(L"PreviewImport", arguments.values.data(), 3);
  // Stricter than CallForString: a success code other than S_OK also leaves the plan empty.
  if (result == S_OK) {
    planJson = WideToUtf8Lenient(plan.ToWide());
  }
  return result;
}

HRESULT PortavoClient::ImportArchive(std::wstring_view archivePath, std::int32_t flags,
                                     bool& applied) {
  applied = false;
  std::int32_t answer = 0;
  Arguments<3> arguments;  // the last first
  arguments.values[2] = MakeStringVariant(archivePath);
  arguments.values[1] = MakeIntVariant(flags);
  arguments.values[0].type = kVtByRef | kVtI4;
  arguments.values[0].intRef = &answer;
  const HRESULT result = Call(L"ImportArchive", arguments.values.data(), 3);
  // True needs both S_OK and a non-zero answer. S_OK with 0 means the call worked but nothing was
  // applied.
  applied = result == S_OK && answer != 0;
  return result;
}

// The result code is dropped, so an empty text can mean no error or a failed query.
std::wstring PortavoClient::LastError() {
  std::wstring text;
  GetLastError(text);
  return text;
}

ComPtr<ProgressCallback> ProgressCallback::Create(Handler onProgress) {
  return ComPtr<ProgressCallback>(new ProgressCallback(std::move(onProgress)));
}

// IDispatch is answered by a member object, which passes its calls back to this one through
// `owner_`.
HRESULT ProgressCallback::QueryOtherInterface(const IID& iid, void** object) {
  if (iid == kIidIDispatch) {
    return HandOut(static_cast<IDispatch*>(&dispatch_), object);
  }
  return E_NOINTERFACE;
}

HRESULT ProgressCallback::Dispatch::GetTypeInfoCount(std::uint32_t* count) {
  if (count == nullptr) {
    return E_POINTER;
  }
  *count = 0;
  return S_OK;
}

HRESULT ProgressCallback::Dispatch::GetTypeInfo(std::uint32_t, std::uint32_t, ITypeInfo** info) {
  if (info != nullptr) {
    *info = nullptr;
  }
  return DISP_E_BADINDEX;
}

// The first name is the method and any others would be its parameters, which are not known here.
// Asking for several therefore fails as a whole, though ids[0] is still filled in for a known
// method.
HRESULT ProgressCallback::Dispatch::GetIDsOfNames(const IID&, const char16_t* const* names,
                                                  std::uint32_t count, std::uint32_t, DISPID* ids) {
  if (names == nullptr || ids == nullptr || count == 0) {
    return E_INVALIDARG;
  }
  static constexpr std::u16string_view kName = u"progressinfo";
  std::u16string name(names[0] == nullptr ? u"" : names[0]);
  // Folds ASCII letters alone, independent of locale: "ProgressInfo" becomes "progressinfo" and
  // matches.
  for (char16_t& c : name) {
    if (c >= u'A' && c <= u'Z') {
      c = static_cast<char16_t>(c - u'A' + u'a');
    }
  }
  ids[0] = name == kName ? kDispidProgressInfo : kDispidUnknown;
  for (std::uint32_t i = 1; i < count; ++i) {
    ids[i] = kDispidUnknown;
  }
  return ids[0] == kDispidUnknown || count > 1 ? DISP_E_UNKNOWNNAME : S_OK;
}

HRESULT ProgressCallback::Dispatch::Invoke(DISPID id, const IID&, std::uint32_t, std::uint16_t,
                                           DispParams* params, Variant*, ExcepInfo*,
                                           std::uint32_t* argumentError) {
  if (id != kDispidProgressInfo) {
    return DISP_E_MEMBERNOTFOUND;
  }
  if (params == nullptr || params->argumentCount != 3) {
    return DISP_E_BADPARAMCOUNT;
  }
  // The arguments come last first: bszInfo, lMax, lStep.
  const VarType types[3] = {kVtBstr, kVtI4, kVtI4};
  // Types must match exactly; nothing is converted. The reported index counts in the last-first
  // array, so a wrong lStep gives 2.
  for (std::uint32_t i = 0; i < 3; ++i) {
    if (params->arguments[i].type != types[i]) {
      if (argumentError != nullptr) {
        *argumentError = i;
      }
      return DISP_E_TYPEMISMATCH;
    }
  }
  // Turns the order back: the array {text, 100, 40} becomes step 40 of 100 with that text.
  return owner_.ProgressInfo(params->arguments[2].intValue, params->arguments[1].intValue,
                             params->arguments[0].text);
}

// A handler that returns false stops the work, which the server learns from E_ABORT. Without a
// handler each report is accepted.
HRESULT ProgressCallback::ProgressInfo(std::int32_t lStep, std::int32_t lMax, BSTR bszInfo) {
  if (onProgress_ && !onProgress_(lStep, lMax, AutomationStringToWide(bszInfo))) {
    return E_ABORT;
  }
  return S_OK;
}

std::wstring ActivationAdvice(HRESULT result) {
#ifdef _WIN32
  // Windows activates what the machine's classes name (see the README).
  constexpr std::wstring_view kRegister = L"`portavo.exe /RegServer` as an administrator";
#else
  constexpr std::wstring_view kRegister = L"`portavo -RegServerPerUser`";
#endif
  switch (result) {
    case REGDB_E_CLASSNOTREG:
#ifdef _WIN32
      return L"PortavoConfig is not registered: run " + std::wstring(kRegister);
#else
      return L"PortavoConfig is not registered: run `portavo -RegServerPerUser` (or "
             L"`portavo -RegServer` for every user of the machine)";
#endif
    case CO_E_SERVER_EXEC_FAILURE:
      return L"the Portavo server could not be started or did not come up in time: check that "
             L"the program registered for PortavoConfig exists and runs (register it again with " +
             std::wstring(kRegister) + L")";
    case E_ACCESSDENIED:
      return L"the running Portavo server belongs to another user: wait until it ends or run as "
             L"that user";
    default: {
      char code[16];
      // Eight hex digits, the prefix and the final zero take 11 of the 16 characters. The cast
      // prints a negative result by its bits, such as 0x80004002.
      std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(result));
      return L"PortavoConfig could not be activated (" +
             std::wstring(code, code + std::strlen(code)) + L"): check its registration with " +
             std::wstring(kRegister);
    }
  }
}

}  // namespace portavo
