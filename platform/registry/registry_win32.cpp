// The registry over the Windows registry API.
//
// One class serves the machine's registry and the private branches of
// OpenMemoryRegistry: each root is a key to work below (HKEY_LOCAL_MACHINE
// itself, or a volatile key of the branch). Windows has no transaction of
// the registry that Wine implements (RegCreateKeyTransactedW answers
// ERROR_CALL_NOT_IMPLEMENTED there), so every change runs under an undo
// journal (registry_journal.h) and a kernel mutex that our processes share.
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/registry_backend.h"
#include "platform/registry/registry_journal.h"
#include "util/text.h"
#include "util/unique_handle.h"

namespace portavo {
namespace {

using registry_detail::RegistryJournal;

constexpr wchar_t kTransactionMutex[] = L"Global\\PortavoRegistryTransaction";
constexpr wchar_t kScratchFolder[] = L"Software\\Portavo\\Scratch";
constexpr wchar_t kClasses[] = L"Software\\Classes";
// Windows creates or opens at most 32 levels of keys in one call.
constexpr std::size_t kLevelsPerCall = 32;

RegStatus Result(LONG result) { return static_cast<RegStatus>(result); }

// An open registry key, closed with the object unless borrowed (a
// predefined key, or a root key that another object owns).
class KeyHandle {
 public:
  KeyHandle() = default;
  static KeyHandle Borrow(HKEY key) {
    KeyHandle handle;
    handle.key_ = key;
    handle.owned_ = false;
    return handle;
  }
  ~KeyHandle() { Reset(); }
  KeyHandle(KeyHandle&& other) noexcept
      : key_(std::exchange(other.key_, nullptr)), owned_(other.owned_) {}
  KeyHandle& operator=(KeyHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      key_ = std::exchange(other.key_, nullptr);
      owned_ = other.owned_;
    }
    return *this;
  }
  KeyHandle(const KeyHandle&) = delete;
  KeyHandle& operator=(const KeyHandle&) = delete;

  HKEY get() const { return key_; }
  // For the API to fill in: the key held is closed first.
  HKEY* Receive() {
    Reset();
    owned_ = true;
    return &key_;
  }
  void Reset() {
    if (key_ != nullptr && owned_) {
      ::RegCloseKey(key_);
    }
    key_ = nullptr;
  }

 private:
  HKEY key_ = nullptr;
  bool owned_ = true;
};

// The end of the first `kLevelsPerCall` names of `path`.
std::size_t ChunkEnd(std::wstring_view path) {
  std::size_t end = 0;
  for (std::size_t levels = 0; levels < kLevelsPerCall; ++levels) {
    end = path.find(L'\\', end == 0 ? 0 : end + 1);
    if (end == std::wstring_view::npos) {
      return path.size();
    }
  }
  return end;
}

// Opens or (with `create`) creates the key `path` (valid, "" for `base`
// itself) below `base`, a level group at a time. Created keys get `options`.
LONG OpenPath(HKEY base, std::wstring_view path, REGSAM access, bool create, DWORD options,
              KeyHandle& key) {
  KeyHandle current = KeyHandle::Borrow(base);
  while (!path.empty()) {
    const std::size_t end = ChunkEnd(path);
    const std::wstring part(path.substr(0, end));
    path.remove_prefix(end == path.size() ? end : end + 1);
    // Parents on the way are opened for creating below them only.
    const REGSAM want = path.empty() ? access : (create ? KEY_CREATE_SUB_KEY : KEY_READ);
    KeyHandle next;
    const LONG result = create
                            ? ::RegCreateKeyExW(current.get(), part.c_str(), 0, nullptr, options,
                                                want, nullptr, next.Receive(), nullptr)
                            : ::RegOpenKeyExW(current.get(), part.c_str(), 0, want, next.Receive());
    if (result != ERROR_SUCCESS) {
      return result;
    }
    current = std::move(next);
  }
  key = std::move(current);
  return ERROR_SUCCESS;
}

// The name of the key's value `name` with the case it was created with
// (the API reads a value by any case of its name and does not tell).
std::wstring StoredValueName(HKEY key, const std::wstring& name) {
  std::vector<wchar_t> buffer(name.size() + 1);
  for (DWORD index = 0;; ++index) {
    auto size = static_cast<DWORD>(buffer.size());
    const LONG result =
        ::RegEnumValueW(key, index, buffer.data(), &size, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_MORE_DATA) {
      continue;  // a longer name: not this one
    }
    if (result != ERROR_SUCCESS) {
      return name;
    }
    if (size == name.size() &&
        ::CompareStringOrdinal(buffer.data(), static_cast<int>(size), name.data(),
                               static_cast<int>(name.size()), TRUE) == CSTR_EQUAL) {
      return std::wstring(buffer.data(), size);
    }
  }
}

// Reads one value of an open key.
LONG QueryValue(HKEY key, const std::wstring& name, RegistryValue& value) {
  std::vector<std::uint8_t> data(256);
  for (;;) {
    DWORD type = 0;
    auto size = static_cast<DWORD>(data.size());
    const LONG result = ::RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &size);
    if (result == ERROR_MORE_DATA) {
      data.resize(size);  // the value may grow again meanwhile: asked once more
      continue;
    }
    if (result != ERROR_SUCCESS) {
      return result;
    }
    data.resize(size);
    value = {StoredValueName(key, name), static_cast<std::uint32_t>(type), std::move(data)};
    return ERROR_SUCCESS;
  }
}

