#include "common/json.h"

#include <locale.h>
#include <stdlib.h>
#ifdef __APPLE__
#include <xlocale.h>
#endif
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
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
};

constexpr ByteTables makeTables() {
  ByteTables t;
  for (int c = 0; c < 256; ++c) {
    t.hex[c] = -1;
    t.plainInString[c] = c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
  }
  for (unsigned char c : {' ', '\t', '\n', '\r'}) t.space[c] = true;
  for (int c = '0'; c <= '9'; ++c) t.hex[c] = static_cast<int8_t>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c) t.hex[c] = static_cast<int8_t>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c) t.hex[c] = static_cast<int8_t>(c - 'A' + 10);
  return t;
}

constexpr ByteTables kTables = makeTables();

bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Skips printable ASCII other than '"' and '\\' 16 bytes at a time, stopping at the first byte
// that needs a look; the byte loop after it handles that byte and the last few. The vector
// extension compiles to plain SIMD compares on both gcc and clang; the lane order of the mask
// assumes a little-endian target (x86-64, arm64).
typedef unsigned char Bytes16 __attribute__((vector_size(16)));

inline const unsigned char* skipPlainWords(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 16) {
    Bytes16 v;
    std::memcpy(&v, p, 16);
    auto stop = (v < 0x20) | (v >= 0x80) | (v == '"') | (v == '\\');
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
        p_ = skipPlainWords(p_, end_);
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

// What the writer puts out for an ASCII byte that stops a run; always copied as 8 bytes, of which
// the first `length` count.
struct Escape {
  char text[7];
  uint8_t length;
};

constexpr std::array<Escape, 128> makeEscapes() {
  constexpr char kHex[] = "0123456789abcdef";
  std::array<Escape, 128> t{};
  for (int c = 0; c < 128; ++c) {
    Escape& e = t[static_cast<size_t>(c)];
    char simple = 0;
    switch (c) {
      case '"': simple = '"'; break;
      case '\\': simple = '\\'; break;
      case '\b': simple = 'b'; break;
      case '\f': simple = 'f'; break;
      case '\n': simple = 'n'; break;
      case '\r': simple = 'r'; break;
      case '\t': simple = 't'; break;
    }
    if (simple) {
      e = {{'\\', simple}, 2};
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {  // the last three stop HTML-safe runs only
      e = {{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]}, 6};
    } else {
      e = {{static_cast<char>(c)}, 1};
    }
  }
  return t;
}

constexpr std::array<Escape, 128> kEscapes = makeEscapes();

// A lead byte's sequence length (0: never a lead) and the range of the byte after it, lo..lo+span;
// the bytes after that are always 80..BF. The same rules as stepUtf8, as a table.
struct Lead {
  uint8_t length;
  uint8_t lo;
  uint8_t span;
};

constexpr std::array<Lead, 256> makeLeads() {
  std::array<Lead, 256> t{};
  for (int b = 0xC2; b <= 0xF4; ++b) {
    Lead& l = t[static_cast<size_t>(b)];
    l = {static_cast<uint8_t>(b <= 0xDF ? 2 : b <= 0xEF ? 3 : 4), 0x80, 0x3F};
    if (b == 0xE0) l.lo = 0xA0, l.span = 0x1F;
    if (b == 0xED) l.span = 0x1F;
    if (b == 0xF0) l.lo = 0x90, l.span = 0x2F;
    if (b == 0xF4) l.span = 0x0F;
  }
  return t;
}

constexpr std::array<Lead, 256> kLeads = makeLeads();

typedef signed char SignedBytes16 __attribute__((vector_size(16)));

// Bit i set when the top bit of byte i is (a comparison result is all ones or all zeros).
inline unsigned topBits(SignedBytes16 v) {
#if defined(__SSE2__)
  return static_cast<unsigned>(_mm_movemask_epi8(reinterpret_cast<__m128i>(v)));
#else
  // Gathers the top bit of each byte of a half into one byte (little-endian lane order).
  uint64_t halves[2];
  std::memcpy(halves, &v, 16);
  constexpr uint64_t kTops = 0x8080808080808080u, kGather = 0x0002040810204081u;
  return static_cast<unsigned>(((halves[0] & kTops) * kGather) >> 56) |
         static_cast<unsigned>(((halves[1] & kTops) * kGather) >> 56) << 8;
#endif
}

inline Bytes16 load16(const unsigned char* p) {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  return v;
}

// All ones for each byte that cannot be copied as it is: a control character, '"', '\\', any byte
// of a multi-byte character (checked separately), and for HTML-safe output '<', '>' and '&'.
template <bool kHtml>
inline SignedBytes16 stopBytes(Bytes16 v) {
  SignedBytes16 stop = (reinterpret_cast<SignedBytes16>(v) < 0x20) | (v == '"') | (v == '\\');
  if constexpr (kHtml) stop |= (v == '<') | (v == '>') | (v == '&');
  return stop;
}

template <bool kHtml>
inline unsigned stopMask(Bytes16 v) {
  return topBits(stopBytes<kHtml>(v));
}

// True when p starts a valid multi-byte character, lead being kLeads[*p]; 4 bytes must be
// readable at p. The same rules as stepUtf8, from a table.
inline bool validCharacter(const unsigned char* p, Lead lead) {
  return lead.length != 0 && static_cast<uint8_t>(p[1] - lead.lo) <= lead.span &&
         (lead.length < 3 || (p[2] & 0xC0) == 0x80) && (lead.length < 4 || (p[3] & 0xC0) == 0x80);
}

inline bool isLineOrParagraphSeparator(const unsigned char* p) {  // U+2028, U+2029
  return p[0] == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9);
}

