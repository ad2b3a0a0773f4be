/*
 * Turns the text of an environment variable into a signed 64-bit count in one left-to-right pass;
 * a variable that is not set arrives as null and counts as zero.
 */
#include "packages/pxgit/counters.h"

#include <cstdlib>
#include <limits>

namespace px::pxgit {

int64_t parseCounter(const char* text) {
  if (text == nullptr) return 0;
  const char* p = text;
  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  if (*p == '\0') return 0;
  // Accumulate towards the sign's side so that INT64_MIN is reachable without overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  int64_t value = 0;
  bool clamped = false;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    if (clamped) continue;  // keep checking that the rest is digits
    const int digit = *p - '0';
    if (negative) {
      if (value < (kMin + digit) / 10) {
        value = kMin;
        clamped = true;
      } else {
        value = value * 10 - digit;
      }
    } else {
      // Tested before multiplying, since signed overflow is undefined. With 922337203685477580 so
      // far, digit 7 gives the limit 922337203685477580 and fits, while digit 8 gives
      // 922337203685477579 and clamps.
      if (value > (kMax - digit) / 10) {
        value = kMax;
        clamped = true;
      } else {
        value = value * 10 + digit;
      }
    }
  }
  return value;
}

int64_t counterFromEnv(const char* name) { return parseCounter(std::getenv(name)); }

}  // namespace px::pxgit
