/*
 * Checks both class factories through creators that count their calls and hand out fake objects.
 * Each fake reports its references in a shared counter that outlives it, so a test can tell who
 * still holds the object, even after the factory is gone. The cases cover refused arguments, one
 * shared object, a failure that is kept, and separate objects per request.
 */
#include "automation/class_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "testing/fake_com_object.h"

namespace portavo {
namespace {

using testing::FakeComObject;

TEST(SingletonClassFactoryTest, RefusesNullOutPointerAndAggregation) {
  int created = 0;
  auto factory = SingletonClassFactory::Create([&](ComPtr<IUnknown>&) {
    ++created;
    return E_FAIL;
  });
  EXPECT_EQ(factory->CreateInstance(nullptr, kIidIUnknown, nullptr), E_POINTER);
  auto count = std::make_shared<std::atomic<int>>(0);
  ComPtr<IUnknown> outer = ComPtr<IUnknown>::Adopt(FakeComObject::Create({}, count));
  // Starts as a non-null dummy, so the null check below proves that the factory cleared it even
  // though it refused the request.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(factory->CreateInstance(outer.get(), kIidIUnknown, &object), CLASS_E_NOAGGREGATION);
  EXPECT_EQ(object, nullptr);
  // Both refusals come before the creator, so neither uses up the single creation.
  EXPECT_EQ(created, 0);
}

TEST(SingletonClassFactoryTest, CreatesOnceAndHandsOutTheSameObject) {
  auto count = std::make_shared<std::atomic<int>>(0);
  const IID other{1, 2, 3, {4}};
  int created = 0;
  {
    auto factory = SingletonClassFactory::Create([&](ComPtr<IUnknown>& object) {
      ++created;
      object = ComPtr<IUnknown>::Adopt(FakeComObject::Create({other}, count));
      return S_OK;
    });
    ComPtr<IUnknown> first;
    ComPtr<IUnknown> second;
    ASSERT_EQ(factory->CreateInstance(nullptr, kIidIUnknown, first.ReceiveVoid()), S_OK);
    // Asks for a different interface than the first request; the creator must still not run again.
    ASSERT_EQ(factory->CreateInstance(nullptr, other, second.ReceiveVoid()), S_OK);
    EXPECT_EQ(first.get(), second.get());
    EXPECT_EQ(created, 1);
    ComPtr<IUnknown> none;
    const IID missing{9, 9, 9, {9}};
    // The object exists by now, so this failure comes from its QueryInterface and adds no
    // reference: the count below stays at one for the factory plus first and second.
    EXPECT_EQ(factory->CreateInstance(nullptr, missing, none.ReceiveVoid()), E_NOINTERFACE);
    EXPECT_EQ(*count, 3);  // the factory's and ours
  }
  // The factory's reference goes with the factory.
  EXPECT_EQ(*count, 0);
}

TEST(SingletonClassFactoryTest, FailedCreationIsNeverRetried) {
  // Differs from the factory's own E_FAIL, so a match shows that the creator's code is passed on
  // unchanged.
  const HRESULT failure = static_cast<HRESULT>(0x8007000Eu);
  int created = 0;
  auto factory = SingletonClassFactory::Create([&](ComPtr<IUnknown>&) {
    ++created;
    return failure;
  });
  for (int i = 0; i < 3; ++i) {
    ComPtr<IUnknown> object;
    EXPECT_EQ(factory->CreateInstance(nullptr, kIidIUnknown, object.ReceiveVoid()), failure);
    EXPECT_FALSE(object);
  }
  EXPECT_EQ(created, 1);
}

// Every request its own object; a failed creation fails that request only;
// the factory keeps no reference.
TEST(PerClientClassFactoryTest, EveryRequestGetsAnObjectOfItsOwn) {
  std::vector<std::shared_ptr<std::atomic<int>>> counts;
  int created = 0;
  auto factory = PerClientClassFactory::Create([&](ComPtr<IUnknown>& object) {
    // Only the second call fails, and it adds no counter: counts[0] belongs to first and counts[1]
    // to third.
    if (++created == 2) {
      return E_FAIL;
    }
    counts.push_back(std::make_shared<std::atomic<int>>(0));
    object = ComPtr<IUnknown>::Adopt(FakeComObject::Create({}, counts.back()));
    return S_OK;
  });
  // Returns before the creator runs, so created stays 0 and the failing call is the one for
  // `failed`.
  EXPECT_EQ(factory->CreateInstance(nullptr, kIidIUnknown, nullptr), E_POINTER);
  ComPtr<IUnknown> first;
  ComPtr<IUnknown> failed;
  ComPtr<IUnknown> third;
  ASSERT_EQ(factory->CreateInstance(nullptr, kIidIUnknown, first.ReceiveVoid()), S_OK);
  EXPECT_EQ(factory->CreateInstance(nullptr, kIidIUnknown, failed.ReceiveVoid()), E_FAIL);
  EXPECT_FALSE(failed);
  ASSERT_EQ(factory->CreateInstance(nullptr, kIidIUnknown, third.ReceiveVoid()), S_OK);
  EXPECT_NE(first.get(), third.get());
  ASSERT_EQ(counts.size(), 2u);
  // Each object has the client's reference only.
  EXPECT_EQ(*counts[0], 1);
  EXPECT_EQ(*counts[1], 1);
  first.Reset();
  third.Reset();
  EXPECT_EQ(*counts[0], 0);
  EXPECT_EQ(*counts[1], 0);
}

}  // namespace
}  // namespace portavo
