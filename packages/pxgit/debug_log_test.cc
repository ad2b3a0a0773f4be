/*
 * Checks line formatting on its own through formatDebugLine, then the log's life on real files,
 * from setupLogFileAt through logDebug to closeLogFile. The flag and descriptor behind these calls
 * are process-wide, so a setup has to be closed again before the next test starts. Paths and
 * levels are passed in directly, which keeps the environment and the working directory out of the
 * results.
 */
#include "packages/pxgit/debug_log.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <functional>

#include "common/testing/temp_dir_test.h"

namespace px::pxgit {
namespace {

TEST(FormatDebugLine, Table) {
  const Error err("open /x: permission denied");
  const struct {
    const char* label;
    std::string got;
    // A C string is enough even for the value holding a NUL byte, because the expected line spells
    // that byte as \x00.
    const char* want;
  } cases[] = {
      {"no values", formatDebugLine("Cleaning up old git diff files", {}), "Cleaning up old git diff files\n"},
      {"integer and text", formatDebugLine("Argument %d: %s", {int64_t{-3}, "a b"}), "Argument -3: a b\n"},
      {"error text", formatDebugLine("Failed to connect to socket %s: %v", {"/s", err}),
       "Failed to connect to socket /s: open /x: permission denied\n"},
      {"empty text leaves nothing after the blank", formatDebugLine("oldCustomTempFilePath: %s", {""}),
       "oldCustomTempFilePath: \n"},
      {"percent signs in values stay", formatDebugLine("Argument %d: %s", {1, "%d%s"}), "Argument 1: %d%s\n"},
      {"a line feed in a value cannot start a line", formatDebugLine("Argument %d: %s", {1, "a\necho hi >x\n"}),
       "Argument 1: a\\necho hi >x\\n\n"},
      {"tab, other controls, DEL and backslash", formatDebugLine("%s", {std::string_view("\t\r\x1b[2J\0\x7f\\", 9)}),
       "\\t\\x0D\\x1B[2J\\x00\\x7F\\\\\n"},
      {"error texts too", formatDebugLine("Error: %v", {Error("open a\nb: x")}), "Error: open a\\nb: x\n"},
      {"other UTF-8 as it is, up to four bytes",
       formatDebugLine("%s", {"na\xC3\xAFve \xC2\xA0 \xE2\x80\xA7\xE2\x80\xAA \xEF\xBF\xBF \xF0\x9F\x98\x80"}),
       "na\xC3\xAFve \xC2\xA0 \xE2\x80\xA7\xE2\x80\xAA \xEF\xBF\xBF \xF0\x9F\x98\x80\n"},
      {"C1 controls in UTF-8, per byte", formatDebugLine("%s", {"a\xC2\x9B[2Jb\xC2\x80\xC2\x85\xC2\x9F"}),
       "a\\xC2\\x9B[2Jb\\xC2\\x80\\xC2\\x85\\xC2\\x9F\n"},
      {"line and paragraph separators", formatDebugLine("%s", {"a\xE2\x80\xA8" "b\xE2\x80\xA9"}),
       "a\\xE2\\x80\\xA8b\\xE2\\x80\\xA9\n"},
      {"raw C1 bytes outside UTF-8 (8-bit CSI)", formatDebugLine("%s", {"\x9B" "31m \x85 \x80"}),
       "\\x9B" "31m \\x85 \\x80\n"},
      {"a continuation byte inside a valid character stays", formatDebugLine("%s", {"\xC5\x9B"}), "\xC5\x9B\n"},
      {"other bytes outside UTF-8", formatDebugLine("%s", {"\xC3 \xFF \xC0\xAF \xED\xA0\x80 \xF4\x90\x80\x80 \xE2\x80"}),
       "\\xC3 \\xFF \\xC0\\xAF \\xED\\xA0\\x80 \\xF4\\x90\\x80\\x80 \\xE2\\x80\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(c.got, c.want);
  }
}

class DebugLogTest : public testing::TempDirTest {
 protected:
  // Runs even when a fatal assertion ended the test body early, so no open descriptor or set flag
  // carries over into the next test.
  void TearDown() override {
    closeLogFile();
    TempDirTest::TearDown();
  }
};

TEST_F(DebugLogTest, OnlyExactlyDebugOpensTheFile) {
  // The empty level returns before the flag is assigned, while the other three assign false to it;
  // both paths return before the open.
  for (const char* level : {"", "DEBUG", "debug ", "info"}) {
    SCOPED_TRACE(level);
    EXPECT_FALSE(setupLogFileAt(path("pxgit.log"), level));
    logDebug("Argument %d: %s", 0, "x");
    EXPECT_FALSE(debugLogOn());
    // The open uses O_CREAT, so reaching it would leave a file behind even with no line written.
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
    // Puts in a T after every "at ", whether or not digits follow, so the lines logged above must
    // not contain that text. A header's "at 1234 ---" becomes "at T ---".
    if (masked.ends_with("at ")) {
      masked.push_back('T');
      while (i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) ++i;
    }
  }
  EXPECT_EQ(masked,
            "\n--- New execution at T ---\npathCounter: 2\nrun first\n"
            "\n--- New execution at T ---\npathCounter: 2\nrun second\n");
}

// A pxgit.log planted in a clone: never written through, never waited on; logging is off.
TEST_F(DebugLogTest, PlantedLogFileIsRefused) {
  const std::string log = path("pxgit.log");
  const struct {
    const char* label;
    // Returns void because ASSERT_EQ needs that; a failed assertion leaves only the lambda, and
    // the loop below goes on with the case.
    std::function<void()> plant;
    std::string want;
  } cases[] = {
      {"link to a file of the user's", [&] { ASSERT_EQ(symlink(path("bashrc").c_str(), log.c_str()), 0); },
       "open " + log + ": too many levels of symbolic links"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(log.c_str(), 0600), 0); }, "open " + log + ": no such device or address"},
      {"another user's file",
       [&] {
         writeFile(log, "");
         ASSERT_EQ(chown(log.c_str(), testing::kNobodyUid, testing::kNobodyGid), 0);
       },
       log + " is not a regular file owned by this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(log.c_str());
    writeFile(path("bashrc"), "# mine\n");
    c.plant();
    // For the FIFO this also shows that the open does not block: a non-blocking open for writing
    // with no reader fails with ENXIO, the expected text, where a blocking one would hang the
    // test.
    EXPECT_EQ(setupLogFileAt(log, "debug").message(), c.want);
    // The level has already set the flag, so logging is off here only because no descriptor was
    // stored.
    EXPECT_FALSE(debugLogOn());
    logDebug("Argument %d: %s", 1, "x");
    EXPECT_EQ(readFile(path("bashrc")), "# mine\n");
    closeLogFile();
  }
}

TEST_F(DebugLogTest, OpenFailureIsReportedAndLinesDropped) {
  // O_CREAT makes the file but not its parent directory, so the open fails with ENOENT.
  Error err = setupLogFileAt(path("missing/pxgit.log"), "debug");
  EXPECT_EQ(err.message(), "open " + path("missing/pxgit.log") + ": no such file or directory");
  EXPECT_FALSE(debugLogOn());
  logDebug("nothing %s", "here");
}

}  // namespace
}  // namespace px::pxgit
