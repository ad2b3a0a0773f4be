#include "packages/pxgit/counters.h"

#include <gtest/gtest.h>

#include <limits>

namespace px::pxgit {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(ParseCounter, Table) {
  const struct {
    const char* in;
    int64_t want;
  } cases[] = {
      {"3", 3},                                // plain
      {"+7", 7},                               // explicit plus
      {"-2", -2},                              // negative
      {"007", 7},                              // leading zeros
      {"9223372036854775807", kMax},           // largest value exactly
      {"-9223372036854775808", kMin},          // smallest value exactly
      {"9223372036854775808", kMax},           // one past the top clamps
      {"99999999999999999999", kMax},          // far past the top clamps
      {"-99999999999999999999", kMin},         // far past the bottom clamps
      {"99999999999999999999x", 0},            // clamped digits followed by junk
      {"", 0},                                 // empty
      {" 1", 0},                               // leading blank
      {"1 ", 0},                               // trailing blank
      {"+", 0},                                // sign only
      {"-", 0},                                // sign only
      {"+-1", 0},                              // two signs
      {"x7", 0},                               // junk first
      {"0x10", 0},                             // no hexadecimal
      {"1.5", 0},                              // no fractions
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parseCounter(c.in), c.want);
  }
  EXPECT_EQ(parseCounter(nullptr), 0);  // unset variable
}

}  // namespace
}  // namespace px::pxgit
