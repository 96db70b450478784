#include "base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace vornelle {

namespace {

std::string escapeForScripts(std::string raw) {
  // Outside strings JSON has none of these bytes, so a byte-level pass is exact.
  // Runs without them are copied whole.
  auto special = [&](size_t i) {
    const char c = raw[i];
    return c == '<' || c == '>' || c == '&' ||
           (c == '\xE2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
            (raw[i + 2] == '\xA8' || raw[i + 2] == '\xA9'));
  };
  std::string out;
  size_t runStart = 0;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (!special(i)) continue;
    if (runStart == 0) out.reserve(raw.size() + raw.size() / 16);
    out.append(raw, runStart, i - runStart);
    switch (raw[i]) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += raw[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
    }
    runStart = i + 1;
  }
  if (runStart == 0) return raw;
  out.append(raw, runStart, std::string::npos);
  return out;
}

// An object with spliced members: each member encoded on its own.
std::string encodeSplicing(const JsonValue& object) {
  size_t spliced = 0;
  for (const auto& member : object) {
    if (member.is_binary()) spliced += member.get_binary().size();
  }
  JsonObjectText out(spliced);
  for (const auto& [key, value] : object.items()) {
    if (value.is_binary()) {
      const auto& bytes = value.get_binary();
      out.add(key, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } else {
      out.add(key, encodeJson(value));
    }
  }
  return std::move(out).text();
}

}  // namespace

JsonObjectText::JsonObjectText(size_t expectedBytes) {
  text_.reserve(expectedBytes + 256);
  text_ = "{";
}

void JsonObjectText::add(const std::string& key, std::string_view encodedValue) {
  if (text_.size() > 1) text_ += ',';
  // Keys of plain printable ASCII (download IDs, reply keys) are written as
  // they are; any other key goes through the encoder's escaping.
  const bool plain = std::all_of(key.begin(), key.end(), [](char c) {
    return c >= ' ' && c <= '~' && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  });
  if (plain) {
    text_ += '"';
    text_ += key;
    text_ += '"';
  } else {
    text_ += encodeJson(JsonValue(key));
  }
  text_ += ':';
  text_ += encodedValue;
}

std::string JsonObjectText::text() && {
  text_ += '}';
  return std::move(text_);
}

JsonValue verbatimJson(std::string_view text) {
  return JsonValue::binary(JsonValue::binary_t::container_type(text.begin(), text.end()));
}

std::string encodeJson(const JsonValue& value) {
  if (value.is_object()) {
    for (const auto& member : value) {
      if (member.is_binary()) return encodeSplicing(value);
    }
  }
  return escapeForScripts(value.dump(-1, ' ', false, JsonValue::error_handler_t::replace));
}

namespace {

// Well-formed UTF-8 (RFC 3629); the writer replaces anything else, and that
// rare case is left to it.
bool wellFormedUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
    } else if (!nextCodePoint(text, &i)) {
      return false;
    }
  }
  return true;
}

}  // namespace

void appendJsonString(std::string_view text, std::string* out) {
  if (!wellFormedUtf8(text)) {
    *out += encodeJson(JsonValue(std::string(text)));
    return;
  }
  constexpr char kHex[] = "0123456789abcdef";
  out->reserve(out->size() + text.size() + 2);
  *out += '"';
  size_t run = 0;  // bytes copied as they are, from here
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool separator = c == 0xE2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
                           (text[i + 2] == '\xA8' || text[i + 2] == '\xA9');
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && !separator) {
      continue;
    }
    out->append(text, run, i - run);
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      case 0xE2:
        *out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
        break;
      default:  // the other controls, "<", ">" and "&"
        *out += "\\u00";
        *out += kHex[c >> 4];
        *out += kHex[c & 15];
    }
    run = i + 1;
  }
  out->append(text, run, std::string_view::npos);
  *out += '"';
}

void appendJsonNumber(int64_t value, std::string* out) {
  char digits[24];
  const auto written = std::to_chars(digits, digits + sizeof digits, value);
  out->append(digits, written.ptr);
}

void appendJsonNumber(double value, std::string* out) {
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e15) {
    appendJsonNumber(static_cast<int64_t>(value), out);
    return;
  }
  *out += JsonValue(value).dump();  // the library's shortest form, "null" when not finite
}

JsonValue jsonNumber(double value) {
  if (std::isfinite(value) && std::trunc(value) == value && std::fabs(value) < 9.0e15) {
    return static_cast<int64_t>(value);
  }
  return value;
}

JsonValue jsonTextList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  return JsonValue(*list);  // [] when empty
}

}  // namespace vornelle
