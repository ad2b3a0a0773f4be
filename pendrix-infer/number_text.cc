#include "pendrix-infer/number_text.h"

#include <limits>
#include <string>

namespace px::infer {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// An exponent this large already puts any non-zero value out of range (or below 1); saturating
// here keeps the arithmetic below far from overflow whatever the input says.
constexpr int64_t kExponentCap = int64_t{1} << 50;

// A whole number's sign and magnitude, from a JSON number's source text: nullopt for a fraction or
// a magnitude past 2^64 - 1. Decided on the exact digits, so that neither a double's rounding nor
// a huge exponent can mislead.
struct WholeNumber {
  bool negative = false;
  uint64_t magnitude = 0;
};

std::optional<WholeNumber> wholeNumber(std::string_view t) {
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

  // value = digits(intPart fracPart) * 10^(exponent - |fracPart|)
  std::string mantissa(intPart);
  mantissa.append(fracPart);
  size_t first = mantissa.find_first_not_of('0');
  if (first == std::string::npos) return WholeNumber{negative, 0};  // zero with any exponent, "-0" included
  size_t last = mantissa.find_last_not_of('0');
  int64_t scale = exponent - static_cast<int64_t>(fracPart.size()) +
                  static_cast<int64_t>(mantissa.size() - 1 - last);
  std::string_view significant = std::string_view(mantissa).substr(first, last - first + 1);
  // The significant digits end in a non-zero digit, so any negative scale leaves a fraction.
  if (scale < 0) return std::nullopt;
  // uint64 has at most 20 digits; past that nothing fits, below it the arithmetic is checked.
  if (static_cast<int64_t>(significant.size()) + scale > 20) return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : significant) {
    if (__builtin_mul_overflow(magnitude, uint64_t{10}, &magnitude) ||
        __builtin_add_overflow(magnitude, static_cast<uint64_t>(c - '0'), &magnitude)) {
      return std::nullopt;
    }
  }
  for (int64_t k = 0; k < scale; ++k) {
    if (__builtin_mul_overflow(magnitude, uint64_t{10}, &magnitude)) return std::nullopt;
  }
  return WholeNumber{negative, magnitude};
}

}  // namespace

std::optional<int64_t> wholeNumberFromText(std::string_view t) {
  std::optional<WholeNumber> n = wholeNumber(t);
  if (!n) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!n->negative) {
    if (n->magnitude > kMax) return std::nullopt;
    return static_cast<int64_t>(n->magnitude);
  }
  if (n->magnitude > kMax + 1) return std::nullopt;
  if (n->magnitude == kMax + 1) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(n->magnitude);
}

std::optional<uint64_t> unsignedWholeNumberFromText(std::string_view t) {
  std::optional<WholeNumber> n = wholeNumber(t);
  if (!n || (n->negative && n->magnitude != 0)) return std::nullopt;
  return n->magnitude;
}

}  // namespace px::infer
