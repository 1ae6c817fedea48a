/*
 * Answers a client's CreateInstance by running a stored creator and asking the resulting object
 * for the wanted interface. Both factories check the out pointer, clear it and refuse aggregation
 * before the creator runs. A creator that reports success but leaves no object counts as E_FAIL,
 * so QueryInterface is not called through null.
 */
#include "automation/class_factory.h"

#include "automation/local_server.h"

namespace portavo {

HRESULT ClassFactoryBase::LockServer(bool lock) {
  if (lock) {
    LockServerModule();
  } else {
    UnlockServerModule();
  }
  return S_OK;
}

ComPtr<IClassFactory> SingletonClassFactory::Create(Creator creator) {
  return ComPtr<IClassFactory>(new SingletonClassFactory(std::move(creator)));
}

HRESULT SingletonClassFactory::CreateInstance(IUnknown* outer, const IID& iid, void** object) {
  if (object == nullptr) {
    return E_POINTER;
  }
  *object = nullptr;
  if (outer != nullptr) {
    return CLASS_E_NOAGGREGATION;
  }
  HRESULT result = S_OK;
  IUnknown* shared = nullptr;
  {
    // Held while the creator runs, so simultaneous first requests wait for one outcome. The mutex
    // is not recursive: the creator must not call this CreateInstance.
    std::lock_guard lock(lock_);
    if (!created_) {
      // The outcome, good or bad, is final: a failed creation is never
      // tried again.
      created_ = true;
      ComPtr<IUnknown> made;
      creationResult_ = creator_ ? creator_(made) : E_FAIL;
      if (Succeeded(creationResult_) && !made) {
        creationResult_ = E_FAIL;
      }
      if (Succeeded(creationResult_)) {
        shared_ = std::move(made);
      }
    }
    result = creationResult_;
    // Usable after the lock is released because shared_ is not changed once created_ is set; the
    // factory's reference keeps the object alive.
    shared = shared_.get();
  }
  if (Failed(result)) {
    return result;
  }
  return shared->QueryInterface(iid, object);
}

ComPtr<IClassFactory> PerClientClassFactory::Create(Creator creator) {
  return ComPtr<IClassFactory>(new PerClientClassFactory(std::move(creator)));
}

HRESULT PerClientClassFactory::CreateInstance(IUnknown* outer, const IID& iid, void** object) {
  if (object == nullptr) {
    return E_POINTER;
  }
  *object = nullptr;
  if (outer != nullptr) {
    return CLASS_E_NOAGGREGATION;
  }
  ComPtr<IUnknown> made;
  HRESULT result = creator_ ? creator_(made) : E_FAIL;
  if (Succeeded(result) && !made) {
    result = E_FAIL;
  }
  if (Failed(result)) {
    return result;
  }
  // The creator's reference goes when `made` does; the client's stays.
  return made->QueryInterface(iid, object);
}

}  // namespace portavo
