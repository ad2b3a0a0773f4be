#include "common/json.h"

#include <locale.h>
#include <stdlib.h>
#ifdef __APPLE__
#include <xlocale.h>
#endif

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <unordered_map>

namespace px {

namespace {

// The "C" locale, so that the decimal point is always "." whatever setlocale a caller made.
// Null only if the system could not make it; the callers then fall back to the global locale.
locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// strtod_l is declared by <xlocale.h> on macOS and by <stdlib.h> (with _GNU_SOURCE) on Linux.
double parseDouble(const char* text) {
  locale_t loc = cLocale();
  return loc ? strtod_l(text, nullptr, loc) : strtod(text, nullptr);
}

// One step over a UTF-8 sequence: a valid sequence's length, or the length of the maximal invalid
// subpart (at least 1) that a single U+FFFD replaces. A byte outside the expected continuation
// range is never part of a broken sequence, so a quotation mark or backslash is never swallowed.
struct Utf8Step {
  size_t length;
  bool valid;
};

Utf8Step stepUtf8(const unsigned char* p, const unsigned char* end) {
  unsigned b0 = p[0];
  size_t need;
  unsigned lo = 0x80, hi = 0xBF;  // range of the second byte; later ones are always 80..BF
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2, lo = 0xA0;  // no overlong three-byte forms
  } else if (b0 >= 0xE1 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xED) hi = 0x9F;  // no encoded surrogates
  } else if (b0 == 0xF0) {
    need = 3, lo = 0x90;  // no overlong four-byte forms
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3, hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  for (size_t i = 1; i <= need; ++i) {
    if (p + i >= end || p[i] < lo || p[i] > hi) return {i, false};
    lo = 0x80, hi = 0xBF;
  }
  return {need + 1, true};
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

void appendUtf8(std::string& out, uint32_t cp) {
  char buf[4];
  size_t n;
  if (cp < 0x80) {
    buf[0] = static_cast<char>(cp), n = 1;
  } else if (cp < 0x800) {
    buf[0] = static_cast<char>(0xC0 | (cp >> 6));
    buf[1] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    buf[0] = static_cast<char>(0xE0 | (cp >> 12));
    buf[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[2] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    buf[0] = static_cast<char>(0xF0 | (cp >> 18));
    buf[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    buf[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    buf[3] = static_cast<char>(0x80 | (cp & 0x3F));
    n = 4;
  }
  out.append(buf, n);
}

struct ByteTables {
  bool space[256] = {};
  bool plainInString[256] = {};  // copied unchanged by the reader
  int8_t hex[256] = {};          // -1: not a hex digit
  bool writerSafe[256] = {};     // copied unchanged by the writer
  bool writerSafeHtml[256] = {};
};

constexpr ByteTables makeTables() {
  ByteTables t;
  for (int c = 0; c < 256; ++c) {
    t.hex[c] = -1;
    t.plainInString[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
    t.writerSafe[c] = t.plainInString[c];
    t.writerSafeHtml[c] = t.plainInString[c] && c != '<' && c != '>' && c != '&';
  }
  for (unsigned char c : {' ', '\t', '\n', '\r'}) t.space[c] = true;
  for (int c = '0'; c <= '9'; ++c) t.hex[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t.hex[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t.hex[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}

constexpr ByteTables kTables = makeTables();

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Skips printable ASCII other than '"' and '\\' (and, for HTML-safe output, other than '<', '>' and
// '&') 16 bytes at a time, stopping at the first byte that needs a look; the byte loops after it
// handle that byte and the last few. The vector extension compiles to plain SIMD compares on both
// gcc and clang; the lane order of the mask assumes a little-endian target (x86-64, arm64).
typedef unsigned char Bytes16 __attribute__((vector_size(16)));

template <bool kHtml>
inline const unsigned char* skipPlainWords(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 16) {
    Bytes16 v;
    std::memcpy(&v, p, 16);
    auto stop = (v < 0x20) | (v >= 0x80) | (v == '"') | (v == '\\');
    if constexpr (kHtml) stop |= (v == '<') | (v == '>') | (v == '&');
    uint64_t halves[2];
    std::memcpy(halves, &stop, 16);
    if (halves[0]) return p + __builtin_ctzll(halves[0]) / 8;
    if (halves[1]) return p + 8 + __builtin_ctzll(halves[1]) / 8;
    p += 16;
  }
  return p;
}

}  // namespace

// Everything that needs the value's private parts.
struct JsonAccess {
  static bool hasChildren(const JsonValue& v) { return !v.items_.empty() || !v.members_.empty(); }

  // Moves the nested children of v onto pending, leaving v without children.
  static void detachChildren(JsonValue& v, std::vector<JsonValue>& pending) {
    for (JsonValue& item : v.items_) {
      if (hasChildren(item)) pending.push_back(std::move(item));
    }
    v.items_.clear();
    for (JsonValue::Member& m : v.members_) {
      if (hasChildren(m.second)) pending.push_back(std::move(m.second));
    }
    v.members_.clear();
  }

  // Frees the tree below v with a work list instead of recursion: every value is emptied of its
  // children before it is destroyed, so no destructor ever runs more than one level deep.
  static void releaseChildren(JsonValue& v) {
    std::vector<JsonValue> pending;
    detachChildren(v, pending);
    while (!pending.empty()) {
      JsonValue next = std::move(pending.back());
      pending.pop_back();
      detachChildren(next, pending);
    }
  }

  static JsonValue number(double d, std::string text) {
    JsonValue v;
    v.type_ = JsonType::kNumber;
    v.number_ = d;
    v.text_ = std::move(text);
    return v;
  }
};

JsonValue JsonValue::boolean(bool b) {
  JsonValue v;
  v.type_ = JsonType::kBool;
  v.bool_ = b;
  return v;
}

JsonValue JsonValue::number(double d) {
  JsonValue v;
  v.type_ = JsonType::kNumber;
  v.number_ = d;
  return v;
}

JsonValue JsonValue::string(std::string s) {
  JsonValue v;
  v.type_ = JsonType::kString;
  v.text_ = std::move(s);
  return v;
}

JsonValue JsonValue::array(std::vector<JsonValue> items) {
  JsonValue v;
  v.type_ = JsonType::kArray;
  v.items_ = std::move(items);
  return v;
}

JsonValue JsonValue::object(std::vector<Member> members) {
  JsonValue v;
  v.type_ = JsonType::kObject;
  v.members_ = std::move(members);
  return v;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
  if (this == &other) return *this;
  // Take other first: it may live inside this value's own tree, which is freed next.
  JsonValue taken(std::move(other));
  JsonAccess::releaseChildren(*this);
  type_ = taken.type_;
  bool_ = taken.bool_;
  number_ = taken.number_;
  text_ = std::move(taken.text_);
  items_ = std::move(taken.items_);
  members_ = std::move(taken.members_);
  return *this;
}

JsonValue::~JsonValue() {
  if (JsonAccess::hasChildren(*this)) JsonAccess::releaseChildren(*this);
}

const JsonValue* JsonValue::find(std::string_view name) const {
  for (const Member& m : members_) {
    if (m.first == name) return &m.second;
  }
  return nullptr;
}

namespace {

// An iterative reader: open arrays and objects are frames over two shared stacks, one of finished
// values and one of member names, so nesting costs a few words per level and no call depth.
class Reader {
 public:
  Reader(std::string_view text, const JsonReadOptions& options)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        options_(options) {
    // A value with its separator takes two bytes or more, so the value stack of most inputs never
    // grows and moves; the cap bounds the (largely untouched) reservation for big inputs.
    values_.reserve(std::min<size_t>(text.size() / 2 + 1, 1u << 17));
  }

  Result<JsonValue> read() {
    for (;;) {
      skipSpace();
      bool needValue = false;
      if (Error err = readValue(needValue)) return err;
      if (needValue) continue;
      // A value is complete: close containers or move on to the next element.
      for (;;) {
        skipSpace();
        if (frames_.empty()) {
          if (p_ != end_) return fail("unexpected text after the value");
          return std::move(values_.back());
        }
        if (p_ == end_) return fail("unexpected end of input");
        bool object = frames_.back().object;
        if (*p_ == ',') {
          ++p_;
          if (object) {
            skipSpace();
            if (Error err = readName()) return err;
          }
          break;
        }
        if (*p_ != (object ? '}' : ']')) return fail(object ? "expected ',' or '}'" : "expected ',' or ']'");
        ++p_;
        if (Error err = closeFrame()) return err;
      }
    }
  }

 private:
  struct Frame {
    size_t valueStart;
    size_t nameStart;
    bool object;
  };

  Error fail(const char* what) const {
    return Error(std::string(what) + " at offset " + std::to_string(p_ - begin_));
  }

  void skipSpace() {
    while (p_ < end_ && kTables.space[*p_]) ++p_;
  }

  bool startsWith(std::string_view word) const {
    return static_cast<size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0;
  }

  // Reads the value at p_. For a non-empty array or object it opens a frame (having read the first
  // member name) and sets needValue, since the first element comes next.
  Error readValue(bool& needValue) {
    if (p_ == end_) return fail("unexpected end of input");
    switch (*p_) {
      case '[':
      case '{': {
        bool object = *p_ == '{';
        if (frames_.size() >= options_.maxDepth) return fail("nesting too deep");
        frames_.push_back({values_.size(), names_.size(), object});
        ++p_;
        skipSpace();
        if (p_ < end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          return closeFrame();
        }
        needValue = true;
        return object ? readName() : Error();
      }
      case '"': {
        ++p_;
        std::string s;
        if (Error err = readString(s)) return err;
        values_.push_back(JsonValue::string(std::move(s)));
        return Error();
      }
      case 't':
        return readLiteral("true", JsonValue::boolean(true));
      case 'f':
        return readLiteral("false", JsonValue::boolean(false));
      case 'n':
        return readLiteral("null", JsonValue());
      default:
        if (*p_ == '-' || isDigit(*p_)) return readNumber();
        return fail("unexpected character");
    }
  }

  Error readLiteral(std::string_view word, JsonValue v) {
    if (!startsWith(word)) return fail("unexpected character");
    p_ += word.size();
    values_.push_back(std::move(v));
    return Error();
  }

  // A member name and its colon, leaving p_ at the value.
  Error readName() {
    if (p_ == end_ || *p_ != '"') return fail("expected a member name");
    ++p_;
    names_.emplace_back();
    if (Error err = readString(names_.back())) return err;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return fail("expected ':'");
    ++p_;
    skipSpace();
    return Error();
  }

  Error readNumber() {
    const unsigned char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ < end_ && *p_ == '0') {
      ++p_;
    } else if (p_ < end_ && isDigit(*p_)) {
      while (p_ < end_ && isDigit(*p_)) ++p_;
    } else {
      return fail("invalid number");
    }
    size_t intDigits = static_cast<size_t>(p_ - start) - negative;
    bool whole = true;
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      whole = false;
      if (p_ == end_ || !isDigit(*p_)) return fail("invalid number");
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      whole = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !isDigit(*p_)) return fail("invalid number");
      while (p_ < end_ && isDigit(*p_)) ++p_;
    }
    std::string text(reinterpret_cast<const char*>(start), static_cast<size_t>(p_ - start));
    double d;
    if (whole && intDigits <= 15) {
      // Exact in a double, so no rounding question arises.
      uint64_t n = 0;
      for (const unsigned char* q = start + negative; q < p_; ++q) n = n * 10 + (*q - '0');
      d = static_cast<double>(n);
      if (negative) d = -d;
    } else {
      // strtod rounds correctly; ERANGE on underflow gives a finite value, which is fine.
      d = parseDouble(text.c_str());
      if (std::isinf(d)) {
        p_ = start;
        return fail("number out of range");
      }
    }
    values_.push_back(JsonAccess::number(d, std::move(text)));
    return Error();
  }

  // Reads a string body after its opening quotation mark, through the closing one.
  Error readString(std::string& out) {
    const bool replace = options_.replaceInvalidUnicode;
    for (;;) {
      const unsigned char* run = p_;
      while (p_ < end_) {
        p_ = skipPlainWords<false>(p_, end_);
        if (p_ == end_) break;
        if (kTables.plainInString[*p_]) {
          ++p_;
        } else if (*p_ >= 0x80) {
          Utf8Step step = stepUtf8(p_, end_);
          if (!step.valid) break;
          p_ += step.length;
        } else {
          break;
        }
      }
      out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
      if (p_ == end_) return fail("unterminated string");
      unsigned char c = *p_;
      if (c == '"') {
        ++p_;
        return Error();
      }
      if (c == '\\') {
        if (Error err = readEscape(out)) return err;
        continue;
      }
      if (c < 0x20) return fail("control character in string");
      if (!replace) return fail("invalid UTF-8 in string");
      out.append(kReplacement, 3);
      p_ += stepUtf8(p_, end_).length;
    }
  }

  bool readHex4(const unsigned char* q, uint32_t& cp) const {
    if (end_ - q < 4) return false;
    cp = 0;
    for (int i = 0; i < 4; ++i) {
      int8_t h = kTables.hex[q[i]];
      if (h < 0) return false;
      cp = cp << 4 | static_cast<uint32_t>(h);
    }
    return true;
  }

  Error readEscape(std::string& out) {
    const unsigned char* at = p_;
    ++p_;
    if (p_ == end_) return fail("unterminated string");
    char simple = 0;
    switch (*p_) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '/': simple = '/'; break;
      case 'b': simple = '\b'; break;
      case 'f': simple = '\f'; break;
      case 'n': simple = '\n'; break;
      case 'r': simple = '\r'; break;
      case 't': simple = '\t'; break;
      case 'u': break;
      default: return fail("invalid escape");
    }
    if (simple) {
      out.push_back(simple);
      ++p_;
      return Error();
    }
    uint32_t cp;
    if (!readHex4(p_ + 1, cp)) return fail("invalid \\u escape");
    p_ += 5;
    bool unpaired = false;
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      uint32_t low;
      if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u' && readHex4(p_ + 2, low) && low >= 0xDC00 &&
          low <= 0xDFFF) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        p_ += 6;
      } else {
        unpaired = true;  // whatever follows is read on its own, even another high surrogate
      }
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      unpaired = true;
    }
    if (unpaired) {
      if (!options_.replaceInvalidUnicode) {
        p_ = at;
        return fail("unpaired surrogate escape");
      }
      cp = 0xFFFD;
    }
    appendUtf8(out, cp);
    return Error();
  }

  Error closeFrame() {
    Frame f = frames_.back();
    frames_.pop_back();
    auto firstValue = values_.begin() + static_cast<ptrdiff_t>(f.valueStart);
    if (!f.object) {
      std::vector<JsonValue> items(std::make_move_iterator(firstValue), std::make_move_iterator(values_.end()));
      values_.erase(firstValue, values_.end());
      values_.push_back(JsonValue::array(std::move(items)));
      return Error();
    }
    auto firstName = names_.begin() + static_cast<ptrdiff_t>(f.nameStart);
    size_t n = names_.size() - f.nameStart;
    std::vector<JsonValue::Member> members;
    if (n <= 8) {
      members.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        auto same = std::find_if(members.begin(), members.end(),
                                 [&](const JsonValue::Member& m) { return m.first == firstName[i]; });
        if (same == members.end()) {
          members.emplace_back(std::move(firstName[i]), std::move(firstValue[i]));
        } else if (options_.allowDuplicateNames) {
          same->second = std::move(firstValue[i]);
        } else {
          return fail("duplicate member name");
        }
      }
    } else {
      // A hash index keeps big objects linear: slot[i] is the position of name i's first occurrence.
      std::unordered_map<std::string_view, size_t> index;
      index.reserve(n);
      std::vector<size_t> slot(n);
      size_t count = 0;
      for (size_t i = 0; i < n; ++i) {
        auto [it, added] = index.try_emplace(firstName[i], count);
        slot[i] = added ? count++ : it->second;
      }
      if (count != n && !options_.allowDuplicateNames) return fail("duplicate member name");
      index.clear();  // its views point into the names, which move next
      members.reserve(count);
      for (size_t i = 0; i < n; ++i) {
        if (slot[i] == members.size()) {  // first occurrences come in slot order
          members.emplace_back(std::move(firstName[i]), std::move(firstValue[i]));
        } else {
          members[slot[i]].second = std::move(firstValue[i]);  // a later value replaces an earlier one
        }
      }
    }
    names_.erase(firstName, names_.end());
    values_.erase(firstValue, values_.end());
    values_.push_back(JsonValue::object(std::move(members)));
    return Error();
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  const JsonReadOptions& options_;
  std::vector<Frame> frames_;
  std::vector<JsonValue> values_;
  std::vector<std::string> names_;
};

}  // namespace

Result<JsonValue> readJson(std::string_view text, const JsonReadOptions& options) {
  return Reader(text, options).read();
}

namespace {

// Grows geometrically: libc++'s reserve() allocates exactly what is asked, so reserving a little
// more for every string would copy the whole output again each time.
void ensureRoom(std::string& s, size_t extra) {
  size_t need = s.size() + extra;
  if (need > s.capacity()) s.reserve(std::max(need, s.capacity() * 2));
}

template <bool kHtml>
void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const bool* safe = kHtml ? kTables.writerSafeHtml : kTables.writerSafe;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  ensureRoom(out, s.size() + 2);
  out.push_back('"');
  while (p < end) {
    // Runs of bytes that need nothing, valid multi-byte characters included, go out in one append.
    const unsigned char* run = p;
    while (p < end) {
      p = skipPlainWords<kHtml>(p, end);
      if (p == end) break;
      if (safe[*p]) {
        ++p;
        continue;
      }
      if (*p < 0x80) break;
      Utf8Step step = stepUtf8(p, end);
      if (!step.valid) break;
      if (kHtml && step.length == 3 && p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
        break;
      }
      p += step.length;
    }
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    unsigned char c = *p;
    if (c >= 0x80) {
      Utf8Step step = stepUtf8(p, end);
      if (step.valid) {
        out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");  // the only valid character stopping a run
      } else {
        out.append(kReplacement, 3);
      }
      p += step.length;
      continue;
    }
    ++p;
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\b': out.append("\\b"); break;
      case '\f': out.append("\\f"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      default: {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      }
    }
  }
  out.push_back('"');
}

}  // namespace

