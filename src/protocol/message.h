// The request record, the browser cookie record, the chunk message of the
// streamed Telegram save and the reply map, with their JSON forms.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace vornelle {

struct SiteCookie {
  std::string Domain;
  std::string Path;
  std::string Name;
  std::string Value;
  bool HostOnly = false;
  bool Secure = false;
  double ExpirationDate = 0;
};

// One request of the extension; also the download worker's input.
struct Message {
  std::string Action;
  std::string ID;
  std::optional<std::vector<std::string>> IDs;
  std::string Directory;
  std::optional<std::vector<std::string>> AuthorFolder;
  std::string AuthorID;
  std::string URL;
  std::string Referer;
  std::string Kind;
  std::string Title;
  std::string VideoID;
  std::string UserAgent;
  std::optional<std::vector<SiteCookie>> EdgeSiteCookies;
  std::string Source;
  std::string Folder;
  std::string Filename;
  int64_t TotalBytes = 0;
};

// Every frame after the first of a streamed Telegram save.
struct ChunkMessage {
  std::string Chunk;  // raw bytes, base64 in JSON
  bool Abort = false;
  bool Finish = false;
};

// A reply: keys are written in sorted order.
using Response = std::map<std::string, JsonValue>;

// Decode JSON text into a record that the caller has zeroed.
Status decodeMessage(std::string_view text, Message* out);
// A chunk message into a record that may hold the previous one: every field
// is set anew, and the piece's storage is reused.
Status decodeChunkMessage(std::string_view text, ChunkMessage* out);

// The whole record in field order, lists never set as null (the worker's input).
std::string encodeMessage(const Message& request);
JsonValue responseJson(Response reply);
// {"error": text}
Response errorResponse(const std::string& text);

}  // namespace vornelle
