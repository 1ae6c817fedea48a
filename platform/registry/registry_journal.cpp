/*
 * Keeps one list of undo entries for all open savepoints, each of them marked by the length the
 * list had when it began. The Note methods read the store before a change and add at most one
 * entry, as their last step, so a failed call leaves no partial note. RollBack sends the entries
 * behind the last mark through Undo, cuts the list back and lets Commit drop the mark. A savepoint
 * must be open for NoteValue, Commit and RollBack, which read the last mark without a check.
 */
#include "platform/registry/registry_journal.h"

#include <utility>

namespace portavo::registry_detail {
namespace {

std::wstring Join(std::wstring_view path, std::wstring_view name) {
  if (path.empty()) {
    return std::wstring(name);
  }
  if (name.empty()) {
    return std::wstring(path);
  }
  std::wstring joined(path);
  joined += L'\\';
  joined += name;
  return joined;
}

// Playing back: what is to be deleted may be gone already.
RegStatus Tolerant(RegStatus status) { return status == kRegNotFound ? kRegOk : status; }

}  // namespace

void RegistryJournal::Commit() {
  // With an outer savepoint still open, dropping the mark is enough: the entries now lie behind
  // the outer mark, and its RollBack will play them.
  marks_.pop_back();
  if (marks_.empty()) {
    entries_.clear();
    noted_.clear();
  }
}

RegStatus RegistryJournal::RollBack(Registry& store) {
  const std::size_t mark = marks_.back();
  RegStatus result = kRegOk;
  // `i` is one past the entry to play, so the unsigned counter can stop at a mark of 0 without
  // wrapping.
  for (std::size_t i = entries_.size(); i > mark; --i) {
    const RegStatus status = Undo(store, entries_[i - 1]);
    if (result == kRegOk) {
      result = status;
    }
  }
  entries_.resize(mark);
  // These indexes point at entries just cut off. Left in place, they would make NoteValue skip a
  // value whose note is gone. A value also noted further out is forgotten too; noting it again
  // does no harm, as the older entry is played last.
  std::erase_if(noted_, [mark](const auto& item) { return item.second >= mark; });
  Commit();
  return result;
}

RegStatus RegistryJournal::NoteKeyCreation(Registry& store, RegistryRoot root,
                                           std::wstring_view path) {
  RegStatus status = store.KeyExists(root, path);
  if (status != kRegNotFound) {
    return status;
  }
  // The first missing key from the top: deleting it takes every key that
  // the creation adds below it.
  std::size_t end = 0;
  // For "A\B\C" this tries "A", "A\B" and then the whole path, where `end` is npos and substr
  // takes everything.
  do {
    end = path.find(L'\\', end + 1);
    const std::wstring_view prefix = path.substr(0, end);
    status = store.KeyExists(root, prefix);
    if (status == kRegNotFound) {
      entries_.push_back({Kind::kMissingKey, root, std::wstring(prefix), {}, {}});
      return kRegOk;
    }
    if (status != kRegOk) {
      return status;
    }
  } while (end != std::wstring_view::npos);
  return kRegOk;  // made meanwhile by someone else
}

RegStatus RegistryJournal::NoteValue(Registry& store, RegistryRoot root, std::wstring_view path,
                                     std::wstring_view name) {
  std::wstring item = std::to_wstring(static_cast<int>(root));
  item += L'\\';
  item += FoldRegistryName(path);
  // The zero character keeps path and name apart: value names may hold backslashes, so path "A\B"
  // with name "C" must differ from path "A" with name "B\C".
  item += L'\0';
  item += FoldRegistryName(name);
  // A note from an enclosing savepoint does not count, because this savepoint must return to the
  // value it found at its own start.
  if (const auto it = noted_.find(item); it != noted_.end() && it->second >= marks_.back()) {
    return kRegOk;
  }
  Entry entry{Kind::kValue, root, std::wstring(path), {}, {}};
  const RegStatus status = store.GetValue(root, path, name, entry.value);
  if (status == kRegNotFound) {
    entry.kind = Kind::kMissingValue;
    // Undo deletes the value by this name.
    entry.value.name = name;
  } else if (status != kRegOk) {
    return status;
  }
  // Taken before the entry is added, so the size is the index the entry is about to get.
  noted_[std::move(item)] = entries_.size();
  entries_.push_back(std::move(entry));
  return kRegOk;
}

RegStatus RegistryJournal::NoteKeyDeletion(Registry& store, RegistryRoot root,
                                           std::wstring_view path) {
  Entry entry{Kind::kSubtree, root, std::wstring(path), {}, {}};
  if (RegStatus s = Save(store, root, entry.path, L"", entry.subtree); s != kRegOk) {
    return s;
  }
  entries_.push_back(std::move(entry));
  return kRegOk;
}

RegStatus RegistryJournal::Save(Registry& store, RegistryRoot root, const std::wstring& top,
                                const std::wstring& relative, std::vector<SavedKey>& keys) {
  const std::wstring path = Join(top, relative);
  SavedKey key{relative, {}};
  if (RegStatus s = store.ListValues(root, path, key.values); s != kRegOk) {
    return s;
  }
  // Added before the recursion, so parents precede children when Undo creates the keys again. A
  // key without values is saved too, or it would be lost.
  keys.push_back(std::move(key));
  std::vector<std::wstring> subkeys;
  if (RegStatus s = store.ListSubkeys(root, path, subkeys); s != kRegOk) {
    return s;
  }
  for (const std::wstring& subkey : subkeys) {
    if (RegStatus s = Save(store, root, top, Join(relative, subkey), keys); s != kRegOk) {
      return s;
    }
  }
  return kRegOk;
}

RegStatus RegistryJournal::Undo(Registry& store, const Entry& entry) {
  switch (entry.kind) {
    case Kind::kMissingValue:
      return Tolerant(store.DeleteValue(entry.root, entry.path, entry.value.name));
    case Kind::kValue: {
      // Deleted first, so that the value gets back the case of its name.
      const RegStatus status =
          Tolerant(store.DeleteValue(entry.root, entry.path, entry.value.name));
      if (status != kRegOk) {
        return status;
      }
      return store.SetValue(entry.root, entry.path, entry.value.name, entry.value.type,
                            entry.value.data);
    }
    case Kind::kMissingKey:
      return Tolerant(store.DeleteKey(entry.root, entry.path));
    case Kind::kSubtree: {
      // Removes whatever was made in the key's place since, so no later values or subkeys mix with
      // the saved ones.
      RegStatus result = Tolerant(store.DeleteKey(entry.root, entry.path));
      for (const SavedKey& key : entry.subtree) {
        const std::wstring path = Join(entry.path, key.relative);
        RegStatus status = store.CreateKey(entry.root, path);
        for (const RegistryValue& value : key.values) {
          // A failure ends only the values of this key. The remaining keys are still tried, and
          // the first failure is what the caller gets.
          if (status != kRegOk) {
            break;
          }
          status = store.SetValue(entry.root, path, value.name, value.type, value.data);
        }
        if (result == kRegOk) {
          result = status;
        }
      }
      return result;
    }
  }
  return kRegOk;
}

}  // namespace portavo::registry_detail
