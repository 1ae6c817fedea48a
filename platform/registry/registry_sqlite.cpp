// The registry operations over the SQLite store.
#include "platform/registry/registry_sqlite.h"
#include "util/text.h"

namespace portavo::registry_detail {
namespace {

// Run by Initialise inside its write transaction when user_version is still 0, so the tables and
// the version number appear together. UNIQUE(parent, folded) stops two siblings that differ only
// in the case of A-Z, and its index also serves kFindKey. Nothing ties vals.key to keys.id, so
// removing a key row leaves its values behind unless they are deleted too.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS keys("
    " id INTEGER PRIMARY KEY,"
    " parent INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " folded TEXT NOT NULL,"
    " UNIQUE(parent, folded));"
    "CREATE TABLE IF NOT EXISTS vals("
    " key INTEGER NOT NULL,"
    " name TEXT NOT NULL,"
    " folded TEXT NOT NULL,"
    " type INTEGER NOT NULL,"
    " data BLOB NOT NULL,"
    " PRIMARY KEY(key, folded)) WITHOUT ROWID;"
    "PRAGMA user_version = 1;";

constexpr const char* kFindKey = "SELECT id FROM keys WHERE parent = ?1 AND folded = ?2";
constexpr const char* kInsertKey = "INSERT INTO keys(parent, name, folded) VALUES(?1, ?2, ?3)";
constexpr const char* kListKeys = "SELECT name FROM keys WHERE parent = ?1 ORDER BY folded, name";
constexpr const char* kGetValue =
    "SELECT name, type, data FROM vals WHERE key = ?1 AND folded = ?2";
constexpr const char* kListValues =
    "SELECT name, type, data FROM vals WHERE key = ?1 ORDER BY folded, name";
// On a conflict the name column is left out of the update, so a value keeps the spelling it was
// first stored with: setting "Value" and then "VALUE" leaves one row named "Value" holding the
// second type and data.
constexpr const char* kSetValue =
    "INSERT INTO vals(key, name, folded, type, data) VALUES(?1, ?2, ?3, ?4, ?5) "
    "ON CONFLICT(key, folded) DO UPDATE SET type = excluded.type, data = excluded.data";
constexpr const char* kDeleteValue = "DELETE FROM vals WHERE key = ?1 AND folded = ?2";
// The recursion starts with the id in ?1 itself and adds the children of each id it has reached.
// It finds them through the keys table, so that table must still hold the subtree when this runs.
constexpr const char* kDeleteTreeValues =
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL "
    "SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id) "
    "DELETE FROM vals WHERE key IN (SELECT id FROM sub)";
constexpr const char* kDeleteTreeKeys =
    "WITH RECURSIVE sub(id) AS (SELECT ?1 UNION ALL "
    "SELECT keys.id FROM keys JOIN sub ON keys.parent = sub.id) "
    "DELETE FROM keys WHERE id IN (SELECT id FROM sub)";

// An empty path is valid and yields no names: it means the root itself. Otherwise each name is
// checked before it is appended, so "a\" gives "a", then an empty name, and is refused. The size
// check comes before the append, which allows exactly kMaxKeyDepth names. After a refusal `names`
// may hold the part already split.
RegStatus SplitPath(std::wstring_view path, Components& names) {
  names.clear();
  if (path.empty()) {
    return kRegOk;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t end = path.find(L'\\', start);
    const std::wstring_view name =
        path.substr(start, end == std::wstring_view::npos ? std::wstring_view::npos : end - start);
    if (name.empty() || !IsValidRegistryName(name, kMaxKeyNameLength) ||
        names.size() >= kMaxKeyDepth) {
      return kRegInvalidParameter;
    }
    names.emplace_back(name);
    if (end == std::wstring_view::npos) {
      return kRegOk;
    }
    start = end + 1;
  }
}

}  // namespace

// Extended result codes carry the primary code in their low byte, hence the mask:
// SQLITE_BUSY_SNAPSHOT is 517 (0x205) and becomes 5, SQLITE_BUSY. SQLITE_ROW and SQLITE_DONE both
// map to kRegOk, so a caller that must tell a row from no row has to test the raw code first.
// Codes without a case, such as a constraint failure, end up as kRegIoFailed.
RegStatus FromSqlite(int rc) {
  switch (rc & 0xFF) {
    case SQLITE_OK:
    case SQLITE_ROW:
    case SQLITE_DONE:
      return kRegOk;
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return kRegBusy;
    case SQLITE_READONLY:
    case SQLITE_PERM:
    case SQLITE_AUTH:
      return kRegAccessDenied;
    case SQLITE_NOMEM:
      return kRegNotEnoughMemory;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_FORMAT:
      return kRegCorrupt;
    case SQLITE_FULL:
      return kRegDiskFull;
    case SQLITE_TOOBIG:
      return kRegInvalidParameter;
    default:
      return kRegIoFailed;
  }
}

// Creating a key that is already there succeeds, because Create looks up each name and inserts
// only those that are absent.
RegStatus SqliteRegistry::CreateKey(RegistryRoot root, std::wstring_view path) {
  std::lock_guard lock(mutex_);
  Location where;
  if (RegStatus s = WriteLocation(root, path, where); s != kRegOk) {
    return s;
  }
  return Write([&] {
    std::int64_t id = 0;
    return Create(where, id);
  });
}

RegStatus SqliteRegistry::KeyExists(RegistryRoot root, std::wstring_view path) {
  std::lock_guard lock(mutex_);
  std::vector<Location> places;
  if (RegStatus s = ReadLocations(root, path, places); s != kRegOk) {
    return s;
  }
  return Read([&] {
    for (const Location& place : places) {
      std::int64_t id = 0;
      const RegStatus s = Find(place, id);
      // Only "not found" moves on to the next place. Both a hit and a real failure end the search,
      // so an error in the first place isn't hidden by a hit in the second.
      if (s != kRegNotFound) {
        return s;
      }
    }
    return kRegNotFound;
  });
}

// The search falls through for each value, not for each key: if the user's classes hold the key
// but not this value, the machine's classes are still asked. `value` is written only when a row
// was found and decoded.
RegStatus SqliteRegistry::GetValue(RegistryRoot root, std::wstring_view path,
                                   std::wstring_view name, RegistryValue& value) {
  std::lock_guard lock(mutex_);
  std::vector<Location> places;
  if (RegStatus s = ReadLocations(root, path, places); s != kRegOk) {
    return s;
  }
  if (!IsValidRegistryName(name, kMaxValueNameLength)) {
    return kRegInvalidParameter;
  }
  const std::string folded = WideToUtf8Lenient(FoldRegistryName(name));
  return Read([&] {
    RegStatus result = kRegNotFound;
    for (const Location& place : places) {
      std::int64_t id = 0;
      if (RegStatus s = Find(place, id); s != kRegOk) {
        if (s != kRegNotFound) {
          return s;
        }
        continue;
      }
      Query q(Prepare(kGetValue, result));
      if (!q.ok()) {
        return result;
      }
      q.Bind(1, id);
      q.Bind(2, folded);
      const int rc = q.Step();
      if (rc == SQLITE_ROW) {
        // The columns belong to the current row of `q`, so they are read here, before its
        // destructor resets the statement.
        return ReadValueRow(q, value);
      }
      if (rc != SQLITE_DONE) {
        return FromSqlite(rc);
      }
      result = kRegNotFound;
    }
    return result;
  });
}

// Makes the keys along the path as needed, in the same transaction as the value. The name and size
// checks stand before Write, so refused arguments create no key.
RegStatus SqliteRegistry::SetValue(RegistryRoot root, std::wstring_view path,
                                   std::wstring_view name, std::uint32_t type,
                                   const std::vector<std::uint8_t>& data) {
  std::lock_guard lock(mutex_);
  Location where;
  if (RegStatus s = WriteLocation(root, path, where); s != kRegOk) {
    return s;
  }
  if (!IsValidRegistryName(name, kMaxValueNameLength) || data.size() > kMaxValueDataSize) {
    return kRegInvalidParameter;
  }
  return Write([&] {
    std::int64_t id = 0;
    RegStatus s = Create(where, id);
    if (s != kRegOk) {
      return s;
    }
    Query q(Prepare(kSetValue, s));
    if (!q.ok()) {
      return s;
    }
    q.Bind(1, id);
    q.Bind(2, WideToUtf8Lenient(name));
    q.Bind(3, WideToUtf8Lenient(FoldRegistryName(name)));
    // Widening from unsigned keeps types above 0x7FFFFFFF positive in the column, which the range
    // check in ReadValueRow relies on.
    q.Bind(4, static_cast<std::int64_t>(type));
    q.Bind(5, data);
    return FromSqlite(q.Step());
  });
}

RegStatus SqliteRegistry::DeleteValue(RegistryRoot root, std::wstring_view path,
                                      std::wstring_view name) {
  std::lock_guard lock(mutex_);
  Location where;
  if (RegStatus s = WriteLocation(root, path, where); s != kRegOk) {
    return s;
  }
  if (!IsValidRegistryName(name, kMaxValueNameLength)) {
    return kRegInvalidParameter;
  }
  return Write([&] {
    std::int64_t id = 0;
    RegStatus s = Find(where, id);
    if (s != kRegOk) {
      return s;
    }
    Query q(Prepare(kDeleteValue, s));
    if (!q.ok()) {
      return s;
    }
    q.Bind(1, id);
    q.Bind(2, WideToUtf8Lenient(FoldRegistryName(name)));
    if (const int rc = q.Step(); rc != SQLITE_DONE) {
      return FromSqlite(rc);
    }
    // sqlite3_changes counts the rows of the last completed INSERT, UPDATE or DELETE on the
    // connection, so nothing may write between the step and this call. A DELETE that matches no
    // row still ends with SQLITE_DONE; the count is what shows that the value was absent.
    return sqlite3_changes(db_.get()) == 0 ? kRegNotFound : kRegOk;
  });
}

// Takes the key and its whole subtree. Under kClassesRoot only the machine's copy goes, since
// WriteLocation names no other place; a copy in the user's classes stays visible through that
// root.
RegStatus SqliteRegistry::DeleteKey(RegistryRoot root, std::wstring_view path) {
  std::lock_guard lock(mutex_);
  Location where;
  if (RegStatus s = WriteLocation(root, path, where); s != kRegOk) {
    return s;
  }
  // An empty path would resolve to the root's own branch, which the stored row ids depend on, so
  // it is refused.
  if (path.empty()) {
    return kRegAccessDenied;
  }
  return Write([&] {
    std::int64_t id = 0;
    RegStatus s = Find(where, id);
    if (s != kRegOk) {
      return s;
    }
    // Values go first because both statements walk the subtree through the keys table. With the
    // order reversed, deleting A\B would leave the walk only B's id, and the values of A\B\C would
    // stay. SQLite may hand a freed id to a later key, which would then show those leftovers.
    for (const char* sql : {kDeleteTreeValues, kDeleteTreeKeys}) {
      Query q(Prepare(sql, s));
      if (!q.ok()) {
        return s;
      }
      q.Bind(1, id);
      if (const int rc = q.Step(); rc != SQLITE_DONE) {
        return FromSqlite(rc);
      }
    }
    return kRegOk;
  });
}

// Takes no lock itself; ListSubkeys and ListValues hold the mutex when they call it. The statement
// stays active while `row` runs, so `row` must not run the same `sql`, which would share and reset
// the cached statement.
RegStatus SqliteRegistry::MergeRows(RegistryRoot root, std::wstring_view path, const char* sql,
                                    const std::function<RegStatus(const Query&)>& row) {
  std::vector<Location> places;
  if (RegStatus s = ReadLocations(root, path, places); s != kRegOk) {
    return s;
  }
  return Read([&] {
    bool found = false;
    for (const Location& place : places) {
      std::int64_t id = 0;
      RegStatus s = Find(place, id);
      if (s == kRegNotFound) {
        continue;
      }
      if (s != kRegOk) {
        return s;
      }
      // Set before any row is read, so a key that exists but is empty lists as kRegOk with no
      // entries, not as kRegNotFound.
      found = true;
      Query q(Prepare(sql, s));
      if (!q.ok()) {
        return s;
      }
      q.Bind(1, id);
      int rc = 0;
      while ((rc = q.Step()) == SQLITE_ROW) {
        if (s = row(q); s != kRegOk) {
          return s;
        }
      }
      if (rc != SQLITE_DONE) {
        return FromSqlite(rc);
      }
    }
    return found ? kRegOk : kRegNotFound;
  });
}

RegStatus SqliteRegistry::ListSubkeys(RegistryRoot root, std::wstring_view path,
                                      std::vector<std::wstring>& names) {
  std::lock_guard lock(mutex_);
  // Merged by folded name; the first place (the user's classes) wins.
  std::map<std::wstring, std::wstring> merged;
  const RegStatus status = MergeRows(root, path, kListKeys, [&merged](const Query& q) {
    std::wstring name;
    if (!q.Text(0, name)) {
      return kRegCorrupt;
    }
    // std::move is only a cast here: the folded key is computed from `name` before try_emplace
    // moves from it. When the folded name is already in the map, nothing is inserted and the
    // earlier entry stays.
    merged.try_emplace(FoldRegistryName(name), std::move(name));
    return kRegOk;
  });
  // The caller's vector is replaced only on success. The order of the result comes from the map,
  // by folded name, since rows of two places may interleave.
  if (status == kRegOk) {
    names.clear();
    names.reserve(merged.size());
    for (auto& [folded, name] : merged) {
      names.push_back(std::move(name));
    }
  }
  return status;
}

RegStatus SqliteRegistry::ListValues(RegistryRoot root, std::wstring_view path,
                                     std::vector<RegistryValue>& values) {
  std::lock_guard lock(mutex_);
  std::map<std::wstring, RegistryValue> merged;
  const RegStatus status = MergeRows(root, path, kListValues, [&merged](const Query& q) {
    RegistryValue value;
    if (const RegStatus s = ReadValueRow(q, value); s != kRegOk) {
      return s;
    }
    std::wstring folded = FoldRegistryName(value.name);
    merged.try_emplace(std::move(folded), std::move(value));
    return kRegOk;
  });
  if (status == kRegOk) {
    values.clear();
    values.reserve(merged.size());
    for (auto& [folded, value] : merged) {
      values.push_back(std::move(value));
    }
  }
  return status;
}

// The recursive mutex is held for the whole of `body`, so `body` can call the other methods from
// the same thread while other threads wait. Each write made in it finds depth_ above 0 and becomes
// a savepoint, which can fail and be undone without ending the outer transaction.
RegStatus SqliteRegistry::RunInTransaction(const std::function<RegStatus()>& body) {
  std::lock_guard lock(mutex_);
  return Write(body);
}

// Read calls made within `body` find depth_ above 0 and join the snapshot that is already open, so
// several lookups see one state of the store.
RegStatus SqliteRegistry::RunInSnapshot(const std::function<RegStatus()>& body) {
  std::lock_guard lock(mutex_);
  return Read(body);
}

// Expects the columns name, type, data in that order, as kGetValue and kListValues select them.
// The row is built apart and moved out at the end, so `value` is untouched when the row is
// malformed.
RegStatus SqliteRegistry::ReadValueRow(const Query& q, RegistryValue& value) {
  RegistryValue row;
  if (!q.Text(0, row.name)) {
    return kRegCorrupt;
  }
  const std::int64_t type = q.Int(1);
  if (type < 0 || type > 0xFFFFFFFF) {
    return kRegCorrupt;
  }
  row.type = static_cast<std::uint32_t>(type);
  row.data = q.Blob(2);
  value = std::move(row);
  return kRegOk;
}

// Puts two names in front of the caller's, so L"CLSID" becomes Software\Classes\CLSID below
// `base`. Depth limits have to count these two as well.
Location SqliteRegistry::ClassesOf(std::int64_t base, const Components& names) const {
  Location place{base, {L"Software", L"Classes"}};
  place.names.insert(place.names.end(), names.begin(), names.end());
  return place;
}

// Gives the one place where a change is made; for kClassesRoot that is the machine's classes, even
// when the user's classes hold the same key. The path is split first, so a malformed path is
// reported ahead of a missing user branch.
RegStatus SqliteRegistry::WriteLocation(RegistryRoot root, std::wstring_view path,
                                        Location& where) const {
  Components names;
  if (RegStatus s = SplitPath(path, names); s != kRegOk) {
    return s;
  }
  switch (root) {
    case RegistryRoot::kLocalMachine:
      where = {machineId_, std::move(names)};
      break;
    case RegistryRoot::kCurrentUser:
      if (userId_ == 0) {
        return writeRefusal_;  // a store not written here, without this user's branch
      }
      where = {userId_, std::move(names)};
      break;
    case RegistryRoot::kClassesRoot:
      where = ClassesOf(machineId_, names);
      break;
  }
  // SplitPath has already limited the caller's names, so this catches only the two that ClassesOf
  // adds: a path of kMaxKeyDepth names under kClassesRoot would lie two levels too deep.
  return where.names.size() > kMaxKeyDepth ? kRegInvalidParameter : kRegOk;
}

RegStatus SqliteRegistry::ReadLocations(RegistryRoot root, std::wstring_view path,
                                        std::vector<Location>& places) const {
  places.clear();
  if (root != RegistryRoot::kClassesRoot) {
    Location where;
    if (RegStatus s = WriteLocation(root, path, where); s != kRegOk) {
      return s == kRegAccessDenied ? kRegNotFound : s;
    }
    places.push_back(std::move(where));
    return kRegOk;
  }
  Components names;
  if (RegStatus s = SplitPath(path, names); s != kRegOk) {
    return s;
  }
  if (names.size() + 2 > kMaxKeyDepth) {
    return kRegInvalidParameter;
  }
  // The order of the places is the precedence: readers take the first hit, so the user's classes
  // must come before the machine's.
  if (userId_ != 0) {
    places.push_back(ClassesOf(userId_, names));
  }
  places.push_back(ClassesOf(machineId_, names));
  return kRegOk;
}

// The cache is keyed by the address of `sql`, not by its text, so callers must pass constants that
// outlive the store. `status` is written only on failure. The cache keeps ownership of the
// statement, and a second Query on the same `sql` must not start before the first is destroyed, as
// both would drive one cursor.
sqlite3_stmt* SqliteRegistry::Prepare(const char* sql, RegStatus& status) {
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v3(db_.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(stmt);
      status = FromSqlite(rc);
      return nullptr;
    }
    it = cache_.emplace(sql, StmtPtr(stmt)).first;
  }
  return it->second.get();
}

