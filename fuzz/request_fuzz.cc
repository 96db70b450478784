// A request frame's body, and the worker's standard input: whatever decodes
// must survive the worker hand-over unchanged (encode, decode again), and
// the hand-over text must be a fixed point of another round. Decoding while
// parsing must agree with parsing the document and then decoding it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "check.h"
#include "protocol/message.h"

namespace {

using vornelle::Message;
using vornelle::SiteCookie;

bool sameCookie(const SiteCookie& a, const SiteCookie& b) {
  return a.Domain == b.Domain && a.Path == b.Path && a.Name == b.Name && a.Value == b.Value &&
         a.HostOnly == b.HostOnly && a.Secure == b.Secure && a.ExpirationDate == b.ExpirationDate;
}

bool sameMessage(const Message& a, const Message& b) {
  if (a.EdgeSiteCookies.has_value() != b.EdgeSiteCookies.has_value()) return false;
  if (a.EdgeSiteCookies) {
    if (a.EdgeSiteCookies->size() != b.EdgeSiteCookies->size()) return false;
    for (size_t i = 0; i < a.EdgeSiteCookies->size(); ++i) {
      if (!sameCookie((*a.EdgeSiteCookies)[i], (*b.EdgeSiteCookies)[i])) return false;
    }
  }
  return a.Action == b.Action && a.ID == b.ID && a.IDs == b.IDs && a.Directory == b.Directory &&
         a.AuthorFolder == b.AuthorFolder && a.AuthorID == b.AuthorID && a.URL == b.URL &&
         a.Referer == b.Referer && a.Kind == b.Kind && a.Title == b.Title &&
         a.VideoID == b.VideoID && a.UserAgent == b.UserAgent && a.Source == b.Source &&
         a.Folder == b.Folder && a.Filename == b.Filename && a.TotalBytes == b.TotalBytes;
}

// Both decoding routes over the same fields: same outcome, error and values.
void checkRecordRoutesAgree(std::string_view text) {
  struct Record {
    std::string text;
    int64_t number = 0;
    std::optional<std::vector<std::string>> list;
  } streamed, viaDocument;
  const vornelle::Status a =
      vornelle::decodeRecord(text, {vornelle::textField("Action", &streamed.text),
                                    vornelle::int64Field("TotalBytes", &streamed.number),
                                    vornelle::textListField("IDs", &streamed.list)});
  auto doc = vornelle::parseJson(text);
  const vornelle::Status b =
      doc ? vornelle::decodeFields(*doc, {vornelle::textField("Action", &viaDocument.text),
                                          vornelle::int64Field("TotalBytes", &viaDocument.number),
                                          vornelle::textListField("IDs", &viaDocument.list)})
          : vornelle::Status(doc.error());
  FUZZ_CHECK(a.ok() == b.ok());
  if (!a.ok()) {
    FUZZ_CHECK(a.error().text() == b.error().text());
    return;
  }
  FUZZ_CHECK(streamed.text == viaDocument.text && streamed.number == viaDocument.number &&
             streamed.list == viaDocument.list);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The worker reads only the first document of its input.
  const size_t end = vornelle::firstJsonValueEnd(text);
  FUZZ_CHECK(end <= text.size());
  Message first;
  (void)vornelle::decodeMessage(text.substr(0, end), &first);

  checkRecordRoutesAgree(text);

  Message decoded;
  if (!vornelle::decodeMessage(text, &decoded).ok()) return 0;
  const std::string encoded = vornelle::encodeMessage(decoded);
  Message again;
  FUZZ_CHECK(vornelle::decodeMessage(encoded, &again).ok());
  FUZZ_CHECK(sameMessage(decoded, again));
  FUZZ_CHECK(vornelle::encodeMessage(again) == encoded);
  // The hand-over text is one whole document as the worker cuts it.
  FUZZ_CHECK(vornelle::firstJsonValueEnd(encoded) == encoded.size());
  return 0;
}
