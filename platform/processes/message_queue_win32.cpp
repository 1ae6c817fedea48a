// The thread message queue on Windows: the thread's own Windows message queue.
//
// A message without work is posted as it is. Work cannot travel in a Windows
// message, so a message with work is posted as a carrier: a heap object of
// ours, booked under its owning thread, whose address travels in lParam under
// a private message number. Only a carrier found in the book is trusted, so a
// message of that number posted by anyone else is taken as a plain message.
// The book owns every carrier in flight; whoever takes one out of it frees it.
#include "platform/processes/message_queue.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

namespace portavo {
namespace {

// Ours alone within the application's range; any other application message
// number is posted as it is.
constexpr UINT kCarrierMessage = WM_APP + 0x2F1;

struct Carrier {
  ThreadMessage message;
};

class CarrierBook {
 public:
  // Books `carrier` for thread `owner`; returns the key that travels in lParam.
  LPARAM Add(std::unique_ptr<Carrier> carrier, DWORD owner) {
    const LPARAM key = reinterpret_cast<LPARAM>(carrier.get());
    std::lock_guard lock(mutex_);
    entries_.emplace(key, Entry{owner, std::move(carrier)});
    return key;
  }

  // Takes the carrier booked under `key` for `owner` out of the book; null
  // when there is none (already taken, or `key` is not one of ours).
  std::unique_ptr<Carrier> Claim(LPARAM key, DWORD owner) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end() || found->second.owner != owner) {
      return nullptr;
    }
    std::unique_ptr<Carrier> carrier = std::move(found->second.carrier);
    entries_.erase(found);
    return carrier;
  }

  // The carried message's numbers, without its work, leaving it booked.
  bool Look(LPARAM key, DWORD owner, ThreadMessage& message) {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    if (found == entries_.end() || found->second.owner != owner) {
      return false;
    }
    const ThreadMessage& carried = found->second.carrier->message;
    message = ThreadMessage{carried.message, carried.wParam, carried.lParam, {}};
    return true;
  }

  // Takes out every carrier booked for `owner`.
  std::vector<std::unique_ptr<Carrier>> ClaimAll(DWORD owner) {
    std::vector<std::unique_ptr<Carrier>> claimed;
    std::lock_guard lock(mutex_);
    for (auto entry = entries_.begin(); entry != entries_.end();) {
      if (entry->second.owner == owner) {
        claimed.push_back(std::move(entry->second.carrier));
        entry = entries_.erase(entry);
      } else {
        ++entry;
      }
    }
    return claimed;
  }

 private:
  struct Entry {
    DWORD owner;
    std::unique_ptr<Carrier> carrier;
  };
  std::mutex mutex_;
  std::unordered_map<LPARAM, Entry> entries_;
};

CarrierBook& Book() {
  // Never destroyed: threads may still end (and free their carriers) while
  // static objects are torn down at exit.
  static CarrierBook* book = new CarrierBook;
  return *book;
}

// Gives the calling thread its Windows message queue, and frees at the
// thread's end the work still addressed to it: carriers left in its queue,
// and any that a loop not of ours took and dropped.
class OwnQueue {
 public:
  OwnQueue() {
    // Any look at the queue makes Windows create it.
    MSG msg;
    PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  }
  ~OwnQueue() {
    // Freed here, outside the book's lock: the work's captures may post.
    std::vector<std::unique_ptr<Carrier>> left = Book().ClaimAll(GetCurrentThreadId());
  }
  OwnQueue(const OwnQueue&) = delete;
  OwnQueue& operator=(const OwnQueue&) = delete;
};

void EnsureOwnQueue() { thread_local OwnQueue own; }

// Posts `message` in a carrier to `thread`; on failure the carrier is freed.
bool PostCarried(DWORD thread, ThreadMessage message) {
  const LPARAM key = Book().Add(std::make_unique<Carrier>(Carrier{std::move(message)}), thread);
  if (PostThreadMessageW(thread, kCarrierMessage, 0, key)) {
    return true;
  }
  Book().Claim(key, thread);
  return false;
}

// Whether a posted message other than the quit message waits. Timers and
// paint requests do not count: Windows serves the quit flag before those, so
// counting them would set the quit aside again and again.
bool OtherPostedMessageWaits() {
  MSG msg;
  constexpr UINT kPostedOnly = static_cast<UINT>(QS_POSTMESSAGE) << 16;
  return PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | kPostedOnly) && msg.message != WM_QUIT;
}

// A WM_QUIT posted to a thread queues in line like any message. The
// interface's quit comes after everything else, so a quit taken while other
// posted messages wait becomes the thread's quit flag, which Windows hands out
// only once nothing else is posted. True when `msg` was set aside so.
bool SetAsideEarlyQuit(const MSG& msg) {
  if (msg.message != WM_QUIT || !OtherPostedMessageWaits()) {
    return false;
  }
  // The flag holds an int; wider exit codes keep their low bits.
  PostQuitMessage(static_cast<int>(msg.wParam));
  return true;
}

