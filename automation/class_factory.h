// The class objects a local server offers: one that creates one shared
// object at the first request and hands that same object to every later
// one, and one that gives every request an object of its own.
//
// CreateInstance: a null out pointer gives E_POINTER (otherwise the out
// pointer is set to null first); an outer object CLASS_E_NOAGGREGATION. The
// shared object is created once, under the factory's lock; the outcome of
// that creation is kept, and a failed creation is never retried (every
// later request gets the same failure). Then the object is asked for the
// interface. LockServer takes or releases one lock on the process.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

#include "platform/component/automation_types.h"
#include "platform/component/unknown_impl.h"

namespace portavo {

// What the class objects share: IUnknown (IUnknown and IClassFactory) and
// LockServer, which takes or releases one lock on the process.
class ClassFactoryBase : public UnknownImpl<IClassFactory, kIidIClassFactory> {
 public:
  using Creator = std::function<HRESULT(ComPtr<IUnknown>& object)>;

  HRESULT LockServer(bool lock) override;

 protected:
  ClassFactoryBase() = default;
  ~ClassFactoryBase() override = default;
};

// The class object that creates one shared object at the first request and
// hands that same object to every later one.
class SingletonClassFactory final : public ClassFactoryBase {
 public:
  // A new factory with one reference for the caller.
  static ComPtr<IClassFactory> Create(Creator creator);

  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override;

 private:
  explicit SingletonClassFactory(Creator creator) : creator_(std::move(creator)) {}
  ~SingletonClassFactory() override = default;

  Creator creator_;
  std::mutex lock_;
  HRESULT creationResult_ = S_OK;
  ComPtr<IUnknown> shared_;
  std::atomic<bool> created_{false};
};

// The class object of a class whose every client gets an object of its own:
// each CreateInstance calls the creator afresh and hands out the new object
// (asked for the interface), so that what one client sets up (an
// installation, a log, a callback, a last error) is never another's. A
// creation that fails fails that request only.
class PerClientClassFactory final : public ClassFactoryBase {
 public:
  // A new factory with one reference for the caller.
  static ComPtr<IClassFactory> Create(Creator creator);

  HRESULT CreateInstance(IUnknown* outer, const IID& iid, void** object) override;

 private:
  explicit PerClientClassFactory(Creator creator) : creator_(std::move(creator)) {}
  ~PerClientClassFactory() override = default;

  Creator creator_;
};

}  // namespace portavo
