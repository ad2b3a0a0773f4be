/*
 * Checks the option table and the answers given outside Windows, by comparing exact words and
 * messages. Looking an option up and running it are separate calls, so the second test never
 * consults the table.
 */
#include "pendrix-mcp-launcher/user_path.h"

#include <gtest/gtest.h>

namespace px::mcp {
namespace {

// The near misses differ by letter case, a trailing "=" or the missing dashes, so a prefix or
// case-blind comparison would be caught.
TEST(UserPathOption, TableMatchesExactly) {
  const struct {
    const char* arg;
    const char* word;  // nullptr: no option
  } cases[] = {
      {"--add-to-user-path", "changed"},
      {"--remove-from-user-path", "changed"},
      {"--user-path-has", "present"},
      {"--USER-PATH-HAS", nullptr},
      {"--user-path-has=", nullptr},
      {"user-path-has", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    const UserPathOption* row = findUserPathOption(c.arg);
    if (!c.word) {
      EXPECT_EQ(row, nullptr);
      continue;
    }
    // Stops the test before a null row is dereferenced.
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->word, c.word);
  }
}

// An empty folder counts as not absolute, and its message begins with a space because nothing
// precedes the fixed text.
TEST(UserPathOption, AlwaysAnErrorAbsolutePathTestFirst) {
  const struct {
    const char* option;
    const char* folder;
    const char* want;
  } cases[] = {
      {"--add-to-user-path", "bin", "bin is not an absolute path."},
      {"--remove-from-user-path", "", " is not an absolute path."},
      {"--user-path-has", "~/bin", "~/bin is not an absolute path."},
      {"--add-to-user-path", "/opt/bin", "The user's PATH is kept this way only on Windows."},
      {"--remove-from-user-path", "/", "The user's PATH is kept this way only on Windows."},
      {"--user-path-has", "/usr/local/bin", "The user's PATH is kept this way only on Windows."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    Result<bool> got = runUserPathOption(c.option, c.folder);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace px::mcp
