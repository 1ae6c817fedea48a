// The thread message queue: every thread that asks for one has a queue of its
// own, any thread posts to it by the thread's id, and only the owning thread
// takes messages out (get, peek, wait with a time-out) and dispatches them.
//
// A message is a number with two parameters, and may carry work: dispatching
// a message runs its work on the owning thread. This is how calls from other
// threads (incoming automation calls, for one) are made to run on the one
// thread that owns an object: post the call as work, and the thread's message
// loop, or any wait that serves the queue, runs it.
//
// The quit message is kept apart, as on Windows: posting it sets a flag, and
// a taker sees it only when no other message waits, so that every message
// posted before it still runs. Post may be called from any thread; the other
// operations only by the owning thread on its own queue.
//
// On Windows the queue is the thread's own Windows message queue and the
// thread id is the system's. A message without work is posted as it is; work
// travels in a heap object of ours under a private message number, and is
// freed when its message is taken out, when the post fails, or when the
// owning thread ends with it still queued. Messages that others post to the
// thread (window messages, a WM_QUIT of their own) are taken like ours; one
// addressed to a window carries as its work the delivery to that window's
// procedure. On Linux the queue is our own, one per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace portavo {

inline constexpr std::uint32_t kCloseMessage = 16;  // a window asked to close
inline constexpr std::uint32_t kQuitMessage = 18;   // the message loop shall end

using MessageThreadId = std::uint64_t;

struct ThreadMessage {
  std::uint32_t message = 0;
  std::uint64_t wParam = 0;
  std::int64_t lParam = 0;
  // Run by DispatchThreadMessage on the owning thread; may be empty.
  std::function<void()> work;
};

// The id of the calling thread's queue, which is created on first use and
// lives until the thread ends. Ids are never reused on Linux. On Windows the
// id is the thread's system id, which Windows hands to a later thread once
// this one has ended: posting to it fails while no thread with a queue holds
// the id, and reaches the new holder once one does. Keep an id only while the
// thread is known to run (until it is joined, or it posted that it is done).
MessageThreadId CurrentMessageThreadId();

// Appends `message` to the queue of thread `id`. False when that thread has no
// queue (it never asked for its id, or it has ended); the message is dropped
// and its work freed. A message numbered kQuitMessage is the quit message.
// On Windows a post also fails when the thread's queue is full (Windows holds
// 10,000 posted messages per thread unless configured otherwise).
bool PostMessageToThread(MessageThreadId id, ThreadMessage message);

// Posts the quit message with `exitCode` as its wParam to thread `id`. On
// Windows a quit taken while other messages still wait is set aside as the
// thread's quit flag (which Windows delivers once the queue is otherwise
// empty), and the flag carries its exit code as an int.
bool PostQuitToThread(MessageThreadId id, std::uint64_t exitCode = 0);

// The calling thread's own queue. All of these create the queue when missing.
namespace this_thread_queue {

// Takes the next message into `message`. Blocks until one is there. Returns
// false when the message taken is the quit message (the loop should end),
// true for every other message.
bool Get(ThreadMessage& message);

enum class Peek { kRemove, kKeep };
// Looks at the next message without blocking: false when the queue is empty;
// with kRemove the message is taken out. With kKeep the work of the message
// is not copied (`message.work` stays empty).
bool PeekNext(ThreadMessage& message, Peek mode);

// Blocks until a message waits or `timeout` has passed; true when a message
// waits. Returns at once when one waits already, also one that a peek has
// already looked at. On Windows, messages sent (not posted) from other
// threads are handed to their windows while waiting.
bool WaitForMessage(std::chrono::milliseconds timeout);

// Whether the quit message waits (it is the last message a taker sees).
// Takes nothing out of the queue.
bool QuitPending();

}  // namespace this_thread_queue

// Runs the message's work, if it has any.
void DispatchThreadMessage(ThreadMessage& message);

}  // namespace portavo
