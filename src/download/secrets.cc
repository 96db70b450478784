#include "download/secrets.h"

#include <re2/re2.h>

#include <cstdio>

namespace vornelle {
namespace {

constexpr size_t kShortestSecret = 4;

// The value as a URL or a header would carry it percent-encoded.
std::string percentEncoded(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

void replaceAll(std::string* text, const std::string& secret) {
  for (size_t at = text->find(secret); at != std::string::npos; at = text->find(secret, at)) {
    text->replace(at, secret.size(), "[cookie]");
    at += 8;
  }
}

}  // namespace

std::vector<std::string> cookieValues(const Message& request) {
  std::vector<std::string> values;
  if (request.EdgeSiteCookies) {
    for (const auto& cookie : *request.EdgeSiteCookies) values.push_back(cookie.Value);
  }
  return values;
}

std::string redactSecrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.size() < kShortestSecret) continue;
    replaceAll(&text, secret);
    if (const std::string encoded = percentEncoded(secret); encoded != secret) {
      replaceAll(&text, encoded);
    }
  }
  return text;
}

std::string withoutUrlSecrets(std::string text) {
  // "scheme://user:password@host": the user information goes, the host stays.
  static const RE2 userinfo(R"((?i)(\b[a-z][a-z0-9+.-]*://)[^\s/?#@'"<>]*@)");
  RE2::GlobalReplace(&text, userinfo, R"(\1)");
  static const RE2 url(R"((?i)((?:https?|wss?)://[^\s?#'"<>]*)[?#][^\s'"<>]*)");
  RE2::GlobalReplace(&text, url, R"(\1)");
  // The same parameters in a path (";sig=…"), another scheme's query, or
  // a site's own words.
  static const RE2 parameter(
      R"((?i)(\b(?:[a-z0-9]+[_-])?(?:token|sig|signature|key|secret|password|passwd|pwd|auth|)"
      R"(credential|credentials|session|sessionid|sid|jwt|hmac|policy)=)[^\s&;,'"<>]+)");
  RE2::GlobalReplace(&text, parameter, R"(\1[redacted])");
  return text;
}

}  // namespace vornelle
