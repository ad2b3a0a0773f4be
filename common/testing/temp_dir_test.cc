/*
 * Gives a test its own scratch directory and runs child programs with their output captured. SetUp
 * saves the environment variables it redirects into that directory, and TearDown puts them back.
 * environWith builds a child's environment from the current one, so inside a test it starts from
 * the redirected values; its result and an argv, optionally wrapped by asNobody, go to runProgram.
 * runProgram feeds input and collects both outputs from one poll loop, then reaps the child. The
 * environment and the SIGPIPE disposition changed here belong to the whole process.
 */
#include "common/testing/temp_dir_test.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace px::testing {

namespace {

const char* const kScratchVars[] = {"HOME", "TMPDIR", "PXTMPDIR"};

std::string scratchBase() {
  const char* t = getenv("PX_TEST_SCRATCH");
  if (t && *t) return t;
  return "/tmp";
}

}  // namespace

void removeTree(const std::string& path) {
  std::error_code ec;
  // Make every directory writable first, so trees that tests chmod'ed can still be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is changed before the iterator's increment tries to enter the directory. Links are
    // left out because chmod follows them and would alter a target that may lie outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0700);
  }
  std::filesystem::remove_all(path, ec);
}

void TempDirTest::SetUp() {
  std::string tmpl = scratchBase() + "/pxtest.XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs the string's own writable buffer.
  char* made = mkdtemp(tmpl.data());
  ASSERT_NE(made, nullptr) << "mkdtemp " << tmpl << ": " << strerror(errno);
  dir_ = made;
  for (const char* name : kScratchVars) {
    const char* old = getenv(name);
    // nullopt records that the variable was unset, which TearDown must tell apart from set but
    // empty.
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  ASSERT_EQ(mkdir(path("home").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(path("tmp").c_str(), 0700), 0);
  setenv("HOME", path("home").c_str(), 1);
  setenv("TMPDIR", path("tmp").c_str(), 1);
  // Only the name is set: unlike home and tmp, this directory is not created here.
  setenv("PXTMPDIR", path("pendrix").c_str(), 1);
}

void TempDirTest::TearDown() {
  for (const auto& [name, value] : saved_) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
  // Still empty when mkdtemp failed, in which case there is nothing to remove.
  if (dir_.empty()) return;
  if (HasFailure()) {
    std::printf("kept scratch directory %s\n", dir_.c_str());
  } else {
    removeTree(dir_);
  }
}

void TempDirTest::writeFile(const std::string& p, const std::string& content, mode_t mode) {
  // open filters the mode through the umask and ignores it for an existing file, so the fchmod
  // after the writes sets the exact bits. Doing that last also lets a read-only mode work, as the
  // descriptor is already open.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << "open " << p << ": " << strerror(errno);
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    ASSERT_GT(n, 0) << "write " << p << ": " << strerror(errno);
    done += static_cast<size_t>(n);
  }
  ::fchmod(fd, mode);
  ::close(fd);
}

std::string TempDirTest::readFile(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in.good()) << "cannot read " << p;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> environWith(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    // Dropping every changed name here, then appending the ones with a value, avoids duplicates; a
    // name mapped to nullopt ends up unset.
    if (changes.count(name)) continue;
    env.push_back(entry);
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

std::vector<std::string> asNobody(const std::vector<std::string>& argv) {
  // The closing "--" stops setpriv from taking the program's own arguments as its options.
  std::vector<std::string> out = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                  "--clear-groups", "--"};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                     const RunOptions& options) {
  RunResult result;
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 ||
      pipe2(errPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << strerror(errno);
    return result;
  }
  // With the read end gone before the child starts, its writes to stderr find a broken pipe. The
  // -1 keeps this end out of the poll loop.
  if (options.stderrClosed) {
    ::close(errPipe[0]);
    errPipe[0] = -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the child keeps just 0, 1 and 2 of these pipes.
  posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  if (!options.workingDir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDir.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // Blocked and ignored signals survive exec, so the child gets an empty mask and the default
  // SIGPIPE action whatever the test process has set.
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> args, envs;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : envp) envs.push_back(const_cast<char*>(e.c_str()));
  envs.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so args[0] must be a path to the program.
  int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envs.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn " << argv[0] << ": " << strerror(rc);
    ::close(inPipe[1]);
    ::close(outPipe[0]);
    if (errPipe[0] >= 0) ::close(errPipe[0]);
    return result;
  }

  // The test ignores SIGPIPE for the write to a child that stops reading early.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &old);
  // A blocking write of input larger than the pipe could deadlock: the child may be waiting for
  // its output to be read before it reads more.
  fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  int inFd = inPipe[1];
  if (options.input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() +
                  std::chrono::milliseconds(static_cast<int64_t>(options.timeoutSeconds * 1000));
  int outFd = outPipe[0], errFd = errPipe[0];
  // Runs until both outputs reach end of file. That needs every write end closed, which is why the
  // parent closed its own copies after the spawn.
  while (outFd >= 0 || errFd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      // The killed child is still reaped by the waitpid below.
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    int n = 0;
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (outFd >= 0) { fds[n] = {outFd, POLLIN, 0}; outIdx = n++; }
    if (errFd >= 0) { fds[n] = {errFd, POLLIN, 0}; errIdx = n++; }
    if (inFd >= 0) { fds[n] = {inFd, POLLOUT, 0}; inIdx = n++; }
    int ready = poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    // After EINTR the revents are still the zeros set above, so the steps below do nothing and the
    // loop polls again.
    if (ready < 0 && errno != EINTR) break;
    char buf[65536];
    auto drain = [&](int idx, int& fd, std::string& into) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0) into.append(buf, static_cast<size_t>(got));
      else if (got == 0 || errno != EINTR) { ::close(fd); fd = -1; }
    };
    drain(outIdx, outFd, result.out);
    drain(errIdx, errFd, result.err);
    if (inIdx >= 0 && (fds[inIdx].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t put = ::write(inFd, options.input.data() + written, options.input.size() - written);
      if (put > 0) written += static_cast<size_t>(put);
      // Any other error, such as EPIPE from a child that stopped reading, counts the rest as
      // written, so the pipe is closed below and not polled again.
      if (put < 0 && errno != EAGAIN && errno != EINTR) written = options.input.size();
      // Closing the pipe is what gives the child end of file on its input.
      if (written >= options.input.size()) { ::close(inFd); inFd = -1; }
    }
  }
  if (inFd >= 0) ::close(inFd);
  if (outFd >= 0) ::close(outFd);
  if (errFd >= 0) ::close(errFd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  sigaction(SIGPIPE, &old, nullptr);
  if (WIFEXITED(status)) {
    result.status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signaled = true;
    // Follows the shell's convention: a child killed by SIGKILL (9) gives 137.
    result.status = 128 + WTERMSIG(status);
  }
  return result;
}

}  // namespace px::testing
