#include "wire/messages.h"

#include <vector>

#include <nlohmann/json.hpp>

namespace tarnwick {

namespace {

// Builds the document while it bounds the nesting depth, so an over-deep body is refused
// without building its deep part.
class BoundedDomBuilder {
 public:
  using number_integer_t = JsonValue::number_integer_t;
  using number_unsigned_t = JsonValue::number_unsigned_t;
  using number_float_t = JsonValue::number_float_t;
  using string_t = JsonValue::string_t;
  using binary_t = JsonValue::binary_t;

  BoundedDomBuilder(JsonValue& root, int max_depth) : root_(root), max_depth_(max_depth) {}

  bool null() { return put(nullptr); }
  bool boolean(bool value) { return put(value); }
  bool number_integer(number_integer_t value) { return put(value); }
  bool number_unsigned(number_unsigned_t value) { return put(value); }
  bool number_float(number_float_t value, const string_t& /*text*/) { return put(value); }
  bool string(string_t& value) { return put(std::move(value)); }
  bool binary(binary_t& value) { return put(JsonValue::binary(std::move(value))); }

  bool start_object(std::size_t /*size*/) { return open(JsonValue::object()); }
  bool start_array(std::size_t /*size*/) { return open(JsonValue::array()); }
  bool key(string_t& name) {
    pending_key_ = std::move(name);
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                   const nlohmann::detail::exception& fault) {
    fault_ = fault.what();
    return false;
  }

  [[nodiscard]] const std::string& fault() const { return fault_; }

 private:
  // Places a value in its container, or as the root. A repeated name replaces the earlier value.
  JsonValue* place(JsonValue&& value) {
    if (stack_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    JsonValue& parent = *stack_.back();
    if (parent.is_object()) {
      JsonValue& slot = parent[pending_key_];
      slot = std::move(value);
      return &slot;
    }
    parent.push_back(std::move(value));
    return &parent.back();
  }

  bool put(JsonValue&& value) {
    place(std::move(value));
    return true;
  }

  bool open(JsonValue&& container) {
    if (stack_.size() >= static_cast<std::size_t>(max_depth_)) {
      fault_ = "nesting deeper than " + std::to_string(max_depth_) + " levels";
      return false;
    }
    stack_.push_back(place(std::move(container)));
    return true;
  }

  bool close() {
    stack_.pop_back();
    return true;
  }

  JsonValue& root_;
  int max_depth_;
  std::vector<JsonValue*> stack_;
  string_t pending_key_;
  std::string fault_;
};

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

}  // namespace

std::string serialize_json(const JsonValue& value) {
  // Replacing bad UTF-8 keeps serialization infallible; the host's texts are valid anyway.
  return value.dump(-1, ' ', false, JsonValue::error_handler_t::replace);
}

IoResult<JsonValue> parse_json(std::string_view text, int max_depth) {
  // The reader would skip a byte-order mark; it is not whitespace, so it is refused here.
  if (text.starts_with(UTF8_BOM)) {
    return std::unexpected(
        IoError::custom(ErrorKind::InvalidData, "byte-order mark before the JSON value"));
  }
  // The reader takes a NUL byte for the end of the input and would accept what stands before
  // it; JSON has no place for a raw NUL, so any text that holds one is refused here.
  if (text.find('\0') != std::string_view::npos) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidData, "NUL byte in the JSON text"));
  }
  JsonValue root;
  BoundedDomBuilder builder(root, max_depth);
  const bool parsed = JsonValue::sax_parse(text.begin(), text.end(), &builder,
                                           JsonValue::input_format_t::json, /*strict=*/true);
  if (!parsed) {
    return std::unexpected(IoError::custom(ErrorKind::InvalidData, builder.fault()));
  }
  return root;
}

std::string unavailable_reply() {
  return serialize_json(JsonValue{{"code", "unavailable"}, {"t", "error"}});
}

std::string hello_request(std::string_view caller_origin) {
  return serialize_json(JsonValue{{"caller", caller_origin}, {"t", "nmh_hello"}});
}

bool hello_accepted(const JsonValue& reply) {
  if (!reply.is_object()) return false;
  const auto member = reply.find("t");
  return member != reply.end() && member->is_string() &&
         member->get_ref<const std::string&>() == "ok";
}

}  // namespace tarnwick
