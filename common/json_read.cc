#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <numeric>

#include "common/json.h"
#include "common/json_internal.h"

namespace px {

using json_internal::Bytes16;
using json_internal::parseDouble;
using json_internal::stepUtf8;
using json_internal::Utf8Step;

namespace {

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
// that needs a look; the byte loop after it handles that byte and the last few.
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
        } else if (frames_.size() >= memberBuildDepth_) {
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
        memberBuildDepth_ = buildDepth_;
        for (const JsonReadOptions::MemberDepth& m : options_.memberBuildDepths) {
          if (m.name == name.asString()) memberBuildDepth_ = m.buildDepth;
        }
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
  size_t memberBuildDepth_ = buildDepth_;  // buildDepth_, or that of the top-level member being read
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

}  // namespace px
