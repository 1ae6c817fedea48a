/*
 * Locks and unlocks a recursive mutex, answering true once it returns.
 */
#include "logging/sync_object.h"

namespace portavo {

bool KCriticalSection::Lock(std::uint32_t /*timeoutMs*/) {
  mutex_.lock();
  return true;
}

bool KCriticalSection::Unlock() {
  mutex_.unlock();
  return true;
}

}  // namespace portavo
