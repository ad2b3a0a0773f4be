#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "common/json.h"
#include "common/json_internal.h"

namespace px {

using json_internal::Bytes16;
using json_internal::cLocale;
using json_internal::parseDouble;
using json_internal::stepUtf8;
using json_internal::Utf8Step;

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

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

// Copies the 64-byte block at p to o up to each byte marked in escape, putting that byte's escape
// in its place; returns where the rest of the block starts (after the last byte marked). Copies a
// run with stores of 32 or 64 bytes, so it reads and writes up to 64 bytes ahead.
inline size_t escapeMarked(const unsigned char* p, uint64_t escape, char*& o) {
  size_t run = 0;
  for (; escape != 0; escape &= escape - 1) {
    const auto at = static_cast<size_t>(__builtin_ctzll(escape));
    std::memcpy(o, p + run, 32);
    if (at - run > 32) std::memcpy(o + 32, p + run + 32, 32);
    o += at - run;
    std::memcpy(o, &kEscapes[p[at]], 8);
    o += kEscapes[p[at]].length;
    run = at + 1;
  }
  return run;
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
  const size_t run = escapeMarked(p, escape, o);
  std::memcpy(o, p + run, 64);
  o += consumed - run;
  return true;
}

// Text goes out through a buffer on the stack, which the block step may overrun by kSlack bytes.
constexpr size_t kBufferSize = 8192;
constexpr size_t kSlack = 1024;

// Quotes s, quotation marks included, and hands the result to put(data, size) in pieces of at
// most kBufferSize + kSlack bytes, in order.
template <bool kHtml, class Put>
void quoteInPieces(std::string_view s, Put&& put) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  char buffer[kBufferSize + kSlack];
  char* o = buffer;
  *o++ = '"';
  for (;;) {
    if (o >= buffer + kBufferSize) {
      put(buffer, static_cast<size_t>(o - buffer));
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
      put(buffer, static_cast<size_t>(o - buffer));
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
  *o++ = '"';  // the last step leaves far more than one byte of the slack free
  put(buffer, static_cast<size_t>(o - buffer));
}

// All ones for each byte of text known to be UTF-8 that cannot be copied as it is: only a control
// character, '"' or '\\'. (Compared unsigned, so no byte of a multi-byte character stops a run.)
inline unsigned asciiStopMask(Bytes16 v) { return topBits((v < 0x20) | (v == '"') | (v == '\\')); }

// quoteInPieces for text its caller vouches is UTF-8: only ASCII bytes are looked at, 64 at a time,
// and every byte from 0x80 up is copied without being checked. The block step copies a run with
// stores of 32 or 64 bytes, so it reads up to 128 bytes ahead; the last 127 bytes or fewer go one
// stop at a time. Writes at most 448 bytes past o per block, well within the slack.
template <class Put>
void quoteUtf8InPieces(std::string_view s, Put&& put) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* const end = p + s.size();
  char buffer[kBufferSize + kSlack];
  char* o = buffer;
  *o++ = '"';
  for (; end - p >= 128; p += 64) {
    if (o >= buffer + kBufferSize) {
      put(buffer, static_cast<size_t>(o - buffer));
      o = buffer;
    }
    uint64_t escape = 0;
    for (int k = 0; k < 4; ++k) escape |= uint64_t{asciiStopMask(load16(p + 16 * k))} << 16 * k;
    const size_t run = escapeMarked(p, escape, o);
    std::memcpy(o, p + run, 64);
    o += 64 - run;
  }
  while (p < end) {
    if (o >= buffer + kBufferSize) {
      put(buffer, static_cast<size_t>(o - buffer));
      o = buffer;
    }
    const auto* plain = p;
    while (plain < end && *plain >= 0x20 && *plain != '"' && *plain != '\\') ++plain;
    std::memcpy(o, p, static_cast<size_t>(plain - p));
    o += plain - p;
    p = plain;
    if (p == end) break;
    std::memcpy(o, &kEscapes[*p], 8);
    o += kEscapes[*p].length;
    ++p;
  }
  *o++ = '"';
  put(buffer, static_cast<size_t>(o - buffer));
}

template <bool kHtml>
void appendQuoted(std::string& out, std::string_view s) {
  // Enough for text with a few escapes, plus what a caller typically closes a line with, so that
  // neither the last part of the text nor a closing "}\n" makes the whole output move again.
  ensureRoom(out, s.size() + s.size() / 8 + 64);
  quoteInPieces<kHtml>(s, [&out](const char* data, size_t size) { out.append(data, size); });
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

void writeJsonString(std::string_view s, JsonPieceSink sink, void* context) {
  quoteInPieces<false>(s, [sink, context](const char* data, size_t size) { sink(context, data, size); });
}

void writeUtf8JsonString(std::string_view s, JsonPieceSink sink, void* context) {
  quoteUtf8InPieces(s, [sink, context](const char* data, size_t size) { sink(context, data, size); });
}

}  // namespace px
