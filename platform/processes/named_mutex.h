// Named mutexes of the kernel object namespace, as programs use them to mark
// that an instance runs ("KVelastore2RunMutex").
//
// A name is "Global\NAME" (global namespace), "Local\NAME" or a bare NAME
// (local namespace). The mutex exists for as long as some handle holds it: a
// process that ends, also by a crash or when it is killed, lets its handles
// go. On Windows each mutex is the kernel's named mutex of that name. On
// POSIX it is a lock file below the system root, run/mutex/Global/NAME or
// run/mutex/Local/NAME, held with an exclusive lock. Names come from outside,
// so on both systems a NAME that could leave its folder (empty, ".", "..", a
// "/" or "\", a zero character) or that is longer than a file name may be
// (kMaxMutexNameLength) is refused, never turned into a path or object name.
//
// Objects are used by one thread at a time; different objects and the free
// functions may be used from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace portavo {

inline constexpr std::string_view kGlobalNamespacePrefix = "Global\\";
inline constexpr std::string_view kLocalNamespacePrefix = "Local\\";
// The longest NAME after the namespace prefix, in bytes of UTF-8.
inline constexpr std::size_t kMaxMutexNameLength = 255;

// Where the mutex `name` (UTF-8) lives: on POSIX the path of its lock file,
// on Windows the name of the kernel object, its namespace spelt out
// ("Global\NAME" or "Local\NAME"). Nothing (errno EINVAL or ENAMETOOLONG)
// when the name is refused. Nothing is created.
std::optional<std::string> NamedMutexPath(std::string_view name);

// True while some handle, in any process, holds the mutex `name`. On false,
// errno says why: ENOENT when nobody holds it, EINVAL for a refused name, or
// the error of the lock file. Never disturbs a handle being created. On
// Windows a mutex that exists but that we may not open (another user's)
// counts as existing.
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

  bool held() const { return hold_ != nullptr; }
  // Lets the mutex go; it vanishes unless another handle holds it.
  void Close() { hold_.reset(); }

 private:
  // What keeps the mutex in being (a locked file, a kernel object handle);
  // defined by each system's backend.
  struct Hold;
  struct HoldDeleter {
    void operator()(Hold* hold) const;
  };
  std::unique_ptr<Hold, HoldDeleter> hold_;
};

}  // namespace portavo
