#include "base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/base64.h"

namespace vornelle {
namespace {

using Json = nlohmann::json;

// Deep documents are refused like Go's decoder refuses them, and values
// nested deeper than any record reads are checked but not kept, so neither
// the parse nor the clean-up recurses without bound.
constexpr size_t kMaxDepth = 10000;
constexpr size_t kKeptDepth = 8;

class NodeBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  // With a member sink, each member of a root object is handed over as soon
  // as it is complete instead of being kept in the root's member list.
  using MemberSink = std::function<void(const std::string&, const JsonNode&)>;
  explicit NodeBuilder(JsonNode* root, MemberSink sink = nullptr)
      : root_(root), sink_(std::move(sink)) {}

  bool null() { return keep(JsonNode{}); }
  bool boolean(bool value) {
    JsonNode n;
    n.type = JsonNode::Type::boolean;
    n.boolean = value;
    return keep(std::move(n));
  }
  bool number_integer(number_integer_t value) {
    JsonNode n;
    n.type = JsonNode::Type::integer;
    n.integer = value;
    n.floating = static_cast<double>(value);
    return keep(std::move(n));
  }
  bool number_unsigned(number_unsigned_t value) {
    JsonNode n;
    if (value <= static_cast<uint64_t>(INT64_MAX)) {
      n.type = JsonNode::Type::integer;
      n.integer = static_cast<int64_t>(value);
    } else {
      n.type = JsonNode::Type::bigInteger;
    }
    n.floating = static_cast<double>(value);
    return keep(std::move(n));
  }
  bool number_float(number_float_t value, const string_t&) {
    if (!std::isfinite(value)) return fail("json: number out of range");
    JsonNode n;
    n.type = JsonNode::Type::floating;
    n.floating = value;
    return keep(std::move(n));
  }
  bool string(string_t& value) {
    JsonNode n;
    n.type = JsonNode::Type::string;
    n.text = std::move(value);
    return keep(std::move(n));
  }
  bool binary(binary_t&) { return fail("json: unexpected binary value"); }
  bool start_object(size_t) { return open(JsonNode::Type::object); }
  bool end_object() { return close(); }
  bool start_array(size_t) { return open(JsonNode::Type::array); }
  bool end_array() { return close(); }
  bool key(string_t& name) {
    if (skipDepth_ == 0) pendingKey_ = std::move(name);
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception& ex) {
    return fail(ex.what());
  }

  const std::string& error() const { return error_; }

 private:
  // Stores a finished value where it belongs and returns its new address.
  JsonNode* place(JsonNode node) {
    if (skipDepth_ > 0) return nullptr;
    if (stack_.empty()) {
      *root_ = std::move(node);
      return root_;
    }
    JsonNode* parent = stack_.back();
    if (parent->type == JsonNode::Type::array) {
      parent->items.push_back(std::move(node));
      return &parent->items.back();
    }
    if (sink_ && stack_.size() == 1) {
      memberKey_ = std::move(pendingKey_);
      member_ = std::move(node);
      const bool container =
          member_.type == JsonNode::Type::array || member_.type == JsonNode::Type::object;
      if (!container) sink_(memberKey_, member_);  // containers go at their close
      return &member_;
    }
    parent->members.emplace_back(std::move(pendingKey_), std::move(node));
    return &parent->members.back().second;
  }
  bool keep(JsonNode node) {
    place(std::move(node));
    return true;
  }
  bool open(JsonNode::Type type) {
    if (++depth_ > kMaxDepth) return fail("json: exceeded max depth");
    if (skipDepth_ > 0 || stack_.size() >= kKeptDepth) {
      ++skipDepth_;
      return true;
    }
    JsonNode n;
    n.type = type;
    stack_.push_back(place(std::move(n)));
    return true;
  }
  bool close() {
    --depth_;
    if (skipDepth_ > 0) {
      --skipDepth_;
      return true;
    }
    stack_.pop_back();
    if (sink_ && stack_.size() == 1) sink_(memberKey_, member_);
    return true;
  }
  bool fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
    return false;
  }

  JsonNode* root_;
  MemberSink sink_;
  std::string memberKey_;  // the root member being built for the sink
  JsonNode member_;
  std::vector<JsonNode*> stack_;
  std::string pendingKey_;
  size_t depth_ = 0;
  size_t skipDepth_ = 0;
  std::string error_;
};

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]);
    unsigned char y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

const char* typeName(JsonNode::Type type) {
  switch (type) {
    case JsonNode::Type::null:
      return "null";
    case JsonNode::Type::boolean:
      return "bool";
    case JsonNode::Type::integer:
    case JsonNode::Type::bigInteger:
    case JsonNode::Type::floating:
      return "number";
    case JsonNode::Type::string:
      return "string";
    case JsonNode::Type::array:
      return "array";
    case JsonNode::Type::object:
      return "object";
  }
  return "value";
}

Error typeError(const JsonNode& node, std::string_view key, std::string_view wanted) {
  return Error("json: cannot unmarshal " + std::string(typeName(node.type)) + " into field " +
               std::string(key) + " of type " + std::string(wanted));
}

// Parses exactly one value (white space around it allowed) into `builder`.
Status parseInto(std::string_view text, NodeBuilder* builder) {
  bool ok = Json::sax_parse(text.begin(), text.end(), builder,
                            nlohmann::detail::input_format_t::json, true);
  if (!ok) return Error(builder->error().empty() ? "json: invalid document" : builder->error());
  return okStatus();
}

}  // namespace

