#include "packages/pxgit/staging.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fd_unix.h"
#include "common/testing/temp_dir_test.h"
#include "packages/pxgit/git_diff_dir.h"
#include "packages/pxgit/sha1.h"

namespace px::pxgit {
namespace {

const std::string kZeros40(40, '0');

// The name copyFile staged under, or its error's text.
std::string outcome(const Result<std::string>& staged) {
  return staged ? *staged : "error: " + staged.error().message();
}

TEST(IsEmpty, OnlyADot) {
  EXPECT_TRUE(isEmpty("."));
  for (const char* hash : {"", "..", " .", "0000000000000000000000000000000000000000"}) EXPECT_FALSE(isEmpty(hash));
}

TEST(GetTempFileIdentifier, Table) {
  const std::optional<std::string> repoA = "/w/repo-a";
  const std::optional<std::string> unknown;
  const struct {
    const char* label;
    std::string file;
    std::string hash;
    std::optional<std::string> cwd;
    std::string want;
  } cases[] = {
      {"work tree, relative: working dir joined and cleaned", "src/../a.c", kZeros40, repoA,
       sha1Hex("/w/repo-a/a.c")},
      {"same relative path in another repository differs", "a.c", kZeros40, std::string("/w/repo-b"),
       sha1Hex("/w/repo-b/a.c")},
      {"work tree, absolute: hashed as it stands", "/x//y/./a.c", kZeros40, repoA, sha1Hex("/x//y/./a.c")},
      {"work tree, working dir unknown: the argument itself", "a.c", kZeros40, unknown, sha1Hex("a.c")},
      {"object hash verbatim", "/tmp/x", "8ab686eafeb1f44702738c8b0f24f2567c36da6d", repoA,
       "8ab686eafeb1f44702738c8b0f24f2567c36da6d"},
      {"sixty-four zeros (SHA-256 repository): like forty", "a.c", std::string(64, '0'), repoA,
       sha1Hex("/w/repo-a/a.c")},
      {"thirty-nine zeros verbatim", "a.c", std::string(39, '0'), repoA, std::string(39, '0')},
      {"sixty-five zeros verbatim", "a.c", std::string(65, '0'), repoA, std::string(65, '0')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(getTempFileIdentifier(c.file, c.hash, c.cwd), c.want);
  }
}

class CopyFileTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(mkdir(path("git-diff").c_str(), 0700), 0);
  }
  std::vector<std::string> list(const std::string& d) {
    std::vector<std::string> names;
    DIR* dir = opendir(d.c_str());
    EXPECT_NE(dir, nullptr);
    while (dirent* e = dir ? readdir(dir) : nullptr) {
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names.push_back(e->d_name);
    }
    if (dir) closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(CopyFileTest, ReplacesAtomicallyWithAPrivateByteExactCopy) {
  std::string content;
  for (int i = 0; i < 3 * 1024 * 1024 + 17; ++i) content.push_back(static_cast<char>(i * 7 + (i >> 11)));
  writeFile(path("src"), content, 0644);
  const std::string dest = path("git-diff/abc");
  writeFile(dest, "previous copy that is longer than nothing", 0644);
  // A link at the staged path is replaced, not written through.
  writeFile(path("elsewhere"), "keep");
  const std::string linked = path("git-diff/linked");
  ASSERT_EQ(symlink(path("elsewhere").c_str(), linked.c_str()), 0);

  const mode_t oldMask = umask(022);
  EXPECT_EQ(outcome(copyFile(path("src"), path("git-diff"), "abc")), "abc");
  EXPECT_EQ(outcome(copyFile(path("src"), path("git-diff"), "linked")), "linked");
  umask(oldMask);

  EXPECT_EQ(readFile(dest), content);
  struct stat st;
  ASSERT_EQ(lstat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(lstat(linked.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readFile(path("elsewhere")), "keep");
  EXPECT_EQ(list(path("git-diff")).size(), 2u);  // no temporary file left

  writeFile(path("empty"), "");
  EXPECT_EQ(outcome(copyFile(path("empty"), path("git-diff"), "abc")), "abc");
  EXPECT_EQ(readFile(dest), "");
}

TEST_F(CopyFileTest, FailureKeepsThePreviousCopyAndLeavesNoTemporaryFile) {
  const std::string dest = path("git-diff/abc");
  ASSERT_EQ(mkdir(path("adir").c_str(), 0700), 0);
  writeFile(path("src"), "new");
  const std::string gitDiff = path("git-diff");
  const struct {
    const char* label;
    std::string source;
    std::string dir;
    std::string name;
    std::string want;
  } cases[] = {
      {"missing source", path("nope"), gitDiff, "abc", "open " + path("nope") + ": no such file or directory"},
      {"source that cannot be read", path("adir"), gitDiff, "abc", "read " + path("adir") + ": is a directory"},
      {"destination directory missing", path("src"), path("gone"), "abc",
       "open " + path("gone/abc") + ": no such file or directory"},
      // Names from hash arguments that would lead out of the directory: nothing is opened or made.
      {"name with dot-dot", path("src"), gitDiff, "../abc", "open " + gitDiff + "/../abc: invalid argument"},
      {"name with a slash", path("src"), gitDiff, "x/abc", "open " + gitDiff + "/x/abc: invalid argument"},
      {"absolute name", path("src"), gitDiff, "/abc", "open " + gitDiff + "//abc: invalid argument"},
      {"dot-dot alone", path("src"), gitDiff, "..", "open " + gitDiff + "/..: invalid argument"},
      {"empty name", path("src"), gitDiff, "", "open " + gitDiff + "/: invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(dest, "previous", 0600);
    EXPECT_EQ(outcome(copyFile(c.source, c.dir, c.name)), "error: " + c.want);
    EXPECT_EQ(list(dir()), (std::vector<std::string>{"adir", "git-diff", "home", "src", "tmp"}));
    EXPECT_EQ(readFile(dest), "previous");
    EXPECT_EQ(list(path("git-diff")), std::vector<std::string>{"abc"});
  }
}

// A staged copy that already holds the source's bytes is kept (same file, fresh time); anything
// else about it that differs gets it replaced.
TEST_F(CopyFileTest, KeepsAnIdenticalPrivateCopyAndRefreshesItsTime) {
  const std::string dest = path("git-diff/abc");
  std::string big(200 * 1024, 'x');  // spans several compare chunks
  big[150 * 1024] = 'y';
  const struct {
    const char* label;
    std::string source;
    std::string staged;
    mode_t stagedMode;
    bool kept;
    uid_t owner = getuid();
  } cases[] = {
      {"same bytes", "same text\n", "same text\n", 0600, true},
      {"same bytes, several chunks", big, big, 0600, true},
      {"same size, other bytes", "same text\n", "SAME text\n", 0600, false},
      {"other bytes in a later chunk", big, std::string(200 * 1024, 'x'), 0600, false},
      {"other size", "same text\n", "same text", 0600, false},
      {"same bytes, but readable by others", "same text\n", "same text\n", 0644, false},
      {"same bytes, but another user's", "same text\n", "same text\n", 0600, false, testing::kNobodyUid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    writeFile(path("src"), c.source, 0644);
    writeFile(dest, c.staged, c.stagedMode);
    ASSERT_EQ(lchown(dest.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    const struct timespec twoDaysAgo[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dest.c_str(), twoDaysAgo, 0), 0);
    struct stat before, after;
    ASSERT_EQ(stat(dest.c_str(), &before), 0);
    EXPECT_EQ(outcome(copyFile(path("src"), path("git-diff"), "abc")), "abc");
    ASSERT_EQ(stat(dest.c_str(), &after), 0);
    EXPECT_EQ(readFile(dest), c.source);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, getuid());
    EXPECT_GT(after.st_mtime, time(nullptr) - 60);  // fresh either way: the cleanup counts from now
    EXPECT_EQ(after.st_ino == before.st_ino, c.kept);
    EXPECT_EQ(list(path("git-diff")), std::vector<std::string>{"abc"});
  }
}

// The identical copy is removed after it was compared and before its time is set (by hand: no
// cleanup runs while the lock is held): the copy is made again instead of a success that names a
// missing file.
TEST_F(CopyFileTest, CopyRemovedBeforeItsRefreshIsMadeAgain) {
  const std::string dest = path("git-diff/abc");
  writeFile(path("src"), "same\n", 0644);
  writeFile(dest, "same\n", 0600);
  const struct timespec twoDaysAgo[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, dest.c_str(), twoDaysAgo, 0), 0);
  CopyPauses pauses;
  pauses.beforeRefresh = [&] { ASSERT_EQ(unlink(dest.c_str()), 0); };
  EXPECT_EQ(outcome(copyFile(path("src"), path("git-diff"), "abc", std::chrono::steady_clock::now(), pauses)), "abc");
  EXPECT_EQ(readFile(dest), "same\n");
  struct stat st;
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_GT(st.st_mtime, time(nullptr) - 60);
  EXPECT_EQ(list(path("git-diff")), std::vector<std::string>{"abc"});
}

// A cleanup holds the directory (here the test, with the exclusive lock). One that lets go within
// the wait gets the copy staged as usual; one that holds on (stopped, say) gets it staged under a
// new name after about a second, the usual one left to the cleanup as it was.
TEST_F(CopyFileTest, CleanupHoldingTheDirectory) {
  const std::string d = path("git-diff");
  writeFile(path("src"), "same\n", 0644);
  const struct {
    const char* label;
    int holdMs;  // -1: for the whole copy
    bool usualName;
  } cases[] = {
      {"let go after 300 ms", 300, true},
      {"held throughout", -1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const std::string& n : list(d)) ASSERT_EQ(unlink((d + "/" + n).c_str()), 0);
    writeFile(d + "/abc", "same\n", 0600);
    const struct timespec twoDaysAgo[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (d + "/abc").c_str(), twoDaysAgo, 0), 0);
    UniqueFd cleanup(open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(flock(cleanup.get(), LOCK_EX | LOCK_NB), 0);
    std::thread release;
    if (c.holdMs >= 0) {
      release = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.holdMs));
        cleanup.reset();
      });
    }
    const auto start = std::chrono::steady_clock::now();
    const std::string staged = outcome(copyFile(path("src"), d, "abc"));
    const auto waited = std::chrono::steady_clock::now() - start;
    if (release.joinable()) release.join();
    cleanup.reset();
    struct stat st;
    if (c.usualName) {
      EXPECT_EQ(staged, "abc");
      EXPECT_EQ(list(d), std::vector<std::string>{"abc"});
      ASSERT_EQ(stat((d + "/abc").c_str(), &st), 0);
      EXPECT_GT(st.st_mtime, time(nullptr) - 60);  // refreshed
    } else {
      EXPECT_GE(waited, kStagingLockWait);
      ASSERT_TRUE(staged.starts_with("abc-") && staged.size() == 10) << staged;
      EXPECT_EQ(list(d), (std::vector<std::string>{"abc", staged}));
      EXPECT_EQ(readFile(d + "/" + staged), "same\n");
      ASSERT_EQ(stat((d + "/" + staged).c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      ASSERT_EQ(stat((d + "/abc").c_str(), &st), 0);
      EXPECT_EQ(st.st_mtime, twoDaysAgo[1].tv_sec);  // untouched
    }
  }
}

class StagingTest : public CopyFileTest {
 protected:
  void SetUp() override {
    CopyFileTest::SetUp();
    gitDiff_.reset(open(path("git-diff").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(gitDiff_);
    writeFile(path("src"), "copy\n", 0644);
  }
  std::unique_ptr<Staging> staging(std::chrono::milliseconds wait = kStagingLockWait, CopyPauses pauses = {}) {
    return std::make_unique<Staging>(gitDiff_.get(), path("git-diff"), std::chrono::steady_clock::now() + wait,
                                     std::move(pauses));
  }
  // Whether a cleanup (or anyone else) could take the lock of p now.
  static bool canLock(const std::string& p, int how) {
    UniqueFd fd(open(p.c_str(), O_RDONLY | O_CLOEXEC));
    return fd && flock(fd.get(), how | LOCK_NB) == 0;
  }
  static void makeOld(const std::string& p) {
    const struct timespec twoDaysAgo[2] = {{time(nullptr) - 2 * 86400, 0}, {time(nullptr) - 2 * 86400, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), twoDaysAgo, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
  static time_t mtimeOf(const std::string& p) {
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mtime;
  }
  UniqueFd gitDiff_;
};

// From the first copy until it goes, a staging holds the directory's shared lock: no cleanup can
// take it, through the hand-over and the refresh after it. Another staging can, at once.
TEST_F(StagingTest, HoldsTheDirectorySharedUntilItGoes) {
  const std::string d = path("git-diff");
  std::unique_ptr<Staging> first = staging();
  EXPECT_TRUE(canLock(d, LOCK_EX));  // nothing held before the first copy
  EXPECT_EQ(outcome(first->copy(path("src"), "abc")), "abc");
  EXPECT_FALSE(canLock(d, LOCK_EX));
  // A second git command stages beside it without waiting: with no wait at all it still gets the
  // usual name, which only the directory's lock allows.
  std::unique_ptr<Staging> second = staging(std::chrono::milliseconds(0));
  EXPECT_EQ(outcome(second->copy(path("src"), "def")), "def");
  second.reset();
  first->handedOver();
  EXPECT_FALSE(canLock(d, LOCK_EX));
  first.reset();
  EXPECT_TRUE(canLock(d, LOCK_EX));
}

// The day before a cleanup may remove a copy counts from the hand-over: handedOver() makes every
// copy it named fresh, however long ago it was written, whether under its usual name or a new one.
TEST_F(StagingTest, HandOverMakesTheNamedCopiesFresh) {
  const std::string d = path("git-diff");
  for (bool cleanupHolds : {false, true}) {
    SCOPED_TRACE(cleanupHolds ? "staged under a new name" : "under the usual name");
    UniqueFd cleanup(open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(flock(cleanup.get(), cleanupHolds ? LOCK_EX : LOCK_SH), 0);
    std::unique_ptr<Staging> s = staging(std::chrono::milliseconds(0));
    const std::string name = outcome(s->copy(path("src"), "abc"));
    EXPECT_EQ(name != "abc", cleanupHolds) << name;
    cleanup.reset();
    // A write-once copy is its run's until it is done: no cleanup gets its lock meanwhile.
    EXPECT_EQ(canLock(d + "/" + name, LOCK_EX), !cleanupHolds);
    makeOld(d + "/" + name);  // as if this run had been stopped for two days before handing it over
    s->handedOver();
    EXPECT_GT(mtimeOf(d + "/" + name), time(nullptr) - 60);
    s.reset();
    EXPECT_TRUE(canLock(d + "/" + name, LOCK_EX));
    EXPECT_EQ(readFile(d + "/" + name), "copy\n");
  }
}

// Stopped between making a write-once file and locking it, long enough for a cleanup to find it old
// and remove it, a run neither writes into the removed file nor names it: the copy goes to another
// new file, which is what it returns.
TEST_F(StagingTest, WriteOnceFileRemovedBeforeItsLockIsMadeAgain) {
  const std::string d = path("git-diff");
  UniqueFd cleanup(open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_EQ(flock(cleanup.get(), LOCK_EX | LOCK_NB), 0);
  std::string removed;
  CopyPauses pauses;
  pauses.beforeLock = [&] {
    if (!removed.empty()) return;
    for (const std::string& n : list(d)) {
      if (n.starts_with("abc-")) removed = n;
    }
    ASSERT_EQ(unlink((d + "/" + removed).c_str()), 0);
  };
  std::unique_ptr<Staging> s = staging(std::chrono::milliseconds(0), pauses);
  const std::string name = outcome(s->copy(path("src"), "abc"));
  ASSERT_TRUE(removed.starts_with("abc-")) << removed;
  EXPECT_NE(name, removed);
  EXPECT_TRUE(name.starts_with("abc-") && name.size() == 10) << name;
  EXPECT_EQ(list(d), std::vector<std::string>{name});
  EXPECT_EQ(readFile(d + "/" + name), "copy\n");
}

// Stopped between writing a copy and putting it in place, a run does not put in place a copy that
// is old already: whoever named it before would lose it to the next cleanup.
TEST_F(StagingTest, CopyPutInPlaceIsFresh) {
  const std::string d = path("git-diff");
  writeFile(d + "/abc", "previous\n", 0600);
  CopyPauses pauses;
  pauses.beforeRename = [&] {
    for (const std::string& n : list(d)) {
      if (n.starts_with(".abc.tmp-")) makeOld(d + "/" + n);
    }
  };
  std::unique_ptr<Staging> s = staging(kStagingLockWait, pauses);
  EXPECT_EQ(outcome(s->copy(path("src"), "abc")), "abc");
  EXPECT_EQ(readFile(d + "/abc"), "copy\n");
  EXPECT_GT(mtimeOf(d + "/abc"), time(nullptr) - 60);
}

}  // namespace
}  // namespace px::pxgit
