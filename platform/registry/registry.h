// The registry: the Windows store of keys and typed values, stood in by one
// SQLite database, $PORTAVO_SYSROOT/registry.db (mode 0600, WAL journal, busy
// timeout), that several processes use at once.
//
// Roots. HKEY_LOCAL_MACHINE is shared by everyone using the system root.
// HKEY_CURRENT_USER is kept per user id inside the same store, as
// HKEY_USERS\<uid> is on Windows: the effective user id of the process picks
// the branch, so two users sharing one system root never see each other's
// HKCU. HKEY_CLASSES_ROOT is a merged view: a key exists when it exists under
// HKCU\Software\Classes or HKLM\Software\Classes; a value is read from the
// user's copy of the key when it has it there, else from the machine's;
// enumeration yields the union (the user's spelling wins). Every change made
// through HKEY_CLASSES_ROOT (values, keys, deletions) goes to
// HKLM\Software\Classes.
//
// Key paths are relative to the root, components joined by "\" ("" is the
// root itself). Key names are 1 to 255 characters without "\"; value names 0
// to 16383 characters ("" is the default value); neither may contain a NUL,
// a carriage return or a line feed (no registry file could carry them).
// Names compare without regard to the case of the ASCII letters A-Z (other
// letters compare exactly, so that the folding never depends on a locale or
// a library version) and keep the case they were created with.
//
// Values are stored as the Windows bytes: strings as UTF-16LE with their
// terminating zero, DWORD and QWORD little-endian. Any 32-bit type number is
// kept as it stands.
//
// Results are the Windows error numbers below; nothing throws. Every change is
// one transaction: it happens whole or not at all. RunInTransaction groups
// several operations into one. An object may be shared between threads; its
// calls are serialised.
//
// On Windows the store is the system's registry (registry_win32.cpp): HKLM,
// HKCU (the caller's; RegistryOptions::userId is not used) and HKCR with
// Windows' own merge for reading, while changes through HKCR still go to
// HKLM\Software\Classes. Results are the API's error numbers as they come.
// Names compare as Windows compares them (every letter without regard to
// case); listings are still sorted by FoldRegistryName. The registry has no
// transactions there (none that Wine implements), so a transaction is made
// of an undo journal in memory (registry_journal.h): before its first change
// of a key or value the object notes what was there (a value's type and data
// or its absence, a key's absence, a deleted key's whole subtree), and when
// the transaction fails the notes are played back in reverse. Transactions
// and snapshots of our processes are serialised by the kernel mutex
// Global\PortavoRegistryTransaction. Not promised there: other programs
// writing the registry are not held off, readers that take no snapshot may
// see a transaction half-way, and a process that dies inside a transaction
// leaves its changes made so far.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace portavo {

enum class RegistryRoot { kLocalMachine, kCurrentUser, kClassesRoot };

// Value types, with the Windows numbers.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// Results, with the Windows numbers.
using RegStatus = std::int32_t;
inline constexpr RegStatus kRegOk = 0;
inline constexpr RegStatus kRegNotFound = 2;      // key or value missing
inline constexpr RegStatus kRegAccessDenied = 5;  // read-only store; a root
inline constexpr RegStatus kRegNotEnoughMemory = 8;
inline constexpr RegStatus kRegInvalidData = 13;       // data not of the asked form
inline constexpr RegStatus kRegInvalidParameter = 87;  // bad name, path or size
inline constexpr RegStatus kRegDiskFull = 112;
inline constexpr RegStatus kRegBusy = 170;      // the store stayed locked
inline constexpr RegStatus kRegCorrupt = 1015;  // not a registry database
inline constexpr RegStatus kRegIoFailed = 1016;
inline constexpr RegStatus kRegUnsupportedType = 1630;

// Limits, as on Windows where Windows has one.
inline constexpr std::size_t kMaxKeyNameLength = 255;
inline constexpr std::size_t kMaxValueNameLength = 16383;
inline constexpr std::size_t kMaxKeyDepth = 512;
inline constexpr std::size_t kMaxValueDataSize = 16 * 1024 * 1024;

