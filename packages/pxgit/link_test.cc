/*
 * Pins the exact text of escaped values and whole links. One test compares queryEscape with a
 * second statement of its rule for each byte value, and the two table tests compare against
 * literal strings, so a change in parameter order, letter case or escaping shows up as a text
 * difference.
 */
#include "packages/pxgit/link.h"

#include <gtest/gtest.h>

#include <string>

namespace px::pxgit {
namespace {

TEST(QueryEscape, EveryByte) {
  // The rule spelled out independently of the implementation, checked for all 256 byte values.
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, values from 128 up turn negative here (200 becomes -56), which
    // exercises the unsigned conversion in queryEscape.
    const char c = static_cast<char>(b);
    std::string want;
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
        b == '-' || b == '.' || b == '_' || b == '~') {
      want = std::string(1, c);
    } else if (b == ' ') {
      want = "+";
    } else {
      // Exactly "%", two hexadecimal digits and the terminating NUL.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", b);
      want = buf;
    }
    SCOPED_TRACE(b);
    EXPECT_EQ(queryEscape(std::string(1, c)), want);
  }
}

TEST(QueryEscape, Table) {
  // The inputs are C strings and end at their first NUL, so the zero byte is covered by EveryByte
  // alone.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"docs/read me.md", "docs%2Fread+me.md"},  // slash and space
      {"a+b%c&d=e?f#g", "a%2Bb%25c%26d%3De%3Ff%23g"},  // query syntax
      {"\xC3\xA9", "%C3%A9"},                     // each byte of a UTF-8 character
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(queryEscape(c.in), c.want);
  }
}

TEST(ComposeLink, Table) {
  GitDiffLink full;
  full.name = "docs/read me.md";
  full.oldFile = "/t/git-diff/abc";
  full.oldHex = "abc";
  full.oldMode = "100644";
  full.newFile = "/t/git-diff/def";
  full.newHex = "def";
  full.newMode = "100755";
  full.newName = "docs/new&name.md";
  full.pathCounter = 3;
  full.pathTotal = 3;

  // Starts as a copy, so name, the new side's file, hex and mode stay as in full; only what is
  // assigned below differs.
  GitDiffLink added = full;  // absent old side: its three values empty
  added.oldFile = added.oldHex = added.oldMode = "";
  added.newName = "";
  added.pathCounter = 1;
  added.pathTotal = 2;

  GitDiffLink negative;  // every text empty, counters signed
  negative.pathCounter = -5;
  negative.pathTotal = 0;

  const struct {
    const char* label;
    // A reference, not a copy: full, added and negative must outlive the table, as they do here.
    // Their counters 3, 1 and -5 give noFocus "true", empty and empty.
    const GitDiffLink& in;
    const char* want;
  } cases[] = {
      {"all eleven, noFocus past the first path", full,
       "pendrix://git-diff?name=docs%2Fread+me.md&oldFile=%2Ft%2Fgit-diff%2Fabc&oldHex=abc"
       "&oldMode=100644&newFile=%2Ft%2Fgit-diff%2Fdef&newHex=def&newMode=100755"
       "&newName=docs%2Fnew%26name.md&noFocus=true&number=3&count=3"},
      {"absent old side, first path", added,
       "pendrix://git-diff?name=docs%2Fread+me.md&oldFile=&oldHex=&oldMode="
       "&newFile=%2Ft%2Fgit-diff%2Fdef&newHex=def&newMode=100755&newName=&noFocus=&number=1&count=2"},
      {"empty values still present, negative counter unescaped", negative,
       "pendrix://git-diff?name=&oldFile=&oldHex=&oldMode=&newFile=&newHex=&newMode=&newName="
       "&noFocus=&number=-5&count=0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(composeLink(c.in), c.want);
  }
}

}  // namespace
}  // namespace px::pxgit
