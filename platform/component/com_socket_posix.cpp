/*
 * Moves whole wire messages over a connected stream socket, where one send or receive may carry
 * part of a frame or several. Writing encodes, frames and then loops until the last byte is out.
 * Reading drains the caller's frame reader before it touches the socket, so one reader must stay
 * with one connection across calls.
 */
#include "platform/component/com_socket.h"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include "platform/system/sysroot.h"

namespace portavo::com_detail {

std::string ClassOfferSocketPath(const CLSID& clsid) {
  std::string name;
  for (const wchar_t c : GuidToString(clsid)) {
    name.push_back(static_cast<char>(c));  // the text form is ASCII
  }
  return SystemRootPath() + "/run/classes/" + name;
}

bool WriteMessage(int fd, const WireMessage& message) {
  std::string payload;
  if (!EncodeWireMessage(message, payload)) {
    return false;
  }
  const std::string frame = FrameWirePayload(payload);
  // A frame may take several sends, so callers must not write to one socket from two threads at
  // once. A failure midway leaves part of a frame in the stream.
  std::size_t done = 0;
  while (done < frame.size()) {
    const ssize_t written = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return false;
    }
    done += static_cast<std::size_t>(written);
  }
  return true;
}

ReadResult ReadMessage(int fd, WireFrameReader& reader, WireMessage& message) {
  std::string payload;
  for (;;) {
    // Asked before receiving: an earlier receive may have brought this frame too, and waiting for
    // more bytes could then block forever.
    switch (reader.Next(payload)) {
      case WireFrameReader::Status::kMalformed:
        return ReadResult::kMalformed;
      case WireFrameReader::Status::kFrame: {
        auto decoded = DecodeWireMessage(payload);
        if (!decoded) {
          return ReadResult::kMalformed;
        }
        message = std::move(*decoded);
        return ReadResult::kMessage;
      }
      case WireFrameReader::Status::kNeedMore:
        // Leaves only the switch; the loop goes on to receive.
        break;
    }
    char buffer[16384];
    const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return ReadResult::kClosed;
    }
    reader.Feed(std::string_view(buffer, static_cast<std::size_t>(got)));
  }
}

bool PeerUserId(int fd, std::uint32_t& uid) {
  struct ucred credentials {};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return false;
  }
  // Written only on success, so a failed call leaves the caller's value alone.
  uid = credentials.uid;
  return true;
}

}  // namespace portavo::com_detail