// Every value of an open key.
LONG EnumerateValues(HKEY key, std::vector<RegistryValue>& values) {
  std::vector<wchar_t> name;
  std::vector<std::uint8_t> data;
  // Sizes the buffers for the key's longest name and data, at least
  // `nameSize` units and `dataSize` bytes.
  const auto fit = [&](std::size_t nameSize, std::size_t dataSize) {
    DWORD longestName = 0;
    DWORD longestData = 0;
    const LONG result =
        ::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                           &longestName, &longestData, nullptr, nullptr);
    name.resize(std::max({name.size(), nameSize, std::size_t{longestName} + 1}));
    data.resize(std::max({data.size(), dataSize, std::size_t{longestData}, std::size_t{1}}));
    return result;
  };
  if (const LONG result = fit(0, 0); result != ERROR_SUCCESS) {
    return result;
  }
  for (DWORD index = 0;;) {
    auto nameSize = static_cast<DWORD>(name.size());
    auto dataSize = static_cast<DWORD>(data.size());
    DWORD type = 0;
    const LONG result =
        ::RegEnumValueW(key, index, name.data(), &nameSize, nullptr, &type, data.data(), &dataSize);
    if (result == ERROR_NO_MORE_ITEMS) {
      return ERROR_SUCCESS;
    }
    if (result == ERROR_MORE_DATA) {
      // A value grew after the sizes were asked: ask again, and grow at
      // least twofold so that this ends.
      if (const LONG info = fit(name.size() * 2, std::max<std::size_t>(dataSize, data.size() * 2));
          info != ERROR_SUCCESS) {
        return info;
      }
      continue;
    }
    if (result != ERROR_SUCCESS) {
      return result;
    }
    values.push_back({std::wstring(name.data(), nameSize), static_cast<std::uint32_t>(type),
                      std::vector<std::uint8_t>(data.begin(), data.begin() + dataSize)});
    ++index;
  }
}

// The names of an open key's subkeys.
LONG EnumerateSubkeys(HKEY key, std::vector<std::wstring>& names) {
  wchar_t name[kMaxKeyNameLength + 1];
  for (DWORD index = 0;; ++index) {
    DWORD size = kMaxKeyNameLength + 1;
    const LONG result =
        ::RegEnumKeyExW(key, index, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (result == ERROR_NO_MORE_ITEMS) {
      return ERROR_SUCCESS;
    }
    if (result != ERROR_SUCCESS) {
      return result;
    }
    names.emplace_back(name, size);
  }
}

// The sort key of a listing: the folded name, then the name, both compared
// by code point (as UTF-8 bytes), as the SQLite store orders them.
std::pair<std::string, std::string> SortKey(std::wstring_view name) {
  return {WideToUtf8Lenient(FoldRegistryName(name)), WideToUtf8Lenient(name)};
}

std::wstring Below(std::wstring_view top, std::wstring_view path) {
  std::wstring joined(top);
  if (!path.empty()) {
    joined += L'\\';
    joined += path;
  }
  return joined;
}

std::size_t Depth(std::wstring_view path) {
  return path.empty() ? 0
                      : 1 + static_cast<std::size_t>(std::count(path.begin(), path.end(), L'\\'));
}

// The kernel mutex that serialises our processes' transactions, held by this
// thread while the object lives.
class StoreLock {
 public:
  StoreLock(HANDLE mutex, int timeoutMs) : mutex_(mutex) {
    const DWORD wait = ::WaitForSingleObject(mutex, static_cast<DWORD>(std::max(timeoutMs, 0)));
    // An owner that ended inside its transaction left the registry as it
    // was then; there is nothing to repair it from, so work goes on.
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) {
      status_ = kRegOk;
    } else if (wait == WAIT_TIMEOUT) {
      status_ = kRegBusy;
    } else {
      status_ = Result(static_cast<LONG>(::GetLastError()));
    }
  }
  ~StoreLock() {
    if (status_ == kRegOk) {
      ::ReleaseMutex(mutex_);
    }
  }
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  RegStatus status() const { return status_; }

 private:
  HANDLE mutex_;
  RegStatus status_ = kRegIoFailed;
};

