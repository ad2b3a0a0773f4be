/*
 * Plants one kind of entry after another at the same name and compares the text of
 * openOwnRegularFile's error, or its absence, with what that entry calls for. Two neighbouring
 * names serve as witnesses: a target file whose bytes must survive and a name that must stay
 * missing, so a link that was followed shows up in either. The last row's file is read again once
 * the loop ends.
 */
#include "packages/pxgit/owner_unix.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "common/testing/temp_dir_test.h"

namespace px::pxgit {
namespace {

class OpenOwnRegularFileTest : public testing::TempDirTest {};

// Whatever sits at the name, the open neither follows a link, nor waits, nor truncates; only a
// regular file of the user's is kept.
TEST_F(OpenOwnRegularFileTest, Table) {
  const std::string target = path("target");
  const std::string p = path("f");
  const std::string refused = p + " is not a regular file owned by this user";
  const struct {
    const char* label;
    std::function<void()> plant;
    int flags;
    std::string want;  // "" when the file is kept
  } cases[] = {
      {"own regular file", [&] { writeFile(p, "data"); }, O_RDONLY, ""},
      {"missing, created", [] {}, O_WRONLY | O_CREAT, ""},
      {"missing, not created", [] {}, O_RDONLY, "open " + p + ": no such file or directory"},
      {"link to an own file", [&] { ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0); }, O_WRONLY | O_CREAT,
       "open " + p + ": too many levels of symbolic links"},
      {"link to nothing, with create", [&] { ASSERT_EQ(symlink(path("new").c_str(), p.c_str()), 0); },
       O_WRONLY | O_CREAT, "open " + p + ": too many levels of symbolic links"},
      {"FIFO read without a writer", [&] { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, O_RDONLY, refused},
      {"FIFO written without a reader", [&] { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, O_WRONLY | O_CREAT,
       "open " + p + ": no such device or address"},
      {"directory", [&] { ASSERT_EQ(mkdir(p.c_str(), 0700), 0); }, O_RDONLY, refused},
      {"another user's file",
       [&] {
         // This row has to stay last: the check after the loop expects these bytes at p, and
         // removeTree clears every earlier entry.
         writeFile(p, "theirs");
         ASSERT_EQ(chown(p.c_str(), testing::kNobodyUid, testing::kNobodyGid), 0);
       },
       O_WRONLY | O_CREAT | O_TRUNC, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The previous row may have left a directory, a FIFO or a link here, not just a file.
    testing::removeTree(p);
    ::unlink(path("new").c_str());
    writeFile(target, "precious");
    c.plant();
    Result<UniqueFd> fd = openOwnRegularFile(p, c.flags, 0644);
    EXPECT_EQ(fd ? "" : fd.error().message(), c.want);
    EXPECT_EQ(readFile(target), "precious");
    // O_CREAT passed through the dangling link would have created this file.
    EXPECT_NE(access(path("new").c_str(), F_OK), 0);
    if (fd) {
      // No row asks for O_CLOEXEC, so the flag must come from openOwnRegularFile itself.
      EXPECT_EQ(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
  }
  // O_TRUNC is left to the caller: another user's file kept its bytes above.
  EXPECT_EQ(readFile(p), "theirs");
}

// When the test runs as root, /dev/null normally belongs to this user, leaving only its file type
// to refuse it.
TEST_F(OpenOwnRegularFileTest, DeviceIsRefused) {
  Result<UniqueFd> fd = openOwnRegularFile("/dev/null", O_RDONLY);
  EXPECT_EQ(fd ? "" : fd.error().message(), "/dev/null is not a regular file owned by this user");
}

}  // namespace
}  // namespace px::pxgit