// Whether `name` may name a key (maxLength kMaxKeyNameLength; it must not be
// empty either) or a value (kMaxValueNameLength): no NUL, carriage return or
// line feed, and only characters a registry file can carry.
bool IsValidRegistryName(std::wstring_view name, std::size_t maxLength);
// Whether `path` may name a key below a root: "" (the root), or 1 to
// kMaxKeyDepth valid key names joined by "\", none of them empty.
bool IsValidRegistryKeyPath(std::wstring_view path);

struct RegistryValue {
  std::wstring name;
  std::uint32_t type = kRegNone;
  std::vector<std::uint8_t> data;

  bool operator==(const RegistryValue&) const = default;
};

class Registry {
 public:
  virtual ~Registry() = default;

  // Creates the key and any missing parents; an existing key is fine.
  virtual RegStatus CreateKey(RegistryRoot root, std::wstring_view path) = 0;
  // kRegOk when the key exists, kRegNotFound when not.
  virtual RegStatus KeyExists(RegistryRoot root, std::wstring_view path) = 0;

  // Reads one value; `value` is left alone on failure.
  virtual RegStatus GetValue(RegistryRoot root, std::wstring_view path, std::wstring_view name,
                             RegistryValue& value) = 0;
  // Sets one value, creating the key and its parents when missing. The name
  // keeps the case of an existing value of the same name.
  virtual RegStatus SetValue(RegistryRoot root, std::wstring_view path, std::wstring_view name,
                             std::uint32_t type, const std::vector<std::uint8_t>& data) = 0;
  // kRegNotFound when the key or the value is missing.
  virtual RegStatus DeleteValue(RegistryRoot root, std::wstring_view path,
                                std::wstring_view name) = 0;
  // Deletes the key with all its subkeys and values. A root itself (path "")
  // is never deleted: kRegAccessDenied.
  virtual RegStatus DeleteKey(RegistryRoot root, std::wstring_view path) = 0;

  // The names of the key's direct subkeys, or its values, sorted by name
  // without regard to case. The output is replaced on success only.
  virtual RegStatus ListSubkeys(RegistryRoot root, std::wstring_view path,
                                std::vector<std::wstring>& names) = 0;
  virtual RegStatus ListValues(RegistryRoot root, std::wstring_view path,
                               std::vector<RegistryValue>& values) = 0;

  // Runs `body` as one transaction over the whole store: its changes become
  // visible together when it returns kRegOk, and none of them remain when it
  // returns anything else (that result is returned). Other processes see a
  // consistent state throughout. `body` calls this object (on this thread).
  virtual RegStatus RunInTransaction(const std::function<RegStatus()>& body) = 0;
  // Runs `body`, which only reads, on one consistent state of the store that
  // no other process's change alters half-way.
  virtual RegStatus RunInSnapshot(const std::function<RegStatus()>& body) = 0;
};

struct RegistryOptions {
  // The user whose HKEY_CURRENT_USER branch is used; the effective user id
  // when unset.
  std::optional<std::uint32_t> userId;
  // How long a call waits for another process's transaction, in ms (on
  // Windows: for the transaction mutex; kRegBusy after that).
  int busyTimeoutMs = 30000;
};

// Opens (creating when missing) the store of the system root, registry.db.
// On failure returns nullptr and sets `status` (kRegDiskFull when its disk
// has no room for a new store). On a full disk an existing store still
// opens: for this object alone until it goes (other processes wait), every
// read works and every change fails with kRegDiskFull.
// On Windows: the system's registry; fails only when the transaction mutex
// cannot be had.
std::unique_ptr<Registry> OpenSystemRegistry(RegStatus* status = nullptr,
                                             const RegistryOptions& options = {});
// Opens (creating when missing, mode 0600) a store at `path` (UTF-8).
// On Windows there is no such store (a private hive would need
// RegLoadAppKeyW, which Wine does not implement): nullptr and
// kRegInvalidParameter.
std::unique_ptr<Registry> OpenRegistryAt(const std::string& path, RegStatus* status = nullptr,
                                         const RegistryOptions& options = {});
