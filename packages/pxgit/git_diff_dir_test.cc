#include "packages/pxgit/git_diff_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <ctime>
#include <string>
#include <vector>

#include "common/fd_unix.h"
#include "common/testing/temp_dir_test.h"
#include "packages/pxgit/debug_log.h"

namespace px::pxgit {
namespace {

constexpr int64_t kNow = 1700000000;

class GitDiffDirTest : public testing::TempDirTest {
 protected:
  void TearDown() override {
    closeLogFile();
    TempDirTest::TearDown();
  }
  static void setAge(const std::string& p, int64_t ageSeconds) {
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(kNow - ageSeconds);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  static bool exists(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }
  // The cleanup of d, opened as the run opens it.
  static Error cleanup(const std::string& d) {
    UniqueFd fd(open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    EXPECT_TRUE(fd) << d;
    return cleanupOldGitDiffFiles(fd.get(), d, kNow);
  }
  // What prepareGitDiffDir says: "" when it accepted the directories.
  static std::string prepared(const std::string& tmp) {
    Result<GitDiffDirs> dirs = prepareGitDiffDir(tmp, tmp + "/git-diff");
    return dirs ? "" : dirs.error().message();
  }
};

TEST_F(GitDiffDirTest, CleanupRemovesOnlyEntriesOlderThanADay) {
  const std::string d = path("git-diff");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  writeFile(path("target"), "t");
  ASSERT_EQ(mkdir(path("olddir").c_str(), 0700), 0);
  const struct {
    const char* name;
    const char* linkTo;  // nullptr: a regular file; "dir": a directory
    int64_t age;         // of the entry, or of its target for links
    bool kept;
  } cases[] = {
      {"a-exactly-a-day", nullptr, 86400, true},
      {"b-a-second-more", nullptr, 86401, false},
      {"c-fresh", nullptr, 0, true},
      {"d-from-the-future", nullptr, -100, true},
      {"e-subdirectory", "dir", 999999, true},
      {"f-dangling-link", "/nonexistent/target", 0, true},
      {"g-link-to-old-file", "target", 999999, false},  // the link goes, its target stays
      {"h-link-to-old-directory", "olddir", 999999, false},
      {".hidden-old", nullptr, 100000, false},
  };
  for (const auto& c : cases) {
    const std::string p = d + "/" + c.name;
    if (c.linkTo == nullptr) {
      writeFile(p, "x");
      setAge(p, c.age);
    } else if (std::string(c.linkTo) == "dir") {
      ASSERT_EQ(mkdir(p.c_str(), 0700), 0);
      setAge(p, c.age);
    } else {
      const std::string target = c.linkTo[0] == '/' ? c.linkTo : path(c.linkTo);
      ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
      if (exists(target)) setAge(target, c.age);
    }
  }
  ASSERT_FALSE(setupLogFileAt(path("pxgit.log"), "debug"));

  EXPECT_FALSE(cleanup(d));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(exists(d + "/" + c.name), c.kept);
  }
  EXPECT_TRUE(exists(path("target")));
  EXPECT_TRUE(exists(path("olddir")));
  closeLogFile();
  std::string log = readFile(path("pxgit.log"));
  // Name order, names only.
  EXPECT_NE(log.find("---\nDeleted old file: .hidden-old\nDeleted old file: b-a-second-more\n"
                     "Deleted old file: g-link-to-old-file\nDeleted old file: h-link-to-old-directory\n"),
            std::string::npos)
      << log;
}

// The directory at the path is swapped after the run opened and checked it: the cleanup works on
// the checked one, and what is now at the path is left alone.
TEST_F(GitDiffDirTest, CleanupGoesThroughTheCheckedDirectory) {
  const std::string d = path("git-diff");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  writeFile(d + "/old", "x", 0600);
  setAge(d + "/old", 2 * 86400);
  UniqueFd checked(open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  ASSERT_EQ(rename(d.c_str(), path("checked").c_str()), 0);
  ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0700), 0);
  writeFile(path("elsewhere/old"), "x", 0600);
  setAge(path("elsewhere/old"), 2 * 86400);
  ASSERT_EQ(symlink(path("elsewhere").c_str(), d.c_str()), 0);
  EXPECT_FALSE(cleanupOldGitDiffFiles(checked.get(), d, kNow));
  EXPECT_FALSE(exists(path("checked/old")));
  EXPECT_TRUE(exists(path("elsewhere/old")));
}

TEST_F(GitDiffDirTest, PrepareCreatesPrivateDirectories) {
  const mode_t oldMask = umask(022);
  const std::string tmp = path("a/b/pendrix");
  EXPECT_EQ(prepared(tmp), "");
  umask(oldMask);
  EXPECT_EQ(modeOf(tmp), 0700u);
  EXPECT_EQ(modeOf(tmp + "/git-diff"), 0700u);
  EXPECT_EQ(modeOf(path("a")), 0700u);  // ancestors: 0700 less the mask
  // A second run finds everything in place.
  EXPECT_EQ(prepared(tmp), "");
}

TEST_F(GitDiffDirTest, PrepareTightensAnOwnOpenDirectory) {
  const std::string tmp = path("pendrix");
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  ASSERT_EQ(chmod(tmp.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp + "/git-diff").c_str(), 0777), 0);
  ASSERT_EQ(chmod((tmp + "/git-diff").c_str(), 0777), 0);
  EXPECT_EQ(prepared(tmp), "");
  EXPECT_EQ(modeOf(tmp), 0700u);
  EXPECT_EQ(modeOf(tmp + "/git-diff"), 0700u);
}

TEST_F(GitDiffDirTest, PrepareRefusals) {
  ASSERT_EQ(mkdir(path("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink(path("real").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(mkdir(path("theirs").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path("theirs/git-diff").c_str(), 0700), 0);
  ASSERT_EQ(chown(path("theirs/git-diff").c_str(), testing::kNobodyUid, testing::kNobodyGid), 0);
  ASSERT_EQ(mkdir(path("linked").c_str(), 0700), 0);
  ASSERT_EQ(symlink(path("real").c_str(), path("linked/git-diff").c_str()), 0);
  writeFile(path("file"), "");
  const struct {
    const char* label;
    std::string tmp;
    std::string want;
  } cases[] = {
      {"tmp dir is a link to a directory", path("link"), path("link") + " is not a directory owned by this user"},
      {"git diff dir of another user", path("theirs"),
       path("theirs/git-diff") + " is not a directory owned by this user"},
      {"git diff dir is a link to a directory", path("linked"),
       path("linked/git-diff") + " is not a directory owned by this user"},
      {"tmp dir is a file", path("file"), "mkdir " + path("file") + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(prepared(c.tmp), c.want);
  }
  EXPECT_EQ(modeOf(path("real")), 0700u);
  EXPECT_FALSE(exists(path("real/git-diff")));  // nothing made through the link
}

TEST_F(GitDiffDirTest, IsOwnDir) {
  ASSERT_EQ(mkdir(path("d").c_str(), 0700), 0);
  ASSERT_EQ(symlink(path("d").c_str(), path("l").c_str()), 0);
  writeFile(path("f"), "");
  const struct {
    std::string path;
    bool want;
  } cases[] = {
      {path("d"), true},
      {path("d/"), true},
      {path("d//./"), true},
      {path("l"), false},     // a link to an own directory
      {path("l/"), false},    // with a slash the system would follow it
      {path("l//"), false},
      {path("l/."), false},
      {path("l/./"), false},
      {path("f"), false},
      {path("missing/"), false},
      {"/", getuid() == 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isOwnDir(c.path), c.want);
  }
}

// A path the system would refuse part of the way is refused at once, with the system's error
// for the part refused; nothing is made.
TEST_F(GitDiffDirTest, TooLongPathsMakeNothing) {
  std::string manyElements = dir();
  for (int i = 0; i < 60000; ++i) manyElements += "/a";
  const std::string longName = path("a/b/") + std::string(256, 'x');
  // Product directories whose git diff directory's path is exactly as long as the system's limit
  // (which counts the terminating NUL), and one byte longer.
  auto productFor = [&](size_t gitDiffLength) {
    std::string p = path("a");
    while (p.size() + 2 + 9 <= gitDiffLength) p += "/b";
    while (p.size() + 9 < gitDiffLength) p += "c";
    return p;
  };
  const std::string atLimit = productFor(PATH_MAX), overLimit = productFor(PATH_MAX + 1);
  const struct {
    const char* label;
    std::string tmp;
    std::string want;
  } cases[] = {
      {"tens of thousands of elements", manyElements, "mkdir " + manyElements + "/git-diff: file name too long"},
      {"one name too long", longName + "/c", "mkdir " + longName + ": file name too long"},
      {"the product directory's own name too long", longName, "mkdir " + longName + ": file name too long"},
      {"a path exactly as long as the limit", atLimit, "mkdir " + atLimit + "/git-diff: file name too long"},
      {"a path one byte longer", overLimit, "mkdir " + overLimit + "/git-diff: file name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(prepared(c.tmp), c.want);
    EXPECT_FALSE(exists(path("a")));
  }
  // One byte shorter is made.
  const std::string belowLimit = productFor(PATH_MAX - 1);
  ASSERT_EQ(belowLimit.size() + 9, static_cast<size_t>(PATH_MAX - 1));
  EXPECT_EQ(prepared(belowLimit), "");
}

// Many elements below the length limit are made one after the other.
TEST_F(GitDiffDirTest, DeepPathIsMade) {
  std::string tmp = dir();
  for (int i = 0; i < 300; ++i) tmp += "/a";
  EXPECT_EQ(prepared(tmp), "");
  EXPECT_EQ(modeOf(tmp + "/git-diff"), 0700u);
}

// A cleanup removes only under the exclusive lock, taken without waiting: while a copyFile holds
// the shared one, or another cleanup the exclusive one, it removes nothing, says why, and leaves
// the old copies to a later cleanup.
TEST_F(GitDiffDirTest, CleanupThatCannotLockRemovesNothing) {
  const std::string d = path("git-diff");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  writeFile(d + "/old", "x", 0600);
  setAge(d + "/old", 2 * 86400);
  for (int held : {LOCK_SH, LOCK_EX}) {
    SCOPED_TRACE(held == LOCK_SH ? "staging" : "another cleanup");
    UniqueFd other(open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(flock(other.get(), held | LOCK_NB), 0);
    EXPECT_EQ(cleanup(d).message(), "lock " + d + ": resource temporarily unavailable");
    EXPECT_TRUE(exists(d + "/old"));
  }
  EXPECT_FALSE(cleanup(d));  // once nobody holds it
  EXPECT_FALSE(exists(d + "/old"));
}

TEST_F(GitDiffDirTest, WriteOnceNames) {
  const struct {
    const char* name;
    bool want;
  } cases[] = {
      {"1111111111111111111111111111111111111111-aZ09xy", true},
      {"x-ABCDEF", true},
      {"1111111111111111111111111111111111111111", false},  // a shared name
      {"-ABCDEF", false},                                    // nothing before the suffix
      {"x-ABCDE", false},                                    // five
      {"x-ABCDEFG", false},                                  // seven
      {"x-ABC.EF", false},
      {".x.tmp-ABCDEF", false},  // a temporary file of a run that holds the directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isWriteOnceName(c.name), c.want);
  }
}

// A copy written once under a new name goes when it is old and its file lock is free; while the
// run that wrote it holds the lock, it stays whatever its age. Shared names around it go as usual.
TEST_F(GitDiffDirTest, CleanupTakesAWriteOnceCopyOnlyWithItsLock) {
  const std::string d = path("git-diff");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  const std::string held = d + "/abc-AAAAAA", free = d + "/abc-BBBBBB", fresh = d + "/abc-CCCCCC";
  for (const std::string& p : {held, free, fresh, d + "/abc"}) writeFile(p, "x", 0600);
  for (const std::string& p : {held, free, d + "/abc"}) setAge(p, 2 * 86400);
  UniqueFd staging(open(held.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(flock(staging.get(), LOCK_SH | LOCK_NB), 0);
  EXPECT_FALSE(cleanup(d));
  EXPECT_TRUE(exists(held));
  EXPECT_FALSE(exists(free));
  EXPECT_TRUE(exists(fresh));
  EXPECT_FALSE(exists(d + "/abc"));
  staging.reset();
  EXPECT_FALSE(cleanup(d));
  EXPECT_FALSE(exists(held));
}

// A write-once copy found old whose run hands its link over (setting its time to now) and lets go
// of it between the cleanup's age test and the cleanup's lock on it stays: its time is read again
// once the cleanup holds its lock. One that stays old meanwhile goes.
TEST_F(GitDiffDirTest, WriteOnceCopyHandedOverAfterTheAgeTestStays) {
  const std::string d = path("git-diff");
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  const std::string handedOver = d + "/abc-AAAAAA", left = d + "/abc-BBBBBB";
  for (const std::string& p : {handedOver, left}) {
    writeFile(p, "x", 0600);
    setAge(p, 2 * 86400);
  }
  std::vector<std::string> tested;
  CleanupPauses pauses;
  pauses.afterAgeTest = [&](const std::string& name) {
    tested.push_back(name);
    if (name == "abc-AAAAAA") setAge(handedOver, 0);
  };
  UniqueFd fd(open(d.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  EXPECT_FALSE(cleanupOldGitDiffFiles(fd.get(), d, kNow, pauses));
  EXPECT_EQ(tested, (std::vector<std::string>{"abc-AAAAAA", "abc-BBBBBB"}));
  EXPECT_TRUE(exists(handedOver));
  EXPECT_FALSE(exists(left));
}

}  // namespace
}  // namespace px::pxgit
