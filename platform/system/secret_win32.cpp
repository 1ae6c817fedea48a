#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "platform/system/secret.h"
#include "platform/system/secret_backend.h"

namespace portavo {

namespace secret_storage {

std::size_t PageSize() {
  SYSTEM_INFO info{};
  ::GetSystemInfo(&info);
  return info.dwPageSize > 0 ? info.dwPageSize : 4096;
}

void* Allocate(std::size_t bytes) {
  // Pages of their own, apart from the heap. Windows writes no core file;
  // what it dumps on a crash is not ours to shape, locked or not.
  void* storage = ::VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  if (storage == nullptr) {
    return nullptr;
  }
  // The working set's minimum bounds what may be locked; unlocked, the
  // bytes may reach the page file, no worse than the rest of the process.
  (void)::VirtualLock(storage, bytes);
  return storage;
}

void Release(void* storage, std::size_t bytes) noexcept {
  Wipe(storage, bytes);
  (void)::VirtualUnlock(storage, bytes);
  ::VirtualFree(storage, 0, MEM_RELEASE);
}

void Wipe(void* data, std::size_t bytes) noexcept { ::SecureZeroMemory(data, bytes); }

}  // namespace secret_storage

namespace {

// The wide form of an ASCII name.
std::wstring WideName(std::string_view name) { return std::wstring(name.begin(), name.end()); }

// Storage from Allocate, wiped and given back when it goes.
struct PagesOfSecret {
  explicit PagesOfSecret(std::size_t size) : bytes(size), storage(secret_storage::Allocate(size)) {
    if (storage == nullptr) {
      throw std::bad_alloc();
    }
  }
  ~PagesOfSecret() { secret_storage::Release(storage, bytes); }
  PagesOfSecret(const PagesOfSecret&) = delete;
  PagesOfSecret& operator=(const PagesOfSecret&) = delete;

  std::size_t bytes;
  void* storage;
};

}  // namespace

bool TakeSecretFromEnvironment(const char* name, SecretText& value) {
  const std::wstring wide = WideName(name);
  // The process's environment block is what CreateProcess hands on; the C
  // runtime keeps copies of its own, narrow and wide, made at start.
  ::SetLastError(ERROR_SUCCESS);
  const DWORD needed = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (needed == 0 && ::GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
    return false;
  }
  SecretText taken;
  if (needed > 1) {
    // Read into pages of a secret's kind, not the heap.
    const std::size_t page = secret_storage::PageSize();
    const std::size_t bytes = (needed * sizeof(wchar_t) + page - 1) / page * page;
    const PagesOfSecret pages(bytes);
    auto* buffer = static_cast<wchar_t*>(pages.storage);
    const DWORD got = ::GetEnvironmentVariableW(wide.c_str(), buffer, needed);
    if (got > 0 && got < needed) {
      AppendUtf16AsUtf8(taken, std::u16string_view(reinterpret_cast<const char16_t*>(buffer), got));
    }
  }
  if (wchar_t* copy = ::_wgetenv(wide.c_str())) {
    secret_storage::Wipe(copy, std::wcslen(copy) * sizeof(wchar_t));
  }
  if (char* copy = std::getenv(name)) {
    secret_storage::Wipe(copy, std::strlen(copy));
  }
  // "NAME=" removes the runtime's entries; the block's goes with them, and
  // once more by name in case the runtime did not pass the change on.
  ::_wputenv((wide + L"=").c_str());
  ::SetEnvironmentVariableW(wide.c_str(), nullptr);
  value = std::move(taken);
  return true;
}

}  // namespace portavo
