#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/system/secret.h"
#include "platform/system/secret_backend.h"

extern char** environ;

namespace portavo {

namespace secret_storage {

std::size_t PageSize() {
  const long page = ::sysconf(_SC_PAGESIZE);
  return page > 0 ? static_cast<std::size_t>(page) : 4096;
}

void* Allocate(std::size_t bytes) {
  // A mapping of its own rather than heap memory: the heap cannot be kept
  // out of a core file page by page, and its pages hold other data.
  void* storage =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (storage == MAP_FAILED) {
    return nullptr;
  }
  if (::madvise(storage, bytes, MADV_DONTDUMP) != 0) {
    ::munmap(storage, bytes);
    return nullptr;
  }
  // Locking needs room under RLIMIT_MEMLOCK, which an unprivileged process
  // may not have; unlocked, the bytes may reach swap, no worse than the
  // rest of the process.
  (void)::mlock(storage, bytes);
  return storage;
}

void Release(void* storage, std::size_t bytes) noexcept {
  Wipe(storage, bytes);
  (void)::munlock(storage, bytes);
  ::munmap(storage, bytes);
}

void Wipe(void* data, std::size_t bytes) noexcept { ::explicit_bzero(data, bytes); }

}  // namespace secret_storage

bool TakeSecretFromEnvironment(const char* name, SecretText& value) {
  const std::string_view wanted(name);
  // Every entry of the name, not just the one getenv would find: a
  // process may be started with a name twice, and each copy's value
  // stays in memory (and in /proc/PID/environ, which shows the entries
  // the process was started with) until it is wiped.
  std::vector<char*> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    if (text.size() > wanted.size() && text.starts_with(wanted) && text[wanted.size()] == '=') {
      entries.push_back(*entry);
    }
  }
  if (entries.empty()) {
    return false;
  }
  SecretText taken;
  taken.Append(std::string_view(entries.front()).substr(wanted.size() + 1));
  std::vector<std::size_t> lengths;
  for (char* entry : entries) {
    lengths.push_back(::strlen(entry));
  }
  ::unsetenv(name);
  // The whole entry, name included, once the environment no longer points
  // at it: the entries stay where they are (the first ones on the stack,
  // the ones setenv made kept by the C library), only unlisted.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    secret_storage::Wipe(entries[i], lengths[i]);
  }
  value = std::move(taken);
  return true;
}

}  // namespace portavo
