// JSON by the host's rules, for every document it reads or writes: requests,
// replies, chunk messages, status files, the worker's input and manifests.
//
// Reading: a record is decoded field by field; a key matches its field exactly
// or else without regard to ASCII letter case, unknown keys are ignored, the
// later of two equal keys wins, null leaves a field unchanged, a value of the
// wrong type or trailing data is an error.
// Writing: compact, no line end; records in their field order, maps with
// sorted keys; "<", ">", "&", U+2028 and U+2029 escaped; other text as UTF-8
// (invalid bytes become U+FFFD); byte strings as padded standard base64.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_writer.h"
#include "base/result.h"

namespace vornelle {

struct JsonMember;

// A parsed document that keeps every object member in order, duplicates too.
struct JsonNode {
  enum class Type { null, boolean, integer, bigInteger, floating, string, array, object };
  Type type = Type::null;
  bool boolean = false;
  int64_t integer = 0;              // Type::integer
  double floating = 0;              // every number
  std::string text;                 // Type::string
  std::vector<JsonNode> items;      // Type::array
  std::vector<JsonMember> members;  // Type::object
};

// One object member. A plain struct rather than std::pair: clang cannot
// check pair's constructor constraints on a JsonNode that is still being
// defined, so the recursive pair type does not compile there.
struct JsonMember {
  JsonMember(std::string key, JsonNode value) : first(std::move(key)), second(std::move(value)) {}
  std::string first;
  JsonNode second;
};

// Parses exactly one JSON value, optionally surrounded by white space.
Result<JsonNode> parseJson(std::string_view text);
// Where the first JSON value in `text` ends (after leading white space), or
// text.size() when it runs to the end or is cut short: a cheap scan that
// leaves every judgement to the parser, which is then given only that value.
size_t firstJsonValueEnd(std::string_view text);

// One field of a record: its key and how a non-null value is stored.
struct JsonField {
  std::string_view key;
  std::function<Status(const JsonNode&)> store;
};

JsonField textField(std::string_view key, std::string* out);
JsonField boolField(std::string_view key, bool* out);
JsonField int64Field(std::string_view key, int64_t* out);
JsonField float64Field(std::string_view key, double* out);
JsonField bytesField(std::string_view key, std::string* out);  // base64 text
JsonField textListField(std::string_view key, std::optional<std::vector<std::string>>* out);

// Decodes a node that must be an object (or null, which changes nothing).
Status decodeFields(const JsonNode& node, std::span<const JsonField> fields);
inline Status decodeFields(const JsonNode& node, std::initializer_list<JsonField> fields) {
  return decodeFields(node, std::span<const JsonField>(fields.begin(), fields.size()));
}
// parseJson and decodeFields in one pass, without building the document. On
// failure the record may hold some of the fields.
Status decodeRecord(std::string_view text, std::span<const JsonField> fields);
inline Status decodeRecord(std::string_view text, std::initializer_list<JsonField> fields) {
  return decodeRecord(text, std::span<const JsonField>(fields.begin(), fields.size()));
}

// A list of records, each element decoded into a zeroed T by `decodeOne`.
template <typename T>
JsonField recordListField(std::string_view key, std::optional<std::vector<T>>* out,
                          Status (*decodeOne)(const JsonNode&, T*)) {
  return {key, [key, out, decodeOne](const JsonNode& node) -> Status {
            if (node.type != JsonNode::Type::array) {
              return Error("json: cannot unmarshal value into field " + std::string(key) +
                           " of type list");
            }
            std::vector<T> list(node.items.size());
            for (size_t i = 0; i < node.items.size(); ++i) {
              VN_TRY(decodeOne(node.items[i], &list[i]));
            }
            *out = std::move(list);
            return okStatus();
          }};
}

}  // namespace vornelle
