// The registry store over SQLite, private to the platform layer: a helper
// for cached statements and the store class that registry_posix.cpp opens.
//
// Schema (user_version 1):
//   keys(id, parent, name, folded)   one row per key; top-level rows (parent 0)
//                                    are HKEY_LOCAL_MACHINE and HKEY_USERS,
//                                    whose children are the users' branches
//                                    named by decimal user id.
//   vals(key, name, folded, type, data)
// `folded` is the name with A-Z lowered: the comparison and sort key. All SQL
// text is constant; every name and datum travels as a bound parameter.
//
// One object serialises its calls with a recursive mutex; a transaction
// holds it until it ends.
#pragma once

#include <sqlite3.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/registry_text.h"
#include "util/text.h"

namespace portavo::registry_detail {

// The registry result for an SQLite result code.
RegStatus FromSqlite(int rc);

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbPtr = std::unique_ptr<sqlite3, DbClose>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// A cached statement for the length of one use: reset and unbound after.
class Query {
 public:
  explicit Query(sqlite3_stmt* stmt) : stmt_(stmt) {}
  ~Query() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  Query(const Query&) = delete;
  Query& operator=(const Query&) = delete;

  bool ok() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  void Bind(int index, std::int64_t number) { sqlite3_bind_int64(stmt_, index, number); }
  void Bind(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void Bind(int index, const std::vector<std::uint8_t>& data) {
    if (data.empty()) {
      sqlite3_bind_zeroblob(stmt_, index, 0);  // never NULL: the column is NOT NULL
    } else {
      sqlite3_bind_blob(stmt_, index, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
    }
  }
  int Step() { return sqlite3_step(stmt_); }

  std::int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
  bool Text(int column, std::wstring& text) const {
    const auto* bytes = sqlite3_column_text(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return Utf8ToWide(
        std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(size)),
        text);
  }
  std::vector<std::uint8_t> Blob(int column) const {
    const auto* bytes = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
    return bytes == nullptr ? std::vector<std::uint8_t>()
                            : std::vector<std::uint8_t>(bytes, bytes + size);
  }

 private:
  sqlite3_stmt* stmt_;
};

using Components = std::vector<std::wstring>;

// A key as the store sees it: a base row and the names below it.
struct Location {
  std::int64_t base = 0;
  Components names;
};

class SqliteRegistry final : public Registry {
 public:
  explicit SqliteRegistry(DbPtr db) : db_(std::move(db)) {}

  // Finds (creating them when the store may be written) the schema and the
  // branches of the machine and of `userId`. `writeRefusal` is kRegOk for a
  // store that may be written; otherwise it is what a change that cannot
  // be made here answers (kRegAccessDenied for a read-only file,
  // kRegDiskFull for a disk without room), and a missing user branch is
  // left missing.
  RegStatus Initialise(std::uint32_t userId, RegStatus writeRefusal);
  RegStatus SetWalMode() {
    std::lock_guard lock(mutex_);
    return Refine(Exec("PRAGMA journal_mode=WAL"));
  }
  // Keeps the store to this connection, with the WAL index in memory, so
  // that no shared index file has to be made or grown. Before first use.
  RegStatus UseExclusiveLocking() {
    std::lock_guard lock(mutex_);
    return Exec("PRAGMA locking_mode=EXCLUSIVE");
  }

  RegStatus CreateKey(RegistryRoot root, std::wstring_view path) override;

  RegStatus KeyExists(RegistryRoot root, std::wstring_view path) override;

  RegStatus GetValue(RegistryRoot root, std::wstring_view path, std::wstring_view name,
                     RegistryValue& value) override;

  RegStatus SetValue(RegistryRoot root, std::wstring_view path, std::wstring_view name,
                     std::uint32_t type, const std::vector<std::uint8_t>& data) override;

  RegStatus DeleteValue(RegistryRoot root, std::wstring_view path, std::wstring_view name) override;

  RegStatus DeleteKey(RegistryRoot root, std::wstring_view path) override;

  RegStatus ListSubkeys(RegistryRoot root, std::wstring_view path,
                        std::vector<std::wstring>& names) override;

  RegStatus ListValues(RegistryRoot root, std::wstring_view path,
                       std::vector<RegistryValue>& values) override;

  RegStatus RunInTransaction(const std::function<RegStatus()>& body) override;

  RegStatus RunInSnapshot(const std::function<RegStatus()>& body) override;

 private:
  static RegStatus ReadValueRow(const Query& q, RegistryValue& value);

  // Runs the listing `sql` (its one parameter the key's id) in a snapshot
  // over every place the key `path` has (the user's classes before the
  // machine's), handing each row to `row`. kRegNotFound when the key is in
  // none of them; the first failure otherwise.
  RegStatus MergeRows(RegistryRoot root, std::wstring_view path, const char* sql,
                      const std::function<RegStatus(const Query&)>& row);

  Location ClassesOf(std::int64_t base, const Components& names) const;

  RegStatus WriteLocation(RegistryRoot root, std::wstring_view path, Location& where) const;

  RegStatus ReadLocations(RegistryRoot root, std::wstring_view path,
                          std::vector<Location>& places) const;

  sqlite3_stmt* Prepare(const char* sql, RegStatus& status);

  RegStatus Exec(const char* sql) {
    return FromSqlite(sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr));
  }

  // `status`, told apart where SQLite reports a full disk as an I/O error
  // (growing its shared index file, for one).
  RegStatus Refine(RegStatus status) const {
    if (status != kRegIoFailed) {
      return status;
    }
    const int error = sqlite3_system_errno(db_.get());
    return error == ENOSPC || error == EDQUOT ? kRegDiskFull : status;
  }

  RegStatus Find(const Location& place, std::int64_t& id);

  RegStatus Create(const Location& place, std::int64_t& id);

  // Runs `body` atomically: a transaction that takes the write lock at once
  // (so it never fails half-way for a lock), or a savepoint inside one.
  template <typename Body>
  RegStatus Write(const Body& body) {
    const bool outer = depth_ == 0;
    if (RegStatus s = Exec(outer ? "BEGIN IMMEDIATE" : "SAVEPOINT op"); s != kRegOk) {
      return Refine(s);
    }
    ++depth_;
    RegStatus result = body();
    --depth_;
    if (outer) {
      if (result == kRegOk) {
        result = Exec("COMMIT");
      }
      if (result != kRegOk && sqlite3_get_autocommit(db_.get()) == 0) {
        Exec("ROLLBACK");
      }
    } else if (result == kRegOk) {
      result = Exec("RELEASE op");
    } else {
      Exec("ROLLBACK TO op");
      Exec("RELEASE op");
    }
    return Refine(result);
  }

  // Runs `body` on one consistent snapshot of the store.
  template <typename Body>
  RegStatus Read(const Body& body) {
    if (depth_ > 0) {
      return body();
    }
    if (RegStatus s = Exec("BEGIN"); s != kRegOk) {
      return Refine(s);
    }
    ++depth_;
    const RegStatus result = body();
    --depth_;
    if (sqlite3_get_autocommit(db_.get()) == 0) {
      Exec("COMMIT");
    }
    return Refine(result);
  }

  std::recursive_mutex mutex_;
  DbPtr db_;
  std::map<const char*, StmtPtr> cache_;
  int depth_ = 0;
  std::int64_t machineId_ = 0;
  std::int64_t userId_ = 0;          // 0: no branch for this user (read-only store)
  RegStatus writeRefusal_ = kRegOk;  // what a change of a missing branch answers
};

}  // namespace portavo::registry_detail
