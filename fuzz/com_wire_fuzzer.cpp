// The wire of the component runtime: frames and messages from a peer that
// may send anything. A decoded message must encode again to a payload that
// decodes to the same message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_seeds.h"
#include "platform/component/com_wire.h"

namespace {

using portavo::WireMessage;

// Decodes, encodes and decodes again, and aborts on a difference so that libFuzzer keeps the
// input.
void CheckPayload(std::string_view payload) {
  const auto decoded = portavo::DecodeWireMessage(payload);
  // Refusing a payload is a valid outcome; only accepted ones have to survive the round trip.
  if (!decoded) {
    return;
  }
  std::string again;
  // The encoder must accept whatever the decoder lets through.
  if (!portavo::EncodeWireMessage(*decoded, again)) {
    std::abort();
  }
  const auto twice = portavo::DecodeWireMessage(again);
  // Messages are compared, not bytes, so a payload may have been encoded differently from the way
  // our encoder does it.
  if (!twice || !(*twice == *decoded)) {
    std::abort();
  }
}

portavo::fuzz::Seeds MakeSeeds() {
  portavo::fuzz::Seeds seeds;
  auto add = [&](const char* name, const WireMessage& message) {
    std::string payload;
    portavo::EncodeWireMessage(message, payload);
    // Seeds carry the frame as well, so in the target it is the stream reader that unwraps them
    // and passes the bare message to CheckPayload.
    seeds.emplace_back(name, portavo::FrameWirePayload(payload));
  };
  WireMessage create;
  create.method = portavo::WireMethod::kCreateInstance;
  create.iid = portavo::kIidIDispatch;
  add("create", create);
  WireMessage invoke;
  invoke.method = portavo::WireMethod::kInvoke;
  invoke.objectId = 1;
  invoke.dispatchId = 1;
  invoke.flags = portavo::kDispatchMethod;
  portavo::WireValue text;
  text.type = portavo::kVtBstr;
  text.text = u"C:\\Velastore\\";
  portavo::WireValue level;
  level.type = portavo::kVtI4;
  level.intValue = 4;
  portavo::WireValue callback;
  callback.type = portavo::kVtUnknown;
  // A reference to an object on the sender's side, so the seed covers object values beside numbers
  // and text.
  callback.object = {portavo::WireOwner::kSender, 1};
  invoke.values = {callback, level, text};
  add("invoke", invoke);
  WireMessage names;
  names.method = portavo::WireMethod::kGetIDsOfNames;
  names.objectId = 1;
  names.names = {u"Export", u"sFilePathImport"};
  add("names", names);
  WireMessage reply;
  reply.kind = portavo::WireKind::kReply;
  reply.callId = 3;
  portavo::WireValue out;
  out.type = portavo::kVtByRef | portavo::kVtBstr;
  out.text = u"error text";
  // An untouched default value comes first, followed by text passed by reference.
  reply.values = {portavo::WireValue{}, out};
  add("reply", reply);
  WireMessage release;
  release.kind = portavo::WireKind::kRelease;
  release.objectId = 2;
  release.number = 3;
  add("release", release);
  return seeds;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  portavo::fuzz::WriteSeedsIfAsked(MakeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  // First the whole input counts as one bare payload, without a frame.
  CheckPayload(bytes);
  // The same bytes as a stream, fed in uneven pieces.
  portavo::WireFrameReader reader;
  std::size_t at = 0;
  // Pieces grow as 1, 3, 7, 15, so they start at offsets 0, 1, 4 and 11 and cut frames at changing
  // places.
  std::size_t piece = 1;
  std::string payload;
  while (at < bytes.size()) {
    // substr shortens the last piece to what is left, so at may then pass the end, which simply
    // ends the loop.
    reader.Feed(bytes.substr(at, piece));
    at += piece;
    piece = piece * 2 + 1;
    // One piece can complete several frames, so the reader is drained before it is fed again.
    for (;;) {
      const auto status = reader.Next(payload);
      if (status != portavo::WireFrameReader::Status::kFrame) {
        if (status == portavo::WireFrameReader::Status::kMalformed) {
          // A malformed stream ends the run: nothing more is fed to the reader after that.
          return 0;
        }
        break;
      }
      CheckPayload(payload);
    }
  }
  return 0;
}