// The mutex shared by every process of every user: whoever can use the
// registry may wait for it and release it, and only the system and
// administrators may do more.
UniqueHandle SharedTransactionMutex(RegStatus& status) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      L"D:(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x100001;;;AU)", SDDL_REVISION_1, &descriptor, nullptr);
  SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
  UniqueHandle mutex(::CreateMutexExW(descriptor != nullptr ? &attributes : nullptr,
                                      kTransactionMutex, 0, SYNCHRONIZE | MUTEX_MODIFY_STATE));
  status = mutex.valid() ? kRegOk : Result(static_cast<LONG>(::GetLastError()));
  ::LocalFree(descriptor);
  return mutex;
}

// A private branch below HKCU\Software\Portavo\Scratch, volatile, deleted
// with the object.
class ScratchBranch {
 public:
  ScratchBranch() = default;
  ~ScratchBranch() {
    if (folder_.get() != nullptr && !name_.empty()) {
      ::RegDeleteTreeW(folder_.get(), name_.c_str());
    }
  }
  ScratchBranch(const ScratchBranch&) = delete;
  ScratchBranch& operator=(const ScratchBranch&) = delete;

  // Creates the branch and opens its roots' keys.
  LONG Create(KeyHandle& machine, KeyHandle& user) {
    static std::atomic<unsigned> counter{0};
    LONG result =
        ::RegCreateKeyExW(HKEY_CURRENT_USER, kScratchFolder, 0, nullptr, 0,
                          KEY_CREATE_SUB_KEY | KEY_READ, nullptr, folder_.Receive(), nullptr);
    KeyHandle branch;
    for (int attempt = 0; result == ERROR_SUCCESS; ++attempt) {
      LARGE_INTEGER now{};
      ::QueryPerformanceCounter(&now);
      const std::wstring name = std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                std::to_wstring(counter++) + L"-" + std::to_wstring(now.QuadPart);
      DWORD disposition = 0;
      result = ::RegCreateKeyExW(folder_.get(), name.c_str(), 0, nullptr, REG_OPTION_VOLATILE,
                                 KEY_ALL_ACCESS, nullptr, branch.Receive(), &disposition);
      if (result == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY) {
        name_ = name;
        break;
      }
      if (attempt == 100) {
        result = ERROR_ALREADY_EXISTS;
      }
    }
    KeyHandle classes;  // HKLM\Software\Classes exists in every registry
    if (result == ERROR_SUCCESS) {
      result = OpenPath(branch.get(), L"HKLM\\Software\\Classes", KEY_READ, true,
                        REG_OPTION_VOLATILE, classes);
    }
    if (result == ERROR_SUCCESS) {
      result = OpenPath(branch.get(), L"HKLM", KEY_ALL_ACCESS, false, 0, machine);
    }
    if (result == ERROR_SUCCESS) {
      result = OpenPath(branch.get(), L"HKCU", KEY_ALL_ACCESS, true, REG_OPTION_VOLATILE, user);
    }
    return result;
  }

 private:
  KeyHandle folder_;
  std::wstring name_;
};

// Where the keys of each root are. `classes` null: HKEY_CLASSES_ROOT is read
// as the branch's user classes over its machine classes.
struct RootKeys {
  KeyHandle machine;
  KeyHandle user;
  KeyHandle classes;
};

class WindowsRegistry final : public Registry {
 public:
  WindowsRegistry(std::unique_ptr<ScratchBranch> branch, RootKeys roots, DWORD createOptions,
                  UniqueHandle mutex, int busyTimeoutMs)
      : branch_(std::move(branch)),
        roots_(std::move(roots)),
        createOptions_(createOptions),
        mutex_(std::move(mutex)),
        busyTimeoutMs_(busyTimeoutMs) {}

