/*
 * Turns a byte stream into length-prefixed bodies and back. Input passes from readFull through the
 * length check in readFrame to the message decoders. Replies leave either through writeReply,
 * which encodes them whole, or through startFrame, the caller's appends, finishFrame and
 * writeFrame, in that order. No state is kept between calls.
 */
#include "protocol/frame.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/files.h"

namespace vornelle {
namespace {

// Fills the buffer; `got` says how much arrived before the end of input.
Status readFull(int fd, char* buffer, size_t size, size_t* got) {
  *got = 0;
  // A pipe may deliver fewer bytes than asked for, so one read is not enough.
  while (*got < size) {
    ssize_t n = ::read(fd, buffer + *got, size - *got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read", "standard input", errno);
    }
    // End of input is not an error here: the caller compares `got` with the size it wanted.
    if (n == 0) break;
    *got += static_cast<size_t>(n);
  }
  return okStatus();
}

uint32_t frameLength(const char* header) {
  uint32_t length;
  // Copied rather than cast, because splitFrames passes positions that need not be aligned for a
  // uint32_t.
  std::memcpy(&length, header, sizeof length);
  return length;
}

Error endOfInput(size_t got) {
  return got == 0 ? Error("EOF", Error::Kind::endOfInput)
                  : Error("unexpected EOF", Error::Kind::unexpectedEndOfInput);
}

}  // namespace

std::string encodeFrame(std::string_view body) {
  const auto length = static_cast<uint32_t>(body.size());
  std::string frame(sizeof length, '\0');
  std::memcpy(frame.data(), &length, sizeof length);
  frame.append(body);
  return frame;
}

std::vector<std::string> splitFrames(std::string_view stream) {
  std::vector<std::string> bodies;
  while (stream.size() >= 4) {
    const size_t length = frameLength(stream.data());
    // The loop condition keeps this subtraction from wrapping. With 10 bytes left and a length of
    // 7, 6 < 7 ends the loop.
    if (stream.size() - 4 < length) break;
    bodies.emplace_back(stream.substr(4, length));
    stream.remove_prefix(4 + length);
  }
  return bodies;
}

Status readFrame(int fd, std::string* body) {
  char header[4];
  size_t got = 0;
  VN_TRY(readFull(fd, header, sizeof header, &got));
  if (got < sizeof header) return endOfInput(got);
  const uint32_t length = frameLength(header);
  // Checked before the resize, so a length near 4 GiB never causes an allocation.
  if (length < kMinFrame || length > kMaxFrame) return Error("invalid native message size");
  body->resize(length);
  VN_TRY(readFull(fd, body->data(), body->size(), &got));
  if (got < body->size()) return endOfInput(got);
  return okStatus();
}

Result<std::string> readFrame(int fd) {
  std::string body;
  VN_TRY(readFrame(fd, &body));
  return body;
}

Status readMessage(int fd, Message* out) {
  auto body = readFrame(fd);
  if (!body) return body.error();
  return decodeMessage(*body, out);
}

Status readMessage(int fd, ChunkMessage* out, std::string* frame) {
  VN_TRY(readFrame(fd, frame));
  return decodeChunkMessage(*frame, out);
}

std::string startFrame(size_t expectedBody) {
  std::string frame;
  frame.reserve(4 + expectedBody);
  frame.assign(4, '\0');
  return frame;
}

Status finishFrame(std::string* frame) {
  // The frame must come from startFrame: below 4 bytes this would wrap. A frame of 24 bytes has a
  // body of 20.
  const size_t body = frame->size() - 4;
  if (body > kMaxFrame) return Error(kReplyTooLarge);
  const auto length = static_cast<uint32_t>(body);
  std::memcpy(frame->data(), &length, sizeof length);
  return okStatus();
}

Status writeFrame(int fd, std::string_view frame) { return writeAll(fd, frame, "standard output"); }

Status writeReply(int fd, Response reply) {
  std::string body = encodeJson(responseJson(std::move(reply)));
  if (body.size() > kMaxFrame) return Error(kReplyTooLarge);
  // One write for the whole frame: a length alone wakes the browser's reader,
  // which then waits again for the body, once a reply.
  return writeAll(fd, encodeFrame(body), "standard output");
}

}  // namespace vornelle