// Writes the multi-byte character or broken sequence at p: a valid character as it is (U+2028 and
// U+2029 escaped for HTML-safe output), a broken one's maximal invalid subpart as U+FFFD. Returns
// the input bytes covered; at most 6 bytes are written at o.
template <bool kHtml>
inline size_t writeCharacter(const unsigned char* p, const unsigned char* end, char*& o) {
  if (kHtml && end - p >= 3 && isLineOrParagraphSeparator(p)) {
    std::memcpy(o, p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
    o += 6;
    return 3;
  }
  Utf8Step step = stepUtf8(p, end);
  if (step.valid) {
    std::memcpy(o, p, step.length);
    o += step.length;
  } else {
    std::memcpy(o, kReplacement, 3);
    o += 3;
  }
  return step.length;
}

// Quotes the 16 bytes at p into o, with at least 64 input bytes left at p: the step for the blocks
// the wide step below declines and for the last 127 bytes or fewer. The stops of the block
// come from one mask, so finding the next one never waits for the previous escape to be written:
// each run of plain bytes is copied with one 16-byte store, each escape with one 8-byte store. A
// valid multi-byte character stays inside its run. Returns the bytes consumed: 16, or up to 19
// when a character or a broken sequence crosses the end of the block. Writes at most 160 bytes
// past o.
template <bool kHtml>
inline size_t quoteBlock(const unsigned char* p, const unsigned char* end, char*& o) {
  Bytes16 v;
  std::memcpy(&v, p, 16);
  unsigned mask = stopMask<kHtml>(v);
  if (mask == 0) {
    std::memcpy(o, &v, 16);
    o += 16;
    return 16;
  }
  size_t run = 0;   // where the plain bytes not yet written begin
  size_t next = 16;  // where the next block begins
  while (mask != 0) {
    const auto at = static_cast<size_t>(__builtin_ctz(mask));
    const unsigned c = p[at];
    size_t after;
    if (c < 0x80) {
      std::memcpy(o, p + run, 16);
      o += at - run;
      std::memcpy(o, &kEscapes[c], 8);
      o += kEscapes[c].length;
      run = after = at + 1;
    } else if (const Lead lead = kLeads[c];
               validCharacter(p + at, lead) && !(kHtml && isLineOrParagraphSeparator(p + at))) {
      after = at + lead.length;  // stays in the run
    } else {
      std::memcpy(o, p + run, 16);
      o += at - run;
      run = after = at + writeCharacter<kHtml>(p + at, end, o);
    }
    if (after >= 16) {
      next = after;
      break;
    }
    mask &= ~0u << after;
  }
  // The rest of the run: at most 19 bytes, so two 16-byte stores.
  std::memcpy(o, p + run, 16);
  std::memcpy(o + 16, p + run + 16, 16);
  o += next - run;
  return next;
}

// Quotes the 64 bytes at p into o when their multi-byte characters are all valid (and, for
// HTML-safe output, none is U+2028 or U+2029), with at least 128 input bytes left at p. Validity
// is checked for the whole block at once from bit masks: every lead byte asks for as many
// continuation bytes as its sequence needs, and the block is valid when exactly the asked-for
// bytes are continuations, no byte is a lead that never starts a character, and the second byte
// after E0, ED, F0 and F4 lies in its narrower range. A character that starts in the block and
// ends past it is left for the next block. Sets consumed (61 to 64) and returns true, or returns
// false having written nothing, for the careful step to take over. Writes at most 448 bytes past o.
template <bool kHtml>
inline bool quoteWideBlock(const unsigned char* p, char*& o, size_t& consumed) {
  uint64_t escape = 0, high = 0;
  for (int k = 0; k < 4; ++k) {
    const Bytes16 v = load16(p + 16 * k);
    const SignedBytes16 isHigh = reinterpret_cast<SignedBytes16>(v) < 0;
    escape |= uint64_t{topBits(stopBytes<kHtml>(v) & ~isHigh)} << 16 * k;
    high |= uint64_t{topBits(isHigh)} << 16 * k;
  }
  consumed = 64;
  if (high != 0) {
    uint64_t continuation = 0, from3 = 0, from4 = 0, rare = 0, bad = 0;
    for (int k = 0; k < 4; ++k) {
      // As signed bytes, 80..FF are -128..-1 in the same order, so one compare tests a range; where
      // it also holds for ASCII, the mask is cut down to high bytes.
      const auto v = reinterpret_cast<SignedBytes16>(load16(p + 16 * k));
      const auto n = reinterpret_cast<SignedBytes16>(load16(p + 16 * k + 1));
      // Leads that never start a character (C0, C1, F5..FF) or that narrow the byte after them
      // (E0, ED, F4): few in most text, so they are looked at one by one below. F0 starts every
      // emoji, so its narrower range (90..BF next) is checked here.
      rare |= uint64_t{topBits(((v | 1) == -63) | (v > -13) | (v == -32) | (v == -19))} << 16 * k;
      SignedBytes16 wrong = (v == -16) & (n < -112);
      if constexpr (kHtml) {
        const auto after = reinterpret_cast<SignedBytes16>(load16(p + 16 * k + 2));
        wrong |= (v == -30) & (n == -128) & ((after | 1) == -87);  // E2 80 A8 or E2 80 A9
      }
      bad |= topBits(wrong);
      continuation |= uint64_t{topBits(v < -64)} << 16 * k;  // 80..BF
      from3 |= uint64_t{topBits(v > -33)} << 16 * k;          // E0..FF
      from4 |= uint64_t{topBits(v > -17)} << 16 * k;          // F0..FF
    }
    rare &= high, from3 &= high, from4 &= high;
    if (bad != 0) return false;
    for (; rare != 0; rare &= rare - 1) {
      const auto at = static_cast<size_t>(__builtin_ctzll(rare));
      const Lead l = kLeads[p[at]];
      if (l.length == 0 || static_cast<uint8_t>(p[at + 1] - l.lo) > l.span) return false;
    }
    const uint64_t lead = high & ~continuation;
    uint64_t keep = ~uint64_t{0};
    if ((lead >> 63) | (from3 >> 62) | (from4 >> 61)) {
      // The last lead's character runs past the block; it starts the next one.
      consumed = static_cast<size_t>(63 - __builtin_clzll(lead));
      keep = (uint64_t{1} << consumed) - 1;
    }
    const uint64_t wanted = (lead & keep) << 1 | (from3 & keep) << 2 | (from4 & keep) << 3;
    if (((wanted ^ continuation) & keep) != 0 || (wanted & ~keep) != 0) return false;
    escape &= keep;
  }
  size_t run = 0;
  while (escape != 0) {
    const auto at = static_cast<size_t>(__builtin_ctzll(escape));
    std::memcpy(o, p + run, 32);
    if (at - run > 32) std::memcpy(o + 32, p + run + 32, 32);
    o += at - run;
    std::memcpy(o, &kEscapes[p[at]], 8);
    o += kEscapes[p[at]].length;
    run = at + 1;
    escape &= escape - 1;
  }
  std::memcpy(o, p + run, 64);
  o += consumed - run;
  return true;
}

// Text goes out through a buffer on the stack, which the block step may overrun by kSlack bytes.
constexpr size_t kBufferSize = 8192;
constexpr size_t kSlack = 1024;

template <bool kHtml>
void appendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  // Enough for text with a few escapes, plus what a caller typically closes a line with, so that
  // neither the last part of the text nor a closing "}\n" makes the whole output move again.
  ensureRoom(out, s.size() + s.size() / 8 + 64);
  out.push_back('"');
  char buffer[kBufferSize + kSlack];
  char* o = buffer;
  for (;;) {
    if (o >= buffer + kBufferSize) {
      out.append(buffer, static_cast<size_t>(o - buffer));
      o = buffer;
    }
    const auto left = end - p;
    if (left < 64) break;
    size_t consumed;
    if (left < 128 || !quoteWideBlock<kHtml>(p, o, consumed)) {
      consumed = quoteBlock<kHtml>(p, end, o);
    }
    p += consumed;
  }
  // The last bytes, one stop at a time (copies stay within the input).
  while (p < end) {
    if (o >= buffer + kBufferSize) {
      out.append(buffer, static_cast<size_t>(o - buffer));
      o = buffer;
    }
    const auto* plain = p;
    while (plain < end && *plain >= 0x20 && *plain < 0x80 && *plain != '"' && *plain != '\\' &&
           !(kHtml && (*plain == '<' || *plain == '>' || *plain == '&'))) {
      ++plain;
    }
    std::memcpy(o, p, static_cast<size_t>(plain - p));
    o += plain - p;
    p = plain;
    if (p == end) break;
    const unsigned c = *p;
    if (c < 0x80) {
      std::memcpy(o, &kEscapes[c], 8);
      o += kEscapes[c].length;
      ++p;
    } else {
      p += writeCharacter<kHtml>(p, end, o);
    }
  }
  out.append(buffer, static_cast<size_t>(o - buffer));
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
