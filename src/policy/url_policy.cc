#include "policy/url_policy.h"

#include <uriparser/Uri.h>

#include <optional>

#include "base/text.h"

namespace vornelle {
namespace {

constexpr std::string_view kNotWeb = "Only HTTP and HTTPS video URLs are supported.";
constexpr std::string_view kYouTube = "YouTube downloads are unavailable.";
constexpr std::string_view kTelegram = "Use the Telegram download button for this video.";
constexpr std::string_view kTelegramStreamPrefix = "/k/stream/";

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isEscape(std::string_view text, size_t at) {
  return at + 2 < text.size() && text[at] == '%' && hexValue(text[at + 1]) >= 0 &&
         hexValue(text[at + 2]) >= 0;
}

// Characters RFC 3986 allows as they are in a path, query or fragment
// (unreserved, sub-delims, ":", "@", "/" and "?"); "%" is handled apart.
bool allowedAfterAuthority(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '@':
    case '/':
    case '?':
      return true;
    default:
      return false;
  }
}

// Where the authority ends by RFC 3986's own component split (Appendix B):
// an optional scheme, then "//" and everything up to the next "/", "?" or "#".
// Without an authority, 0 or the end of the scheme.
size_t authorityEnd(std::string_view text) {
  size_t i = text.find_first_of(":/?#");
  size_t afterScheme = (i != std::string_view::npos && i > 0 && text[i] == ':') ? i + 1 : 0;
  if (text.substr(afterScheme, 2) != "//") return afterScheme;
  size_t end = text.find_first_of("/?#", afterScheme + 2);
  return end == std::string_view::npos ? text.size() : end;
}

// Browsers hand us addresses with characters RFC 3986 does not allow in the
// path, query or fragment (non-ASCII bytes, spaces, "|", "{", a second "#",
// a "%" that starts no escape). They are escaped for the parser only, so
// such addresses parse; the authority is left as written, so a host must
// already be valid.
std::string escapeForParser(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const size_t start = authorityEnd(text);
  std::string out(text.substr(0, start));
  bool inFragment = false;
  for (size_t i = start; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool keep =
        allowedAfterAuthority(c) || (c == '%' && isEscape(text, i)) || (c == '#' && !inFragment);
    if (c == '#') inFragment = true;
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (isEscape(text, i)) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string_view rangeText(const UriTextRangeA& range) {
  if (range.first == nullptr || range.afterLast == nullptr) return {};
  return {range.first, static_cast<size_t>(range.afterLast - range.first)};
}

// The parts of an absolute URL with an authority; nothing when the text is
// no RFC 3986 URI or carries user information.
struct RawParts {
  ParsedURL url;
  bool hasUserInfo = false;
};

std::optional<RawParts> parse(std::string_view text) {
  const std::string escaped = escapeForParser(text);
  UriUriA uri;
  const char* errorPos = nullptr;
  if (uriParseSingleUriExA(&uri, escaped.data(), escaped.data() + escaped.size(), &errorPos) !=
      URI_SUCCESS) {
    return std::nullopt;
  }
  RawParts parts;
  // A present but empty user information has a non-null range of length zero.
  parts.hasUserInfo = uri.userInfo.first != nullptr;
  parts.url.scheme = rangeText(uri.scheme);
  parts.url.host = rangeText(uri.hostText);
  parts.url.port = rangeText(uri.portText);
  // With an authority the path is "/" before every segment; "http://h" has none.
  std::string path;
  for (const UriPathSegmentA* segment = uri.pathHead; segment != nullptr; segment = segment->next) {
    path += '/';
    path += rangeText(segment->text);
  }
  parts.url.path = percentDecode(path);
  uriFreeUriMembersA(&uri);
  return parts;
}

}  // namespace

Result<ParsedURL> videoURL(std::string_view text) {
  for (char c : text) {
    if (isControl(static_cast<unsigned char>(c))) return Error(std::string(kNotWeb));
  }
  std::optional<RawParts> parts = parse(text);
  if (!parts || parts->url.host.empty() || parts->hasUserInfo) return Error(std::string(kNotWeb));
  const std::string scheme = lowerASCII(parts->url.scheme);
  if (scheme != "http" && scheme != "https") return Error(std::string(kNotWeb));

  // A registered name may be written with escapes ("%79outube.com"); browsers
  // resolve it decoded, so the decoded name is what is compared.
  std::string host = lowerASCII(percentDecode(parts->url.host));
  if (!host.empty() && host.back() == '.') host.pop_back();
  for (std::string_view domain : kBlockedDomains) {
    if (host == domain ||
        (host.size() > domain.size() && std::string_view(host).ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.')) {
      return Error(std::string(kYouTube));
    }
  }
  if (host == kTelegramWebHost && parts->url.path.starts_with(kTelegramStreamPrefix)) {
    return Error(std::string(kTelegram));
  }
  return std::move(parts->url);
}

}  // namespace vornelle
