/*
 * Takes the table through registration, lookup and revocation and reads the object's reference
 * count along the way. The counter handed to FakeComObject is shared with the test, so it can
 * still be read once the object is gone. The first three tests each make a fresh table; the last
 * two use the process table, which outlives them, so the threaded test revokes every cookie it
 * kept.
 */
#include "platform/component/global_interface_table.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "testing/fake_com_object.h"

namespace portavo {
namespace {

using portavo::testing::FakeComObject;

constexpr IID kCallbackIid{
    0x903540AA, 0x9DD6, 0x40DC, {0x9B, 0x01, 0xB8, 0x81, 0xD2, 0x40, 0xEC, 0x3B}};

TEST(GlobalInterfaceTableTest, KeepsAReferenceUntilRevoked) {
  auto table = CreateGlobalInterfaceTable();
  auto count = std::make_shared<std::atomic<int>>(0);
  auto object = ComPtr<IUnknown>::Adopt(FakeComObject::Create({kCallbackIid}, count));

  std::uint32_t cookie = 0;
  ASSERT_EQ(table->RegisterInterfaceInGlobal(object.get(), kCallbackIid, &cookie), S_OK);
  EXPECT_NE(cookie, 0u);
  // One reference is the test's, the other the table's.
  EXPECT_EQ(*count, 2);

  ComPtr<IUnknown> fetched;
  EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, kIidIUnknown, fetched.ReceiveVoid()), S_OK);
  EXPECT_EQ(fetched.get(), object.get());
  // Gives up the third reference, so that the counts below see only the test's and the table's.
  fetched.Reset();

  // The table's reference outlives the caller's.
  object.Reset();
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
  EXPECT_EQ(*count, 0);
  // A cookie is good for one revoke; accepting it twice would release a reference the table no
  // longer holds.
  EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), E_INVALIDARG);
  EXPECT_EQ(table->GetInterfaceFromGlobal(cookie, kIidIUnknown, fetched.ReceiveVoid()),
            E_INVALIDARG);
}

TEST(GlobalInterfaceTableTest, RefusesWhatItCannotKeep) {
  auto table = CreateGlobalInterfaceTable();
  auto count = std::make_shared<std::atomic<int>>(0);
  auto object = ComPtr<IUnknown>::Adopt(FakeComObject::Create({}, count));
  // A nonzero start shows that the 0 checked below was written by the failed call.
  std::uint32_t cookie = 77;
  EXPECT_EQ(table->RegisterInterfaceInGlobal(object.get(), kCallbackIid, &cookie), E_NOINTERFACE);
  EXPECT_EQ(cookie, 0u);
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(table->RegisterInterfaceInGlobal(nullptr, kCallbackIid, &cookie), E_INVALIDARG);
  EXPECT_EQ(table->RegisterInterfaceInGlobal(object.get(), kIidIUnknown, nullptr), E_POINTER);
}

TEST(GlobalInterfaceTableTest, ReleasingTheTableReleasesWhatItHolds) {
  auto count = std::make_shared<std::atomic<int>>(0);
  auto object = ComPtr<IUnknown>::Adopt(FakeComObject::Create({}, count));
  {
    auto table = CreateGlobalInterfaceTable();
    std::uint32_t cookie = 0;
    ASSERT_EQ(table->RegisterInterfaceInGlobal(object.get(), kIidIUnknown, &cookie), S_OK);
    EXPECT_EQ(*count, 2);
  }
  // The cookie was not revoked, so the drop from 2 to 1 comes from the release of the table
  // itself.
  EXPECT_EQ(*count, 1);
}

TEST(GlobalInterfaceTableTest, ProcessTableIsOneTable) {
  auto first = ProcessGlobalInterfaceTable();
  auto second = ProcessGlobalInterfaceTable();
  ASSERT_TRUE(first);
  EXPECT_EQ(first.get(), second.get());
  ComPtr<IGlobalInterfaceTable> asked;
  EXPECT_EQ(first->QueryInterface(kIidIGlobalInterfaceTable, asked.ReceiveVoid()), S_OK);
  EXPECT_EQ(asked.get(), first.get());
}

TEST(GlobalInterfaceTableTest, CookiesStayDistinctAcrossThreads) {
  auto table = ProcessGlobalInterfaceTable();
  auto count = std::make_shared<std::atomic<int>>(0);
  auto object = ComPtr<IUnknown>::Adopt(FakeComObject::Create({}, count));
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::vector<std::vector<std::uint32_t>> kept(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::uint32_t cookie = 0;
        table->RegisterInterfaceInGlobal(object.get(), kIidIUnknown, &cookie);
        // Every other registration is revoked at once, the rest are kept.
        if (i % 2 == 0) {
          table->RevokeInterfaceFromGlobal(cookie);
        } else {
          kept[static_cast<std::size_t>(t)].push_back(cookie);
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  std::set<std::uint32_t> distinct;
  for (const auto& cookies : kept) {
    for (std::uint32_t cookie : cookies) {
      EXPECT_NE(cookie, 0u);
      distinct.insert(cookie);
    }
  }
  // Each thread keeps its odd rounds, 100 of 200, which makes 400 cookies. Two live registrations
  // sharing a cookie would collapse into one entry and make the set smaller.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kRounds / 2));
  // The test's own reference plus one for each of the 400 kept registrations, 401 in all; a revoke
  // lost between threads would leave more.
  EXPECT_EQ(*count, 1 + kThreads * kRounds / 2);
  for (std::uint32_t cookie : distinct) {
    EXPECT_EQ(table->RevokeInterfaceFromGlobal(cookie), S_OK);
  }
  EXPECT_EQ(*count, 1);
}

}  // namespace
}  // namespace portavo
