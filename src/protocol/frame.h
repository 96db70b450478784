// The native-messaging framing: frames of a 4-byte native-order length and a
// JSON body, read from one descriptor and written to another.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "protocol/message.h"

namespace vornelle {

inline constexpr size_t kMinFrame = 2;
inline constexpr size_t kMaxFrame = 1048576;

// A frame: the 4-byte length in native byte order, as browsers write it,
// then `body`.
std::string encodeFrame(std::string_view body);
// The bodies of the whole frames at the start of `stream`, in order; a frame
// cut short at its end, and what follows it, is left out.
std::vector<std::string> splitFrames(std::string_view stream);

// Reads one frame's body (2..1048576 bytes, refused before the body is read).
// End of input before the first byte is Error::Kind::endOfInput, inside the
// frame Error::Kind::unexpectedEndOfInput.
Result<std::string> readFrame(int fd);
// The same into `body`, whose storage is reused: a streamed save reads
// hundreds of frames of one size without allocating or clearing memory.
Status readFrame(int fd, std::string* body);

// readFrame and then decode into a zeroed record.
Status readMessage(int fd, Message* out);
// readFrame into `frame` and decodeChunkMessage; both keep their storage.
Status readMessage(int fd, ChunkMessage* out, std::string* frame);

// A frame built in place: startFrame gives the 4 bytes of the length (filled
// in by finishFrame, which refuses a body over 1048576 bytes with
// kReplyTooLarge), the caller appends the body's JSON text after them, and
// writeFrame sends the whole with one write. A large reply is then encoded
// once, straight into the buffer that is written.
std::string startFrame(size_t expectedBody);
Status finishFrame(std::string* frame);
Status writeFrame(int fd, std::string_view frame);

// Encodes the reply whole, then writes the length and the body as one frame.
// A reply over 1048576 bytes is kReplyTooLarge and nothing is written.
inline constexpr char kReplyTooLarge[] = "invalid native reply";
Status writeReply(int fd, Response reply);

}  // namespace vornelle
