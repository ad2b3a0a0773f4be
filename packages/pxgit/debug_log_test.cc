#include "packages/pxgit/debug_log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>

#include "common/testing/temp_dir_test.h"

namespace px::pxgit {
namespace {

TEST(FormatDebugLine, Table) {
  const Error err("open /x: permission denied");
  const struct {
    const char* label;
    std::string got;
    const char* want;
  } cases[] = {
      {"no values", formatDebugLine("Cleaning up old git diff files", {}), "Cleaning up old git diff files\n"},
      {"integer and text", formatDebugLine("Argument %d: %s", {int64_t{-3}, "a b"}), "Argument -3: a b\n"},
      {"error text", formatDebugLine("Failed to connect to socket %s: %v", {"/s", err}),
       "Failed to connect to socket /s: open /x: permission denied\n"},
      {"empty text leaves nothing after the blank", formatDebugLine("oldCustomTempFilePath: %s", {""}),
       "oldCustomTempFilePath: \n"},
      {"percent signs in values stay", formatDebugLine("Argument %d: %s", {1, "%d%s"}), "Argument 1: %d%s\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, c.want);
  }
}

class DebugLogTest : public testing::TempDirTest {
 protected:
  void TearDown() override {
    closeLogFile();
    TempDirTest::TearDown();
  }
};

TEST_F(DebugLogTest, OnlyExactlyDebugOpensTheFile) {
  for (const char* level : {"", "DEBUG", "debug ", "info"}) {
    SCOPED_TRACE(level);
    EXPECT_FALSE(setupLogFileAt(path("pxgit.log"), level));
    logDebug("Argument %d: %s", 0, "x");
    EXPECT_FALSE(debugLogOn());
    EXPECT_NE(access(path("pxgit.log").c_str(), F_OK), 0);
    closeLogFile();
  }
}

TEST_F(DebugLogTest, RunsAppendSectionsWithHeaders) {
  for (const char* line : {"first", "second"}) {
    ASSERT_FALSE(setupLogFileAt(path("pxgit.log"), "debug"));
    logDebug("pathCounter: %d", 2);
    logDebug("run %s", line);
    closeLogFile();
    logDebug("after close %s", line);  // dropped
  }
  std::string text = readFile(path("pxgit.log"));
  // The headers carry the time; replace each run of digits after "at " with "T".
  std::string masked;
  for (size_t i = 0; i < text.size(); ++i) {
    masked.push_back(text[i]);
    if (masked.ends_with("at ")) {
      masked.push_back('T');
      while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
    }
  }
  EXPECT_EQ(masked,
            "\n--- New execution at T ---\npathCounter: 2\nrun first\n"
            "\n--- New execution at T ---\npathCounter: 2\nrun second\n");
}

TEST_F(DebugLogTest, OpenFailureIsReportedAndLinesDropped) {
  Error err = setupLogFileAt(path("missing/pxgit.log"), "debug");
  EXPECT_EQ(err.message(), "open " + path("missing/pxgit.log") + ": no such file or directory");
  EXPECT_FALSE(debugLogOn());
  logDebug("nothing %s", "here");
}

}  // namespace
}  // namespace px::pxgit
