#include "common/error.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "common/fd_unix.h"
#include "common/testing/temp_dir_test.h"

namespace px {
namespace {

TEST(SystemErrorText, LowerCaseFirstLetter) {
  EXPECT_EQ(systemErrorText(ENOENT), "no such file or directory");
  EXPECT_EQ(systemErrorText(ELOOP), "too many levels of symbolic links");
  EXPECT_EQ(systemErrorText(ENOTDIR), "not a directory");
  EXPECT_EQ(systemErrorText(EACCES), "permission denied");
  EXPECT_EQ(systemErrorText(ENOEXEC), "exec format error");
  EXPECT_EQ(systemErrorText(EINVAL), "invalid argument");
}

TEST(SysError, NamesOperationAndPath) {
  Error err = sysError("open", "/a/b", ENOENT);
  EXPECT_TRUE(err);
  EXPECT_EQ(err.message(), "open /a/b: no such file or directory");
  EXPECT_EQ(err.sysErrno(), ENOENT);
  EXPECT_FALSE(Error());
}

TEST(Result, HoldsValueOrError) {
  Result<int> ok = 3;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 3);
  Result<int> bad = Error("timeout");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "timeout");
}

using FdTest = testing::TempDirTest;

TEST_F(FdTest, OpenReadsAndReportsErrors) {
  writeFile(path("f"), "hello");
  Result<std::string> got = px::readFile(path("f"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "hello");
  Result<std::string> missing = px::readFile(path("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + path("nope") + ": no such file or directory");
}

// Pieces go out whole and in order through a pipe far smaller than they are, so that writev stops
// inside a piece again and again; too many pieces and a reader that has gone are answers.
TEST(WritePieces, WholeInOrderThroughShortWrites) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  const std::string a(100000, 'a'), b = "B", c(70001, 'c');
  std::string got;
  std::thread reader([&] {
    char buf[1000];  // small reads, so the writer keeps finding the pipe full
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  });
  EXPECT_EQ(writePieces(fds[1], {a, "", b, c}), 0);
  ::close(fds[1]);
  reader.join();
  EXPECT_TRUE(got == a + b + c) << got.size();

  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_EQ(writePieces(fds[1], {"1", "2", "3", "4", "5", "6", "7", "8", "9"}), EINVAL);
  ::close(fds[0]);
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &saved);
  EXPECT_EQ(writePieces(fds[1], {"x"}), EPIPE);
  ::sigaction(SIGPIPE, &saved, nullptr);
  ::close(fds[1]);
}

}  // namespace
}  // namespace px
