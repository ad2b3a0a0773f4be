#include "packages/pxgit/app_launch.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "common/testing/temp_dir_test.h"
#include "packages/pxgit/debug_log.h"
#include "packages/pxgit/open_url.h"
#include "packages/pxgit/testing/delivery_test_support.h"

namespace px::pxgit {
namespace {

using std::chrono::milliseconds;
using testing::Listener;
using testing::PauseRecorder;

// The stand-in application writes what it saw to "$0.out" once, then exits.
constexpr const char* kAppScript = R"sh(#!/bin/sh
{
  echo "args:$*"
  echo "pid:$$ pgid:$(cut -d' ' -f5 /proc/$$/stat)"
  echo "stdin:$(readlink /proc/$$/fd/0) stderr:$(readlink /proc/$$/fd/2)"
  echo "lock:$(ls -l /proc/$$/fd | grep -c '\.lock')"
  echo "cwd:$(pwd)"
} > "$0.out.tmp"
mv "$0.out.tmp" "$0.out"
)sh";

class AppLaunchTest : public px::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(mkdir(path("pendrix").c_str(), 0700), 0);
    for (const char* d : {"App.app", "App.app/Contents", "App.app/Contents/Resources",
                          "App.app/Contents/Resources/bin", "App.app/Contents/MacOS", "outside", "outside/bin"}) {
      ASSERT_EQ(mkdir(path(d).c_str(), 0755), 0);
    }
    writeFile(path("App.app/Contents/Resources/bin/pxgit"), "", 0755);
    writeFile(appPath(), kAppScript, 0755);
    context.executablePath = path("App.app/Contents/Resources/bin/pxgit");
    context.workingDir = dir();
    useProductDir(path("pendrix"));
    context.timings = rec.timings();
    // The recorder tells pauses apart by length, so the lock pause gets its own.
    context.timings.lockPause = milliseconds(1001);
    ASSERT_FALSE(setupLogFileAt(path("pxgit.log"), "debug"));
  }
  void TearDown() override {
    closeLogFile();
    TempDirTest::TearDown();
  }
  std::string appPath() { return path("App.app/Contents/MacOS/Pendrix"); }
  // The product directory delivery goes through, opened as a run opens it once it is checked.
  void useProductDir(const std::string& d) {
    productDir_.reset(open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(productDir_) << d << ": " << strerror(errno);
    context.productDirFd = productDir_.get();
    context.productDir = d;
  }
  std::string sock(const std::string& name) { return path("pendrix/" + name); }
  // What the started application recorded; waits for it (arrival, not a time limit on pxgit).
  std::string appOutput() {
    for (int i = 0; i < 6000 && access((appPath() + ".out").c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(milliseconds(10));
    }
    return readFile(appPath() + ".out");
  }
  bool lockIsFree() {
    Result<UniqueFd> fd = tryLockFile(context.productDirFd, getPendrixElectronAppLockPath(context));
    return static_cast<bool>(fd);
  }

  PauseRecorder rec;
  UniqueFd productDir_;
  DeliveryContext context;
};

TEST_F(AppLaunchTest, ApplicationPath) {
  const std::string app = appPath();
  ASSERT_EQ(symlink(path("App.app/Contents/Resources/bin/pxgit").c_str(), path("outside/bin/pxgit").c_str()), 0);
  ASSERT_EQ(symlink(path("nowhere/pxgit").c_str(), path("outside/bin/dangling").c_str()), 0);
  const std::string firstTried = path("MacOS/Pendrix");  // two levels above outside/bin/
  const struct {
    const char* label;
    std::optional<std::string> exe;
    std::optional<std::string> cwd;
    std::string want;
  } cases[] = {
      {"absolute, inside the bundle", path("App.app/Contents/Resources/bin/pxgit"), dir(), app},
      {"relative with ./", std::string("./App.app/Contents/Resources/bin/pxgit"), dir(), app},
      {"relative, dot-dot resolved lexically", std::string("App.app/Contents/Resources/bin/../bin/pxgit"), dir(),
       app},
      {"link outside the bundle: its target's bundle", path("outside/bin/pxgit"), dir(), app},
      {"no executable path", std::nullopt, dir(), "cannot find executable path"},
      {"relative without a working directory", std::string("bin/pxgit"), std::nullopt, "getcwd: gone"},
      {"neither the link nor its target has one: the first error", path("outside/bin/dangling"), dir(),
       "stat " + firstTried + ": no such file or directory"},
      {"a plain file outside a bundle", path("App.app/Contents/pxgit"), dir(),
       "stat " + firstTried + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    context.executablePath = c.exe;
    context.workingDir = c.cwd;
    context.workingDirError = Error("getcwd: gone");
    Result<std::string> got = getPendrixElectronAppPath(context);
    EXPECT_EQ(got ? *got : got.error().message(), c.want);
  }
}

TEST_F(AppLaunchTest, StartsTheAppThenPollsUntilThreeAnswersWithoutAToken) {
  // Attempts 1-2 find a socket without a token, 3 finds none, 4-6 find one without a token again.
  std::optional<Listener> l(std::in_place, sock(".sock-1"));
  int attempts = 0;
  rec.onPause = [&](milliseconds d) {
    if (d != context.timings.attemptPause) return;
    ++attempts;
    if (attempts == 2) {
      l.reset();
      unlink(sock(".sock-1").c_str());
    } else if (attempts == 3) {
      l.emplace(sock(".sock-1"));
    }
  };
  EXPECT_FALSE(openUrlViaProcess("pendrix://git-diff?x=1&y=2", context));
  EXPECT_EQ(rec.count(context.timings.attemptPause), 5);  // success at the sixth attempt
  EXPECT_EQ(rec.count(context.timings.lockPause), 0);
  EXPECT_TRUE(lockIsFree());

  const std::string out = appOutput();
  EXPECT_NE(out.find("args:pendrix://git-diff?x=1&y=2\n"), std::string::npos) << out;
  EXPECT_NE(out.find("stdin:/dev/null stderr:/dev/null\n"), std::string::npos) << out;
  EXPECT_NE(out.find("lock:0\n"), std::string::npos) << out;  // the lock file is not inherited
  EXPECT_NE(out.find("cwd:/\n"), std::string::npos) << out;   // not the test's (git's) directory
  int pid = 0, pgid = -1;
  ASSERT_EQ(sscanf(out.substr(out.find("pid:")).c_str(), "pid:%d pgid:%d", &pid, &pgid), 2) << out;
  EXPECT_EQ(pid, pgid);  // its own process group

  closeLogFile();
  EXPECT_NE(readFile(path("pxgit.log"))
                .find("Socket keeps answering without a token; the link was handed to the app directly\n"),
            std::string::npos);
}

TEST_F(AppLaunchTest, DeliveryAfterTheStartEndsThePolling) {
  std::optional<Listener> l;
  rec.onPause = [&](milliseconds d) {
    if (d == context.timings.attemptPause && rec.count(d) == 2) {
      l.emplace(sock(".sock-app"));
      writeFile(sock(".sock-app.token"), "tok\n");
    }
  };
  EXPECT_FALSE(openUrlViaProcess("L&M", context));
  EXPECT_EQ(rec.count(context.timings.attemptPause), 2);
  EXPECT_EQ(l->take(), encodeSocketMessage(socketMessage("L&M", "tok")));
  EXPECT_TRUE(lockIsFree());
}

TEST_F(AppLaunchTest, WriteErrorDuringPollingStopsAtOnce) {
  Listener l(sock(".sock-a"));
  rec.onPause = [&](milliseconds d) {
    if (d != context.timings.tokenPause) return;
    l.hangUp();  // the application goes away after the connect
    writeFile(sock(".sock-a.token"), "tok");
  };
  Error err = openUrlViaProcess(std::string(1 << 16, 'x'), context);
  const std::string prefix = "write " + sock(".sock-a") + ": ";
  EXPECT_EQ(err.message().substr(0, prefix.size()), prefix) << err.message();
  EXPECT_EQ(rec.count(context.timings.attemptPause), 0);
  EXPECT_TRUE(lockIsFree());
}

TEST_F(AppLaunchTest, TimeoutAfterTwentyAttempts) {
  EXPECT_EQ(openUrlViaProcess("L", context).message(), "timeout");
  EXPECT_EQ(rec.count(context.timings.attemptPause), 20);
  EXPECT_TRUE(lockIsFree());
  EXPECT_NE(appOutput().find("args:L\n"), std::string::npos);
}

TEST_F(AppLaunchTest, FailuresReleaseTheLockAndStartNothing) {
  const struct {
    const char* label;
    mode_t appMode;  // 0: no application executable
    std::string want;
  } cases[] = {
      {"missing executable", 0, "stat " + appPath() + ": no such file or directory"},
      {"not executable", 0644, "posix_spawn " + appPath() + ": permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    unlink(appPath().c_str());
    if (c.appMode != 0) writeFile(appPath(), kAppScript, c.appMode);
    EXPECT_EQ(openUrlViaProcess("L", context).message(), c.want);
    EXPECT_TRUE(lockIsFree());
    EXPECT_EQ(rec.count(context.timings.attemptPause), 0);
  }
  // The product directory was removed after it was checked: nothing is made where it was.
  ASSERT_EQ(mkdir(path("gone").c_str(), 0700), 0);
  useProductDir(path("gone"));
  ASSERT_EQ(rmdir(path("gone").c_str()), 0);
  EXPECT_EQ(openUrlViaProcess("L", context).message(), "open " + path("gone/.lock") + ": no such file or directory");
  EXPECT_NE(access(path("gone").c_str(), F_OK), 0);
}

// A lock file that is not our own regular file is the lock's open error, at once: nothing is
// truncated through a link, nothing waits on a FIFO, and no text of an error is taken for "held
// elsewhere" (the directory's name here holds "would block").
TEST_F(AppLaunchTest, PlantedLockFileEndsTheStartAtOnce) {
  const std::string tmp = path("would block");
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  useProductDir(tmp);
  const std::string lock = tmp + "/.lock";
  const struct {
    const char* label;
    std::function<void()> plant;
    std::string want;
  } cases[] = {
      {"link to a file of the user's", [&] { ASSERT_EQ(symlink(path("precious").c_str(), lock.c_str()), 0); },
       "open " + lock + ": too many levels of symbolic links"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); }, lock + " is not a regular file owned by this user"},
      {"directory", [&] { ASSERT_EQ(mkdir(lock.c_str(), 0700), 0); }, "open " + lock + ": is a directory"},
      {"another user's file",
       [&] {
         writeFile(lock, "theirs");
         ASSERT_EQ(chown(lock.c_str(), px::testing::kNobodyUid, px::testing::kNobodyGid), 0);
       },
       lock + " is not a regular file owned by this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    px::testing::removeTree(lock);
    writeFile(path("precious"), "keep me");
    c.plant();
    EXPECT_EQ(openUrlViaProcess("L", context).message(), c.want);
    EXPECT_EQ(rec.count(context.timings.lockPause), 0);
    EXPECT_EQ(readFile(path("precious")), "keep me");
  }
  EXPECT_EQ(readFile(lock), "theirs");
  EXPECT_NE(access((appPath() + ".out").c_str(), F_OK), 0);  // nothing was started
}

TEST_F(AppLaunchTest, LockHeldByAnotherProcessDelaysTheStart) {
  unlink(appPath().c_str());  // the start ends at the missing executable, after the lock
  int ready[2], release[2];
  ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
  const std::string lockPath = getPendrixElectronAppLockPath(context);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = open(lockPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    char b = flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
    if (write(ready[1], &b, 1) != 1) _exit(1);
    if (read(release[0], &b, 1) < 0) _exit(1);
    _exit(0);  // the lock goes with the process
  }
  char b = 0;
  ASSERT_EQ(read(ready[0], &b, 1), 1);
  ASSERT_EQ(b, 'y');
  rec.onPause = [&](milliseconds d) {
    if (d == context.timings.lockPause && rec.count(d) == 2) {
      char r = 'r';
      ASSERT_EQ(write(release[1], &r, 1), 1);
      int status = 0;
      waitpid(child, &status, 0);
    }
  };
  EXPECT_EQ(openUrlViaProcess("L", context).message(), "stat " + appPath() + ": no such file or directory");
  EXPECT_EQ(rec.count(context.timings.lockPause), 2);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);
}

// A holder that keeps the lock past any start and its polling (a pxgit stopped there) is waited for
// lockWaits pauses, then given up on: an error naming the wait, nothing started.
TEST_F(AppLaunchTest, LockHeldForGoodIsGivenUpOn) {
  UniqueFd holder(open(getPendrixElectronAppLockPath(context).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  ASSERT_TRUE(holder);
  ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
  EXPECT_EQ(openUrlViaProcess("L", context).message(),
            "lock " + getPendrixElectronAppLockPath(context) + ": still held after 30 s");
  EXPECT_EQ(rec.count(context.timings.lockPause), 30);
  EXPECT_EQ(rec.pauses.size(), 30u);  // no start, so no poll
  EXPECT_NE(access((appPath() + ".out").c_str(), F_OK), 0);
}

TEST_F(AppLaunchTest, OpenUrlUsesARunningSocketWithoutStarting) {
  Listener l(sock(".sock-1"));
  writeFile(sock(".sock-1.token"), "tok");
  unlink(appPath().c_str());
  EXPECT_FALSE(openUrl("L", context));
  EXPECT_EQ(l.take(), encodeSocketMessage(socketMessage("L", "tok")));
  struct stat st;
  EXPECT_NE(stat(getPendrixElectronAppLockPath(context).c_str(), &st), 0);  // the start phase never began
}

}  // namespace
}  // namespace px::pxgit
