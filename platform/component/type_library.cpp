#include "platform/component/type_library.h"

#include "platform/component/unknown_impl.h"

namespace portavo {
namespace {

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
  ~TypeInfo() override = default;

  const InterfaceDescription& description_;
};

}  // namespace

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
  if (count == 0) {
    return S_OK;
  }
  if (names == nullptr || ids == nullptr) {
    return E_POINTER;
  }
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
    if (!found) {
      result = DISP_E_UNKNOWNNAME;
    }
  }
  return result;
}

void DispatchArguments::WipeString(std::size_t index) {
  std::wstring& text = strings_[index];
  // Through a volatile pointer, so that the stores are not left out.
  volatile wchar_t* units = text.data();
  for (std::size_t i = 0; i < text.size(); ++i) {
    units[i] = L'\0';
  }
}

void DispatchArguments::SetOutString(std::size_t index, std::wstring_view text) {
  Variant* place = outs_[index];
  if (place != nullptr && place->textRef != nullptr) {
    // An out parameter's earlier content is not the callee's to free.
    *place->textRef = AllocAutomationString(text);
  }
}

void DispatchArguments::SetOutInt32(std::size_t index, std::int32_t value) {
  Variant* place = outs_[index];
  if (place != nullptr && place->intRef != nullptr) {
    *place->intRef = value;
  }
}

HRESULT InvokeFromDescription(
    const InterfaceDescription& description, DISPID id, const IID& iid, std::uint16_t flags,
    DispParams* params, std::uint32_t* argumentError,
    const std::function<HRESULT(const MethodDescription&, DispatchArguments&)>& call) {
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
  if (method == nullptr || (flags & kDispatchMethod) == 0) {
    return DISP_E_MEMBERNOTFOUND;
  }
  DispParams none;
  if (params == nullptr) {
    params = &none;
  }
  if (params->namedArgumentCount != 0) {
    return DISP_E_NONAMEDARGS;
  }
  const std::size_t count = method->params.size();
  if (params->argumentCount != count || (count != 0 && params->arguments == nullptr)) {
    return DISP_E_BADPARAMCOUNT;
  }
  DispatchArguments arguments;
  arguments.strings_.resize(count);
  arguments.ints_.resize(count);
  arguments.objects_.resize(count);
  arguments.outs_.resize(count);
  for (std::size_t p = 0; p < count; ++p) {
    // Arguments arrive last first.
    const std::size_t at = count - 1 - p;
    Variant& value = params->arguments[at];
    const ParamDescription& param = method->params[p];
    bool fits = false;
    if (param.direction == ParamDirection::kOut) {
      if (param.type == ParamType::kString) {
        fits = value.type == (kVtByRef | kVtBstr) && value.textRef != nullptr;
      } else if (param.type == ParamType::kInt32) {
        fits = value.type == (kVtByRef | kVtI4) && value.intRef != nullptr;
      }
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
      fits = value.type == kVtUnknown || value.type == kVtDispatch || value.type == kVtEmpty;
      arguments.objects_[p] = value.type == kVtEmpty ? nullptr : value.object;
    }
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

std::wstring ScopeClassesPath(RegistrationScope, std::wstring_view below) {
  return L"Software\\Classes\\" + std::wstring(below);
}

}  // namespace portavo
