// The thread message queue on Linux: a queue of our own per thread, found
// by id in a directory of the live ones.
#include "platform/processes/message_queue.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace portavo {
namespace {

// One thread's queue. The quit message is not stored in line: it lives in quitCode_, which is how
// it can come last whatever the order of posts.
class MessageQueue {
 public:
  bool Post(ThreadMessage message) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) {
        return false;
      }
      if (message.message == kQuitMessage) {
        // A second quit replaces the first one still waiting: posting 7 and then 9 yields a single
        // quit with code 9.
        quitCode_ = message.wParam;
      } else {
        messages_.push_back(std::move(message));
      }
    }
    // One wake-up is enough, since only the owning thread waits here. The lock is released first,
    // so the woken thread need not wait for it.
    ready_.notify_one();
    return true;
  }

  // Takes the next message; nothing when the queue is empty.
  std::optional<ThreadMessage> Take(bool remove) {
    std::lock_guard lock(mutex_);
    return TakeLocked(remove);
  }

  ThreadMessage TakeWaiting() {
    std::unique_lock lock(mutex_);
    // The condition covers posts made before the wait and spurious wake-ups, and it guarantees
    // that TakeLocked finds something to dereference.
    ready_.wait(lock, [this] { return !messages_.empty() || quitCode_.has_value(); });
    return *TakeLocked(true);
  }

  bool WaitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return ready_.wait_for(lock, timeout,
                           [this] { return !messages_.empty() || quitCode_.has_value(); });
  }

  bool QuitPending() {
    std::lock_guard lock(mutex_);
    return quitCode_.has_value();
  }

  void Close() {
    std::lock_guard lock(mutex_);
    // A poster may have fetched this queue just before it left the directory; the flag makes its
    // post fail instead of leaving a message nobody will take.
    closed_ = true;
    messages_.clear();
  }

 private:
  // The caller holds mutex_. The quit is considered only once messages_ is empty.
  std::optional<ThreadMessage> TakeLocked(bool remove) {
    if (!messages_.empty()) {
      if (!remove) {
        const ThreadMessage& front = messages_.front();
        return ThreadMessage{front.message, front.wParam, front.lParam, {}};
      }
      ThreadMessage message = std::move(messages_.front());
      messages_.pop_front();
      return message;
    }
    if (quitCode_) {
      ThreadMessage quit{kQuitMessage, *quitCode_, 0, {}};
      if (remove) {
        quitCode_.reset();
      }
      return quit;
    }
    return std::nullopt;
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<ThreadMessage> messages_;
  std::optional<std::uint64_t> quitCode_;
  bool closed_ = false;
};

// Every live queue by its thread's id.
struct QueueDirectory {
  std::mutex mutex;
  std::unordered_map<MessageThreadId, std::shared_ptr<MessageQueue>> queues;
  // Starts at 1, so id 0 names no queue.
  std::atomic<MessageThreadId> nextId{1};
};

QueueDirectory& Directory() {
  // Never destroyed: threads may still end (and unregister) while static
  // objects are torn down at exit.
  static QueueDirectory* directory = new QueueDirectory;
  return *directory;
}

// The calling thread's queue; unregistered and closed when the thread ends.
class OwnQueue {
 public:
  OwnQueue() : id_(Directory().nextId++), queue_(std::make_shared<MessageQueue>()) {
    std::lock_guard lock(Directory().mutex);
    Directory().queues.emplace(id_, queue_);
  }
  ~OwnQueue() {
    {
      // Unregister first, then close. The directory's lock is released before Close frees the
      // waiting work, because destroying the work's captures may itself post and need that lock.
      std::lock_guard lock(Directory().mutex);
      Directory().queues.erase(id_);
    }
    queue_->Close();
  }
  OwnQueue(const OwnQueue&) = delete;
  OwnQueue& operator=(const OwnQueue&) = delete;

  MessageThreadId id() const { return id_; }
  MessageQueue& queue() { return *queue_; }

 private:
  MessageThreadId id_;
  std::shared_ptr<MessageQueue> queue_;
};

OwnQueue& Own() {
  // Built at a thread's first call, so a thread that never gets here has no directory entry and
  // posts to it fail.
  thread_local OwnQueue own;
  return own;
}

}  // namespace

MessageThreadId CurrentMessageThreadId() { return Own().id(); }

bool PostMessageToThread(MessageThreadId id, ThreadMessage message) {
  // Shared ownership keeps the queue alive for the post after the directory's lock is released,
  // even if its thread ends in between.
  std::shared_ptr<MessageQueue> queue;
  {
    std::lock_guard lock(Directory().mutex);
    const auto found = Directory().queues.find(id);
    if (found == Directory().queues.end()) {
      return false;
    }
    queue = found->second;
  }
  return queue->Post(std::move(message));
}

namespace this_thread_queue {

bool Get(ThreadMessage& message) {
  message = Own().queue().TakeWaiting();
  return message.message != kQuitMessage;
}

bool PeekNext(ThreadMessage& message, Peek mode) {
  std::optional<ThreadMessage> next = Own().queue().Take(mode == Peek::kRemove);
  if (!next) {
    return false;
  }
  message = std::move(*next);
  return true;
}

bool WaitForMessage(std::chrono::milliseconds timeout) { return Own().queue().WaitFor(timeout); }

bool QuitPending() { return Own().queue().QuitPending(); }

}  // namespace this_thread_queue

}  // namespace portavo