  RegStatus CreateKey(RegistryRoot root, std::wstring_view path) override {
    std::lock_guard lock(lock_);
    Target target;
    if (RegStatus s = WriteTarget(root, path, target); s != kRegOk) {
      return s;
    }
    return Change([&] {
      if (RegStatus s = Note(&RegistryJournal::NoteKeyCreation, target); s != kRegOk) {
        return s;
      }
      KeyHandle key;
      return Result(OpenPath(Base(target.root), target.path, KEY_READ, true, createOptions_, key));
    });
  }

  RegStatus KeyExists(RegistryRoot root, std::wstring_view path) override {
    std::lock_guard lock(lock_);
    std::vector<Place> places;
    if (RegStatus s = ReadPlaces(root, path, places); s != kRegOk) {
      return s;
    }
    for (const Place& place : places) {
      KeyHandle key;
      const LONG result = OpenPath(place.base, place.path, KEY_QUERY_VALUE, false, 0, key);
      if (result != ERROR_FILE_NOT_FOUND) {
        return Result(result);
      }
    }
    return kRegNotFound;
  }

  RegStatus GetValue(RegistryRoot root, std::wstring_view path, std::wstring_view name,
                     RegistryValue& value) override {
    std::lock_guard lock(lock_);
    std::vector<Place> places;
    if (RegStatus s = ReadPlaces(root, path, places); s != kRegOk) {
      return s;
    }
    if (!IsValidRegistryName(name, kMaxValueNameLength)) {
      return kRegInvalidParameter;
    }
    const std::wstring valueName(name);
    for (const Place& place : places) {
      KeyHandle key;
      LONG result = OpenPath(place.base, place.path, KEY_QUERY_VALUE, false, 0, key);
      if (result == ERROR_SUCCESS) {
        result = QueryValue(key.get(), valueName, value);
      }
      if (result != ERROR_FILE_NOT_FOUND) {
        return Result(result);
      }
    }
    return kRegNotFound;
  }

