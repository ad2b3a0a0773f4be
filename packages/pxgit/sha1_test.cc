#include "packages/pxgit/sha1.h"

#include <gtest/gtest.h>

#include <string>

namespace px::pxgit {
namespace {

TEST(Sha1Hex, KnownVectors) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
      {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
      // 56 bytes: the length no longer fits in the first padding block.
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
      // 55 and 64 bytes: the padding boundaries.
      {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
      {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
      {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
      // A path text, as work-tree files are named (checked against the system sha1sum).
      {"/work/repo/src/main.c", "fba42a8ed5d5f95be37250b1553e071860365eb5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 60));
    EXPECT_EQ(sha1Hex(c.in), c.want);
  }
}

}  // namespace
}  // namespace px::pxgit
