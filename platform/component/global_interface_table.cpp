#include "platform/component/global_interface_table.h"

#include <mutex>
#include <unordered_map>

#include "platform/component/unknown_impl.h"

namespace portavo {
namespace {

class GlobalInterfaceTable final
    : public UnknownImpl<IGlobalInterfaceTable, kIidIGlobalInterfaceTable> {
 public:
  HRESULT RegisterInterfaceInGlobal(IUnknown* object, const IID& iid,
                                    std::uint32_t* cookie) override {
    if (cookie == nullptr) {
      return E_POINTER;
    }
    *cookie = 0;
    if (object == nullptr) {
      return E_INVALIDARG;
    }
    // As on Windows, the table keeps the interface asked for, so an object
    // without that interface cannot be registered under it.
    ComPtr<IUnknown> kept;
    const HRESULT found = object->QueryInterface(iid, kept.ReceiveVoid());
    if (Failed(found) || !kept) {
      return Failed(found) ? found : E_NOINTERFACE;
    }
    std::lock_guard lock(mutex_);
    std::uint32_t next = nextCookie_;
    while (next == 0 || entries_.contains(next)) {
      ++next;
    }
    nextCookie_ = next + 1;
    entries_.emplace(next, Entry{std::move(kept), iid});
    *cookie = next;
    return S_OK;
  }

  HRESULT RevokeInterfaceFromGlobal(std::uint32_t cookie) override {
    ComPtr<IUnknown> dropped;
    {
      std::lock_guard lock(mutex_);
      const auto found = entries_.find(cookie);
      if (found == entries_.end()) {
        return E_INVALIDARG;
      }
      dropped = std::move(found->second.object);
      entries_.erase(found);
    }
    // `dropped` releases here, outside the lock.
    return S_OK;
  }

  HRESULT GetInterfaceFromGlobal(std::uint32_t cookie, const IID& iid, void** object) override {
    if (object == nullptr) {
      return E_POINTER;
    }
    *object = nullptr;
    ComPtr<IUnknown> kept;
    {
      std::lock_guard lock(mutex_);
      const auto found = entries_.find(cookie);
      if (found == entries_.end()) {
        return E_INVALIDARG;
      }
      kept = found->second.object;
    }
    return kept->QueryInterface(iid, object);
  }

 private:
  struct Entry {
    ComPtr<IUnknown> object;
    IID iid;
  };

  ~GlobalInterfaceTable() override = default;

  std::mutex mutex_;
  std::unordered_map<std::uint32_t, Entry> entries_;
  std::uint32_t nextCookie_ = 1;
};

}  // namespace

ComPtr<IGlobalInterfaceTable> ProcessGlobalInterfaceTable() {
  // Created once and never destroyed: registrations that outlive main must
  // not be released during static destruction, when their objects' code may
  // already be torn down. The first reference is the process's own.
  static IGlobalInterfaceTable* const table =
      ComPtr<IGlobalInterfaceTable>(new GlobalInterfaceTable()).Detach();
  return ComPtr<IGlobalInterfaceTable>(table);
}

ComPtr<IGlobalInterfaceTable> CreateGlobalInterfaceTable() {
  return ComPtr<IGlobalInterfaceTable>(new GlobalInterfaceTable());
}

}  // namespace portavo
