/*
 * Converts records to and from JSON by walking one field list per record. The walker hands each
 * key and member to a visitor; decodeWith collects them as JsonFields pointing into the record,
 * encodeWith as JSON values, and the overloads of fieldFor and valueOf choose the form by the
 * member's type. Chunk messages and replies do not use the walkers.
 */
#include "protocol/message.h"

#include <array>
#include <cstddef>
#include <span>

#include "base/base64.h"

namespace vornelle {
namespace {

// Each record's fields, in the order of its JSON, once: decoding and
// encoding both walk this list. `Record` is the record or its const form.
template <typename Record, typename Visit>
void eachCookieField(Record& c, Visit&& visit) {
  visit("Domain", c.Domain);
  visit("Path", c.Path);
  visit("Name", c.Name);
  visit("Value", c.Value);
  visit("HostOnly", c.HostOnly);
  visit("Secure", c.Secure);
  visit("ExpirationDate", c.ExpirationDate);
}

template <typename Record, typename Visit>
void eachMessageField(Record& m, Visit&& visit) {
  // A field added to this list must also raise kMostFields, and a member of a new type needs its
  // own fieldFor and valueOf.
  visit("Action", m.Action);
  visit("ID", m.ID);
  visit("IDs", m.IDs);
  visit("Directory", m.Directory);
  visit("AuthorFolder", m.AuthorFolder);
  visit("AuthorID", m.AuthorID);
  visit("URL", m.URL);
  visit("Referer", m.Referer);
  visit("Kind", m.Kind);
  visit("Title", m.Title);
  visit("VideoID", m.VideoID);
  visit("UserAgent", m.UserAgent);
  visit("EdgeSiteCookies", m.EdgeSiteCookies);
  visit("Source", m.Source);
  visit("Folder", m.Folder);
  visit("Filename", m.Filename);
  visit("TotalBytes", m.TotalBytes);
}
// The length of the longest list, Message's 17 fields; a cookie uses 7. decodeWith fills its array
// without a bounds check, so this must never be smaller than a list.
constexpr size_t kMostFields = 17;

// Declared ahead because the cookie list's fieldFor passes it on, while its definition needs
// decodeWith, which calls fieldFor.
Status decodeCookie(const JsonNode& node, SiteCookie* c);

// How each kind of field is read and written.
JsonField fieldFor(std::string_view key, std::string* out) { return textField(key, out); }
JsonField fieldFor(std::string_view key, bool* out) { return boolField(key, out); }
JsonField fieldFor(std::string_view key, double* out) { return float64Field(key, out); }
JsonField fieldFor(std::string_view key, int64_t* out) { return int64Field(key, out); }
JsonField fieldFor(std::string_view key, std::optional<std::vector<std::string>>* out) {
  return textListField(key, out);
}
JsonField fieldFor(std::string_view key, std::optional<std::vector<SiteCookie>>* out) {
  return recordListField<SiteCookie>(key, out, decodeCookie);
}

JsonValue valueOf(const std::string& text) { return text; }
JsonValue valueOf(bool flag) { return flag; }
JsonValue valueOf(double number) { return jsonNumber(number); }
JsonValue valueOf(int64_t number) { return number; }
JsonValue valueOf(const std::optional<std::vector<std::string>>& list) {
  return jsonTextList(list);
}
// Declared before encodeWith so that the call there finds this overload; the definition needs
// cookieJson, which itself goes through encodeWith.
JsonValue valueOf(const std::optional<std::vector<SiteCookie>>& cookies);

// A record decoded by walking its fields into JsonFields.
template <typename Record, typename Each>
Status decodeWith(std::string_view text, const JsonNode* node, Record* r, Each each) {
  // Exactly one input counts: `node` when it is not null, as for a cookie inside a list, otherwise
  // `text`, as for a whole message.
  std::array<JsonField, kMostFields> fields;
  size_t count = 0;
  // The fields hold the addresses of the record's members, so decoding writes straight into `r`.
  each(*r, [&](std::string_view key, auto& member) { fields[count++] = fieldFor(key, &member); });
  const std::span<const JsonField> list(fields.data(), count);
  return node != nullptr ? decodeFields(*node, list) : decodeRecord(text, list);
}

template <typename Record, typename Each>
JsonValue encodeWith(const Record& r, Each each) {
  JsonValue v = JsonValue::object();
  each(r, [&](std::string_view key, const auto& member) { v[std::string(key)] = valueOf(member); });
  return v;
}

Status decodeCookie(const JsonNode& node, SiteCookie* c) {
  // The lambda is needed because a function template cannot be passed as an argument by its bare
  // name.
  return decodeWith({}, &node, c, [](auto& r, auto&& visit) { eachCookieField(r, visit); });
}

JsonValue cookieJson(const SiteCookie& c) {
  return encodeWith(c, [](const auto& r, auto&& visit) { eachCookieField(r, visit); });
}

JsonValue valueOf(const std::optional<std::vector<SiteCookie>>& cookies) {
  // A list that was never set becomes null, while an empty one becomes [], so the two stay
  // distinct.
  if (!cookies) return nullptr;
  JsonValue list = JsonValue::array();
  for (const auto& c : *cookies) list.push_back(cookieJson(c));
  return list;
}

}  // namespace

Status decodeMessage(std::string_view text, Message* m) {
  return decodeWith(text, nullptr, m, [](auto& r, auto&& visit) { eachMessageField(r, visit); });
}

Status decodeChunkMessage(std::string_view text, ChunkMessage* c) {
  // Reset first, because the direct road returns without touching the flags and the record may
  // hold those of the previous message.
  c->Abort = false;
  c->Finish = false;
  // A data message as the extension sends it, {"Chunk":"<plain base64>"},
  // decodes straight from the frame: building a document would copy the
  // piece's text twice more. Every other text takes the general road below.
  constexpr std::string_view kHead = "{\"Chunk\":\"";
  constexpr std::string_view kTail = "\"}";
  // The size test keeps head and tail from overlapping: {"Chunk":"} has 11 characters and matches
  // both, but 11 - 10 - 2 would wrap. For {"Chunk":"AAAA"}, 16 characters, the piece is the 4 from
  // offset 10. A text with more keys that ends in a string also matches both, so the decoder's
  // refusal must send it to the general road.
  if (text.size() >= kHead.size() + kTail.size() && text.substr(0, kHead.size()) == kHead &&
      text.substr(text.size() - kTail.size()) == kTail &&
      base64DecodePlain(text.substr(kHead.size(), text.size() - kHead.size() - kTail.size()),
                        &c->Chunk)) {
    return okStatus();
  }
  // Drops the previous piece and anything a refused direct decode left, so a text without "Chunk"
  // does not carry old bytes along.
  c->Chunk.clear();
  return decodeRecord(text, {bytesField("Chunk", &c->Chunk), boolField("Abort", &c->Abort),
                             boolField("Finish", &c->Finish)});
}

std::string encodeMessage(const Message& m) {
  return encodeJson(encodeWith(m, [](const auto& r, auto&& visit) { eachMessageField(r, visit); }));
}

JsonValue responseJson(Response reply) {
  // The map's keys are unique and sorted already: appended, not looked up.
  JsonValue v = JsonValue::object();
  auto& members = v.get_ref<JsonValue::object_t&>();
  members.reserve(reply.size());
  // A map's keys are const and are copied; the values are moved out, which is why the reply is
  // taken by value.
  for (auto& [key, value] : reply) members.emplace_back(key, std::move(value));
  return v;
}

Response errorResponse(const std::string& text) { return {{"error", text}}; }

}  // namespace vornelle
