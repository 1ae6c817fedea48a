// The undo journal of a registry transaction, for a store that has no
// transactions of its own (the Windows registry): before the first change of
// each key or value, what was there is noted in memory, and a failed
// transaction plays the notes back in reverse so that none of its changes
// remain.
//
// The journal reads and restores through a Registry, the same object whose
// changes it records; that object must not record while the journal plays
// back. Notes name keys as a root and a path below it; callers pass the
// place a change really goes to (HKLM\Software\Classes\..., not HKCR), so
// that playing back writes where the change was made.
//
// Savepoints nest: Begin opens one, Commit keeps its notes for the enclosing
// one, RollBack undoes only what was noted since its Begin. Not thread-safe:
// the owner serialises its calls.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace portavo::registry_detail {

class RegistryJournal {
 public:
  // Whether a savepoint is open.
  bool active() const { return !marks_.empty(); }
  void Begin() { marks_.push_back(entries_.size()); }
  // Ends the innermost savepoint keeping its notes; the outermost one
  // forgets everything.
  void Commit();
  // Undoes every change noted since the innermost Begin, newest first, and
  // ends that savepoint. Every note is played even when one fails; the
  // result is the first failure (the store may then differ from before).
  RegStatus RollBack(Registry& store);

  // Before `path` is created with its missing parents: notes the topmost
  // missing key, whose deletion undoes the creation. Nothing when the key
  // exists.
  RegStatus NoteKeyCreation(Registry& store, RegistryRoot root, std::wstring_view path);
  // Before the value is set or deleted: notes its type and data, or that it
  // is missing. Once a savepoint.
  RegStatus NoteValue(Registry& store, RegistryRoot root, std::wstring_view path,
                      std::wstring_view name);
  // Before the key is deleted: saves the key with its whole subtree.
  // kRegNotFound (nothing noted) when the key does not exist.
  RegStatus NoteKeyDeletion(Registry& store, RegistryRoot root, std::wstring_view path);

  // The number of notes held, for tests.
  std::size_t size() const { return entries_.size(); }

 private:
  // One key of a saved subtree: its path below the subtree's top ("" for
  // the top itself) and its values.
  struct SavedKey {
    std::wstring relative;
    std::vector<RegistryValue> values;
  };
  enum class Kind { kValue, kMissingValue, kMissingKey, kSubtree };
  struct Entry {
    Kind kind;
    RegistryRoot root;
    std::wstring path;
    RegistryValue value;            // kValue: the old value; kMissingValue: its name
    std::vector<SavedKey> subtree;  // kSubtree, parents before children
  };

  RegStatus Save(Registry& store, RegistryRoot root, const std::wstring& top,
                 const std::wstring& relative, std::vector<SavedKey>& keys);
  static RegStatus Undo(Registry& store, const Entry& entry);

  std::vector<Entry> entries_;
  std::vector<std::size_t> marks_;  // where each open savepoint began
  // The values noted, by root, folded path and folded name, with the index
  // of their newest note: noted in the current savepoint when that index is
  // at or after its mark.
  std::map<std::wstring, std::size_t> noted_;
};

}  // namespace portavo::registry_detail
