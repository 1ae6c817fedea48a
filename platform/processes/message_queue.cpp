// What the thread message queue does alike on every system. The queues
// themselves are in message_queue_posix.cpp and message_queue_win32.cpp.
#include "platform/processes/message_queue.h"

namespace portavo {

bool PostQuitToThread(MessageThreadId id, std::uint64_t exitCode) {
  return PostMessageToThread(id, ThreadMessage{kQuitMessage, exitCode, 0, {}});
}

void DispatchThreadMessage(ThreadMessage& message) {
  if (message.work) {
    message.work();
  }
}

}  // namespace portavo
