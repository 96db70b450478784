#include "protocol/message.h"

#include "base/base64.h"

namespace vornelle {
namespace {

Status decodeCookie(const JsonNode& node, SiteCookie* c) {
  return decodeFields(node, {textField("Domain", &c->Domain), textField("Path", &c->Path),
                             textField("Name", &c->Name), textField("Value", &c->Value),
                             boolField("HostOnly", &c->HostOnly), boolField("Secure", &c->Secure),
                             float64Field("ExpirationDate", &c->ExpirationDate)});
}

JsonValue cookieJson(const SiteCookie& c) {
  JsonValue v = JsonValue::object();
  v["Domain"] = c.Domain;
  v["Path"] = c.Path;
  v["Name"] = c.Name;
  v["Value"] = c.Value;
  v["HostOnly"] = c.HostOnly;
  v["Secure"] = c.Secure;
  v["ExpirationDate"] = jsonNumber(c.ExpirationDate);
  return v;
}

}  // namespace

Status decodeMessage(std::string_view text, Message* m) {
  return decodeRecord(
      text, {textField("Action", &m->Action), textField("ID", &m->ID),
             textListField("IDs", &m->IDs), textField("Directory", &m->Directory),
             textListField("AuthorFolder", &m->AuthorFolder), textField("AuthorID", &m->AuthorID),
             textField("URL", &m->URL), textField("Referer", &m->Referer),
             textField("Kind", &m->Kind), textField("Title", &m->Title),
             textField("VideoID", &m->VideoID), textField("UserAgent", &m->UserAgent),
             recordListField<SiteCookie>("EdgeSiteCookies", &m->EdgeSiteCookies, decodeCookie),
             textField("Source", &m->Source), textField("Folder", &m->Folder),
             textField("Filename", &m->Filename), int64Field("TotalBytes", &m->TotalBytes)});
}

Status decodeChunkMessage(std::string_view text, ChunkMessage* c) {
  c->Abort = false;
  c->Finish = false;
  // A data message as the extension sends it, {"Chunk":"<plain base64>"},
  // decodes straight from the frame: building a document would copy the
  // piece's text twice more. Every other text takes the general road below.
  constexpr std::string_view kHead = "{\"Chunk\":\"";
  constexpr std::string_view kTail = "\"}";
  if (text.size() >= kHead.size() + kTail.size() && text.substr(0, kHead.size()) == kHead &&
      text.substr(text.size() - kTail.size()) == kTail &&
      base64DecodePlain(text.substr(kHead.size(), text.size() - kHead.size() - kTail.size()),
                        &c->Chunk)) {
    return okStatus();
  }
  c->Chunk.clear();
  return decodeRecord(text, {bytesField("Chunk", &c->Chunk), boolField("Abort", &c->Abort),
                             boolField("Finish", &c->Finish)});
}

std::string encodeMessage(const Message& m) {
  JsonValue v = JsonValue::object();
  v["Action"] = m.Action;
  v["ID"] = m.ID;
  v["IDs"] = jsonTextList(m.IDs);
  v["Directory"] = m.Directory;
  v["AuthorFolder"] = jsonTextList(m.AuthorFolder);
  v["AuthorID"] = m.AuthorID;
  v["URL"] = m.URL;
  v["Referer"] = m.Referer;
  v["Kind"] = m.Kind;
  v["Title"] = m.Title;
  v["VideoID"] = m.VideoID;
  v["UserAgent"] = m.UserAgent;
  if (m.EdgeSiteCookies) {
    JsonValue list = JsonValue::array();
    for (const auto& c : *m.EdgeSiteCookies) list.push_back(cookieJson(c));
    v["EdgeSiteCookies"] = std::move(list);
  } else {
    v["EdgeSiteCookies"] = nullptr;
  }
  v["Source"] = m.Source;
  v["Folder"] = m.Folder;
  v["Filename"] = m.Filename;
  v["TotalBytes"] = m.TotalBytes;
  return encodeJson(v);
}

JsonValue responseJson(Response reply) {
  // The map's keys are unique and sorted already: appended, not looked up.
  JsonValue v = JsonValue::object();
  auto& members = v.get_ref<JsonValue::object_t&>();
  members.reserve(reply.size());
  for (auto& [key, value] : reply) members.emplace_back(key, std::move(value));
  return v;
}

Response errorResponse(const std::string& text) { return {{"error", text}}; }

}  // namespace vornelle
