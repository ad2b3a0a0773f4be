// A small JSON value, a reader with two strictness settings, and a compact writer.
//
// The reader never recurses: nesting is limited only by memory (and by JsonReadOptions::maxDepth),
// and destroying a deeply nested value does not recurse either.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace px {

enum class JsonType { kNull, kBool, kNumber, kString, kArray, kObject };

class JsonValue {
 public:
  using Member = std::pair<std::string, JsonValue>;

  JsonValue() = default;  // null
  static JsonValue boolean(bool b);
  static JsonValue number(double d);
  static JsonValue string(std::string s);
  static JsonValue array(std::vector<JsonValue> items = {});
  static JsonValue object(std::vector<Member> members = {});

  JsonValue(JsonValue&&) noexcept = default;
  JsonValue& operator=(JsonValue&&) noexcept;
  JsonValue(const JsonValue&) = delete;
  JsonValue& operator=(const JsonValue&) = delete;
  ~JsonValue();  // iterative: a value nested 1,000,000 deep is freed without deep recursion

  JsonType type() const { return type_; }
  bool isNull() const { return type_ == JsonType::kNull; }
  bool asBool() const { return bool_; }
  double asNumber() const { return number_; }
  /// The number's text as it stood in the input ("1.0", "-0", "1e2"); empty for built values.
  const std::string& numberText() const { return text_; }
  const std::string& asString() const { return text_; }
  const std::vector<JsonValue>& items() const { return items_; }
  std::vector<JsonValue>& items() { return items_; }
  /// An object's members in order of first occurrence; a repeated name holds its last value.
  const std::vector<Member>& members() const { return members_; }
  std::vector<Member>& members() { return members_; }
  /// The member's value, or nullptr when the object has no such member (or this is no object).
  const JsonValue* find(std::string_view name) const;

 private:
  friend struct JsonAccess;  // the reader and the iterative release, in json.cc

  JsonType type_ = JsonType::kNull;
  bool bool_ = false;
  double number_ = 0;
  std::string text_;  // string value, or the number's source text
  std::vector<JsonValue> items_;
  std::vector<Member> members_;
};

struct JsonReadOptions {
  /// true: bytes that are not valid UTF-8 inside a string, and escaped surrogates that do not form
  /// a pair, become U+FFFD. false: both are errors.
  bool replaceInvalidUnicode = true;
  /// true: a repeated member name keeps its last value. false: a repeated name is an error.
  bool allowDuplicateNames = true;
  /// Deepest nesting of arrays and objects accepted; deeper input is an error.
  size_t maxDepth = 1u << 20;
};

/// Reads exactly one JSON text (RFC 8259): white space is space, tab, LF and CR only; anything
/// after the value is an error; a number whose correctly rounded double is infinite is an error
/// (underflow is not). The error text is a short description for logs, never shown to users.
Result<JsonValue> readJson(std::string_view text, const JsonReadOptions& options = {});

/// Builds compact JSON (no white space) into a string. Keys and values are written in call order;
/// the writer does not check structure. Bytes that are not valid UTF-8 are written as U+FFFD.
class JsonWriter {
 public:
  struct Options {
    /// Also escape "<", ">", "&", U+2028 and U+2029 as \u003c, \u003e, \u0026, \u2028, \u2029.
    bool htmlSafe = false;
  };
  JsonWriter() = default;
  explicit JsonWriter(Options options) : options_(options) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view value);
  void integer(int64_t value);
  /// The shortest text that reads back as the same double; a NaN or an infinity is written as null.
  void number(double value);
  void boolean(bool value);
  void null();

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  void quoted(std::string_view s);

  Options options_;
  std::string out_;
  bool needComma_ = false;
};

}  // namespace px
