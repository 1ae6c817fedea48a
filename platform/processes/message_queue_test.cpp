#include "platform/processes/message_queue.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace portavo {
namespace {

using namespace std::chrono_literals;

TEST(MessageQueueTest, RunsWorkPostedFromOtherThreadsInOrderOnTheOwner) {
  const MessageThreadId owner = CurrentMessageThreadId();
  const std::thread::id ownerThread = std::this_thread::get_id();
  std::vector<int> ran;
  std::thread poster([&] {
    for (int i = 0; i < 100; ++i) {
      ASSERT_TRUE(PostMessageToThread(
          owner, ThreadMessage{1024, static_cast<std::uint64_t>(i), -i, [&ran, i, ownerThread] {
                                 EXPECT_EQ(std::this_thread::get_id(), ownerThread);
                                 ran.push_back(i);
                               }}));
    }
    ASSERT_TRUE(PostQuitToThread(owner, 7));
  });
  ThreadMessage message;
  int taken = 0;
  while (this_thread_queue::Get(message)) {
    EXPECT_EQ(message.message, 1024u);
    EXPECT_EQ(message.wParam, static_cast<std::uint64_t>(taken));
    DispatchThreadMessage(message);
    ++taken;
  }
  poster.join();
  EXPECT_EQ(message.message, kQuitMessage);
  EXPECT_EQ(message.wParam, 7u);
  ASSERT_EQ(ran.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(ran[static_cast<std::size_t>(i)], i);
  }
}

TEST(MessageQueueTest, TheQuitMessageComesAfterEverythingPostedBeforeIt) {
  const MessageThreadId self = CurrentMessageThreadId();
  ASSERT_TRUE(PostQuitToThread(self));
  ASSERT_TRUE(PostMessageToThread(self, {kCloseMessage, 0, 0, {}}));
  EXPECT_TRUE(this_thread_queue::QuitPending());

  ThreadMessage message;
  ASSERT_TRUE(this_thread_queue::PeekNext(message, this_thread_queue::Peek::kKeep));
  EXPECT_EQ(message.message, kCloseMessage);
  EXPECT_TRUE(this_thread_queue::Get(message));
  EXPECT_EQ(message.message, kCloseMessage);
  ASSERT_TRUE(this_thread_queue::PeekNext(message, this_thread_queue::Peek::kRemove));
  EXPECT_EQ(message.message, kQuitMessage);
  EXPECT_FALSE(this_thread_queue::PeekNext(message, this_thread_queue::Peek::kRemove));
  EXPECT_FALSE(this_thread_queue::QuitPending());
}

TEST(MessageQueueTest, WaitsUntilAMessageIsPostedOrTheTimeIsUp) {
  EXPECT_FALSE(this_thread_queue::WaitForMessage(20ms));
  const MessageThreadId self = CurrentMessageThreadId();
  std::thread poster([self] {
    std::this_thread::sleep_for(50ms);
    PostMessageToThread(self, {5, 0, 0, {}});
  });
  EXPECT_TRUE(this_thread_queue::WaitForMessage(60s));
  poster.join();
  ThreadMessage message;
  ASSERT_TRUE(this_thread_queue::PeekNext(message, this_thread_queue::Peek::kRemove));
  EXPECT_EQ(message.message, 5u);
}

TEST(MessageQueueTest, PostingToAThreadWithoutQueueFails) {
  std::promise<MessageThreadId> idOfEnded;
  std::thread([&] { idOfEnded.set_value(CurrentMessageThreadId()); }).join();
  const MessageThreadId ended = idOfEnded.get_future().get();
  EXPECT_FALSE(PostMessageToThread(ended, {1, 0, 0, {}}));
  EXPECT_FALSE(PostMessageToThread(0, {1, 0, 0, {}}));
  EXPECT_NE(ended, CurrentMessageThreadId());
}

}  // namespace
}  // namespace portavo
