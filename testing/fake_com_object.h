// Reference-counted objects for tests of the component runtime stand-in:
// their count is followed where the test can read it after the object is
// gone.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/component/automation_types.h"
#include "platform/component/unknown_impl.h"

namespace portavo::testing {

// IUnknown of a test's object whose count `count` follows: every AddRef adds
// one to it and every Release takes one away, so it reads 0 once the object
// deleted itself (and stays readable after that).
template <typename Interface, IID... Iids>
class ObservedUnknown : public UnknownImpl<Interface, Iids...> {
 protected:
  explicit ObservedUnknown(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {}

 private:
  void ReferenceAdded(std::uint32_t) final { ++*count_; }
  void ReferenceDropped(std::uint32_t) final { --*count_; }

  std::shared_ptr<std::atomic<int>> count_;
};

// IDispatch of a test's object without type information or names, on top of
// its IUnknown `Base`: the test writes Invoke.
template <typename Base>
class NamelessDispatch : public Base {
 public:
  using Base::Base;

  HRESULT GetTypeInfoCount(std::uint32_t* count) override {
    *count = 0;
    return S_OK;
  }
  HRESULT GetTypeInfo(std::uint32_t, std::uint32_t, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(const IID&, const char16_t* const*, std::uint32_t, std::uint32_t,
                        DISPID*) override {
    return E_NOTIMPL;
  }
};

// An object that answers IUnknown and the interfaces it is given, all with
// its one pointer.
class FakeComObject final : public ObservedUnknown<IUnknown> {
 public:
  // Created with one reference, the caller's; `count` is set to it.
  static FakeComObject* Create(std::vector<IID> interfaces,
                               std::shared_ptr<std::atomic<int>> count) {
    *count = 0;
    auto* object = new FakeComObject(std::move(interfaces), std::move(count));
    object->AddRef();
    return object;
  }

 private:
  FakeComObject(std::vector<IID> interfaces, std::shared_ptr<std::atomic<int>> count)
      : ObservedUnknown(std::move(count)), interfaces_(std::move(interfaces)) {}
  ~FakeComObject() override = default;

  HRESULT QueryOtherInterface(const IID& iid, void** object) override {
    if (std::find(interfaces_.begin(), interfaces_.end(), iid) == interfaces_.end()) {
      return E_NOINTERFACE;
    }
    return HandOut(static_cast<IUnknown*>(this), object);
  }

  std::vector<IID> interfaces_;
};

}  // namespace portavo::testing