Result<JsonNode> parseJson(std::string_view text) {
  JsonNode root;
  NodeBuilder builder(&root);
  VN_TRY(parseInto(text, &builder));
  return root;
}

namespace {

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// From the opening quote at `from` to just past the closing one.
size_t stringEnd(std::string_view text, size_t from) {
  for (size_t i = from + 1; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '"') {
      return i + 1;
    }
  }
  return text.size();
}

}  // namespace

size_t firstJsonValueEnd(std::string_view text) {
  size_t at = 0;
  while (at < text.size() && isJsonSpace(text[at])) ++at;
  if (at == text.size()) return text.size();
  const char first = text[at];
  if (first == '"') return stringEnd(text, at);
  if (first == '{' || first == '[') {
    size_t depth = 0;
    for (size_t i = at; i < text.size();) {
      const char c = text[i];
      if (c == '"') {
        i = stringEnd(text, i);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if (c == '}' || c == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return text.size();
  }
  // A bare literal or number ends at the first delimiter.
  size_t end = at;
  constexpr std::string_view kDelimiters = ",:[]{}\"";
  while (end < text.size() && !isJsonSpace(text[end]) &&
         kDelimiters.find(text[end]) == std::string_view::npos) {
    ++end;
  }
  return end;
}

namespace {

// One member of a record: the field whose key matches exactly, else the first
// that matches without regard to ASCII case; unknown keys and nulls change nothing.
Status storeMember(std::span<const JsonField> fields, const std::string& key,
                   const JsonNode& value) {
  const JsonField* match = nullptr;
  for (const auto& field : fields) {
    if (field.key == key) {
      match = &field;
      break;
    }
  }
  if (match == nullptr) {
    for (const auto& field : fields) {
      if (equalFoldAscii(field.key, key)) {
        match = &field;
        break;
      }
    }
  }
  if (match == nullptr || value.type == JsonNode::Type::null) return okStatus();
  return match->store(value);
}

Status recordTypeError(JsonNode::Type type) {
  return Error(std::string("json: cannot unmarshal ") + typeName(type) + " into a record");
}

}  // namespace

Status decodeFields(const JsonNode& node, std::span<const JsonField> fields) {
  if (node.type == JsonNode::Type::null) return okStatus();
  if (node.type != JsonNode::Type::object) return recordTypeError(node.type);
  for (const auto& [key, value] : node.members) VN_TRY(storeMember(fields, key, value));
  return okStatus();
}

Status decodeRecord(std::string_view text, std::span<const JsonField> fields) {
  // Members are stored while the text is parsed; after the first failed store
  // the rest is only checked, so the outcome is the one of parseJson and then
  // decodeFields, without the document.
  Status stored = okStatus();
  JsonNode root;
  NodeBuilder builder(&root, [&](const std::string& key, const JsonNode& value) {
    if (stored.ok()) stored = storeMember(fields, key, value);
  });
  VN_TRY(parseInto(text, &builder));
  if (root.type == JsonNode::Type::null) return okStatus();
  if (root.type != JsonNode::Type::object) return recordTypeError(root.type);
  return stored;
}

JsonField textField(std::string_view key, std::string* out) {
  return {key, [key, out](const JsonNode& n) -> Status {
            if (n.type != JsonNode::Type::string) return typeError(n, key, "string");
            *out = n.text;
            return okStatus();
          }};
}

JsonField boolField(std::string_view key, bool* out) {
  return {key, [key, out](const JsonNode& n) -> Status {
            if (n.type != JsonNode::Type::boolean) return typeError(n, key, "bool");
            *out = n.boolean;
            return okStatus();
          }};
}

JsonField int64Field(std::string_view key, int64_t* out) {
  return {key, [key, out](const JsonNode& n) -> Status {
            if (n.type != JsonNode::Type::integer) return typeError(n, key, "int64");
            *out = n.integer;
            return okStatus();
          }};
}

JsonField float64Field(std::string_view key, double* out) {
  return {key, [key, out](const JsonNode& n) -> Status {
            bool number = n.type == JsonNode::Type::integer ||
                          n.type == JsonNode::Type::bigInteger ||
                          n.type == JsonNode::Type::floating;
            if (!number) return typeError(n, key, "float64");
            *out = n.floating;
            return okStatus();
          }};
}

JsonField bytesField(std::string_view key, std::string* out) {
  return {key, [key, out](const JsonNode& n) -> Status {
            if (n.type != JsonNode::Type::string) return typeError(n, key, "[]byte");
            auto bytes = base64Decode(n.text);
            if (!bytes) return bytes.error();
            *out = std::move(bytes).value();
            return okStatus();
          }};
}

JsonField textListField(std::string_view key, std::optional<std::vector<std::string>>* out) {
  return {key, [key, out](const JsonNode& n) -> Status {
            if (n.type != JsonNode::Type::array) return typeError(n, key, "[]string");
            std::vector<std::string> list(n.items.size());
            for (size_t i = 0; i < n.items.size(); ++i) {
              const JsonNode& item = n.items[i];
              if (item.type == JsonNode::Type::null) continue;
              if (item.type != JsonNode::Type::string) return typeError(item, key, "string");
              list[i] = item.text;
            }
            *out = std::move(list);
            return okStatus();
          }};
}

}  // namespace vornelle