void JsonWriter::separate() {
  if (needComma_) out_.push_back(',');
}

void JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  needComma_ = false;
}

void JsonWriter::endObject() {
  out_.push_back('}');
  needComma_ = true;
}

void JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  needComma_ = false;
}

void JsonWriter::endArray() {
  out_.push_back(']');
  needComma_ = true;
}

void JsonWriter::key(std::string_view name) {
  separate();
  quoted(name);
  out_.push_back(':');
  needComma_ = false;
}

void JsonWriter::string(std::string_view value) {
  separate();
  quoted(value);
  needComma_ = true;
}

void JsonWriter::integer(int64_t value) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, static_cast<size_t>(r.ptr - buf));
  needComma_ = true;
}

void JsonWriter::number(double value) {
  separate();
  needComma_ = true;
  if (!std::isfinite(value)) {
    out_.append("null");
    return;
  }
  if (value == 0 && std::signbit(value)) {
    out_.append("-0");
    return;
  }
  if (value == std::trunc(value) && std::fabs(value) < 9007199254740992.0) {  // 2^53: exact
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(value));
    out_.append(buf, static_cast<size_t>(r.ptr - buf));
    return;
  }
  // printf's decimal point follows the thread's locale, so format under the "C" locale.
  char buf[40];
  locale_t loc = cLocale();
  locale_t old = loc ? uselocale(loc) : static_cast<locale_t>(0);
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(buf, sizeof buf, "%.*g", precision, value);
    if (parseDouble(buf) == value) break;
  }
  if (loc) uselocale(old);
  out_.append(buf);
}

void JsonWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  needComma_ = true;
}

void JsonWriter::null() {
  separate();
  out_.append("null");
  needComma_ = true;
}

void JsonWriter::quoted(std::string_view s) {
  if (options_.htmlSafe) {
    appendQuoted<true>(out_, s);
  } else {
    appendQuoted<false>(out_, s);
  }
}

}  // namespace px
