// The cookie file built from a request's cookies: when accepted, a header
// and one line per cookie, each of exactly seven tab-separated fields, for
// the video host or the X service's domains only.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "check.h"
#include "download/cookies.h"
#include "policy/names.h"
#include "policy/url_policy.h"

namespace {

// Strict about endings: "a\nb\n" gives two lines with no empty third, while "a\nb" aborts the run
// because its last line is not ended. Empty text gives no lines.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    FUZZ_CHECK(end != std::string::npos);  // every line is ended
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return lines;
}

// Keeps empty fields, so n tabs give n + 1 fields: "a\t\tb" gives "a", "" and "b". A tab that
// slipped into a name or value would therefore raise the count above seven.
std::vector<std::string> splitTabs(const std::string& line) {
  std::vector<std::string> fields;
  size_t at = 0;
  for (;;) {
    const size_t end = line.find('\t', at);
    fields.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) return fields;
    at = end + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  // The host comes from an accepted URL, lower-cased, as prepareDownload passes it.
  auto url = vornelle::videoURL("https://" + input.ConsumeRandomLengthString(64) + "/");
  if (!url.ok()) return 0;
  std::string host = url->host;
  for (char& c : host) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::vector<vornelle::SiteCookie> cookies;
  // Eight cookies at most, and none when the host used up the input; the line count below then
  // expects a header alone if the empty list is accepted.
  while (input.remaining_bytes() > 0 && cookies.size() < 8) {
    vornelle::SiteCookie c;
    c.Domain = input.ConsumeRandomLengthString(40);
    c.Path = input.ConsumeRandomLengthString(20);
    c.Name = input.ConsumeRandomLengthString(20);
    c.Value = input.ConsumeRandomLengthString(40);
    c.HostOnly = input.ConsumeBool();
    c.Secure = input.ConsumeBool();
    // Drawn from the whole finite range of double, so negative, fractional and huge expiry times
    // all occur, but never NaN or infinity.
    c.ExpirationDate = input.ConsumeFloatingPoint<double>();
    cookies.push_back(std::move(c));
  }
  auto text = vornelle::cookieFileText(host, cookies);
  // Refusing the cookies is a valid outcome, but only with this one message.
  if (!text.ok()) {
    FUZZ_CHECK(text.error().text() == "The browser cookies do not match this video source.");
    return 0;
  }
  const auto lines = splitLines(*text);
  FUZZ_CHECK(lines.size() == cookies.size() + 1);
  FUZZ_CHECK(lines[0] == "# Netscape HTTP Cookie File");
  for (size_t i = 1; i < lines.size(); ++i) {
    const auto fields = splitTabs(lines[i]);
    FUZZ_CHECK(fields.size() == 7);
    // The second field decides the form of the first: TRUE needs a leading dot and one of the two
    // X domains, FALSE needs the exact lower-cased host.
    const bool wide = fields[1] == "TRUE";
    FUZZ_CHECK(wide || fields[1] == "FALSE");
    if (wide) {
      FUZZ_CHECK(fields[0] == "." + std::string(vornelle::kXDomain) ||
                 fields[0] == "." + std::string(vornelle::kXFormerDomain));
    } else {
      FUZZ_CHECK(fields[0] == host);
    }
    FUZZ_CHECK(!fields[2].empty() && fields[2].front() == '/');
    FUZZ_CHECK(fields[3] == "TRUE" || fields[3] == "FALSE");
    const std::string& expiry = fields[4];
    // Rules out a decimal point, an exponent or "nan" in the written number.
    FUZZ_CHECK(!expiry.empty() && expiry.find_first_not_of("-0123456789") == std::string::npos);
    FUZZ_CHECK(fields[5] == cookies[i - 1].Name && fields[6] == cookies[i - 1].Value);
    FUZZ_CHECK(!vornelle::containsControlCharacter(lines[i].substr(lines[i].rfind('\t') + 1)));
  }
  return 0;
}
