// Named mutexes of the kernel object namespace, as programs use them to mark
// that an instance runs ("KVelastore2RunMutex").
//
// A name is "Global\NAME" (global namespace), "Local\NAME" or a bare NAME
// (local namespace). Each mutex is a lock file below the system root,
// run/mutex/Global/NAME or run/mutex/Local/NAME, and the mutex exists for as
// long as a handle holds that file's lock: a process that ends, also by a
// crash, lets it go. Names come from outside, so a NAME that could leave its
// folder (empty, ".", "..", a "/" or "\", a zero character) or that is longer
// than a file name may be is refused, never turned into a path.
//
// Objects are used by one thread at a time; different objects and the free
// functions may be used from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/unique_fd.h"

namespace portavo {

inline constexpr std::string_view kGlobalNamespacePrefix = "Global\\";
inline constexpr std::string_view kLocalNamespacePrefix = "Local\\";

// The lock file of the mutex `name` (UTF-8), or nothing (errno EINVAL or
// ENAMETOOLONG) when the name is refused. Nothing is created.
std::optional<std::string> NamedMutexPath(std::string_view name);

// True while some handle, in any process, holds the mutex `name`. On false,
// errno says why: ENOENT when nobody holds it, EINVAL for a refused name, or
// the error of the lock file. Never disturbs a handle being created.
bool NamedMutexExists(std::string_view name);

class NamedMutex {
 public:
  NamedMutex() = default;
  NamedMutex(NamedMutex&&) noexcept = default;
  NamedMutex& operator=(NamedMutex&&) noexcept = default;

  // Creates the mutex `name` and holds it through this object until Close or
  // destruction. Returns 0 when this object now holds it; EEXIST when it
  // exists already (held elsewhere; this object then holds nothing, which is
  // how a second instance of a program notices the first); else the errno of
  // the failure (EINVAL or ENAMETOOLONG for a refused name).
  int Create(std::string_view name);

  bool held() const { return lock_.valid(); }
  // Lets the mutex go; it vanishes unless another handle holds it.
  void Close() { lock_.Reset(); }

 private:
  UniqueFd lock_;
};

}  // namespace portavo
