#include "packages/pxgit/git_diff_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_unix.h"
#include "common/testing/temp_dir_test.h"
#include "packages/pxgit/debug_log.h"
#include "packages/pxgit/lock_unix.h"
#include "packages/pxgit/staging.h"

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

  EXPECT_FALSE(cleanupOldGitDiffFiles(d, kNow));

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

TEST_F(GitDiffDirTest, CleanupOfAMissingDirectoryFails) {
  Error err = cleanupOldGitDiffFiles(path("nope"), kNow);
  EXPECT_EQ(err.message(), "open " + path("nope") + ": no such file or directory");
}

TEST_F(GitDiffDirTest, PrepareCreatesPrivateDirectories) {
  const mode_t oldMask = umask(022);
  const std::string tmp = path("a/b/pendrix");
  EXPECT_FALSE(prepareGitDiffDir(tmp, tmp + "/git-diff"));
  umask(oldMask);
  EXPECT_EQ(modeOf(tmp), 0700u);
  EXPECT_EQ(modeOf(tmp + "/git-diff"), 0700u);
  EXPECT_EQ(modeOf(path("a")), 0700u);  // ancestors: 0700 less the mask
  // A second run finds everything in place.
  EXPECT_FALSE(prepareGitDiffDir(tmp, tmp + "/git-diff"));
}

