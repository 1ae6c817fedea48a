// IUnknown written once: the reference count and the interface lookup that
// every object of the component runtime stand-in shares.
//
// UnknownImpl<Interface, Iids...> derives from Interface and answers
// QueryInterface for kIidIUnknown and for each of `Iids` with the object's
// one Interface pointer (which is therefore its identity). Whatever else an
// object answers (another pointer, identifiers known only at run time, a
// peer's answer) it answers in QueryOtherInterface.
//
// The count starts at 0. Whoever creates an object takes the first
// reference at once, `ComPtr<T>(new T(...))`, before the object goes
// anywhere; a creator that hands out a raw pointer with one reference calls
// AddRef on it first. The object deletes itself when the count drops back
// to 0, through the virtual destructor, so a class keeps its own destructor
// private.
//
// Hooks a class may override (privately):
//   QueryOtherInterface(iid, object): an identifier that is neither
//     kIidIUnknown nor one of `Iids`, with `*object` already null. On success
//     it stores a pointer that carries a new reference (HandOut does both)
//     and returns S_OK; else E_NOINTERFACE (the default) or the failure met.
//   ReferenceAdded(count): after every AddRef (also the creator's first),
//     with the new count.
//   ReferenceDropped(count): after every Release, with the new count; at 0
//     it runs before the object is deleted.
//
// Threads: AddRef, Release and QueryInterface may come from any thread (the
// count is atomic). The hooks run on the calling thread; those that act on
// particular counts rely on the class's calls coming from one thread.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/component/com_types.h"

namespace portavo {

template <typename Interface, IID... Iids>
class UnknownImpl : public Interface {
 public:
  UnknownImpl(const UnknownImpl&) = delete;
  UnknownImpl& operator=(const UnknownImpl&) = delete;

  HRESULT QueryInterface(const IID& iid, void** object) final {
    if (object == nullptr) {
      return E_POINTER;
    }
    if (iid == kIidIUnknown || ((iid == Iids) || ...)) {
      return HandOut(static_cast<Interface*>(this), object);
    }
    *object = nullptr;
    return QueryOtherInterface(iid, object);
  }

  std::uint32_t AddRef() final {
    const std::uint32_t count = ++references_;
    ReferenceAdded(count);
    return count;
  }

  std::uint32_t Release() final {
    const std::uint32_t count = --references_;
    ReferenceDropped(count);
    if (count == 0) {
      delete this;
    }
    return count;
  }

  // References held now (for tests and diagnostics).
  std::uint32_t references() const { return references_.load(); }

 protected:
  UnknownImpl() = default;
  virtual ~UnknownImpl() = default;

  // Stores `pointer`, an interface pointer of this object, in `*object` with
  // a new reference. S_OK.
  HRESULT HandOut(void* pointer, void** object) {
    AddRef();
    *object = pointer;
    return S_OK;
  }

 private:
  virtual HRESULT QueryOtherInterface(const IID&, void**) { return E_NOINTERFACE; }
  virtual void ReferenceAdded(std::uint32_t) {}
  virtual void ReferenceDropped(std::uint32_t) {}

  std::atomic<std::uint32_t> references_{0};
};

// An interface of an object that a member of the object implements, beside
// the object's own (an IDispatch next to a callback interface, say): its
// IUnknown goes to the object, so that the object keeps one count and one
// identity. The member lives and dies with its object.
template <typename Interface>
class InnerInterface : public Interface {
 public:
  InnerInterface(const InnerInterface&) = delete;
  InnerInterface& operator=(const InnerInterface&) = delete;

  HRESULT QueryInterface(const IID& iid, void** object) final {
    return owner_.QueryInterface(iid, object);
  }
  std::uint32_t AddRef() final { return owner_.AddRef(); }
  std::uint32_t Release() final { return owner_.Release(); }

 protected:
  explicit InnerInterface(IUnknown& owner) : owner_(owner) {}
  ~InnerInterface() = default;

 private:
  IUnknown& owner_;
};

}  // namespace portavo
