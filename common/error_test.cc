#include "common/error.h"

#include <gtest/gtest.h>

#include <cerrno>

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

}  // namespace
}  // namespace px
