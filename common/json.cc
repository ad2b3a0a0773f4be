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
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <numeric>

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

// Writes cp as UTF-8 at out (room for 4 bytes); returns the bytes written.
size_t encodeUtf8(uint32_t cp, unsigned char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<unsigned char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    out[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    out[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
  out[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  return 4;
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

namespace {

static_assert(std::endian::native == std::endian::little,
              "a short string or number keeps its text in the bytes after the tag byte");

// Where the closing quotation mark of a string body stands (end when there is none), and an upper
// bound on the bytes at or above 0x80 before it. Escapes are stepped over, not checked.
struct StringExtent {
  const unsigned char* close;
  size_t high;
};

StringExtent measureString(const unsigned char* p, const unsigned char* end) {
  size_t high = 0;
  for (;;) {
    while (end - p >= 16) {
      Bytes16 v;
      std::memcpy(&v, p, 16);
      auto stop = (v == '"') | (v == '\\');
      auto upper = v >= 0x80;
      uint64_t stops[2], uppers[2];
      std::memcpy(stops, &stop, 16);
      std::memcpy(uppers, &upper, 16);
      high += static_cast<size_t>(std::popcount(uppers[0]) + std::popcount(uppers[1])) / 8;
      if ((stops[0] | stops[1]) != 0) {
        p += stops[0] ? std::countr_zero(stops[0]) / 8 : 8 + std::countr_zero(stops[1]) / 8;
        break;
      }
      p += 16;
    }
    while (p < end && *p != '"' && *p != '\\') high += *p++ >= 0x80;
    if (p == end || *p == '"') return {p, high};
    if (end - p < 2) return {end, high};
    p += 2;  // a backslash and the byte it escapes
  }
}

// String sinks for the decoder: one keeps nothing (text that is only checked), one writes into
// room that measureString showed to be large enough.
struct Discard {
  void append(const unsigned char*, size_t) {}
  void push(unsigned char) {}
  void appendUtf8(uint32_t) {}
};

struct Fill {
  unsigned char* out;
  void append(const unsigned char* p, size_t n) {
    std::memcpy(out, p, n);
    out += n;
  }
  void push(unsigned char c) { *out++ = c; }
  void appendUtf8(uint32_t cp) { out += encodeUtf8(cp, out); }
};

// The double of a number text that the reader accepted; text must be NUL-terminated.
double numberValue(const char* text, size_t length) {
  const char* p = text;
  bool negative = *p == '-';
  if (negative) ++p;
  const char* digits = p;
  while (isDigit(static_cast<unsigned char>(*p))) ++p;
  if (p == text + length && p - digits <= 15) {
    // Exact in a double, so no rounding question arises.
    uint64_t n = 0;
    for (const char* q = digits; q < p; ++q) n = n * 10 + static_cast<uint64_t>(*q - '0');
    double d = static_cast<double>(n);
    return negative ? -d : d;
  }
  // strtod rounds correctly; ERANGE on underflow gives a finite value, which is fine.
  return parseDouble(text);
}

constexpr size_t roundUp8(size_t n) { return (n + 7) & ~size_t{7}; }

// The record of every empty string, array and object: a zero length or count, then a NUL.
alignas(16) constexpr uint64_t kEmptyRecord[2] = {0, 0};

}  // namespace

// A document's storage: blocks handed out front to back in 8-byte steps, freed all at once.
struct JsonDocument::Block {
  Block* next;
  size_t size;  // bytes after this header
  unsigned char* data() { return reinterpret_cast<unsigned char*>(this + 1); }
};

static_assert(sizeof(JsonValue) == 8 && sizeof(JsonMember) == 16);

// Everything that needs the values' private parts: records, the arena, the reader.
struct JsonAccess {
  using Tag = JsonValue::Tag;
  using Block = JsonDocument::Block;

  static JsonValue withBits(uint64_t bits) {
    JsonValue v;
    v.bits_ = bits;
    return v;
  }
  static JsonValue pointing(Tag tag, const void* record) {
    return withBits(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record)) | tag);
  }
  static JsonValue boolean(bool b) { return withBits(JsonValue::kBool | uint64_t{b} << 3); }
  static JsonValue empty(Tag tag) { return pointing(tag, kEmptyRecord); }
  static const unsigned char* record(const JsonValue& v) { return v.tag() == JsonValue::kString ? v.record() : nullptr; }
  static const JsonValue& name(const JsonMember& m) { return m.name_; }

  // A text of up to seven bytes (six for a string, whose NUL must fit too) sits in the value
  // itself, after the tag byte.
  static JsonValue shortText(Tag tag, const unsigned char* text, size_t length) {
    unsigned char bytes[8] = {};
    bytes[0] = static_cast<unsigned char>(tag | length << 3);
    std::memcpy(bytes + 1, text, length);
    uint64_t bits;
    std::memcpy(&bits, bytes, 8);
    return withBits(bits);
  }

  static void freeBlocks(JsonDocument::Block* b) {
    while (b != nullptr) {
      Block* next = b->next;
      ::operator delete(b);
      b = next;
    }
  }

  // Hands out 8-aligned room from the document's blocks. Each new block is twice the last, up to
  // kMaxBlock; a request of more than a quarter of that gets a block of its own, linked behind the
  // current one so that the current one stays in use.
  class Arena {
   public:
    Arena(JsonDocument& doc, size_t firstBlock) : doc_(doc), nextBlock_(firstBlock) {}

    unsigned char* allocate(size_t n) {
      n = roundUp8(n);
      if (static_cast<size_t>(end_ - pos_) < n) return allocateSlow(n);
      last_ = pos_;
      pos_ += n;
      return last_;
    }

    // Gives back all but the first keep bytes of p, when p is the latest allocation.
    void shrinkLast(const unsigned char* p, size_t keep) {
      if (p == last_ && p != nullptr) pos_ = last_ + roundUp8(keep);
    }

   private:
    static constexpr size_t kMaxBlock = size_t{8} << 20;

    Block* newBlock(size_t size) {
      auto* b = static_cast<Block*>(::operator new(sizeof(Block) + size));
      b->size = size;
      return b;
    }

    unsigned char* allocateSlow(size_t n) {
      if (n > nextBlock_ / 4 && doc_.blocks_ != nullptr) {
        Block* b = newBlock(n);
        b->next = doc_.blocks_->next;
        doc_.blocks_->next = b;
        return b->data();
      }
      Block* b = newBlock(std::max(nextBlock_, n));
      b->next = doc_.blocks_;
      doc_.blocks_ = b;
      nextBlock_ = std::min(nextBlock_ * 2, kMaxBlock);
      last_ = b->data();
      pos_ = last_ + n;
      end_ = b->data() + b->size;
      return last_;
    }

    JsonDocument& doc_;
    size_t nextBlock_;
    unsigned char* pos_ = nullptr;
    unsigned char* end_ = nullptr;
    unsigned char* last_ = nullptr;
  };

  class Reader;
};

// An iterative reader. Open arrays and objects that are built are frames over one stack of
// finished values (an object's as name, value, name, value ...), so nesting costs a few words
// per level and no call depth; a container closes into one record of exactly its size. Content
// that is only checked (members not kept, containers above the build depth) is read by the same
// code with nothing pushed: its open containers cost one bit each.
class JsonAccess::Reader {
 public:
  Reader(std::string_view text, const JsonReadOptions& options, JsonDocument& doc)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        options_(options),
        // Checking content without building it could miss a repeated name in it.
        filter_(options.allowDuplicateNames && !options.keepMembers.empty()),
        buildDepth_(options.allowDuplicateNames ? options.buildDepth : static_cast<size_t>(-1)),
        doc_(doc),
        arena_(doc, std::clamp<size_t>(roundUp8(text.size() / 2), 256, 64 << 10)) {
    // A value with its separator takes two bytes or more, so the stack of most inputs never grows
    // and moves; the cap bounds the (largely untouched) reservation for big inputs.
    values_.reserve(std::min<size_t>(text.size() / 2 + 1, 1u << 20));
    for (std::string_view name : options.keepMembers) longestKept_ = std::max(longestKept_, name.size());
  }

  Error read() {
    for (;;) {
      skipSpace();
      bool needValue = false;
      if (Error err = readValue(needValue)) return err;
      if (needValue) continue;
      // A value is complete: close containers or move on to the next element.
      for (;;) {
        skipSpace();
        if (depth() == 0) {
          if (p_ != end_) return fail("unexpected text after the value");
          static_cast<JsonValue&>(doc_) = values_.back();
          return Error();
        }
        if (p_ == end_) return fail("unexpected end of input");
        bool object = skipped_.empty() ? frames_.back().object : skipped_.back();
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
        if (Error err = closeContainer()) return err;
      }
    }
  }

 private:
  struct Frame {
    size_t valueStart;
    bool object;
    bool filtered;  // the top-level object, whose members not kept are only checked
  };

  // A decoded name is never shorter than a sixth of its escaped text ("\u0041" gives "A").
  static constexpr size_t kLongestEscape = 6;

  Error fail(const char* what) const {
    return Error(std::string(what) + " at offset " + std::to_string(p_ - begin_));
  }

  size_t depth() const { return frames_.size() + skipped_.size(); }
  bool checkingOnly() const { return !skipped_.empty(); }

  void skipSpace() {
    while (p_ < end_ && kTables.space[*p_]) ++p_;
  }

  bool startsWith(std::string_view word) const {
    return static_cast<size_t>(end_ - p_) >= word.size() && std::memcmp(p_, word.data(), word.size()) == 0;
  }

  // Reads the value at p_. For a non-empty array or object it opens a frame (having read the first
  // member name) and sets needValue, since the first element comes next.
  Error readValue(bool& needValue) {
    const bool keep = !skipNext_ && !checkingOnly();
    skipNext_ = false;
    if (p_ == end_) return fail("unexpected end of input");
    switch (*p_) {
      case '[':
      case '{': {
        bool object = *p_ == '{';
        if (depth() >= options_.maxDepth) return fail("nesting too deep");
        if (!keep) {
          skipped_.push_back(object);
        } else if (frames_.size() >= buildDepth_) {
          values_.push_back(empty(object ? JsonValue::kObject : JsonValue::kArray));
          skipped_.push_back(object);
        } else {
          frames_.push_back({values_.size(), object, object && filter_ && frames_.empty()});
        }
        ++p_;
        skipSpace();
        if (p_ < end_ && *p_ == (object ? '}' : ']')) {
          ++p_;
          return closeContainer();
        }
        needValue = true;
        return object ? readName() : Error();
      }
      case '"': {
        ++p_;
        if (!keep) return checkString();
        JsonValue s;
        if (Error err = readString(s)) return err;
        values_.push_back(s);
        return Error();
      }
      case 't':
        return readLiteral("true", boolean(true), keep);
      case 'f':
        return readLiteral("false", boolean(false), keep);
      case 'n':
        return readLiteral("null", JsonValue(), keep);
      default:
        if (*p_ == '-' || isDigit(*p_)) return readNumber(keep);
        return fail("unexpected character");
    }
  }

  Error readLiteral(std::string_view word, JsonValue v, bool keep) {
    if (!startsWith(word)) return fail("unexpected character");
    p_ += word.size();
    if (keep) values_.push_back(v);
    return Error();
  }

  // A member name and its colon, leaving p_ at the value. In the top-level object of a filtered
  // read, a name that is not kept is dropped again and its value only checked.
  Error readName() {
    if (p_ == end_ || *p_ != '"') return fail("expected a member name");
    ++p_;
    if (checkingOnly()) {
      if (Error err = checkString()) return err;
    } else if (!frames_.back().filtered) {
      JsonValue name;
      if (Error err = readString(name)) return err;
      values_.push_back(name);
    } else if (static_cast<size_t>(measureString(p_, end_).close - p_) > kLongestEscape * longestKept_) {
      if (Error err = checkString()) return err;
      skipNext_ = true;
    } else {
      JsonValue name;
      if (Error err = readString(name)) return err;
      const auto& keep = options_.keepMembers;
      if (std::find(keep.begin(), keep.end(), name.asString()) != keep.end()) {
        values_.push_back(name);
      } else {
        arena_.shrinkLast(record(name), 0);
        skipNext_ = true;
      }
    }
    skipSpace();
    if (p_ == end_ || *p_ != ':') return fail("expected ':'");
    ++p_;
    skipSpace();
    return Error();
  }

  Error readNumber(bool keep) {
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
    const auto length = static_cast<size_t>(p_ - start);
    JsonValue v;
    const char* text = nullptr;  // NUL-terminated, for strtod
    char local[64];
    if (keep && length <= 7) {
      v = shortText(JsonValue::kShortNumber, start, length);
    } else if (keep) {
      unsigned char* rec = arena_.allocate(8 + length + 1);
      std::memcpy(rec, &length, 8);
      std::memcpy(rec + 8, start, length);
      rec[8 + length] = 0;
      v = pointing(JsonValue::kNumber, rec);
      text = reinterpret_cast<const char*>(rec + 8);
    }
    // An integer of up to 15 digits is exact in a double; anything else may round to infinity.
    if (!(whole && intDigits <= 15)) {
      if (text == nullptr) {
        if (length < sizeof local) {
          std::memcpy(local, start, length);
          local[length] = 0;
          text = local;
        } else {
          scratch_.assign(reinterpret_cast<const char*>(start), length);
          text = scratch_.c_str();
        }
      }
      if (std::isinf(parseDouble(text))) {
        p_ = start;
        return fail("number out of range");
      }
    }
    if (keep) values_.push_back(v);
    return Error();
  }

  // Reads a string body after its opening quotation mark, through the closing one, into a record
  // of its own. measureString bounds the decoded size: an escape never decodes longer than itself,
  // and a broken UTF-8 sequence grows to U+FFFD's three bytes by at most two per byte.
  Error readString(JsonValue& v) {
    StringExtent extent = measureString(p_, end_);
    size_t bound = static_cast<size_t>(extent.close - p_);
    if (options_.replaceInvalidUnicode) bound += 2 * extent.high;
    if (bound <= 6) {
      unsigned char local[8];
      Fill fill{local};
      if (Error err = decodeString(fill)) return err;
      v = shortText(JsonValue::kShortString, local, static_cast<size_t>(fill.out - local));
      return Error();
    }
    unsigned char* rec = arena_.allocate(8 + bound + 1);
    Fill fill{rec + 8};
    if (Error err = decodeString(fill)) return err;
    const auto length = static_cast<size_t>(fill.out - (rec + 8));
    *fill.out = 0;
    std::memcpy(rec, &length, 8);
    arena_.shrinkLast(rec, 8 + length + 1);
    v = pointing(JsonValue::kString, rec);
    return Error();
  }

  Error checkString() {
    Discard discard;
    return decodeString(discard);
  }

  template <class Sink>
  Error decodeString(Sink& out) {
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
      out.append(run, static_cast<size_t>(p_ - run));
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
      out.appendUtf8(0xFFFD);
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

  template <class Sink>
  Error readEscape(Sink& out) {
    const unsigned char* at = p_;
    ++p_;
    if (p_ == end_) return fail("unterminated string");
    unsigned char simple = 0;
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
      out.push(simple);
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
    out.appendUtf8(cp);
    return Error();
  }

  Error closeContainer() {
    if (!skipped_.empty()) {
      skipped_.pop_back();
      return Error();
    }
    Frame f = frames_.back();
    frames_.pop_back();
    JsonValue* first = values_.data() + f.valueStart;
    const size_t n = values_.size() - f.valueStart;
    JsonValue v;
    if (n == 0) {
      v = empty(f.object ? JsonValue::kObject : JsonValue::kArray);
    } else if (!f.object) {
      unsigned char* rec = arena_.allocate(8 + n * sizeof(JsonValue));
      std::memcpy(rec, &n, 8);
      std::memcpy(rec + 8, first, n * sizeof(JsonValue));
      v = pointing(JsonValue::kArray, rec);
    } else {
      size_t count = 0;
      if (Error err = dropRepeatedNames(first, n / 2, count)) return err;
      unsigned char* rec = arena_.allocate(8 + count * 2 * sizeof(JsonValue));
      std::memcpy(rec, &count, 8);
      auto* out = reinterpret_cast<JsonValue*>(rec + 8);
      for (size_t i = 0; i < n; i += 2) {
        if (first[i].isNull()) continue;
        *out++ = first[i];
        *out++ = first[i + 1];
      }
      v = pointing(JsonValue::kObject, rec);
    }
    values_.resize(f.valueStart);
    values_.push_back(v);
    return Error();
  }

  // pairs holds m members as name, value, name, value ... For each name given more than once, the
  // first occurrence takes the last one's value and the others are marked dropped (their name set
  // to null, which no name is). Sorting (name, position) pairs finds them in O(m log m) whatever
  // the names are. count gets the number of members left.
  Error dropRepeatedNames(JsonValue* pairs, size_t m, size_t& count) {
    auto name = [&](size_t i) { return pairs[2 * i].asString(); };
    count = m;
    auto merge = [&](size_t into, size_t from) -> Error {
      if (!options_.allowDuplicateNames) return fail("duplicate member name");
      pairs[2 * into + 1] = pairs[2 * from + 1];
      pairs[2 * from] = JsonValue();
      --count;
      return Error();
    };
    if (m <= 8) {
      for (size_t i = 1; i < m; ++i) {
        for (size_t j = 0; j < i; ++j) {
          if (!pairs[2 * j].isNull() && name(j) == name(i)) {
            if (Error err = merge(j, i)) return err;
            break;
          }
        }
      }
      return Error();
    }
    std::vector<size_t> order(m);
    std::iota(order.begin(), order.end(), size_t{0});
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      int c = name(a).compare(name(b));
      return c < 0 || (c == 0 && a < b);
    });
    for (size_t g = 0; g < m;) {
      size_t h = g + 1;
      while (h < m && name(order[h]) == name(order[g])) ++h;
      // order[g] is the first occurrence, order[h - 1] the last.
      if (h - g > 1) {
        if (Error err = merge(order[g], order[h - 1])) return err;
        for (size_t k = g + 1; k + 1 < h; ++k) {
          pairs[2 * order[k]] = JsonValue();
          --count;
        }
      }
      g = h;
    }
    return Error();
  }

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  const JsonReadOptions& options_;
  const bool filter_;
  const size_t buildDepth_;
  JsonDocument& doc_;
  Arena arena_;
  size_t longestKept_ = 0;
  bool skipNext_ = false;          // the value after the name just read is only checked
  std::vector<Frame> frames_;      // open containers that are built, outermost first
  std::vector<bool> skipped_;      // open containers that are only checked, inside the frames (true: object)
  std::vector<JsonValue> values_;  // finished values of the open frames
  std::string scratch_;            // a long number text that is only checked, NUL-terminated for strtod
};

JsonType JsonValue::type() const {
  switch (tag()) {
    case kNullTag: return JsonType::kNull;
    case kBool: return JsonType::kBool;
    case kShortNumber:
    case kNumber: return JsonType::kNumber;
    case kShortString:
    case kString: return JsonType::kString;
    case kArray: return JsonType::kArray;
    case kObject: return JsonType::kObject;
  }
  return JsonType::kNull;
}

namespace {

uint64_t recordCount(const unsigned char* record) {
  uint64_t n;
  std::memcpy(&n, record, 8);
  return n;
}

}  // namespace

std::string_view JsonValue::numberText() const {
  if (tag() == kShortNumber) {
    return std::string_view(reinterpret_cast<const char*>(&bits_) + 1, (bits_ >> 3) & 7);
  }
  if (tag() != kNumber) return {};
  return std::string_view(reinterpret_cast<const char*>(record() + 8), recordCount(record()));
}

double JsonValue::asNumber() const {
  std::string_view text = numberText();
  if (tag() == kShortNumber) {
    char local[8] = {};
    std::memcpy(local, text.data(), text.size());
    return numberValue(local, text.size());
  }
  return text.empty() ? 0 : numberValue(text.data(), text.size());
}

std::string_view JsonValue::asString() const {
  if (tag() == kShortString) {
    return std::string_view(reinterpret_cast<const char*>(&bits_) + 1, (bits_ >> 3) & 7);
  }
  if (tag() != kString) return {};
  return std::string_view(reinterpret_cast<const char*>(record() + 8), recordCount(record()));
}

std::span<const JsonValue> JsonValue::items() const {
  if (tag() != kArray) return {};
  return {reinterpret_cast<const JsonValue*>(record() + 8), recordCount(record())};
}

std::span<const JsonMember> JsonValue::members() const {
  if (tag() != kObject) return {};
  return {reinterpret_cast<const JsonMember*>(record() + 8), recordCount(record())};
}

const JsonValue* JsonValue::find(std::string_view name) const {
  for (const JsonMember& m : members()) {
    if (m.name() == name) return &m.value();
  }
  return nullptr;
}

JsonDocument::JsonDocument(JsonDocument&& other) noexcept
    : JsonValue(other), blocks_(std::exchange(other.blocks_, nullptr)) {
  static_cast<JsonValue&>(other) = JsonValue();
}

JsonDocument& JsonDocument::operator=(JsonDocument&& other) noexcept {
  if (this != &other) {
    JsonAccess::freeBlocks(blocks_);
    static_cast<JsonValue&>(*this) = other;
    blocks_ = std::exchange(other.blocks_, nullptr);
    static_cast<JsonValue&>(other) = JsonValue();
  }
  return *this;
}

JsonDocument::~JsonDocument() { JsonAccess::freeBlocks(blocks_); }

Result<JsonDocument> readJson(std::string_view text, const JsonReadOptions& options) {
  JsonDocument doc;
  {
    JsonAccess::Reader reader(text, options, doc);
    if (Error err = reader.read()) return err;
  }
  return doc;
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