// Walks one name at a time, each id found being the parent for the next lookup. With no names it
// answers `place.base` without checking that the row exists. On kRegNotFound `id` is left at the
// last ancestor that matched, so callers must not use it then.
RegStatus SqliteRegistry::Find(const Location& place, std::int64_t& id) {
  id = place.base;
  for (const std::wstring& name : place.names) {
    RegStatus s = kRegOk;
    Query q(Prepare(kFindKey, s));
    if (!q.ok()) {
      return s;
    }
    q.Bind(1, id);
    q.Bind(2, WideToUtf8Lenient(FoldRegistryName(name)));
    const int rc = q.Step();
    if (rc == SQLITE_DONE) {
      return kRegNotFound;
    }
    if (rc != SQLITE_ROW) {
      return FromSqlite(rc);
    }
    id = q.Int(0);
  }
  return kRegOk;
}

// Like Find, but inserts what is missing, so existing keys keep the spelling they have. Its
// callers run it inside Write, which holds the write lock, so no other connection can add the same
// name between the lookup and the insert.
RegStatus SqliteRegistry::Create(const Location& place, std::int64_t& id) {
  id = place.base;
  for (const std::wstring& name : place.names) {
    const std::string folded = WideToUtf8Lenient(FoldRegistryName(name));
    RegStatus s = kRegOk;
    {
      Query q(Prepare(kFindKey, s));
      if (!q.ok()) {
        return s;
      }
      q.Bind(1, id);
      q.Bind(2, folded);
      const int rc = q.Step();
      if (rc == SQLITE_ROW) {
        id = q.Int(0);
        // Leaving the block destroys the lookup's Query, so the cached statement is reset before
        // the next name binds it again.
        continue;
      }
      if (rc != SQLITE_DONE) {
        return FromSqlite(rc);
      }
    }
    Query q(Prepare(kInsertKey, s));
    if (!q.ok()) {
      return s;
    }
    q.Bind(1, id);
    q.Bind(2, WideToUtf8Lenient(name));
    q.Bind(3, folded);
    if (const int rc = q.Step(); rc != SQLITE_DONE) {
      return FromSqlite(rc);
    }
    // `id` is the table's INTEGER PRIMARY KEY and therefore its rowid, so this is the new key's id
    // and the parent for the next name.
    id = sqlite3_last_insert_rowid(db_.get());
  }
  return kRegOk;
}

