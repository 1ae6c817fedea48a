// A reference-counted object for tests of the component runtime stand-in:
// it answers IUnknown and the interfaces it is given, and keeps its count
// where the test can read it after the object is gone.
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/component/com_types.h"

namespace portavo::testing {

class FakeComObject final : public IUnknown {
 public:
  // Created with one reference, the caller's; `count` follows the count and
  // outlives the object (0 once it deleted itself).
  static FakeComObject* Create(std::vector<IID> interfaces,
                               std::shared_ptr<std::atomic<int>> count) {
    return new FakeComObject(std::move(interfaces), std::move(count));
  }

  HRESULT QueryInterface(const IID& iid, void** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    if (iid == kIidIUnknown ||
        std::find(interfaces_.begin(), interfaces_.end(), iid) != interfaces_.end()) {
      AddRef();
      *object = static_cast<IUnknown*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  std::uint32_t AddRef() override { return static_cast<std::uint32_t>(++*count_); }
  std::uint32_t Release() override {
    const int left = --*count_;
    if (left == 0) {
      delete this;
    }
    return static_cast<std::uint32_t>(left);
  }

 private:
  FakeComObject(std::vector<IID> interfaces, std::shared_ptr<std::atomic<int>> count)
      : interfaces_(std::move(interfaces)), count_(std::move(count)) {
    *count_ = 1;
  }
  ~FakeComObject() = default;

  std::vector<IID> interfaces_;
  std::shared_ptr<std::atomic<int>> count_;
};

}  // namespace portavo::testing