  RegStatus SetValue(RegistryRoot root, std::wstring_view path, std::wstring_view name,
                     std::uint32_t type, const std::vector<std::uint8_t>& data) override {
    std::lock_guard lock(lock_);
    Target target;
    if (RegStatus s = WriteTarget(root, path, target); s != kRegOk) {
      return s;
    }
    if (!IsValidRegistryName(name, kMaxValueNameLength) || data.size() > kMaxValueDataSize) {
      return kRegInvalidParameter;
    }
    const std::wstring valueName(name);
    return Change([&] {
      RegStatus s = Note(&RegistryJournal::NoteKeyCreation, target);
      if (s == kRegOk && journaling()) {
        s = journal_.NoteValue(*this, target.root, target.path, valueName);
      }
      if (s != kRegOk) {
        return s;
      }
      KeyHandle key;
      LONG result =
          OpenPath(Base(target.root), target.path, KEY_SET_VALUE, true, createOptions_, key);
      if (result == ERROR_SUCCESS) {
        result =
            ::RegSetValueExW(key.get(), valueName.c_str(), 0, type,
                             data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size()));
      }
      return Result(result);
    });
  }

  RegStatus DeleteValue(RegistryRoot root, std::wstring_view path,
                        std::wstring_view name) override {
    std::lock_guard lock(lock_);
    Target target;
    if (RegStatus s = WriteTarget(root, path, target); s != kRegOk) {
      return s;
    }
    if (!IsValidRegistryName(name, kMaxValueNameLength)) {
      return kRegInvalidParameter;
    }
    const std::wstring valueName(name);
    return Change([&] {
      if (journaling()) {
        if (RegStatus s = journal_.NoteValue(*this, target.root, target.path, valueName);
            s != kRegOk) {
          return s;
        }
      }
      KeyHandle key;
      LONG result = OpenPath(Base(target.root), target.path, KEY_SET_VALUE, false, 0, key);
      if (result == ERROR_SUCCESS) {
        result = ::RegDeleteValueW(key.get(), valueName.c_str());
      }
      return Result(result);
    });
  }

  RegStatus DeleteKey(RegistryRoot root, std::wstring_view path) override {
    std::lock_guard lock(lock_);
    Target target;
    if (RegStatus s = WriteTarget(root, path, target); s != kRegOk) {
      return s;
    }
    if (path.empty()) {
      return kRegAccessDenied;
    }
    return Change([&] {
      if (RegStatus s = Note(&RegistryJournal::NoteKeyDeletion, target); s != kRegOk) {
        return s;
      }
      const std::size_t split = target.path.rfind(L'\\');
      const std::wstring_view parentPath = split == std::wstring::npos
                                               ? std::wstring_view()
                                               : std::wstring_view(target.path).substr(0, split);
      const std::wstring name = target.path.substr(split == std::wstring::npos ? 0 : split + 1);
      KeyHandle parent;
      LONG result = OpenPath(Base(target.root), parentPath, KEY_READ, false, 0, parent);
      if (result == ERROR_SUCCESS) {
        result = ::RegDeleteTreeW(parent.get(), name.c_str());
      }
      return Result(result);
    });
  }

  RegStatus ListSubkeys(RegistryRoot root, std::wstring_view path,
                        std::vector<std::wstring>& names) override {
    std::lock_guard lock(lock_);
    std::map<std::pair<std::string, std::string>, std::wstring> merged;
    std::set<std::wstring> seen;  // folded names, for the merge
    const RegStatus status = ForEachPlace(root, path, [&](HKEY key) {
      std::vector<std::wstring> found;
      const LONG result = EnumerateSubkeys(key, found);
      for (std::wstring& name : found) {
        if (seen.insert(FoldRegistryName(name)).second) {
          merged.emplace(SortKey(name), std::move(name));
        }
      }
      return result;
    });
    if (status == kRegOk) {
      names.clear();
      for (auto& [key, name] : merged) {
        names.push_back(std::move(name));
      }
    }
    return status;
  }

  RegStatus ListValues(RegistryRoot root, std::wstring_view path,
                       std::vector<RegistryValue>& values) override {
    std::lock_guard lock(lock_);
    std::map<std::pair<std::string, std::string>, RegistryValue> merged;
    std::set<std::wstring> seen;
    const RegStatus status = ForEachPlace(root, path, [&](HKEY key) {
      std::vector<RegistryValue> found;
      const LONG result = EnumerateValues(key, found);
      for (RegistryValue& value : found) {
        if (seen.insert(FoldRegistryName(value.name)).second) {
          merged.emplace(SortKey(value.name), std::move(value));
        }
      }
      return result;
    });
    if (status == kRegOk) {
      values.clear();
      for (auto& [key, value] : merged) {
        values.push_back(std::move(value));
      }
    }
    return status;
  }

  RegStatus RunInTransaction(const std::function<RegStatus()>& body) override {
    std::lock_guard lock(lock_);
    if (replaying_) {
      return body();
    }
    std::optional<StoreLock> held;
    if (!journal_.active()) {
      held.emplace(mutex_.get(), busyTimeoutMs_);
      if (held->status() != kRegOk) {
        return held->status();
      }
    }
    journal_.Begin();
    const RegStatus result = body();
    if (result == kRegOk) {
      journal_.Commit();
    } else {
      replaying_ = true;
      journal_.RollBack(*this);
      replaying_ = false;
    }
    return result;
  }

  RegStatus RunInSnapshot(const std::function<RegStatus()>& body) override {
    std::lock_guard lock(lock_);
    if (journal_.active()) {
      return body();
    }
    StoreLock held(mutex_.get(), busyTimeoutMs_);
    if (held.status() != kRegOk) {
      return held.status();
    }
    return body();
  }

 private:
  // Where a change goes: a root with its own keys (HKLM or HKCU) and the
  // path below it.
  struct Target {
    RegistryRoot root = RegistryRoot::kLocalMachine;
    std::wstring path;
  };
  // A key to read: a path below an open key.
  struct Place {
    HKEY base;
    std::wstring path;
  };

  bool journaling() const { return journal_.active() && !replaying_; }

  HKEY Base(RegistryRoot root) const {
    return root == RegistryRoot::kCurrentUser ? roots_.user.get() : roots_.machine.get();
  }

  // Changes through HKEY_CLASSES_ROOT go to the machine's classes.
  static RegStatus WriteTarget(RegistryRoot root, std::wstring_view path, Target& target) {
    if (!IsValidRegistryKeyPath(path)) {
      return kRegInvalidParameter;
    }
    if (root == RegistryRoot::kClassesRoot) {
      if (Depth(path) + 2 > kMaxKeyDepth) {
        return kRegInvalidParameter;
      }
      target = {RegistryRoot::kLocalMachine, Below(kClasses, path)};
    } else {
      target = {root, std::wstring(path)};
    }
    return kRegOk;
  }

  RegStatus ReadPlaces(RegistryRoot root, std::wstring_view path,
                       std::vector<Place>& places) const {
    if (!IsValidRegistryKeyPath(path)) {
      return kRegInvalidParameter;
    }
    if (root != RegistryRoot::kClassesRoot) {
      places.push_back({Base(root), std::wstring(path)});
    } else if (roots_.classes.get() != nullptr) {
      places.push_back({roots_.classes.get(), std::wstring(path)});
    } else {
      if (Depth(path) + 2 > kMaxKeyDepth) {
        return kRegInvalidParameter;
      }
      places.push_back({roots_.user.get(), Below(kClasses, path)});
      places.push_back({roots_.machine.get(), Below(kClasses, path)});
    }
    return kRegOk;
  }

  // Opens the key in each place it has and runs `visit` on it; kRegNotFound
  // when it is in none.
  template <typename Visit>
  RegStatus ForEachPlace(RegistryRoot root, std::wstring_view path, const Visit& visit) {
    std::vector<Place> places;
    if (RegStatus s = ReadPlaces(root, path, places); s != kRegOk) {
      return s;
    }
    bool found = false;
    for (const Place& place : places) {
      KeyHandle key;
      const LONG result = OpenPath(place.base, place.path, KEY_READ, false, 0, key);
      if (result == ERROR_FILE_NOT_FOUND) {
        continue;
      }
      if (result != ERROR_SUCCESS) {
        return Result(result);
      }
      found = true;
      if (const LONG visited = visit(key.get()); visited != ERROR_SUCCESS) {
        return Result(visited);
      }
    }
    return found ? kRegOk : kRegNotFound;
  }

  RegStatus Note(RegStatus (RegistryJournal::*note)(Registry&, RegistryRoot, std::wstring_view),
                 const Target& target) {
    return journaling() ? (journal_.*note)(*this, target.root, target.path) : kRegOk;
  }

  // Every change is a transaction of its own, or a step of the one running.
  template <typename Body>
  RegStatus Change(const Body& body) {
    return RunInTransaction(body);
  }

  // Declared first: the branch is deleted after its root keys are closed.
  std::unique_ptr<ScratchBranch> branch_;
  RootKeys roots_;
  DWORD createOptions_;
  UniqueHandle mutex_;
  int busyTimeoutMs_;
  std::recursive_mutex lock_;
  RegistryJournal journal_;
  bool replaying_ = false;
};

}  // namespace

