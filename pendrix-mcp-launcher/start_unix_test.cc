/*
 * Checks the launcher's system-call layer without ever replacing the test process: the programs
 * named do not exist, so start returns with an error that can be examined. The permission test
 * gets made-up stat records, while the open test uses a real file, link and pipe in a temporary
 * folder. ExecList stores bare pointers, so the strings behind a list have to outlive its use.
 */
#include "pendrix-mcp-launcher/start_unix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/testing/temp_dir_test.h"
#include "pendrix-mcp-launcher/registration.h"

namespace px::mcp {
namespace {

// Only the group and other bits count against a file: 0601 & 077 is 01 and fails, while 0700 & 077
// is 0 and passes. Mode 0000 passes too, since whether the owner can read the file is not asked
// here.
TEST(CheckPrivate, OwnerFirstThenGroupAndOtherBits) {
  const std::string path = "/h/.pendrix/claude-plugin.json";
  const std::string others = path + " can be read or changed by other users. " + std::string(kSetupHint);
  const std::string foreign = path + " belongs to another user.";
  const struct {
    uid_t uid;
    mode_t mode;
    std::string want;  // empty: passes
  } cases[] = {
      {getuid(), 0600, ""},
      {getuid(), 0400, ""},
      {getuid(), 0700, ""},
      {getuid(), 0000, ""},
      {getuid(), 0640, others},
      {getuid(), 0604, others},
      {getuid(), 0601, others},  // execute counts like read and write
      {getuid(), 0610, others},
      {getuid(), 0602, others},
      {getuid(), 0620, others},
      {getuid() + 1, 0600, foreign},
      {getuid() + 1, 0644, foreign},  // the owner test comes first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "uid " << c.uid << " mode " << std::oct << c.mode);
    // Zeroed, then given the two fields checkPrivate reads, so foreign owners can be tried without
    // root.
    struct stat status {};
    status.st_uid = c.uid;
    status.st_mode = S_IFREG | c.mode;
    Error err = checkPrivate(path, status);
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(bool(err), !c.want.empty());
  }
}

TEST(SameVariable, ExactBytes) {
  EXPECT_TRUE(sameVariable("PATH", "PATH"));
  EXPECT_TRUE(sameVariable("", ""));
  EXPECT_FALSE(sameVariable("PATH", "Path"));
  EXPECT_FALSE(sameVariable("PATH", "PATH "));
}

// The list points into the caller's strings, each of which has a NUL after its last byte as add
// requires. The vector must live until the list is done with.
ExecList execList(const std::vector<std::string>& strings) {
  ExecList list(strings.size());
  for (const std::string& s : strings) list.add(s);
  return list;
}

// A NUL anywhere fails before any system call. The command does not exist, so a check that let a
// NUL through would show up as "no such file or directory" instead of replacing the test process.
TEST(Start, NulByteIsInvalidArgument) {
  const std::string nul("a\0b", 3);
  const struct {
    const char* why;
    std::string command;
    std::vector<std::string> args;
    std::vector<std::string> env;
  } cases[] = {
      {"command", "/nonexistent/" + nul, {"/nonexistent/x"}, {}},
      {"argument", "/nonexistent/x", {"/nonexistent/x", nul}, {}},
      {"environment entry", "/nonexistent/x", {"/nonexistent/x"}, {"A=1", "B=" + nul}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Error err = start(c.command, execList(c.args), execList(c.env));
    EXPECT_EQ(err.message(), "invalid argument");
    EXPECT_EQ(err.sysErrno(), EINVAL);
  }
  // The counterpart without a NUL: the call gets as far as execve. The temporary vector lasts
  // until the end of this full expression, so its pointers are valid during the call.
  Error missing = start("/nonexistent/x", execList({"/nonexistent/x"}), ExecList());
  EXPECT_EQ(missing.message(), "no such file or directory");
}

TEST(ExecList, EndsInNullAndCopiesNothing) {
  const std::string a = "first", b = "second";
  // Capacity 1 reserves two slots, one string and the ending null, so the second add has to
  // reallocate.
  ExecList list(1);  // grows past its first capacity
  list.add(a);
  list.add(b);
  ASSERT_EQ(list.strings().size(), 2u);
  // Compares addresses, not text: a copy with the same content would fail.
  EXPECT_EQ(list.strings()[0], a.data());
  EXPECT_EQ(list.strings()[1], b.data());
  EXPECT_EQ(list.terminated()[2], nullptr);
  EXPECT_FALSE(list.holdsNul());
}

class OpenRegistration : public testing::TempDirTest {};

TEST_F(OpenRegistration, CloseOnExecNoFollowAndNoWaitOnPipes) {
  writeFile(path("file"), "{}", 0600);
  Result<UniqueFd> fd = openRegistration(path("file"));
  ASSERT_TRUE(fd) << fd.error().message();
  EXPECT_NE(fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);

  ASSERT_EQ(symlink(path("file").c_str(), path("link").c_str()), 0);
  Result<UniqueFd> link = openRegistration(path("link"));
  ASSERT_FALSE(link);
  // The link's target exists and opened above, so ELOOP comes from the link itself.
  EXPECT_EQ(link.error().sysErrno(), ELOOP);

  // Without a writer, a blocking open would hang here.
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  Result<UniqueFd> fifo = openRegistration(path("fifo"));
  ASSERT_TRUE(fifo) << fifo.error().message();
}

}  // namespace
}  // namespace px::mcp
