// What the JSON reader and writer share: the "C" locale for number texts, the step over one UTF-8
// sequence, and the 16-byte vector type of their SIMD scans. For json_read.cc and json_write.cc only.
#pragma once

#include <locale.h>
#include <stdlib.h>
#ifdef __APPLE__
#include <xlocale.h>
#endif

#include <cstddef>

namespace px::json_internal {

// The "C" locale, so that the decimal point is always "." whatever setlocale a caller made.
// Null only if the system could not make it; the callers then fall back to the global locale.
inline locale_t cLocale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return loc;
}

// strtod_l is declared by <xlocale.h> on macOS and by <stdlib.h> (with _GNU_SOURCE) on Linux.
inline double parseDouble(const char* text) {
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

inline Utf8Step stepUtf8(const unsigned char* p, const unsigned char* end) {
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

// The vector extension compiles to plain SIMD compares on both gcc and clang; the lane order of
// its masks assumes a little-endian target (x86-64, arm64).
typedef unsigned char Bytes16 __attribute__((vector_size(16)));

}  // namespace px::json_internal
