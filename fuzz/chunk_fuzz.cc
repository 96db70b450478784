// A chunk frame of the streamed Telegram save: a decoded chunk re-encoded
// decodes to the same bytes and flags, and base64 round-trips any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/json.h"
#include "check.h"
#include "protocol/message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto bytes = vornelle::base64Decode(vornelle::base64Encode(text));
  FUZZ_CHECK(bytes.ok() && *bytes == text);
  // Whatever base64Decode accepts, base64Encode gives back in canonical form
  // that decodes to the same bytes.
  if (auto raw = vornelle::base64Decode(text); raw.ok()) {
    auto back = vornelle::base64Decode(vornelle::base64Encode(*raw));
    FUZZ_CHECK(back.ok() && *back == *raw);
  }

  vornelle::ChunkMessage chunk;
  if (!vornelle::decodeChunkMessage(text, &chunk).ok()) return 0;
  vornelle::JsonValue value = vornelle::JsonValue::object();
  value["Abort"] = chunk.Abort;
  value["Chunk"] = vornelle::base64Encode(chunk.Chunk);
  value["Finish"] = chunk.Finish;
  vornelle::ChunkMessage again;
  FUZZ_CHECK(vornelle::decodeChunkMessage(vornelle::encodeJson(value), &again).ok());
  FUZZ_CHECK(again.Chunk == chunk.Chunk && again.Abort == chunk.Abort &&
             again.Finish == chunk.Finish);
  return 0;
}
