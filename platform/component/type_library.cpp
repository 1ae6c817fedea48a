/*
 * Answers IDispatch name lookups and calls from constant interface descriptions. A call goes
 * through InvokeFromDescription, which checks it against the description, gathers the arguments
 * into a DispatchArguments in parameter order and hands both to the callback. The callback's
 * setters write straight into the caller's variants through pointers kept from that gathering, so
 * a DispatchArguments is of use only while the call runs. Type information objects keep a
 * reference to a description and look names up through the same function as any other caller. The
 * functions at the end give the registry root and path for a registration scope.
 */
#include "platform/component/type_library.h"

#include "platform/component/unknown_impl.h"

namespace portavo {
namespace {

// Copies unit by unit, so a surrogate pair stays two elements even where wchar_t is wider than 16
// bits. A null name reads as empty.
std::wstring NulTerminatedToWide(const char16_t* name) {
  std::wstring wide;
  if (name != nullptr) {
    for (const char16_t* at = name; *at != u'\0'; ++at) {
      wide.push_back(static_cast<wchar_t>(*at));
    }
  }
  return wide;
}

class TypeInfo final : public UnknownImpl<ITypeInfo, kIidITypeInfo> {
 public:
  explicit TypeInfo(const InterfaceDescription& description) : description_(description) {}

  const InterfaceDescription& Interface() const override { return description_; }
  HRESULT GetIDsOfNames(const char16_t* const* names, std::uint32_t count, DISPID* ids) override {
    return IdsOfNamesFromDescription(description_, names, count, ids);
  }

 private:
  // Private, so that outside code can neither delete the object directly nor make one on the
  // stack.
  ~TypeInfo() override = default;

  const InterfaceDescription& description_;
};

}  // namespace

// The pointer leads into the `interfaces` vector, so it is valid only until that vector changes or
// goes away.
const InterfaceDescription* TypeLibraryDescription::FindInterface(const IID& iid) const {
  for (const InterfaceDescription& description : interfaces) {
    if (description.iid == iid) {
      return &description;
    }
  }
  return nullptr;
}

std::wstring TypeLibraryDescription::VersionText() const {
  return std::to_wstring(majorVersion) + L"." + std::to_wstring(minorVersion);
}

ComPtr<ITypeInfo> CreateTypeInfo(const InterfaceDescription& description) {
  return ComPtr<ITypeInfo>(new TypeInfo(description));
}

HRESULT IdsOfNamesFromDescription(const InterfaceDescription& description,
                                  const char16_t* const* names, std::uint32_t count, DISPID* ids) {
  // Comes before the pointer check: a lookup of no names succeeds even with null arrays.
  if (count == 0) {
    return S_OK;
  }
  if (names == nullptr || ids == nullptr) {
    return E_POINTER;
  }
  // Every slot gets a defined value before the search, so the names that are not found need no
  // further handling.
  for (std::uint32_t i = 0; i < count; ++i) {
    ids[i] = kDispidUnknown;
  }
  const std::wstring methodName = NulTerminatedToWide(names[0]);
  const MethodDescription* method = nullptr;
  for (const MethodDescription& candidate : description.methods) {
    if (RegistryNamesEqual(candidate.name, methodName)) {
      method = &candidate;
      break;
    }
  }
  // Without the method the remaining names cannot be looked up, since a parameter's id is its
  // position within that method.
  if (method == nullptr) {
    return DISP_E_UNKNOWNNAME;
  }
  ids[0] = method->id;
  HRESULT result = S_OK;
  for (std::uint32_t i = 1; i < count; ++i) {
    const std::wstring paramName = NulTerminatedToWide(names[i]);
    bool found = false;
    for (std::size_t p = 0; p < method->params.size(); ++p) {
      if (RegistryNamesEqual(method->params[p].name, paramName)) {
        ids[i] = static_cast<DISPID>(p);
        found = true;
        break;
      }
    }
    // The loop goes on after a miss, so later names still get their ids while the failure is kept
    // for the return.
    if (!found) {
      result = DISP_E_UNKNOWNNAME;
    }
  }
  return result;
}

// The string keeps its length and reads as NULs afterwards; the caller's own string is not
// touched. `index` is not checked.
void DispatchArguments::WipeString(std::size_t index) {
  std::wstring& text = strings_[index];
  // Through a volatile pointer, so that the stores are not left out.
  volatile wchar_t* units = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) {
    units[i] = L'\0';
  }
}

// A kRetval's place is the result variant itself, while a variant passed by reference leads one
// step further, to the variable it points at. Null sends the setters on to the typed reference.
Variant* DispatchArguments::WholeVariantPlace(std::size_t index) const {
  Variant* place = outs_[index];
  if (place == nullptr) {
    return nullptr;
  }
  if (retvals_[index]) {
    return place;
  }
  return place->type == (kVtByRef | kVtVariant) ? place->variantRef : nullptr;
}

// Does nothing for an in parameter or for a kRetval without a result, since outs_ holds null for
// both.
void DispatchArguments::SetOutString(std::size_t index, std::wstring_view text) {
  if (Variant* whole = WholeVariantPlace(index)) {
    ClearVariant(*whole);
    *whole = MakeStringVariant(text);
    return;
  }
  Variant* place = outs_[index];
  if (place != nullptr && place->textRef != nullptr) {
    // An out parameter's earlier content is not the callee's to free.
    *place->textRef = AllocAutomationString(text);
  }
}

