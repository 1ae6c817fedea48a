// The wire of the component runtime stand-in: how calls between a client and
// a local server travel over their Unix stream socket.
//
// Frame: a 32-bit little-endian payload length, then the payload. A payload
// is 1 to kMaxFramePayload bytes; a longer or empty one is malformed and ends
// the connection (the length is never trusted to allocate before it is
// checked).
//
// Payload (integers little-endian, every field always present):
//   u8 kind (1 request, 2 reply, 3 release)   u32 call id
//   u8 method (1 CreateInstance, 2 QueryInterface, 3 GetTypeInfoCount,
//              4 GetIDsOfNames, 5 Invoke; 0 for replies and releases)
//   u64 object id   i32 result   16 bytes interface id (Data1, Data2, Data3
//   little-endian, then Data4)   i32 dispatch id   u16 flags   u32 number
//   u32 name count, each name: u32 unit count, UTF-16LE units
//   u32 id count, each an i32
//   u32 value count, each value: u16 variant type, then
//     I4: i32 | BSTR and BYREF|BSTR: u8 present (0 = null string), and if
//     present u32 unit count and the units | BYREF|I4: i32 |
//     UNKNOWN, DISPATCH: u8 owner (0 null, 1 the sender's object, 2 the
//     receiver's own object), u64 object id | EMPTY: nothing.
// Counts of names, ids and values are at most kMaxWireItems; bytes left over
// after the last field make the payload malformed.
//
// What the fields mean per message is told in com_channel.h. Pure code, no
// state; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/component/automation_types.h"

namespace portavo {

inline constexpr std::size_t kMaxFramePayload = 4 * 1024 * 1024;
inline constexpr std::size_t kMaxWireItems = 64;

enum class WireKind : std::uint8_t { kRequest = 1, kReply = 2, kRelease = 3 };
enum class WireMethod : std::uint8_t {
  kNone = 0,
  kCreateInstance = 1,
  kQueryInterface = 2,
  kGetTypeInfoCount = 3,
  kGetIDsOfNames = 4,
  kInvoke = 5,
};

enum class WireOwner : std::uint8_t { kNull = 0, kSender = 1, kReceiver = 2 };

struct WireObjectRef {
  WireOwner owner = WireOwner::kNull;
  std::uint64_t id = 0;
  bool operator==(const WireObjectRef&) const = default;
};

struct WireValue {
  VarType type = kVtEmpty;
  std::int32_t intValue = 0;
  std::optional<std::u16string> text;  // nothing: the null string
  WireObjectRef object;
  bool operator==(const WireValue&) const = default;
};

struct WireMessage {
  WireKind kind = WireKind::kRequest;
  std::uint32_t callId = 0;
  WireMethod method = WireMethod::kNone;
  std::uint64_t objectId = 0;
  HRESULT result = S_OK;
  GUID iid;
  DISPID dispatchId = 0;
  std::uint16_t flags = 0;
  std::uint32_t number = 0;
  std::vector<std::u16string> names;
  std::vector<DISPID> ids;
  std::vector<WireValue> values;
  bool operator==(const WireMessage&) const = default;
};

// The payload of a message; false when it breaks a limit (too many items,
// a payload over kMaxFramePayload, an unknown variant type).
bool EncodeWireMessage(const WireMessage& message, std::string& payload);
// Reads a payload; nothing when it is malformed in any way.
std::optional<WireMessage> DecodeWireMessage(std::string_view payload);

// The frame of a payload: its length, then the payload.
std::string FrameWirePayload(std::string_view payload);

// Collects frames out of a byte stream that arrives in pieces.
class WireFrameReader {
 public:
  // Appends received bytes.
  void Feed(std::string_view bytes) { buffer_.append(bytes); }
  enum class Status { kFrame, kNeedMore, kMalformed };
  // kFrame with the next payload in `payload`; kNeedMore when the frame is
  // not whole yet; kMalformed for a length of 0 or over kMaxFramePayload
  // (the reader then stays malformed).
  Status Next(std::string& payload);

 private:
  std::string buffer_;
  std::size_t offset_ = 0;
  bool malformed_ = false;
};

}  // namespace portavo
