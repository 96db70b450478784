// The writing half of JSON by the host's rules (json.h states them): whole
// values encoded at once, large objects spliced from encoded members, and
// pieces appended straight into a reply's buffer, all byte for byte alike.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornelle {

// A value to be written. Objects keep insertion order: records insert their
// fields in order, maps insert their keys sorted.
using JsonValue = nlohmann::ordered_json;

// Encodes by the writing rules above.
std::string encodeJson(const JsonValue& value);
// JSON text already encoded by encodeJson, held as a member of an object and
// written verbatim in its place: a large reply can be assembled piece by
// piece instead of as one document. Only members of the encoded value itself
// are spliced (it travels as a binary value, which JSON text never holds).
JsonValue verbatimJson(std::string_view text);

// An object's text built member by member from values already encoded by
// encodeJson, in the order added (the caller sorts a map's keys).
class JsonObjectText {
 public:
  explicit JsonObjectText(size_t expectedBytes = 0);
  void add(const std::string& key, std::string_view encodedValue);
  std::string text() &&;  // "{...}"

 private:
  std::string text_;
};

// Pieces of JSON text appended straight to `out`, each exactly as
// encodeJson writes the same value: a reply built from them is encoded once,
// in place, without a document.
void appendJsonString(std::string_view text, std::string* out);
void appendJsonNumber(int64_t value, std::string* out);
void appendJsonNumber(double value, std::string* out);  // as jsonNumber(value)

// A number as the host writes it: whole values without a fraction ("100").
JsonValue jsonNumber(double value);
// A text list: null when never set, [] when empty.
JsonValue jsonTextList(const std::optional<std::vector<std::string>>& list);

}  // namespace vornelle
