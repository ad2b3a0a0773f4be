#include "pendrix-infer/number_text.h"

#include <limits>
#include <string>

namespace px::infer {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An exponent this large already puts any non-zero value out of range (or below 1); saturating
// here keeps the arithmetic below far from overflow whatever the input says.
constexpr int64_t kExponentCap = int64_t{1} << 50;

// A JSON number's exact value: digits * 10^scale with its sign, where digits has neither a leading
// nor a trailing zero (and is empty for zero).
struct Decimal {
  bool negative = false;
  std::string digits;
  int64_t scale = 0;
};

std::optional<Decimal> decimalOf(std::string_view t) {
  size_t i = 0;
  bool negative = false;
  if (i < t.size() && t[i] == '-') {
    negative = true;
    ++i;
  }
  size_t intStart = i;
  while (i < t.size() && isDigit(t[i])) ++i;
  if (i == intStart) return std::nullopt;
  std::string_view intPart = t.substr(intStart, i - intStart);
  std::string_view fracPart;
  if (i < t.size() && t[i] == '.') {
    size_t fracStart = ++i;
    while (i < t.size() && isDigit(t[i])) ++i;
    if (i == fracStart) return std::nullopt;
    fracPart = t.substr(fracStart, i - fracStart);
  }
  int64_t exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool expNegative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) expNegative = t[i++] == '-';
    size_t expStart = i;
    for (; i < t.size() && isDigit(t[i]); ++i) {
      if (exponent < kExponentCap) exponent = exponent * 10 + (t[i] - '0');
    }
    if (i == expStart) return std::nullopt;
    if (expNegative) exponent = -exponent;
  }
  if (i != t.size()) return std::nullopt;

  // value = mantissa * 10^(exponent - |fracPart|), mantissa being intPart and fracPart side by side
  std::string mantissa(intPart);
  mantissa.append(fracPart);
  size_t first = mantissa.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{negative, {}, 0};  // zero with any exponent, "-0" included
  size_t last = mantissa.find_last_not_of('0');
  int64_t scale = exponent - static_cast<int64_t>(fracPart.size()) + static_cast<int64_t>(mantissa.size() - 1 - last);
  return Decimal{negative, mantissa.substr(first, last - first + 1), scale};
}

// digits * 10^shift, for a shift from 0, when that is below 2^64.
std::optional<uint64_t> magnitudeOf(std::string_view digits, int64_t shift) {
  // uint64 has at most 20 digits; past that nothing fits, below it the arithmetic is checked.
  if (static_cast<int64_t>(digits.size()) + shift > 20) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (__builtin_mul_overflow(magnitude, uint64_t{10}, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<uint64_t>(c - '0'), &magnitude)) {
      return std::nullopt;
    }
  }
  for (int64_t k = 0; k < shift; ++k) {
    if (__builtin_mul_overflow(magnitude, uint64_t{10}, &magnitude)) return std::nullopt;
  }
  return magnitude;
}

// A number's value cut toward zero: the sign, the whole part's magnitude and whether a fraction
// was cut off; nullopt for no number or a whole part past 2^64 - 1.
struct Truncated {
  bool negative = false;
  uint64_t magnitude = 0;
  bool fraction = false;
};

std::optional<Truncated> truncatedOf(std::string_view t) {
  std::optional<Decimal> d = decimalOf(t);
  if (!d) return std::nullopt;
  if (d->scale >= 0) {
    std::optional<uint64_t> m = magnitudeOf(d->digits, d->scale);
    if (!m) return std::nullopt;
    return Truncated{d->negative, *m, false};
  }
  // The digits end in a non-zero digit, so any negative scale leaves a fraction; the digits before
  // the point (none, for a scale past their count) are the whole part.
  const uint64_t after = static_cast<uint64_t>(-d->scale);
  if (after >= d->digits.size()) return Truncated{d->negative, 0, true};
  std::optional<uint64_t> m = magnitudeOf(std::string_view(d->digits).substr(0, d->digits.size() - after), 0);
  if (!m) return std::nullopt;
  return Truncated{d->negative, *m, true};
}

std::optional<int64_t> signedOf(bool negative, uint64_t magnitude) {
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative || magnitude == 0) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  if (magnitude == kMax + 1) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

// The whole number next to the value, upward or downward: a fraction cut off moves the whole part
// one away from zero when that is the way to go.
std::optional<int64_t> rounded(std::string_view t, bool upward) {
  std::optional<Truncated> n = truncatedOf(t);
  if (!n) return std::nullopt;
  uint64_t magnitude = n->magnitude;
  if (n->fraction && upward != n->negative && __builtin_add_overflow(magnitude, uint64_t{1}, &magnitude)) {
    return std::nullopt;
  }
  return signedOf(n->negative, magnitude);
}

}  // namespace

std::optional<int64_t> wholeNumberFromText(std::string_view t) {
  std::optional<Truncated> n = truncatedOf(t);
  if (!n || n->fraction) return std::nullopt;
  return signedOf(n->negative, n->magnitude);
}

std::optional<uint64_t> unsignedWholeNumberFromText(std::string_view t) {
  std::optional<Truncated> n = truncatedOf(t);
  if (!n || n->fraction || (n->negative && n->magnitude != 0)) return std::nullopt;
  return n->magnitude;
}

std::optional<int64_t> ceilingFromText(std::string_view t) { return rounded(t, true); }

std::optional<int64_t> floorFromText(std::string_view t) { return rounded(t, false); }

}  // namespace px::infer
