/*
 * Turns messages into bytes and back, and cuts a byte stream into frames. Encoding and decoding
 * walk the same fields in the same order with no tags between them, so a change to one needs the
 * same change in the other. The decoder lets failed reads yield zeros and settles the matter with
 * one check at the end, while values outside an enum's range are refused at once. The frame reader
 * works below this and knows only lengths.
 */
#include "platform/component/com_wire.h"

#include <cstring>

namespace portavo {
namespace {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}
  void U8(std::uint8_t value) { out_.push_back(static_cast<char>(value)); }
  void U16(std::uint16_t value) { Little(value, 2); }
  void U32(std::uint32_t value) { Little(value, 4); }
  void U64(std::uint64_t value) { Little(value, 8); }
  // Goes through the unsigned type to keep the bit pattern: -5 becomes 0xFFFFFFFB and is written
  // FB FF FF FF.
  void I32(std::int32_t value) { U32(static_cast<std::uint32_t>(value)); }
  void Units(std::u16string_view units) {
    U32(static_cast<std::uint32_t>(units.size()));
    for (const char16_t unit : units) {
      U16(unit);
    }
  }

 private:
  // Shifts instead of copying memory, so the bytes do not depend on the machine's own order:
  // 0x0409 in two bytes is 09 04.
  void Little(std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) {
      out_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
    }
  }
  std::string& out_;
};

// Every read checks the bytes left first; a failed read leaves the reader
// failed for good.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  // Both halves matter: a failed read and unread bytes each make the payload malformed.
  bool done() const { return ok_ && at_ == in_.size(); }
  std::uint8_t U8() { return static_cast<std::uint8_t>(Little(1)); }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Little(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Little(4)); }
  std::uint64_t U64() { return Little(8); }
  std::int32_t I32() { return static_cast<std::int32_t>(U32()); }
  std::u16string Units() {
    const std::uint32_t count = U32();
    // Two bytes a unit must be there before anything is allocated.
    if (!ok_ || count > (in_.size() - at_) / 2) {
      // Dividing the bytes left avoids doubling an untrusted count. With 5 bytes left, at most 2
      // units pass.
      ok_ = false;
      return {};
    }
    std::u16string units(count, u'\0');
    for (std::uint32_t i = 0; i < count; ++i) {
      units[i] = static_cast<char16_t>(U16());
    }
    return units;
  }
  // A failed read gives 0 here, so the loop that uses the count does not run.
  std::uint32_t Count() {
    const std::uint32_t count = U32();
    if (count > kMaxWireItems) {
      ok_ = false;
      return 0;
    }
    return count;
  }

 private:
  std::uint64_t Little(std::size_t bytes) {
    // The position never passes the end, so the subtraction cannot wrap.
    if (!ok_ || in_.size() - at_ < bytes) {
      ok_ = false;
      return 0;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
      value |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[at_ + i])) << (8 * i);
    }
    at_ += bytes;
    return value;
  }
  std::string_view in_;
  std::size_t at_ = 0;
  bool ok_ = true;
};

// Used by both directions. A type added here also needs a branch in the encoder and the decoder,
// or it would travel as a bare type with its value dropped.
bool KnownType(VarType type) {
  switch (type) {
    case kVtEmpty:
    case kVtI4:
    case kVtBstr:
    case kVtDispatch:
    case kVtUnknown:
    case kVtByRef | kVtI4:
    case kVtByRef | kVtBstr:
      return true;
    default:
      return false;
  }
}

bool IsText(VarType type) { return type == kVtBstr || type == (kVtByRef | kVtBstr); }
bool IsInt(VarType type) { return type == kVtI4 || type == (kVtByRef | kVtI4); }
bool IsObject(VarType type) { return type == kVtUnknown || type == kVtDispatch; }

}  // namespace

bool EncodeWireMessage(const WireMessage& message, std::string& payload) {
  // Checked before the casts to 32 bits below, and before the output is cleared.
  if (message.names.size() > kMaxWireItems || message.ids.size() > kMaxWireItems ||
      message.values.size() > kMaxWireItems) {
    return false;
  }
  payload.clear();
  Writer out(payload);
  out.U8(static_cast<std::uint8_t>(message.kind));
  out.U32(message.callId);
  out.U8(static_cast<std::uint8_t>(message.method));
  out.U64(message.objectId);
  out.I32(message.result);
  out.U32(message.iid.data1);
  out.U16(message.iid.data2);
  out.U16(message.iid.data3);
  for (const std::uint8_t byte : message.iid.data4) {
    out.U8(byte);
  }
  out.I32(message.dispatchId);
  out.U16(message.flags);
  out.U32(message.number);
  out.U32(static_cast<std::uint32_t>(message.names.size()));
  for (const std::u16string& name : message.names) {
    out.Units(name);
  }
  out.U32(static_cast<std::uint32_t>(message.ids.size()));
  for (const DISPID id : message.ids) {
    out.I32(id);
  }
  out.U32(static_cast<std::uint32_t>(message.values.size()));
  for (const WireValue& value : message.values) {
    if (!KnownType(value.type)) {
      // The output already holds the fields written so far, so callers must not use it after a
      // false.
      return false;
    }
    out.U16(value.type);
    if (IsInt(value.type)) {
      out.I32(value.intValue);
    } else if (IsText(value.type)) {
      // The presence byte keeps a null string (0) apart from an empty one (1, then a unit count of
      // 0).
      out.U8(value.text ? 1 : 0);
      if (value.text) {
        out.Units(*value.text);
      }
    } else if (IsObject(value.type)) {
      out.U8(static_cast<std::uint8_t>(value.object.owner));
      out.U64(value.object.id);
    }
  }
  // The item limits do not bound string lengths, so the total size can only be judged once
  // everything is written.
  return !payload.empty() && payload.size() <= kMaxFramePayload;
}

