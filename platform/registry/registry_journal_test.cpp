/*
 * Checks that playing the notes back returns an in-memory registry to an earlier state. The
 * journal is not attached to the store, so the tests themselves call the Note method first and
 * then make the change. States are compared as the text of a whole registry file, which also shows
 * a changed case in a name.
 */
#include "platform/registry/registry_journal.h"

#include <sstream>

#include <gtest/gtest.h>

#include "platform/registry/registry_file.h"

namespace portavo::registry_detail {
namespace {

constexpr auto kLM = RegistryRoot::kLocalMachine;

// The whole of HKLM as a registry file, to compare states.
std::string Dump(Registry& r) {
  std::ostringstream out;
  EXPECT_TRUE(WriteRegistryFile(r, kLM, L"", out).ok());
  return out.str();
}

class RegistryJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = OpenMemoryRegistry();
    ASSERT_NE(store_, nullptr);
    Registry& r = *store_;
    // The start for the tests: Keep holds Count = 1, and Keep\Sub holds Name = "old".
    ASSERT_EQ(WriteRegistryString(r, kLM, L"Keep\\Sub", L"Name", L"old"), kRegOk);
    ASSERT_EQ(WriteRegistryDword(r, kLM, L"Keep", L"Count", 1), kRegOk);
  }

  std::unique_ptr<Registry> store_;
  RegistryJournal journal_;
};

TEST_F(RegistryJournalTest, RollBackRestoresEveryKindOfChange) {
  Registry& r = *store_;
  const std::string before = Dump(r);
  journal_.Begin();
  // A value changed twice, one deleted, a key made with its parents, a
  // subtree deleted and made again with other content.
  ASSERT_EQ(journal_.NoteValue(r, kLM, L"Keep\\Sub", L"NAME"), kRegOk);
  ASSERT_EQ(WriteRegistryString(r, kLM, L"Keep\\Sub", L"NAME", L"new"), kRegOk);
  // Path and name differ from the first note only in case, so they fold to the same item and add
  // no entry.
  ASSERT_EQ(journal_.NoteValue(r, kLM, L"keep\\sub", L"name"), kRegOk);
  ASSERT_EQ(WriteRegistryString(r, kLM, L"Keep\\Sub", L"name", L"newer"), kRegOk);
  ASSERT_EQ(journal_.NoteValue(r, kLM, L"Keep", L"Count"), kRegOk);
  ASSERT_EQ(r.DeleteValue(kLM, L"Keep", L"Count"), kRegOk);
  ASSERT_EQ(journal_.NoteKeyCreation(r, kLM, L"Keep\\New\\Deeper"), kRegOk);
  ASSERT_EQ(r.CreateKey(kLM, L"Keep\\New\\Deeper"), kRegOk);
  // Saves Keep as it is by now, with the newer Name, without Count and with New\Deeper. The older
  // notes then undo those changes in the restored tree.
  ASSERT_EQ(journal_.NoteKeyDeletion(r, kLM, L"Keep"), kRegOk);
  ASSERT_EQ(r.DeleteKey(kLM, L"Keep"), kRegOk);
  // Keep is gone at this point, so the topmost missing key is KEEP, and that is what gets noted.
  ASSERT_EQ(journal_.NoteKeyCreation(r, kLM, L"KEEP\\SUB"), kRegOk);
  ASSERT_EQ(journal_.NoteValue(r, kLM, L"KEEP\\SUB", L"Other"), kRegOk);
  ASSERT_EQ(WriteRegistryString(r, kLM, L"KEEP\\SUB", L"Other", L"x"), kRegOk);
  // Name, Count, Keep\New, the subtree of Keep, KEEP and Other.
  EXPECT_EQ(journal_.size(), 6u) << "the second note of Name is dropped";
  EXPECT_EQ(journal_.RollBack(r), kRegOk);
  EXPECT_FALSE(journal_.active());
  EXPECT_EQ(Dump(r), before) << "names, case and data as they were";
  EXPECT_EQ(journal_.size(), 0u);
}

TEST_F(RegistryJournalTest, SavepointsUndoOnlyTheirOwnPart) {
  Registry& r = *store_;
  journal_.Begin();
  ASSERT_EQ(journal_.NoteValue(r, kLM, L"Keep", L"Count"), kRegOk);
  ASSERT_EQ(WriteRegistryDword(r, kLM, L"Keep", L"Count", 2), kRegOk);
  const std::string outer = Dump(r);
  journal_.Begin();
  // Noted again inside: the outer note holds the value from before both.
  ASSERT_EQ(journal_.NoteValue(r, kLM, L"Keep", L"Count"), kRegOk);
  ASSERT_EQ(WriteRegistryDword(r, kLM, L"Keep", L"Count", 3), kRegOk);
  // Brings Count back to 2, the value at the inner Begin, and not to 1.
  ASSERT_EQ(journal_.RollBack(r), kRegOk);
  EXPECT_EQ(Dump(r), outer);
  journal_.Begin();
  ASSERT_EQ(journal_.NoteValue(r, kLM, L"Keep", L"Count"), kRegOk);
  ASSERT_EQ(WriteRegistryDword(r, kLM, L"Keep", L"Count", 4), kRegOk);
  // The note that holds 2 passes to the outer savepoint. Its RollBack sets 2 first and then 1 from
  // the oldest note, hence the 1 expected below.
  journal_.Commit();
  EXPECT_TRUE(journal_.active());
  ASSERT_EQ(journal_.RollBack(r), kRegOk);
  std::uint32_t count = 0;
  ASSERT_EQ(ReadRegistryDword(r, kLM, L"Keep", L"Count", count), kRegOk);
  EXPECT_EQ(count, 1u);
}

TEST_F(RegistryJournalTest, NotingAMissingKeyForDeletionFails) {
  journal_.Begin();
  // The status matters to callers: there is nothing to delete, and no entry may be left behind.
  EXPECT_EQ(journal_.NoteKeyDeletion(*store_, kLM, L"Nope"), kRegNotFound);
  EXPECT_EQ(journal_.NoteKeyCreation(*store_, kLM, L"Keep\\Sub"), kRegOk);
  EXPECT_EQ(journal_.size(), 0u) << "an existing key needs no note";
  journal_.Commit();
}

}  // namespace
}  // namespace portavo::registry_detail
