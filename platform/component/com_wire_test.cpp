/*
 * Checks the message encoding and the frame reader apart from any socket. One sample message that
 * fills every field serves the round trip and, once encoded, is the base for damaged payloads that
 * each break one rule. The frame tests feed bytes in pieces and check that a bad length is final.
 */
#include "platform/component/com_wire.h"

#include <gtest/gtest.h>

#include <string>

namespace portavo {
namespace {

// Picks values that a careless encoding would lose: an object id with eight different bytes, an
// empty name, negative numbers and a null string beside a filled one.
WireMessage SampleInvoke() {
  WireMessage message;
  message.kind = WireKind::kRequest;
  message.callId = 7;
  message.method = WireMethod::kInvoke;
  message.objectId = 0x0102030405060708ull;
  message.iid = kIidIDispatch;
  message.dispatchId = 3;
  message.flags = kDispatchMethod;
  message.number = 0x409;
  message.names = {u"Init", u""};
  message.ids = {-1, 4};
  WireValue text;
  text.type = kVtBstr;
  // The explicit length of 6 keeps the zero unit and the "b" after it; without it the text would
  // end at the zero.
  text.text = std::u16string(u"C:\\a\0b", 6);
  WireValue null;
  null.type = kVtBstr;
  WireValue number;
  number.type = kVtI4;
  number.intValue = -5;
  WireValue object;
  object.type = kVtUnknown;
  object.object = {WireOwner::kSender, 9};
  WireValue out;
  out.type = kVtByRef | kVtBstr;
  // The last value has the empty type, so the encoded payload ends with its two type bytes.
  message.values = {text, null, number, object, out, WireValue{}};
  return message;
}

TEST(WireMessageTest, RoundTripsEveryField) {
  const WireMessage message = SampleInvoke();
  std::string payload;
  ASSERT_TRUE(EncodeWireMessage(message, payload));
  const auto decoded = DecodeWireMessage(payload);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, message);
  // A null string and an empty one stay apart.
  EXPECT_FALSE(decoded->values[1].text.has_value());
}

TEST(WireMessageTest, RefusesWhatBreaksTheLimits) {
  WireMessage message = SampleInvoke();
  // 65 items, one over the limit, are refused before anything is written.
  message.values.resize(kMaxWireItems + 1);
  std::string payload;
  EXPECT_FALSE(EncodeWireMessage(message, payload));
  message = SampleInvoke();
  // This one fails later, inside the loop over the values.
  message.values[0].type = 0x0011;  // a type the wire does not carry
  EXPECT_FALSE(EncodeWireMessage(message, payload));
}

TEST(WireMessageTest, HostilePayloadsAreMalformed) {
  std::string good;
  ASSERT_TRUE(EncodeWireMessage(SampleInvoke(), good));
  // Overwrites bytes in place and keeps the length, so a case fails for the patched field and not
  // for a changed size.
  auto patched = [&](std::size_t at, std::string bytes) {
    std::string copy = good;
    copy.replace(at, bytes.size(), bytes);
    return copy;
  };
  // Offsets: kind 0, call id 1, method 5, object 6, result 14, iid 18,
  // dispid 34, flags 38, number 40, name count 44, first name length 48.
  const struct {
    const char* name;
    std::string payload;
  } cases[] = {
      {"empty", ""},
      {"unknown kind", patched(0, std::string(1, '\x09'))},
      {"unknown method", patched(5, std::string(1, '\x06'))},
      {"too many names", patched(44, std::string("\x41\x00\x00\x00", 4))},
      {"name longer than the payload", patched(48, std::string("\xFF\xFF\xFF\x7F", 4))},
      {"cut short", good.substr(0, good.size() - 1)},
      {"trailing byte", good + "x"},
      {"header only", good.substr(0, 44)},
  };
  // 0x41 is 65 names, one too many. The long name claims 0x7FFFFFFF units and must fail before
  // that much is allocated. The payload of 44 bytes stops right before the name count.
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeWireMessage(c.payload).has_value()) << c.name;
  }
}

TEST(WireFrameReaderTest, CollectsFramesArrivingInPieces) {
  const std::string frames = FrameWirePayload("abc") + FrameWirePayload("de");
  WireFrameReader reader;
  std::string payload;
  // Six bytes are the length 3 and only "ab", so the first frame is one byte short.
  for (const char byte : frames.substr(0, 6)) {
    reader.Feed(std::string(1, byte));
  }
  EXPECT_EQ(reader.Next(payload), WireFrameReader::Status::kNeedMore);
  // Brings the rest of the first frame and the whole second one, so two calls in a row must
  // succeed without more input.
  reader.Feed(frames.substr(6));
  ASSERT_EQ(reader.Next(payload), WireFrameReader::Status::kFrame);
  EXPECT_EQ(payload, "abc");
  ASSERT_EQ(reader.Next(payload), WireFrameReader::Status::kFrame);
  EXPECT_EQ(payload, "de");
  EXPECT_EQ(reader.Next(payload), WireFrameReader::Status::kNeedMore);
}

TEST(WireFrameReaderTest, EmptyOrOversizedFrameIsMalformedForGood) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"zero length", std::string(4, '\0')},
      {"over the limit", std::string("\x01\x00\x40\x00", 4)},
      {"all ones", std::string(4, '\xFF')},
  };
  // The middle case reads as 0x00400001, which is 4 MiB plus 1, the smallest length refused for
  // size.
  for (const auto& c : cases) {
    WireFrameReader reader;
    reader.Feed(c.bytes);
    std::string payload;
    EXPECT_EQ(reader.Next(payload), WireFrameReader::Status::kMalformed) << c.name;
    // Even a well-formed frame must not revive the reader: after a bad length, nothing tells where
    // the next frame starts.
    reader.Feed(FrameWirePayload("ok"));
    EXPECT_EQ(reader.Next(payload), WireFrameReader::Status::kMalformed) << c.name;
  }
}

}  // namespace
}  // namespace portavo
