// The storage of SecretText on each system (secret_posix.cpp,
// secret_win32.cpp). Internal to SecretText and TakeSecretFromEnvironment.
#pragma once

#include <cstddef>
#include <string_view>

namespace portavo::secret_storage {

// The size storage comes in: Allocate takes multiples of it.
std::size_t PageSize();

// Fresh zeroed storage of `bytes` (a multiple of PageSize()), left out of
// core files and locked into memory where the system allows; nullptr when
// the system gives none.
void* Allocate(std::size_t bytes);

// Wipes the storage Allocate gave and gives it back.
void Release(void* storage, std::size_t bytes) noexcept;

// Overwrites `bytes` bytes at `data` with zeros; never left out by the
// compiler.
void Wipe(void* data, std::size_t bytes) noexcept;

}  // namespace portavo::secret_storage

namespace portavo {

class SecretText;


}  // namespace portavo