TEST_F(GitDiffDirTest, PrepareTightensAnOwnOpenDirectory) {
  const std::string tmp = path("pendrix");
  ASSERT_EQ(mkdir(tmp.c_str(), 0755), 0);
  ASSERT_EQ(chmod(tmp.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((tmp + "/git-diff").c_str(), 0777), 0);
  ASSERT_EQ(chmod((tmp + "/git-diff").c_str(), 0777), 0);
  EXPECT_FALSE(prepareGitDiffDir(tmp, tmp + "/git-diff"));
  EXPECT_EQ(modeOf(tmp), 0700u);
  EXPECT_EQ(modeOf(tmp + "/git-diff"), 0700u);
}

TEST_F(GitDiffDirTest, PrepareRefusals) {
  ASSERT_EQ(mkdir(path("real").c_str(), 0700), 0);
  ASSERT_EQ(symlink(path("real").c_str(), path("link").c_str()), 0);
  ASSERT_EQ(mkdir(path("theirs").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path("theirs/git-diff").c_str(), 0700), 0);
  ASSERT_EQ(chown(path("theirs/git-diff").c_str(), testing::kNobodyUid, testing::kNobodyGid), 0);
  writeFile(path("file"), "");
  const struct {
    const char* label;
    std::string tmp;
    std::string want;
  } cases[] = {
      {"tmp dir is a link to a directory", path("link"), path("link") + " is not a directory owned by this user"},
      {"git diff dir of another user", path("theirs"),
       path("theirs/git-diff") + " is not a directory owned by this user"},
      {"tmp dir is a file", path("file"), "mkdir " + path("file") + ": not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(prepareGitDiffDir(c.tmp, c.tmp + "/git-diff").message(), c.want);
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
  const struct {
    const char* label;
    std::string tmp;
    std::string want;
  } cases[] = {
      {"tens of thousands of elements", manyElements, "mkdir " + manyElements + "/git-diff: file name too long"},
      {"one name too long", longName + "/c", "mkdir " + longName + ": file name too long"},
      {"the product directory's own name too long", longName, "mkdir " + longName + ": file name too long"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(prepareGitDiffDir(c.tmp, c.tmp + "/git-diff").message(), c.want);
    EXPECT_FALSE(exists(path("a")));
  }
}

// Many elements below the length limit are made one after the other.
TEST_F(GitDiffDirTest, DeepPathIsMade) {
  std::string tmp = dir();
  for (int i = 0; i < 300; ++i) tmp += "/a";
  EXPECT_FALSE(prepareGitDiffDir(tmp, tmp + "/git-diff"));
  EXPECT_EQ(modeOf(tmp + "/git-diff"), 0700u);
}

// Another git command stages (or refreshes) a copy while the cleanup runs, and a third one is
// staging all along (so the cleanup cannot keep them out): such a copy is never removed, and the
// cleanup leaves nothing of its own behind.
TEST_F(GitDiffDirTest, CleanupSparesCopiesStagedMeanwhile) {
  const std::string d = path("git-diff");
  const std::string name = "abc";
  const std::string staged = d + "/" + name;
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  auto stage = [&](const std::string& content) {
    writeFile(path("src"), content);
    EXPECT_FALSE(copyFile(path("src"), d, name));
  };
  auto refresh = [&] { ASSERT_EQ(utimensat(AT_FDCWD, staged.c_str(), nullptr, 0), 0); };
  using Step = std::function<void()>;
  const struct {
    const char* label;
    Step afterAgeTest;
    Step afterMoveAside;
    const char* want;  // the staged copy's bytes afterwards; nullptr: removed
    bool deletedLine;
  } cases[] = {
      {"nobody else: removed", nullptr, nullptr, nullptr, true},
      {"the same bytes staged again (kept, time refreshed)", [&] { stage("old\n"); }, nullptr, "old\n", false},
      {"a new copy renamed into place", [&] { stage("new\n"); }, nullptr, "new\n", false},
      {"refreshed, and a new copy took the name while it was aside", refresh, [&] { stage("new\n"); }, "new\n",
       false},
      {"removed by another cleanup: an attempt all the same", [&] { ASSERT_EQ(unlink(staged.c_str()), 0); }, nullptr,
       nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(staged, "old\n", 0600);
    setAge(staged, 2 * 86400);
    ASSERT_FALSE(setupLogFileAt(path("pxgit.log"), "debug"));
    UniqueFd staging(open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_FALSE(lockFileShared(staging.get()));
    CleanupPauses pauses;
    pauses.afterAgeTest = [&](const std::string& n) {
      EXPECT_EQ(n, name);
      if (c.afterAgeTest) c.afterAgeTest();
    };
    pauses.afterMoveAside = [&](const std::string&) {
      EXPECT_FALSE(exists(staged));
      if (c.afterMoveAside) c.afterMoveAside();
    };
    // Now is the real time here: a copy staged during the cleanup is fresh.
    EXPECT_FALSE(cleanupOldGitDiffFiles(d, time(nullptr), pauses));
    closeLogFile();
    if (c.want) {
      EXPECT_EQ(readFile(staged), c.want);
    } else {
      EXPECT_FALSE(exists(staged));
    }
    std::vector<std::string> left;
    DIR* dir = opendir(d.c_str());
    while (dirent* e = readdir(dir)) {
      if (e->d_name[0] != '.' || std::string(e->d_name).size() > 2) left.push_back(e->d_name);
    }
    closedir(dir);
    EXPECT_EQ(left, c.want ? std::vector<std::string>{name} : std::vector<std::string>{});
    const std::string log = readFile(path("pxgit.log"));
    EXPECT_EQ(log.find("\nDeleted old file: abc\n") != std::string::npos, c.deletedLine) << log;
    unlink(path("pxgit.log").c_str());
    unlink(staged.c_str());
  }
}

// With nobody staging, the cleanup keeps a copyFile that starts meanwhile waiting until it is done:
// the copy it removed is then made again, instead of being refreshed just before its removal.
TEST_F(GitDiffDirTest, StagingWaitsForACleanupThatFoundNobodyStaging) {
  const std::string d = path("git-diff");
  const std::string staged = d + "/abc";
  ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
  writeFile(staged, "same\n", 0600);
  setAge(staged, 2 * 86400);
  writeFile(path("src"), "same\n");
  std::thread stager;
  CleanupPauses pauses;
  pauses.afterAgeTest = [&](const std::string&) {
    stager = std::thread([&] { EXPECT_FALSE(copyFile(path("src"), d, "abc")); });
    // Time enough for a copyFile that did not wait to keep the copy and refresh it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(exists(staged));
  };
  EXPECT_FALSE(cleanupOldGitDiffFiles(d, time(nullptr), pauses));
  stager.join();
  EXPECT_EQ(readFile(staged), "same\n");
}

}  // namespace
}  // namespace px::pxgit
