/*
 * Checks the thread message queue through its public interface: order, the place of the quit
 * message, waits, failed posts and the freeing of work. The cases run on one test thread and so
 * share its queue, which makes it necessary for each to leave that queue empty, by taking what it
 * posted or by calling Drain. Helper threads serve as posters, or as owners that end with work
 * still queued, and promises fix the order of steps between threads. On Windows, further cases
 * post with the system's own calls, to check how messages that did not come through
 * PostMessageToThread are taken.
 */
#include "platform/processes/message_queue.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace portavo {
namespace {

using namespace std::chrono_literals;

// Takes out whatever a failed case left in the calling thread's queue.
void Drain() {
  ThreadMessage message;
  // Peeking ends the loop on an empty queue, where Get would block. A waiting quit counts as a
  // message here and is removed too.
  while (this_thread_queue::PeekNext(message, this_thread_queue::Peek::kRemove)) {
  }
}

// The id of a thread that asked for its queue and has ended.
MessageThreadId IdOfEndedThread() {
  std::promise<MessageThreadId> id;
  // A thread's queue is torn down before join returns, so the id is certain to be stale when the
  // caller gets it.
  std::thread([&] { id.set_value(CurrentMessageThreadId()); }).join();
  return id.get_future().get();
}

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
  // The loop may start before anything is posted, as Get blocks. It ends at the quit, which stays
  // in `message` for the checks on its number and code below.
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

TEST(MessageQueueTest, TheQuitMessageComesAfterEveryOtherMessage) {
  // The quit goes in between two messages; both are taken before it, and
  // looking at it or asking for it leaves the others where they are.
  const auto postAll = [](MessageThreadId owner, int& workRan) {
    // Posted as 1024, quit, close; expected out as 1024, close, quit with code 9.
    EXPECT_TRUE(PostMessageToThread(owner, {1024, 1, 0, [&workRan] { ++workRan; }}));
    EXPECT_TRUE(PostQuitToThread(owner, 9));
    EXPECT_TRUE(PostMessageToThread(owner, {kCloseMessage, 2, 0, {}}));
  };
  const struct {
    const char* name;
    bool fromAnotherThread;
  } cases[] = {{"posted by the owner", false}, {"posted by another thread", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const MessageThreadId self = CurrentMessageThreadId();
    int workRan = 0;
    if (c.fromAnotherThread) {
      // Joined before any check, so all three messages are in the queue when the owner first
      // looks.
      std::thread([&] { postAll(self, workRan); }).join();
    } else {
      postAll(self, workRan);
    }
    EXPECT_TRUE(this_thread_queue::QuitPending());

    ThreadMessage message;
    ASSERT_TRUE(this_thread_queue::PeekNext(message, this_thread_queue::Peek::kKeep));
    EXPECT_EQ(message.message, 1024u);
    EXPECT_FALSE(message.work);
    EXPECT_TRUE(this_thread_queue::QuitPending());
    // Get must return the very message the peek showed, this time with its work, which the
    // dispatch below then runs.
    EXPECT_TRUE(this_thread_queue::Get(message));
    EXPECT_EQ(message.message, 1024u);
    DispatchThreadMessage(message);
    EXPECT_EQ(workRan, 1);

    ASSERT_TRUE(this_thread_queue::PeekNext(message, this_thread_queue::Peek::kKeep));
    EXPECT_EQ(message.message, kCloseMessage);
    EXPECT_TRUE(this_thread_queue::Get(message));
    EXPECT_EQ(message.message, kCloseMessage);
    EXPECT_EQ(message.wParam, 2u);

    ASSERT_TRUE(this_thread_queue::PeekNext(message, this_thread_queue::Peek::kKeep));
    EXPECT_EQ(message.message, kQuitMessage);
    EXPECT_TRUE(this_thread_queue::QuitPending());
    // The exit code must survive the peek before: on Windows, looking at a quit takes it out and
    // puts it back as the thread's quit flag.
    ASSERT_TRUE(this_thread_queue::PeekNext(message, this_thread_queue::Peek::kRemove));
    EXPECT_EQ(message.message, kQuitMessage);
    EXPECT_EQ(message.wParam, 9u);
    EXPECT_FALSE(this_thread_queue::PeekNext(message, this_thread_queue::Peek::kRemove));
    EXPECT_FALSE(this_thread_queue::QuitPending());
    Drain();
  }
}

TEST(MessageQueueTest, WaitsUntilAMessageIsPostedOrTheTimeIsUp) {
  // Holds only on an empty queue; a message left by an earlier case would end this wait with true.
  EXPECT_FALSE(this_thread_queue::WaitForMessage(20ms));
  const MessageThreadId self = CurrentMessageThreadId();
  std::thread poster([self] {
    // The pause normally lets the owner start waiting on an empty queue. Should the post come
    // first, the wait still returns true, so the result does not depend on timing.
    std::this_thread::sleep_for(50ms);
    PostMessageToThread(self, {5, 0, 0, {}});
  });
  EXPECT_TRUE(this_thread_queue::WaitForMessage(60s));
  poster.join();
  ThreadMessage message;
  // Waiting takes nothing out, so the message must be removed here or the next case would find it.
  ASSERT_TRUE(this_thread_queue::PeekNext(message, this_thread_queue::Peek::kRemove));
  EXPECT_EQ(message.message, 5u);
}

TEST(MessageQueueTest, AWaitEndsAtOnceForWhatAlreadyWaits) {
  const MessageThreadId self = CurrentMessageThreadId();
  const struct {
    const char* name;
    std::function<void()> leave;
  } cases[] = {
      {"a message already looked at",
       [self] {
         PostMessageToThread(self, {5, 0, 0, {}});
         ThreadMessage message;
         // Windows counts a message that was looked at as no longer new, and a plain wait for new
         // input would sleep past it.
         this_thread_queue::PeekNext(message, this_thread_queue::Peek::kKeep);
       }},
      {"the quit message", [self] { PostQuitToThread(self); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.leave();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(this_thread_queue::WaitForMessage(30s));
    // The result alone is not enough: a wait that sleeps the full 30 seconds and then finds the
    // message would also return true. The 10 second limit leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    Drain();
  }
}

TEST(MessageQueueTest, PostingToAThreadWithoutQueueFails) {
  const MessageThreadId ended = IdOfEndedThread();
  EXPECT_FALSE(PostMessageToThread(ended, {1, 0, 0, {}}));
  // Id 0 belongs to no thread on either system: Linux ids start at 1, and the Windows side refuses
  // 0 before posting.
  EXPECT_FALSE(PostMessageToThread(0, {1, 0, 0, {}}));
  EXPECT_NE(ended, CurrentMessageThreadId());
}

TEST(MessageQueueTest, PlainMessagesArriveAsPosted) {
  // Numbers Windows refuses to post (12 points at text), the application
  // range where private numbers live, and parameters at their limits.
  const MessageThreadId self = CurrentMessageThreadId();
  std::vector<ThreadMessage> posted = {
      {kCloseMessage, 0, 0, {}},
      {12, 1, 2, {}},
      {1024,
       std::numeric_limits<std::uint64_t>::max(),
       std::numeric_limits<std::int64_t>::min(),
       {}},
  };
  // These 1,024 numbers include 0x82F1, the one the Windows side uses for its carriers. A plain
  // message with that number is itself put in a carrier and must come out unchanged. With the
  // three above, 1,027 messages wait at once, well below the Windows limit of 10,000.
  for (std::uint32_t number = 0x8000; number < 0x8400; ++number) {
    posted.push_back({number, number, -1, {}});
  }
  for (const ThreadMessage& message : posted) {
    // Posts a copy, so `posted` stays intact as the expected sequence for the second loop.
    ASSERT_TRUE(PostMessageToThread(self, message)) << message.message;
  }
  for (const ThreadMessage& expected : posted) {
    SCOPED_TRACE(expected.message);
    ThreadMessage message;
    ASSERT_TRUE(this_thread_queue::PeekNext(message, this_thread_queue::Peek::kRemove));
    EXPECT_EQ(message.message, expected.message);
    EXPECT_EQ(message.wParam, expected.wParam);
    EXPECT_EQ(message.lParam, expected.lParam);
    EXPECT_FALSE(message.work);
  }
  // With a zero time-out the wait only reports whether something is left, so this checks that no
  // extra message arrived.
  EXPECT_FALSE(this_thread_queue::WaitForMessage(0ms));
}

TEST(MessageQueueTest, WorkIsFreedWhereverItsMessageEnds) {
  // Each case is handed the work to post; once it is over, nothing may hold
  // the work's captures any more.
  const struct {
    const char* name;
    std::function<void(std::function<void()>)> fate;
  } cases[] = {
      {"the post fails",
       [](std::function<void()> work) {
         // The work is moved into the message, so the failed post holds the last copy and has to
         // free it.
         EXPECT_FALSE(PostMessageToThread(IdOfEndedThread(), {1024, 0, 0, std::move(work)}));
       }},
      {"it is taken and run",
       [](std::function<void()> work) {
         ASSERT_TRUE(PostMessageToThread(CurrentMessageThreadId(), {1024, 0, 0, std::move(work)}));
         ThreadMessage message;
         ASSERT_TRUE(this_thread_queue::Get(message));
         DispatchThreadMessage(message);
       }},
      {"a peek takes it out and drops it",
       [](std::function<void()> work) {
         ASSERT_TRUE(PostMessageToThread(CurrentMessageThreadId(), {1024, 0, 0, std::move(work)}));
         ThreadMessage message;
         // The peek that keeps the message must not copy the work; the one that removes it hands
         // the work to `message`, which frees it at the end of the scope without running it.
         ASSERT_TRUE(this_thread_queue::PeekNext(message, this_thread_queue::Peek::kKeep));
         ASSERT_TRUE(this_thread_queue::PeekNext(message, this_thread_queue::Peek::kRemove));
       }},
      {"its thread ends before taking it",
       [](std::function<void()> work) {
         std::promise<MessageThreadId> id;
         std::promise<void> posted;
         // The owner creates its queue, then stays alive until the post is done and ends without
         // taking the message. Freeing the work is thus left to the end of the thread, which join
         // waits for.
         std::thread owner([&] {
           id.set_value(CurrentMessageThreadId());
           posted.get_future().wait();
         });
         EXPECT_TRUE(PostMessageToThread(id.get_future().get(), {1024, 0, 0, std::move(work)}));
         posted.set_value();
         owner.join();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto captured = std::make_shared<int>(0);
    c.fate([captured] { ++*captured; });
    // One owner is left, `captured` itself. A copy of the work still held in a queue or carrier
    // would make it 2.
    EXPECT_EQ(captured.use_count(), 1);
    Drain();
  }
}

#ifdef _WIN32

// What other code posts straight to a thread's Windows queue.
class MessageQueueWindowsTest : public ::testing::Test {
 protected:
  // Runs also when an ASSERT has ended a case early, so leftovers do not reach the next one.
  void TearDown() override { Drain(); }

  // Asking for the id also creates the queue, which PostThreadMessageW needs in order to succeed.
  static DWORD Self() { return static_cast<DWORD>(CurrentMessageThreadId()); }
};

TEST_F(MessageQueueWindowsTest, ThreadMessagesOfOthersArePlainMessages) {
  // The application range holds our private numbers: posted by others, they
  // are messages like any other.
  std::vector<MSG> posted = {{nullptr, WM_CLOSE, 0, 0, 0, {}},
                             {nullptr, WM_USER + 7, 3, -4, 0, {}}};
  // The range includes the carrier number, here with 1 as lParam. No carrier is booked under that
  // key, so the message must come out as a plain one.
  for (UINT number = WM_APP; number < WM_APP + 0x400; ++number) {
    posted.push_back({nullptr, number, number, 1, 0, {}});
  }
  for (const MSG& msg : posted) {
    ASSERT_TRUE(PostThreadMessageW(Self(), msg.message, msg.wParam, msg.lParam)) << msg.message;
  }
  for (const MSG& expected : posted) {
    SCOPED_TRACE(expected.message);
    ThreadMessage message;
    ASSERT_TRUE(this_thread_queue::Get(message));
    EXPECT_EQ(message.message, expected.message);
    EXPECT_EQ(message.wParam, expected.wParam);
    EXPECT_EQ(message.lParam, expected.lParam);
    EXPECT_FALSE(message.work);
  }
}

TEST_F(MessageQueueWindowsTest, AQuitPostedByOthersStillComesLast) {
  const DWORD self = Self();
  std::thread([self] {
    PostThreadMessageW(self, WM_USER + 1, 0, 0);
    PostThreadMessageW(self, WM_QUIT, 4, 0);
    PostThreadMessageW(self, WM_USER + 2, 0, 0);
  }).join();
  // The quit is found although it stands between two other messages, and asking leaves all three
  // queued.
  EXPECT_TRUE(this_thread_queue::QuitPending());
  ThreadMessage message;
  ASSERT_TRUE(this_thread_queue::Get(message));
  EXPECT_EQ(message.message, static_cast<std::uint32_t>(WM_USER + 1));
  // The quit is next in line here, but the second message still waits behind it. Get therefore
  // sets the quit aside as the flag, returns this message, and delivers the quit with its code 4
  // on the following call.
  ASSERT_TRUE(this_thread_queue::Get(message));
  EXPECT_EQ(message.message, static_cast<std::uint32_t>(WM_USER + 2));
  EXPECT_FALSE(this_thread_queue::Get(message));
  EXPECT_EQ(message.wParam, 4u);
}

TEST_F(MessageQueueWindowsTest, AWindowMessageIsDispatchedToItsWindow) {
  // Static because the window procedure must be a plain function pointer, so its lambda cannot
  // capture. It is cleared for the case being run repeatedly in one process.
  static std::vector<std::pair<UINT, WPARAM>> received;
  received.clear();
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = [](HWND window, UINT number, WPARAM wParam, LPARAM lParam) -> LRESULT {
    // Messages sent while the window is created and destroyed have lower numbers and go to the
    // default procedure, so `received` holds only what the case posted.
    if (number >= WM_USER) {
      received.emplace_back(number, wParam);
      return 0;
    }
    return DefWindowProcW(window, number, wParam, lParam);
  };
  windowClass.hInstance = GetModuleHandleW(nullptr);
  windowClass.lpszClassName = L"PortavoQueueTestWindow";
  ASSERT_NE(RegisterClassW(&windowClass), 0);
  const HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"", 0, 0, 0, 0, 0,
                                      HWND_MESSAGE, nullptr, windowClass.hInstance, nullptr);
  ASSERT_NE(window, nullptr);

  ASSERT_TRUE(PostMessageW(window, WM_USER + 3, 5, 6));
  ThreadMessage message;
  ASSERT_TRUE(this_thread_queue::Get(message));
  EXPECT_EQ(message.message, static_cast<std::uint32_t>(WM_USER + 3));
  EXPECT_EQ(message.wParam, 5u);
  // Taking the message must not deliver it yet; only the dispatch below calls the window
  // procedure.
  EXPECT_TRUE(received.empty());
  DispatchThreadMessage(message);
  EXPECT_EQ(received, (std::vector<std::pair<UINT, WPARAM>>{{WM_USER + 3, 5}}));

  // The window goes first, since a class cannot be unregistered while a window of it exists.
  DestroyWindow(window);
  UnregisterClassW(windowClass.lpszClassName, windowClass.hInstance);
}

TEST_F(MessageQueueWindowsTest, PostingToARunningThreadWithoutQueueFails) {
  std::promise<DWORD> id;
  std::promise<void> posted;
  std::thread plain([&] {
    // Uses the system call on purpose: CurrentMessageThreadId would create the queue whose absence
    // is being checked. The promise keeps the thread running until the post has been tried.
    id.set_value(GetCurrentThreadId());
    posted.get_future().wait();
  });
  EXPECT_FALSE(PostMessageToThread(id.get_future().get(), {1, 0, 0, {}}));
  posted.set_value();
  plain.join();
}

#endif

}  // namespace
}  // namespace portavo
