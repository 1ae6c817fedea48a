// Socket helpers shared by the server and the client side of the component
// runtime stand-in. Private to the platform layer.
#pragma once

#include <cstdint>
#include <string>

#include "platform/component/com_types.h"
#include "platform/component/com_wire.h"

namespace portavo::com_detail {

// $PORTAVO_SYSROOT/run/classes/{CLSID} (nothing is created).
std::string ClassOfferSocketPath(const CLSID& clsid);

// Encodes, frames and writes the whole message; false when it cannot be
// encoded or the connection is gone. Never raises SIGPIPE.
bool WriteMessage(int fd, const WireMessage& message);

enum class ReadResult { kMessage, kClosed, kMalformed };
// Reads until `reader` holds a whole frame and decodes it. kClosed at the end
// of the stream or on a read error; kMalformed for a frame or payload that
// breaks the rules (the connection must then end).
ReadResult ReadMessage(int fd, WireFrameReader& reader, WireMessage& message);

// The user id of the process at the other end; false when unknown.
bool PeerUserId(int fd, std::uint32_t& uid);

}  // namespace portavo::com_detail
