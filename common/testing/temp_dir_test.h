// Test fixtures shared by every test binary.
//
// TempDirTest makes a fresh mkdtemp directory for each test and points HOME, TMPDIR and PXTMPDIR
// into it (restoring them afterwards), so no test touches the real home, /tmp/pendrix or the
// working directory. The directory is removed when the test passed; after a failure it is kept and
// its path printed.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace px::testing {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  /// The scratch directory (absolute, no trailing slash).
  const std::string& dir() const { return dir_; }
  /// dir() joined with a relative name.
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  /// Writes a file (parents must exist) with the given mode; fails the test on error.
  void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644);
  /// Reads a whole file; fails the test on error.
  std::string readFile(const std::string& path);

 private:
  std::string dir_;
  std::map<std::string, std::optional<std::string>> saved_;
};

/// Removes a tree (no following of symbolic links). Best effort.
void removeTree(const std::string& path);

struct RunResult {
  int status = -1;        // exit status, or 128 + signal number when killed by a signal
  bool signaled = false;  // true when a signal ended it
  bool timedOut = false;  // true when it was killed for running past the time limit
  std::string out;        // standard output
  std::string err;        // standard error
};

struct RunOptions {
  std::string input;                // written to standard input, which is then closed
  double timeoutSeconds = 60;       // killed (SIGKILL) after this long
  std::string workingDir;           // empty: the test's own
  bool stderrClosed = false;        // standard error is a pipe whose reader has gone (err stays empty)
};

/// Runs argv[0] (a path, no PATH search) with exactly envp, capturing standard output and error.
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                     const RunOptions& options = {});

/// The test process's environment with some names set or (value nullopt) removed.
std::vector<std::string> environWith(const std::map<std::string, std::optional<std::string>>& changes);

/// argv prefixed so that it runs as the unprivileged user "nobody" (setpriv). Tests of "permission
/// denied" use it, since tests run as root in CI.
std::vector<std::string> asNobody(const std::vector<std::string>& argv);
constexpr uid_t kNobodyUid = 65534;
constexpr gid_t kNobodyGid = 65534;

/// True in a build under AddressSanitizer, whose runtime reserves terabytes of address space at
/// start, so that the programs cannot run under an address-space limit (RLIMIT_AS).
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

}  // namespace px::testing
