#include "packages/pxgit/run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "common/testing/temp_dir_test.h"

namespace px::pxgit {
namespace {

// Sets a variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(StderrLine, LocalDateAndTimePrefix) {
  ScopedEnv tz("TZ", "UTC");
  tzset();
  const struct {
    time_t when;
    const char* want;
  } cases[] = {
      {0, "1970/01/01 00:00:00 Failed to open URL: timeout\n"},
      {1700000000, "2023/11/14 22:13:20 Failed to open URL: timeout\n"},
      {1709251199, "2024/02/29 23:59:59 Failed to open URL: timeout\n"},  // leap day, zero padding
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    writeStderrLine(fds[1], c.when, "Failed to open URL: timeout");
    close(fds[1]);
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    close(fds[0]);
    EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), c.want);
  }
  unsetenv("TZ");
  tzset();
}

class RunGitDiffTest : public testing::TempDirTest {
 protected:
  std::vector<std::string> run(std::vector<std::string> args) {
    ScopedEnv noLog("PXGIT_LOG_LEVEL", nullptr);  // the log would go to the working directory
    ScopedEnv counter("GIT_DIFF_PATH_COUNTER", nullptr);
    ScopedEnv total("GIT_DIFF_PATH_TOTAL", nullptr);
    Invocation inv;
    inv.args = std::move(args);
    inv.workingDir = dir();
    std::vector<std::string> reports;
    runGitDiff(inv, [&](std::string_view m) { reports.emplace_back(m); });
    return reports;
  }
  static bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
  static std::vector<std::string> names(const std::string& d) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(d)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(RunGitDiffTest, TooFewArgumentsTouchNothing) {
  EXPECT_TRUE(run({"pxgit", "a", "b", "c", "d", "e", "f"}).empty());
  EXPECT_FALSE(exists(path("pendrix")));
}

TEST_F(RunGitDiffTest, RefusedDirectoryStopsBeforeStaging) {
  ASSERT_EQ(mkdir(path("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink(path("real").c_str(), path("pendrix").c_str()), 0);  // PXTMPDIR is a link
  writeFile(path("old"), "o");
  std::vector<std::string> reports = run({"pxgit", "f", path("old"), "abc", "100644", path("old"), "abc", "100644"});
  EXPECT_EQ(reports, std::vector<std::string>{"Refusing to use the git diff directory: " + path("pendrix") +
                                              " is not a directory owned by this user"});
  EXPECT_FALSE(exists(path("real/git-diff/abc")));
  EXPECT_FALSE(exists(path("real/.lock")));  // nothing sent
}

// Whichever step of a copy fails, the run says so the same way, leaves no temporary file, and goes
// on to hand the link over. (No executable path here: delivery fails after the copies, which shows
// that the run went on.)
TEST_F(RunGitDiffTest, FailedCopyIsReportedAndTheLinkStillSent) {
  const std::string gitDiff = path("pendrix/git-diff");
  writeFile(path("old"), "o");
  const struct {
    const char* label;
    std::string oldFile;
    std::string failure;
  } cases[] = {
      {"the source cannot be opened", path("missing"), "open " + path("missing") + ": no such file or directory"},
      // A directory in the copy's place: the copy is written, and putting it there fails.
      {"the copy cannot be put in place", path("old"), "rename " + gitDiff + "/abc: is a directory"},
  };
  ASSERT_EQ(mkdir(path("pendrix").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(gitDiff.c_str(), 0700), 0);
  ASSERT_EQ(mkdir((gitDiff + "/abc").c_str(), 0700), 0);
  writeFile(gitDiff + "/abc/keep", "");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::string> reports = run({"pxgit", "f", c.oldFile, "abc", "100644", c.oldFile, ".", "."});
    EXPECT_EQ(reports, (std::vector<std::string>{"Failed to copy old file: " + c.failure,
                                                 "Failed to open URL: cannot find executable path"}));
    EXPECT_EQ(names(gitDiff), std::vector<std::string>{"abc"});
  }
}

}  // namespace
}  // namespace px::pxgit
