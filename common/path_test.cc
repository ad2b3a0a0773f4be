#include "common/path.h"

#include <gtest/gtest.h>

namespace px {
namespace {

TEST(CleanPath, Table) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},                       // empty is the current directory
      {"a//b/", "a/b"},                // repeated and trailing slashes
      {"/a/./b/../c", "/a/c"},         // dot and dot-dot, lexically
      {"/..", "/"},                    // nothing above the root
      {"/../../a", "/a"},              // still nothing above the root
      {"../a/..", ".."},               // a relative path keeps leading dot-dots
      {"../../a/b/../../..", "../../.."},
      {"a/..", "."},                   // everything removed
      {"./", "."},
      {"//", "/"},
      {"/tmp/pendrix/", "/tmp/pendrix"},
      {"a/b/c/../../d", "a/d"},
      {"..a/.b/c.", "..a/.b/c."},      // names that only look like dots
      {"/x/Contents/Resources/bin/../../MacOS/Pendrix", "/x/Contents/MacOS/Pendrix"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanPath(c.in), c.want);
  }
}

TEST(JoinPath, Table) {
  const struct {
    std::initializer_list<std::string_view> parts;
    const char* want;
  } cases[] = {
      {{"/tmp/", "pendrix"}, "/tmp/pendrix"},        // one slash between parts
      {{"/tmp//x/", "/git-diff"}, "/tmp/x/git-diff"},  // slashes of both parts folded
      {{"rel", "git-diff"}, "rel/git-diff"},         // relative stays relative
      {{"", "a"}, "a"},                              // empty parts are skipped
      {{"", ""}, ""},                                // nothing to join
      {{"/a/b", "..", "..", "MacOS", "Pendrix"}, "/MacOS/Pendrix"},
      {{"/h", ".pendrix", "claude-plugin.json"}, "/h/.pendrix/claude-plugin.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(joinPath(c.parts), c.want);
  }
}

TEST(ParentPath, Table) {
  EXPECT_EQ(parentPath("/a/b/c"), "/a/b");
  EXPECT_EQ(parentPath("/a"), "/");
  EXPECT_EQ(parentPath("a"), ".");
  EXPECT_EQ(parentPath("a/b/"), "a");
}

}  // namespace
}  // namespace px
