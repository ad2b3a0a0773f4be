#include "pendrix-infer/number_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>

namespace px::infer {
namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr uint64_t kUnsignedMax = std::numeric_limits<uint64_t>::max();
constexpr std::nullopt_t kNone = std::nullopt;

// Each number text read four ways: as a whole int64, as a whole uint64, and rounded up and down
// to an int64. kNone: not a whole number, or out of range.
TEST(NumberText, Table) {
  const struct {
    const char* text;
    std::optional<int64_t> whole;
    std::optional<uint64_t> unsignedWhole;
    std::optional<int64_t> ceiling;
    std::optional<int64_t> floor;
  } cases[] = {
      {"5", 5, 5, 5, 5},
      {"-0", 0, 0, 0, 0},                                       // negative zero is zero
      {"-0.0e5", 0, 0, 0, 0},
      {"0e999999999999", 0, 0, 0, 0},                           // zero with any exponent
      {"123.4500e2", 12345, 12345, 12345, 12345},               // whole through its exponent
      {"10e-1", 1, 1, 1, 1},
      {"-3", -3, kNone, -3, -3},
      {"1.5", kNone, kNone, 2, 1},
      {"-1.5", kNone, kNone, -1, -2},
      {"0.5", kNone, kNone, 1, 0},
      {"-0.5", kNone, kNone, 0, -1},                            // ceiling is zero, not "-0"
      {"1e-400", kNone, kNone, 1, 0},                           // below any double: not taken for 0
      {"-1e-400", kNone, kNone, 0, -1},
      {"1e-999999999999", kNone, kNone, 1, 0},                  // huge negative exponent, no overflow
      {"1.00000000000000000001", kNone, kNone, 2, 1},           // a double would take this for 1
      {"4.99999999999999999999", kNone, kNone, 5, 4},           // and this for 5
      {"0.0000000000000000000000000000001", kNone, kNone, 1, 0},
      {"1e999999999999", kNone, kNone, kNone, kNone},           // huge exponent, no overflow
      {"-1e999999999999", kNone, kNone, kNone, kNone},
      {"9223372036854775807", kMax, uint64_t{kMax}, kMax, kMax},
      {"9223372036854775806.5", kNone, kNone, kMax, kMax - 1},
      {"9223372036854775807.5", kNone, kNone, kNone, kMax},     // the ceiling is 2^63
      {"9223372036854775808", kNone, uint64_t{1} << 63, kNone, kNone},       // 2^63
      {"9.223372036854775808e18", kNone, uint64_t{1} << 63, kNone, kNone},   // 2^63 again
      {"9223372036854775808.5", kNone, kNone, kNone, kNone},    // the floor is 2^63
      {"-9223372036854775808", kMin, kNone, kMin, kMin},        // -2^63 fits
      {"-9.223372036854775808e18", kMin, kNone, kMin, kMin},
      {"-9223372036854775807.5", kNone, kNone, kMin + 1, kMin},
      {"-9223372036854775808.5", kNone, kNone, kMin, kNone},    // ceils to -2^63, floors past it
      {"-9223372036854775809", kNone, kNone, kNone, kNone},
      {"18446744073709551615", kNone, kUnsignedMax, kNone, kNone},
      {"1.8446744073709551615e19", kNone, kUnsignedMax, kNone, kNone},
      {"184467440737095516150e-1", kNone, kUnsignedMax, kNone, kNone},  // more digits than value
      {"18446744073709551615.5", kNone, kNone, kNone, kNone},
      {"18446744073709551616", kNone, kNone, kNone, kNone},     // 2^64, which a uint64 would wrap to 0
      {"2e19", kNone, kNone, kNone, kNone},                     // past 2^64 through the exponent
      {"1.9e19", kNone, kNone, kNone, kNone},
      {"-18446744073709551617", kNone, kNone, kNone, kNone},
      {"99999999999999999999.9", kNone, kNone, kNone, kNone},   // 20 digits before the point, past 2^64
      {"1e20", kNone, kNone, kNone, kNone},
      {"", kNone, kNone, kNone, kNone},                         // no number at all
      {"-", kNone, kNone, kNone, kNone},
      {"1.", kNone, kNone, kNone, kNone},
      {"1e", kNone, kNone, kNone, kNone},
      {"1e+", kNone, kNone, kNone, kNone},
      {"1x", kNone, kNone, kNone, kNone},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(wholeNumberFromText(c.text), c.whole);
    EXPECT_EQ(unsignedWholeNumberFromText(c.text), c.unsignedWhole);
    EXPECT_EQ(ceilingFromText(c.text), c.ceiling);
    EXPECT_EQ(floorFromText(c.text), c.floor);
  }
}

}  // namespace
}  // namespace px::infer
