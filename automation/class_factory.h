// The class object a local server offers: it creates one shared object at
// the first request and hands that same object to every later one.
//
// CreateInstance: a null out pointer gives E_POINTER (otherwise the out
// pointer is set to null first); an outer object CLASS_E_NOAGGREGATION. The
// object is created once, under the factory's lock; the outcome of that
// creation is kept, and a failed creation is never retried (every later
// request gets the same failure). Then the shared object is asked for the
// interface. LockServer takes or releases one lock on the process.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "platform/automation_types.h"

namespace portavo {

class SingletonClassFactory final : public IClassFactory {
 public:
  using Creator = std::function<HRESULT(ComPtr<IUnknown>& object)>;

  // A new factory with one reference for the caller.
  static ComPtr<IClassFactory> Create(Creator creator);

  HRESULT QueryInterface(const IID& iid, void** object) override;
  std::uint32_t AddRef() override { return ++references_; }
  std::uint32_t Release() override;
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override;
  HRESULT LockServer(bool lock) override;

 private:
  explicit SingletonClassFactory(Creator creator) : creator_(std::move(creator)) {}
  ~SingletonClassFactory() = default;

  Creator creator_;
  std::mutex lock_;
  HRESULT creationResult_ = S_OK;
  ComPtr<IUnknown> shared_;
  std::atomic<bool> created_{false};
  std::atomic<std::uint32_t> references_{0};
};

// The class object of a class whose every client gets an object of its own:
// each CreateInstance calls the creator afresh and hands out the new object
// (asked for the interface), so that what one client sets up (an
// installation, a log, a callback, a last error) is never another's. A
// creation that fails fails that request only. LockServer as above.
class PerClientClassFactory final : public IClassFactory {
 public:
  using Creator = SingletonClassFactory::Creator;

  // A new factory with one reference for the caller.
  static ComPtr<IClassFactory> Create(Creator creator);

  HRESULT QueryInterface(const IID& iid, void** object) override;
  std::uint32_t AddRef() override { return ++references_; }
  std::uint32_t Release() override;
  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override;
  HRESULT LockServer(bool lock) override;

 private:
  explicit PerClientClassFactory(Creator creator) : creator_(std::move(creator)) {}
  ~PerClientClassFactory() = default;

  Creator creator_;
  std::atomic<std::uint32_t> references_{0};
};

}  // namespace portavo