std::wstring registry_detail::OtherResultText(RegStatus status) {
  wchar_t* buffer = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(status), 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer != nullptr ? buffer : L"", length);
  ::LocalFree(buffer);
  // One line: the system's texts end with a line break.
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  if (text.empty()) {
    return L"Registry error " + std::to_wstring(status) + L".";
  }
  return text;
}

std::string SystemRegistryPath() { return {}; }

std::unique_ptr<Registry> OpenSystemRegistry(RegStatus* status, const RegistryOptions& options) {
  RegStatus result = kRegOk;
  UniqueHandle mutex = SharedTransactionMutex(result);
  std::unique_ptr<Registry> registry;
  if (result == kRegOk) {
    RootKeys roots{KeyHandle::Borrow(HKEY_LOCAL_MACHINE), KeyHandle::Borrow(HKEY_CURRENT_USER),
                   KeyHandle::Borrow(HKEY_CLASSES_ROOT)};
    registry = std::make_unique<WindowsRegistry>(nullptr, std::move(roots), 0, std::move(mutex),
                                                 options.busyTimeoutMs);
  }
  if (status != nullptr) {
    *status = result;
  }
  return registry;
}

std::unique_ptr<Registry> OpenRegistryAt(const std::string& /*path*/, RegStatus* status,
                                         const RegistryOptions& /*options*/) {
  // A hive file would need RegLoadAppKeyW, which Wine only pretends to do.
  if (status != nullptr) {
    *status = kRegInvalidParameter;
  }
  return nullptr;
}

std::unique_ptr<Registry> OpenMemoryRegistry(const RegistryOptions& options) {
  auto branch = std::make_unique<ScratchBranch>();
  RootKeys roots;
  if (branch->Create(roots.machine, roots.user) != ERROR_SUCCESS) {
    return nullptr;
  }
  // The branch is ours alone: its transactions need no lock shared with
  // other processes.
  UniqueHandle mutex(::CreateMutexW(nullptr, FALSE, nullptr));
  if (!mutex.valid()) {
    return nullptr;
  }
  return std::make_unique<WindowsRegistry>(std::move(branch), std::move(roots), REG_OPTION_VOLATILE,
                                           std::move(mutex), options.busyTimeoutMs);
}

}  // namespace portavo