// The interface's form of a message taken out of the queue.
void Unpack(const MSG& msg, ThreadMessage& message) {
  if (msg.message == kCarrierMessage && msg.hwnd == nullptr) {
    if (std::unique_ptr<Carrier> carrier = Book().Claim(msg.lParam, GetCurrentThreadId())) {
      message = std::move(carrier->message);
      return;
    }
  }
  message.message = msg.message;
  message.wParam = msg.wParam;
  message.lParam = msg.lParam;
  if (msg.hwnd != nullptr) {
    // Windows' own message loops hand such a message to its window (the
    // component runtime's apartment window is one); dispatching does the same.
    message.work = [msg] { DispatchMessageW(&msg); };
  } else {
    message.work = nullptr;
  }
}

// The interface's form of the message at the front, left in the queue.
void Look(const MSG& msg, ThreadMessage& message) {
  if (msg.message == kCarrierMessage && msg.hwnd == nullptr &&
      Book().Look(msg.lParam, GetCurrentThreadId(), message)) {
    return;
  }
  message = ThreadMessage{msg.message, msg.wParam, msg.lParam, {}};
}

}  // namespace

MessageThreadId CurrentMessageThreadId() {
  EnsureOwnQueue();
  return GetCurrentThreadId();
}

bool PostMessageToThread(MessageThreadId id, ThreadMessage message) {
  // No thread has id 0 (Windows refuses it; Wine would take the post).
  if (id == 0 || id > std::numeric_limits<DWORD>::max()) {
    return false;
  }
  const DWORD thread = static_cast<DWORD>(id);
  if (message.message == kQuitMessage) {
    return PostThreadMessageW(thread, WM_QUIT, static_cast<WPARAM>(message.wParam), 0);
  }
  if (!message.work && message.message != kCarrierMessage) {
    if (PostThreadMessageW(thread, message.message, static_cast<WPARAM>(message.wParam),
                           static_cast<LPARAM>(message.lParam))) {
      return true;
    }
    // Windows refuses to post the numbers of its messages whose parameters
    // point at data; those travel in a carrier like work does.
    if (GetLastError() != ERROR_MESSAGE_SYNC_ONLY) {
      return false;
    }
  }
  return PostCarried(thread, std::move(message));
}

namespace this_thread_queue {

bool Get(ThreadMessage& message) {
  EnsureOwnQueue();
  MSG msg;
  for (;;) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == -1) {
      // Fails only for a window filter, which is not given; ending the loop
      // beats spinning on an error.
      message = ThreadMessage{kQuitMessage, 0, 0, {}};
      return false;
    }
    if (!SetAsideEarlyQuit(msg)) {
      break;
    }
  }
  Unpack(msg, message);
  return msg.message != WM_QUIT;
}

bool PeekNext(ThreadMessage& message, Peek mode) {
  EnsureOwnQueue();
  MSG msg;
  for (;;) {
    if (!PeekMessageW(&msg, nullptr, 0, 0, mode == Peek::kRemove ? PM_REMOVE : PM_NOREMOVE)) {
      return false;
    }
    if (msg.message == WM_QUIT) {
      // Whether it is the last can only be seen with the quit taken out.
      if (mode == Peek::kKeep) {
        PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
      }
      if (SetAsideEarlyQuit(msg)) {
        continue;
      }
      if (mode == Peek::kKeep) {
        PostQuitMessage(static_cast<int>(msg.wParam));  // back, as the flag
      }
      Unpack(msg, message);
      return true;
    }
    if (mode == Peek::kKeep) {
      Look(msg, message);
    } else {
      Unpack(msg, message);
    }
    return true;
  }
}

bool WaitForMessage(std::chrono::milliseconds timeout) {
  EnsureOwnQueue();
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    MSG msg;
    if (PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE)) {
      return true;
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    constexpr auto kLongest = std::chrono::milliseconds(INFINITE - 1);
    const DWORD waitMs = static_cast<DWORD>(std::min(left, kLongest).count());
    // MWMO_INPUTAVAILABLE: wake also for messages that a look has already
    // seen, not only for those that arrive from now on.
    if (MsgWaitForMultipleObjectsEx(0, nullptr, waitMs, QS_ALLINPUT, MWMO_INPUTAVAILABLE) ==
        WAIT_TIMEOUT) {
      return false;
    }
    // Woken: a message waits, or one was sent to a window here and is handed
    // over by the next look, which then finds nothing posted.
  }
}

bool QuitPending() {
  EnsureOwnQueue();
  MSG msg;
  // Windows returns WM_QUIT whatever the filter, posted or as the flag; the
  // filter keeps every other posted message where it is.
  return PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_NOREMOVE) && msg.message == WM_QUIT;
}

}  // namespace this_thread_queue

}  // namespace portavo
