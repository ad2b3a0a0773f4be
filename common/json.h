// A small JSON value, a reader with two strictness settings (json_read.cc), and a compact writer
// (json_write.cc).
//
// The reader never recurses: nesting is limited only by memory (and by JsonReadOptions::maxDepth).
// A read document keeps every string, number text, array and object in a few large blocks that it
// owns, so its values are small and freeing it never walks the tree.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace px {

enum class JsonType { kNull, kBool, kNumber, kString, kArray, kObject };

class JsonMember;

/// One value of a read document: eight bytes that hold a tag and either the value itself (null,
/// a boolean, a string of up to six bytes, a number text of up to seven characters) or a pointer
/// to its record in the document's storage. A value is a view, read only, valid while its
/// JsonDocument lives; the text of a short string or number lives in the value itself, so a view
/// of it lasts as long as that value does (values inside arrays and objects never move).
class JsonValue {
 public:
  constexpr JsonValue() = default;  // null

  JsonType type() const;
  bool isNull() const { return bits_ == 0; }
  bool asBool() const { return tag() == kBool && (bits_ >> 3) != 0; }
  /// The number's value as a double, from its text (correctly rounded); 0 for no number.
  double asNumber() const;
  /// The number's text as it stood in the input ("1.0", "-0", "1e2"); empty for no number.
  std::string_view numberText() const;
  /// The decoded string; empty for no string. A NUL byte follows the last byte in memory, so
  /// data() can go to a system call that wants a C string (one with a NUL inside would be cut).
  std::string_view asString() const;
  /// The elements of an array; empty for anything else.
  std::span<const JsonValue> items() const;
  /// An object's members in order of first occurrence, a repeated name holding its last value;
  /// empty for anything else.
  std::span<const JsonMember> members() const;
  /// The member's value, or nullptr when the object has no such member (or this is no object).
  const JsonValue* find(std::string_view name) const;

 private:
  friend struct JsonAccess;  // the reader, in json_read.cc

  // A short string or number keeps its length in bits 3 to 5 and its bytes after the tag byte;
  // a boolean its value in bit 3; the others a pointer to an 8-aligned record.
  enum Tag : uint64_t { kNullTag, kBool, kShortString, kShortNumber, kString, kNumber, kArray, kObject };
  static constexpr uint64_t kTagBits = 7;

  Tag tag() const { return static_cast<Tag>(bits_ & kTagBits); }
  const unsigned char* record() const { return reinterpret_cast<const unsigned char*>(bits_ & ~kTagBits); }

  uint64_t bits_ = 0;
};

/// A member of an object: its name and its value.
class JsonMember {
 public:
  std::string_view name() const { return name_.asString(); }
  const JsonValue& value() const { return value_; }

 private:
  friend struct JsonAccess;
  JsonValue name_;
  JsonValue value_;
};

/// A read document: its top-level value, and the storage that every value in it points into.
/// Move-only; the storage goes when the document goes, in one sweep whatever the nesting.
class JsonDocument : public JsonValue {
 public:
  JsonDocument() = default;
  JsonDocument(JsonDocument&& other) noexcept;
  JsonDocument& operator=(JsonDocument&& other) noexcept;
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;
  ~JsonDocument();

 private:
  friend struct JsonAccess;
  struct Block;
  Block* blocks_ = nullptr;  // a chain, newest first
};

struct JsonReadOptions {
  /// true: bytes that are not valid UTF-8 inside a string, and escaped surrogates that do not form
  /// a pair, become U+FFFD. false: both are errors.
  bool replaceInvalidUnicode = true;
  /// true: a repeated member name keeps its last value. false: a repeated name is an error.
  bool allowDuplicateNames = true;
  /// Deepest nesting of arrays and objects accepted; deeper input is an error.
  size_t maxDepth = 1u << 20;
  /// When not empty and the text is an object: only top-level members of these names are built.
  /// The others are read by the same rules (so they still decide whether the text is JSON) but
  /// take no memory and do not appear in members(). Ignored without allowDuplicateNames, where a
  /// repeat must be found everywhere, so everything is built.
  std::span<const std::string_view> keepMembers = {};
  /// Arrays and objects opened at a nesting level above this (the top-level value is level 1)
  /// are read by the same rules but built empty: their type shows, their content does not.
  /// Ignored without allowDuplicateNames.
  size_t buildDepth = static_cast<size_t>(-1);
  /// A top-level member kept by keepMembers that is built to a depth of its own instead of
  /// buildDepth (the top-level value is level 1 here too).
  struct MemberDepth {
    std::string_view name;
    size_t buildDepth;
  };
  std::span<const MemberDepth> memberBuildDepths = {};
};

/// Reads exactly one JSON text (RFC 8259): white space is space, tab, LF and CR only; anything
/// after the value is an error; a number whose correctly rounded double is infinite is an error
/// (underflow is not). Duplicate names are found by sorting, so their cost does not depend on
/// what the names hash to. The error text is a short description for logs, never shown to users.
/// Running out of memory throws std::bad_alloc, as any allocation does.
Result<JsonDocument> readJson(std::string_view text, const JsonReadOptions& options = {});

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

/// Where writeJsonString hands its pieces; data is valid only during the call.
using JsonPieceSink = void (*)(void* context, const char* data, size_t size);

/// Writes s as JsonWriter::string does (without the HTML-safe escapes), quotation marks included,
/// handing it to sink in pieces of at most 9 KiB as they are made: for a text too long to be held
/// a second time. Allocates nothing.
void writeJsonString(std::string_view s, JsonPieceSink sink, void* context);

/// writeJsonString for text that its caller knows to be valid UTF-8 (a Swift String's bytes, say):
/// the same output for such text, made faster, since only the ASCII bytes are looked at. Bytes that
/// are not UTF-8 are copied into the output unchanged rather than replaced: a caller that cannot
/// vouch for its text uses writeJsonString.
void writeUtf8JsonString(std::string_view s, JsonPieceSink sink, void* context);

}  // namespace px