// Settles machineId_ and userId_, which the other methods build their locations from, so it has to
// succeed before they are used. A fresh database reports user_version 0. A writable store with
// version 1 is first only read, and the write transaction is taken just when something is missing.
RegStatus SqliteRegistry::Initialise(std::uint32_t userId, RegStatus writeRefusal) {
  std::lock_guard lock(mutex_);
  writeRefusal_ = writeRefusal;
  const bool readOnly = writeRefusal != kRegOk;
  std::int64_t version = 0;
  {
    RegStatus s = kRegOk;
    Query q(Prepare("PRAGMA user_version", s));
    if (!q.ok()) {
      return Refine(s);
    }
    if (const int rc = q.Step(); rc != SQLITE_ROW) {
      return Refine(FromSqlite(rc));
    }
    version = q.Int(0);
  }
  if (version > 1) {
    return kRegCorrupt;  // written by a newer program
  }
  const Location machine{0, {L"HKEY_LOCAL_MACHINE"}};
  const Location user{0, {L"HKEY_USERS", std::to_wstring(userId)}};
  const Location classes{0, {L"HKEY_LOCAL_MACHINE", L"Software", L"Classes"}};
  if (readOnly) {
    // Version 0 means there is no schema, and it can't be made here, so opening fails with the
    // reason for the refusal.
    if (version == 0) {
      return writeRefusal;
    }
    return Read([&] {
      RegStatus s = Find(machine, machineId_);
      if (s != kRegOk) {
        return s == kRegNotFound ? kRegCorrupt : s;
      }
      s = Find(user, userId_);
      if (s == kRegNotFound) {
        // Find may have left userId_ at the HKEY_USERS row, the last name that matched. It must go
        // back to 0, which WriteLocation and ReadLocations take as "no branch".
        userId_ = 0;
        return kRegOk;
      }
      return s;
    });
  }
  if (version == 1) {
    // The usual case: everything exists, and a start takes no write lock.
    std::int64_t classesId = 0;
    const RegStatus found = Read([&] {
      RegStatus s = Find(machine, machineId_);
      if (s == kRegOk) {
        s = Find(user, userId_);
      }
      return s == kRegOk ? Find(classes, classesId) : s;
    });
    // Only kRegNotFound goes on to create the missing parts; success and real failures both end
    // here.
    if (found != kRegNotFound) {
      return found;
    }
  }
  // Another process may have set up the store since the version was read. IF NOT EXISTS in the
  // schema and the lookups in Create then find its work and add nothing twice.
  return Write([&] {
    if (version == 0) {
      if (RegStatus s = Exec(kSchema); s != kRegOk) {
        return s;
      }
    }
    std::int64_t ignored = 0;
    // This path runs through HKEY_LOCAL_MACHINE, so that key exists afterwards and the next call
    // only fetches its id.
    RegStatus s = Create(classes, ignored);
    if (s == kRegOk) {
      s = Create(machine, machineId_);
    }
    if (s == kRegOk) {
      s = Create(user, userId_);
    }
    return s;
  });
}

}  // namespace portavo::registry_detail