// A fresh empty store in memory, private to the object. For tests. On
// Windows a private branch of the registry, a volatile key below
// HKCU\Software\Portavo\Scratch holding a key per root (HKCR reads its
// HKCU\Software\Classes over its HKLM\Software\Classes), deleted when the
// object goes; nullptr when it cannot be made.
std::unique_ptr<Registry> OpenMemoryRegistry(const RegistryOptions& options = {});

// The path of the system root's store (nothing is created). Empty on
// Windows, whose registry is no file of ours.
std::string SystemRegistryPath();

// One-line English text of a result, such as "The system was unable to find
// the specified registry key or value.". Results without a text of ours get
// the system's text on Windows, "Registry error N." elsewhere.
std::wstring RegistryErrorText(RegStatus status);

// Root names: "HKLM" or "HKEY_LOCAL_MACHINE" (any case) and so on.
std::optional<RegistryRoot> ParseRegistryRoot(std::wstring_view name);
std::wstring_view RegistryRootLongName(RegistryRoot root);
std::wstring_view RegistryRootShortName(RegistryRoot root);

// True when two names are equal without regard to the case of A-Z.
bool RegistryNamesEqual(std::wstring_view a, std::wstring_view b);
// The name with A-Z lowered: the sort and comparison key of names.
std::wstring FoldRegistryName(std::wstring_view name);

// The Windows bytes of texts. A string becomes UTF-16LE with a terminating
// zero; a multi-string each text with its zero and one more zero at the end
// (an empty list is one zero). False for a surrogate or a value above U+10FFFF.
bool EncodeRegistryString(std::wstring_view text, std::vector<std::uint8_t>& data);
bool EncodeRegistryMultiString(const std::vector<std::wstring>& texts,
                               std::vector<std::uint8_t>& data);
std::vector<std::uint8_t> EncodeRegistryDword(std::uint32_t number);
std::vector<std::uint8_t> EncodeRegistryQword(std::uint64_t number);
// The text of string bytes up to the first zero (or the end; an odd last byte
// is dropped). Unpaired surrogates become U+FFFD.
std::wstring DecodeRegistryString(const std::vector<std::uint8_t>& data);
// The texts of a multi-string, without the empty text that ends the list.
std::vector<std::wstring> DecodeRegistryMultiString(const std::vector<std::uint8_t>& data);
// The number of a REG_DWORD (4 bytes) or REG_QWORD (8 bytes) value, little
// endian; nothing for another type or size.
std::optional<std::uint64_t> DecodeRegistryNumber(const RegistryValue& value);

// The name of a value type as reg.exe writes it ("REG_SZ", ...;
// "REG_UNKNOWN(N)" for one it does not know).
std::wstring RegistryTypeName(std::uint32_t type);

// Replaces every %NAME% whose variable is set by its value, as Windows
// expands REG_EXPAND_SZ; an unknown name or a lone % stays as written.
std::wstring ExpandEnvironmentReferences(std::wstring_view text);

// Typed conveniences. ReadRegistryString accepts REG_SZ and REG_EXPAND_SZ
// (kRegUnsupportedType for other types) and expands the latter when `expand`.
RegStatus ReadRegistryString(Registry& registry, RegistryRoot root, std::wstring_view path,
                             std::wstring_view name, std::wstring& text, bool expand = true);
// Accepts REG_DWORD of four bytes only.
RegStatus ReadRegistryDword(Registry& registry, RegistryRoot root, std::wstring_view path,
                            std::wstring_view name, std::uint32_t& number);
RegStatus ReadRegistryMultiString(Registry& registry, RegistryRoot root, std::wstring_view path,
                                  std::wstring_view name, std::vector<std::wstring>& texts);
// `type` is kRegSz or kRegExpandSz.
RegStatus WriteRegistryString(Registry& registry, RegistryRoot root, std::wstring_view path,
                              std::wstring_view name, std::wstring_view text,
                              std::uint32_t type = kRegSz);
RegStatus WriteRegistryDword(Registry& registry, RegistryRoot root, std::wstring_view path,
                             std::wstring_view name, std::uint32_t number);

}  // namespace portavo