// Where the place is a typed reference, the setter must match the parameter's declared type,
// because only that type was checked before the call.
void DispatchArguments::SetOutInt32(std::size_t index, std::int32_t value) {
  if (Variant* whole = WholeVariantPlace(index)) {
    ClearVariant(*whole);
    *whole = MakeIntVariant(value);
    return;
  }
  Variant* place = outs_[index];
  if (place != nullptr && place->intRef != nullptr) {
    *place->intRef = value;
  }
}

namespace {

// Whether `value` is a place an out parameter of `type` can be written to.
bool FitsOutParameter(const Variant& value, ParamType type) {
  // Tested before the declared type, since a variant can hold a value of any of them. It is also
  // the one form accepted for a kUnknown out parameter.
  if (value.type == (kVtByRef | kVtVariant)) {
    return value.variantRef != nullptr;
  }
  if (type == ParamType::kString) {
    return value.type == (kVtByRef | kVtBstr) && value.textRef != nullptr;
  }
  if (type == ParamType::kInt32) {
    return value.type == (kVtByRef | kVtI4) && value.intRef != nullptr;
  }
  return false;
}

}  // namespace

HRESULT InvokeFromDescription(
    const InterfaceDescription& description, DISPID id, const IID& iid, std::uint16_t flags,
    DispParams* params, std::uint32_t* argumentError,
    const std::function<HRESULT(const MethodDescription&, DispatchArguments&)>& call) {
  return InvokeFromDescription(description, id, iid, flags, params, nullptr, argumentError, call);
}

HRESULT InvokeFromDescription(
    const InterfaceDescription& description, DISPID id, const IID& iid, std::uint16_t flags,
    DispParams* params, Variant* result, std::uint32_t* argumentError,
    const std::function<HRESULT(const MethodDescription&, DispatchArguments&)>& call) {
  // The order of the checks from here on decides which error a call with several mistakes gets.
  if (iid != kIidNull) {
    return DISP_E_UNKNOWNINTERFACE;
  }
  const MethodDescription* method = nullptr;
  for (const MethodDescription& candidate : description.methods) {
    if (candidate.id == id) {
      method = &candidate;
      break;
    }
  }
  // A bit test, not equality: a caller may set the method and property get flags together, and
  // either kind of member then accepts the call.
  const std::uint16_t needed =
      method != nullptr && method->propertyGet ? kDispatchPropertyGet : kDispatchMethod;
  if (method == nullptr || (flags & needed) == 0) {
    return DISP_E_MEMBERNOTFOUND;
  }
  // Declared outside the `if` because `params` may point at it for the rest of the function.
  DispParams none;
  if (params == nullptr) {
    params = &none;
  }
  if (params->namedArgumentCount != 0) {
    return DISP_E_NONAMEDARGS;
  }
  const std::size_t count = method->params.size();
  std::size_t passed = 0;  // the parameters the caller passes: all but a kRetval
  for (const ParamDescription& param : method->params) {
    passed += param.direction == ParamDirection::kRetval ? 0 : 1;
  }
  if (params->argumentCount != passed || (passed != 0 && params->arguments == nullptr)) {
    return DISP_E_BADPARAMCOUNT;
  }
  DispatchArguments arguments;
  // All five vectors have one element per parameter, so the same index works in each whatever the
  // parameter's kind.
  arguments.strings_.resize(count);
  arguments.ints_.resize(count);
  arguments.objects_.resize(count);
  arguments.outs_.resize(count);
  arguments.retvals_.resize(count);
  for (std::size_t p = 0; p < count; ++p) {
    const ParamDescription& param = method->params[p];
    if (param.direction == ParamDirection::kRetval) {
      arguments.outs_[p] = result;
      arguments.retvals_[p] = true;
      continue;
    }
    // Arguments arrive last first.
    const std::size_t at = passed - 1 - p;
    // With three passed parameters, parameter 0 is read from index 2 and parameter 2 from index 0.
    // This mapping needs a kRetval to come after all passed parameters in the description.
    Variant& value = params->arguments[at];
    bool fits = false;
    if (param.direction == ParamDirection::kOut) {
      fits = FitsOutParameter(value, param.type);
      arguments.outs_[p] = &value;
    } else if (param.type == ParamType::kString) {
      fits = value.type == kVtBstr;
      if (fits) {
        arguments.strings_[p] = AutomationStringToWide(value.text);
      }
    } else if (param.type == ParamType::kInt32) {
      fits = value.type == kVtI4;
      arguments.ints_[p] = value.intValue;
    } else {
      // An empty variant counts as a null object.
      fits = value.type == kVtUnknown || value.type == kVtDispatch || value.type == kVtEmpty;
      arguments.objects_[p] = value.type == kVtEmpty ? nullptr : value.object;
    }
    // The error index is the place in the caller's array, not the parameter's position. The first
    // mismatch in parameter order ends the call before the callback runs.
    if (!fits) {
      if (argumentError != nullptr) {
        *argumentError = static_cast<std::uint32_t>(at);
      }
      return DISP_E_TYPEMISMATCH;
    }
  }
  return call(*method, arguments);
}

RegistryRoot ScopeRoot(RegistrationScope scope) {
  return scope == RegistrationScope::kUser ? RegistryRoot::kCurrentUser
                                           : RegistryRoot::kLocalMachine;
}

// The scope is ignored because the path is the same under both roots; ScopeRoot makes the
// difference.
std::wstring ScopeClassesPath(RegistrationScope, std::wstring_view below) {
  return L"Software\\Classes\\" + std::wstring(below);
}

}  // namespace portavo