std::optional<WireMessage> DecodeWireMessage(std::string_view payload) {
  if (payload.empty() || payload.size() > kMaxFramePayload) {
    return std::nullopt;
  }
  Reader in(payload);
  WireMessage message;
  const std::uint8_t kind = in.U8();
  // Tested before the cast, so the enum never holds a value without a name.
  if (kind < 1 || kind > 3) {
    return std::nullopt;
  }
  message.kind = static_cast<WireKind>(kind);
  message.callId = in.U32();
  const std::uint8_t method = in.U8();
  if (method > 5) {
    return std::nullopt;
  }
  message.method = static_cast<WireMethod>(method);
  message.objectId = in.U64();
  message.result = in.I32();
  message.iid.data1 = in.U32();
  message.iid.data2 = in.U16();
  message.iid.data3 = in.U16();
  for (std::uint8_t& byte : message.iid.data4) {
    byte = in.U8();
  }
  message.dispatchId = in.I32();
  message.flags = in.U16();
  message.number = in.U32();
  const std::uint32_t nameCount = in.Count();
  // Stops at the first failed read instead of adding empty names up to the claimed count.
  for (std::uint32_t i = 0; i < nameCount && in.ok(); ++i) {
    message.names.push_back(in.Units());
  }
  const std::uint32_t idCount = in.Count();
  for (std::uint32_t i = 0; i < idCount && in.ok(); ++i) {
    message.ids.push_back(in.I32());
  }
  const std::uint32_t valueCount = in.Count();
  for (std::uint32_t i = 0; i < valueCount && in.ok(); ++i) {
    WireValue value;
    value.type = in.U16();
    if (!KnownType(value.type)) {
      return std::nullopt;
    }
    if (IsInt(value.type)) {
      value.intValue = in.I32();
    } else if (IsText(value.type)) {
      const std::uint8_t present = in.U8();
      // Only 0 and 1 are accepted, so a string has just one encoding.
      if (present > 1) {
        return std::nullopt;
      }
      if (present == 1) {
        value.text = in.Units();
      }
    } else if (IsObject(value.type)) {
      const std::uint8_t owner = in.U8();
      if (owner > 2) {
        return std::nullopt;
      }
      value.object.owner = static_cast<WireOwner>(owner);
      value.object.id = in.U64();
    }
    message.values.push_back(std::move(value));
  }
  // Catches any read above that ran out of bytes, as well as bytes left over.
  if (!in.done()) {
    return std::nullopt;
  }
  return message;
}

std::string FrameWirePayload(std::string_view payload) {
  std::string frame;
  frame.reserve(4 + payload.size());
  Writer(frame).U32(static_cast<std::uint32_t>(payload.size()));
  frame.append(payload);
  return frame;
}

WireFrameReader::Status WireFrameReader::Next(std::string& payload) {
  if (malformed_) {
    return Status::kMalformed;
  }
  // Bytes before the offset belong to frames already handed out.
  const std::size_t available = buffer_.size() - offset_;
  if (available < 4) {
    return Status::kNeedMore;
  }
  std::uint32_t length = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    length |= static_cast<std::uint32_t>(static_cast<unsigned char>(buffer_[offset_ + i]))
              << (8 * i);
  }
  // Judged as soon as the four length bytes are in, so an oversized frame is refused without
  // collecting its payload.
  if (length == 0 || length > kMaxFramePayload) {
    malformed_ = true;
    buffer_.clear();
    offset_ = 0;
    return Status::kMalformed;
  }
  // At least 4 bytes are available here, so the subtraction cannot wrap.
  if (available - 4 < length) {
    return Status::kNeedMore;
  }
  payload.assign(buffer_, offset_ + 4, length);
  offset_ += 4 + length;
  // Drop consumed bytes once they make up most of the buffer.
  if (offset_ > buffer_.size() / 2) {
    // Erasing shifts the remaining bytes, so it is put off while the consumed part is small. With
    // frames of 7 and 6 bytes buffered, taking the first sets the offset to 7, above 13 / 2 = 6,
    // and the second moves to the front.
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  return Status::kFrame;
}

}  // namespace portavo
