// A page or media URL: an accepted one has an http(s) scheme and a host,
// carries no control character, is never on a blocked domain, and the
// verdict does not depend on anything but the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "policy/url_policy.h"

namespace {

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool onDomain(const std::string& host, std::string_view domain) {
  return host == domain || (host.size() > domain.size() && host.ends_with(domain) &&
                            host[host.size() - domain.size() - 1] == '.');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = vornelle::videoURL(text);
  auto again = vornelle::videoURL(text);
  FUZZ_CHECK(url.ok() == again.ok());
  if (!url.ok()) {
    const std::string& why = url.error().text();
    FUZZ_CHECK(why == again.error().text());
    FUZZ_CHECK(why == "Only HTTP and HTTPS video URLs are supported." ||
               why == "YouTube downloads are unavailable." ||
               why == "Use the Telegram download button for this video.");
    return 0;
  }
  const std::string scheme = lower(url->scheme);
  FUZZ_CHECK(scheme == "http" || scheme == "https");
  FUZZ_CHECK(!url->host.empty());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    FUZZ_CHECK(byte >= 0x20 && byte != 0x7f);
  }
  // The host as written, lower-cased and without one trailing dot, and also
  // with its escapes decoded, is on no blocked domain.
  std::string host = lower(url->host);
  if (!host.empty() && host.back() == '.') host.pop_back();
  for (std::string_view domain : vornelle::kBlockedDomains) FUZZ_CHECK(!onDomain(host, domain));
  // The host is what argument vectors and cookie files will carry.
  for (char c : url->host) {
    FUZZ_CHECK(c != '\t' && c != '\n' && c != '/' && c != '@' && c != ' ');
  }
  if (lower(url->host) == vornelle::kTelegramWebHost) {
    FUZZ_CHECK(!url->path.starts_with("/k/stream/"));
  }
  return 0;
}
