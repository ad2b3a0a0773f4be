// pxgit run as git runs it: real git in scratch repositories, the built pxgit as the external diff
// program, and the stand-in desktop application (or a small listener of the test's own) on the
// other end of a real Unix-domain socket.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/temp_dir_test.h"

namespace {

using px::testing::RunResult;
using px::testing::runProgram;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string kPxgit = PXGIT_PATH;
const std::string kStandin = STANDIN_PATH;
const std::string kListener = LISTENER_PATH;
const std::string kProbe = PROBE_PATH;
const std::string kCleanupDriver = CLEANUP_DRIVER_PATH;
const std::string kStageDriver = STAGE_DRIVER_PATH;
const std::string kInjectErrno = INJECT_ERRNO_PATH;
const std::string kZeros(40, '0');
const std::string kOldHash = "1111111111111111111111111111111111111111";
const std::string kNewHash = "2222222222222222222222222222222222222222";

// Query-component escaping as the link is specified: unreserved bytes stay, a blank is "+",
// every other byte is "%" and two upper-case hex digits.
std::string escape(std::string_view s) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

struct Link {
  std::string name, oldFile, oldHex, oldMode, newFile, newHex, newMode, newName, noFocus;
  long number = 0, count = 0;
  std::string text() const {
    return "pendrix://git-diff?name=" + escape(name) + "&oldFile=" + escape(oldFile) + "&oldHex=" + escape(oldHex) +
           "&oldMode=" + escape(oldMode) + "&newFile=" + escape(newFile) + "&newHex=" + escape(newHex) +
           "&newMode=" + escape(newMode) + "&newName=" + escape(newName) + "&noFocus=" + escape(noFocus) +
           "&number=" + std::to_string(number) + "&count=" + std::to_string(count);
  }
};

// The value of one parameter of a link, unescaped.
std::string linkParam(const std::string& link, const std::string& key) {
  size_t at = link.find("?" + key + "=");
  if (at == std::string::npos) at = link.find("&" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  const size_t end = link.find('&', at);
  const std::string raw = link.substr(at, end == std::string::npos ? std::string::npos : end - at);
  std::string out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '+') {
      out += ' ';
    } else if (raw[i] == '%' && i + 2 < raw.size()) {
      out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += raw[i];
    }
  }
  return out;
}

std::string sha1Hex(const std::string& text) {
  px::testing::RunOptions opts;
  opts.input = text;
  RunResult r = runProgram({"/usr/bin/sha1sum"}, {"PATH=/usr/bin:/bin"}, opts);
  EXPECT_EQ(r.status, 0) << r.err;
  return r.out.substr(0, 40);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True when text has the shape of pattern, where "9" stands for any decimal digit.
bool hasShape(std::string_view text, std::string_view pattern) {
  if (text.size() != pattern.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool ok = pattern[i] == '9' ? std::isdigit(static_cast<unsigned char>(text[i])) != 0 : text[i] == pattern[i];
    if (!ok) return false;
  }
  return true;
}

// The messages of pxgit's standard-error lines; every line must carry the local date-time prefix.
std::vector<std::string> messages(const std::string& err) {
  constexpr std::string_view kPrefix = "9999/99/99 99:99:99 ";
  std::vector<std::string> out;
  if (!err.empty()) {
    EXPECT_EQ(err.back(), '\n') << err;
  }
  for (const std::string& line : splitLines(err)) {
    if (hasShape(std::string_view(line).substr(0, kPrefix.size()), kPrefix)) {
      out.push_back(line.substr(kPrefix.size()));
    } else {
      ADD_FAILURE() << "standard-error line without the date-time prefix: " << line;
    }
  }
  return out;
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<mode_t>(-1);
  return st.st_mode & 07777;
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

void setAge(const std::string& path, time_t secondsAgo) {
  timespec times[2];
  times[0].tv_sec = times[1].tv_sec = std::time(nullptr) - secondsAgo;
  times[0].tv_nsec = times[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

sockaddr_un socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

bool canConnect(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = socketAddress(path);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A listening socket of the test's own, for peers that behave in ways the stand-in does not.
int listenAt(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = socketAddress(path);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << path;
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

void writeAtomically(const std::string& path, const std::string& content) {
  std::string temp = path + ".part";
  std::ofstream(temp, std::ios::binary) << content;
  ASSERT_EQ(::rename(temp.c_str(), path.c_str()), 0);
}

bool waitFor(const std::function<bool()>& ready, double seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool isGone(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  // A reaped-by-nobody orphan stays a zombie; it has exited all the same.
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  size_t paren = stat.rfind(')');
  return paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0;
}

// Accepts every connection waiting on a listening socket and reads each to its end: what peers sent.
std::string drainConnections(int listener) {
  std::string got;
  const int flags = ::fcntl(listener, F_GETFL);
  ::fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  for (int c; (c = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
    char buf[4096];
    for (ssize_t n; (n = ::read(c, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
    ::close(c);
  }
  ::fcntl(listener, F_SETFL, flags);
  return got;
}

// The start lock file held by the test, as another pxgit's start phase holds it.
class LockHolder {
 public:
  explicit LockHolder(const std::string& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644)) {
    held_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  ~LockHolder() { release(); }
  bool held() const { return held_; }
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    held_ = false;
  }

 private:
  int fd_;
  bool held_ = false;
};

class PxgitE2e : public px::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    if (HasFatalFailure()) return;
    tmp_ = path("pendrix");
    repo_ = path("repo");
  }

  void TearDown() override {
    stopApps();
    for (pid_t pid : helpers_) {
      ::kill(pid, SIGKILL);
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    TempDirTest::TearDown();
  }

  // Starts argv with envp in the background: standard input from /dev/null, standard output and
  // error into the files out and err (opened with the given flags), no signal blocked, SIGINT and
  // SIGTERM at their default whatever the test inherited. The process ID, or -1 after a failure
  // that the test has been told of.
  pid_t spawnChild(const std::vector<std::string>& argv, const std::vector<std::string>& envp,
                   const std::string& out, int outFlags, const std::string& err, int errFlags) {
    std::vector<char*> args, envs;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const auto& e : envp) envs.push_back(const_cast<char*>(e.c_str()));
    envs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), outFlags, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), errFlags, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), envs.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    EXPECT_EQ(rc, 0) << argv[0] << ": " << std::strerror(rc);
    return rc == 0 ? pid : -1;
  }

  // Starts a helper program in the background (standard streams on /dev/null), killed at the end.
  void spawnHelper(const std::vector<std::string>& argv) {
    pid_t pid = spawnChild(argv, env(), "/dev/null", O_WRONLY, "/dev/null", O_WRONLY);
    if (pid > 0) helpers_.push_back(pid);
  }

  // A directory that nobody may write into, and the test's scratch directory opened to let it in.
  std::string nobodysDir() {
    EXPECT_EQ(::chmod(dir().c_str(), 0755), 0);
    std::string d = path("nobody");
    if (!exists(d)) {
      EXPECT_EQ(::mkdir(d.c_str(), 0755), 0);
      EXPECT_EQ(::chown(d.c_str(), px::testing::kNobodyUid, px::testing::kNobodyGid), 0);
    }
    return d;
  }

  // record_listener run as nobody on socketPath, recording into record; waits until it listens.
  void startNobodysListener(const std::string& socketPath, const std::string& record) {
    spawnHelper(px::testing::asNobody({kListener, socketPath, record}));
    ASSERT_TRUE(waitFor([&] { return slurp(record) == "listening\n"; }, 10)) << slurp(record);
  }

  // The whole environment of every program the test runs: nothing leaks in from the test's own.
  std::vector<std::string> env(const Env& changes = {}) const {
    Env all = {
        {"PATH", "/usr/local/bin:/usr/bin:/bin"},
        {"HOME", path("home")},
        {"TMPDIR", path("tmp")},
        {"PXTMPDIR", tmp_},
        {"LANG", "C.UTF-8"},
        {"GIT_CONFIG_NOSYSTEM", "1"},
        {"GIT_AUTHOR_NAME", "Tess Ter"},
        {"GIT_AUTHOR_EMAIL", "tess@example.com"},
        {"GIT_COMMITTER_NAME", "Tess Ter"},
        {"GIT_COMMITTER_EMAIL", "tess@example.com"},
        {"PXSTANDIN_RECORD", path("record")},
        {"PXSTANDIN_PIDFILE", path("pids")},
    };
    for (const auto& [name, value] : changes) all[name] = value;
    std::vector<std::string> out;
    for (const auto& [name, value] : all) {
      if (value) out.push_back(name + "=" + *value);
    }
    return out;
  }

  std::string git(const std::string& repo, const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"/usr/bin/git", "-C", repo};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = runProgram(argv, env());
    EXPECT_EQ(r.status, 0) << "git " << args[0] << ": " << r.err;
    return r.out;
  }
  std::string git(const std::vector<std::string>& args) { return git(repo_, args); }
  std::string trimmed(std::string s) {
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  // git diff with pxgit (or another program) as the external diff program.
  RunResult gitDiff(const std::string& repo, const std::vector<std::string>& args, const Env& changes = {},
                    const std::string& program = kPxgit) {
    Env all = changes;
    all["GIT_EXTERNAL_DIFF"] = program;
    std::vector<std::string> argv = {"/usr/bin/git", "-C", repo, "diff"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, env(all));
  }

  void initRepo(const std::string& repo) {
    ASSERT_EQ(::mkdir(repo.c_str(), 0755), 0);
    git(repo, {"init", "-q", "-b", "main"});
  }

  void commitAll(const std::string& message) {
    git({"add", "-A"});
    git({"commit", "-q", "-m", message});
  }

  // pxgit run directly with git's seven arguments for one changed file.
  RunResult runPxgit(const std::string& program, const Env& changes = {}, const std::string& workingDir = "",
                     double timeout = 60) {
    return runPxgitAs({program}, changes, workingDir, timeout);
  }
  // The same, program being the last of the words that start it (a wrapper and its arguments first).
  RunResult runPxgitAs(const std::vector<std::string>& program, const Env& changes = {},
                       const std::string& workingDir = "", double timeout = 60) {
    px::testing::RunOptions opts;
    opts.workingDir = workingDir;
    opts.timeoutSeconds = timeout;
    return runProgram(pxgitArgv(program), env(changes), opts);
  }
  std::vector<std::string> pxgitArgv(std::vector<std::string> program) {
    writeFile(path("old.txt"), "old\n");
    writeFile(path("new.txt"), "new\n");
    for (const std::string& a : {std::string("file.txt"), path("old.txt"), kOldHash, std::string("100644"),
                                 path("new.txt"), kNewHash, std::string("100644")}) {
      program.push_back(a);
    }
    return program;
  }
  // The link runPxgit sends.
  Link directLink() const {
    return {"file.txt",  staged(kOldHash), kOldHash, "100644", staged(kNewHash), kNewHash, "100644", "", "", 0, 0};
  }

  std::string staged(const std::string& id) const { return tmp_ + "/git-diff/" + id; }

  // Starts the stand-in as a server and waits until its socket takes connections.
  void startApp(const Env& changes = {}, bool asNobody = false) {
    std::vector<std::string> argv = {kStandin};
    if (asNobody) argv = px::testing::asNobody(argv);
    std::string errPath = path("standin.err");
    pid_t pid = spawnChild(argv, env(changes), "/dev/null", O_WRONLY, errPath, O_WRONLY | O_CREAT | O_APPEND);
    ASSERT_GT(pid, 0);
    children_.push_back(pid);
    ASSERT_TRUE(waitFor([&] {
      for (const std::string& p : pids()) {
        auto named = changes.find("PXSTANDIN_SOCKET_NAME");
        std::string sock = named != changes.end() && named->second ? tmp_ + "/" + *named->second
                                                                   : tmp_ + "/.sock-" + p;
        if (exists(sock + ".token") && canConnect(sock)) return true;
      }
      return false;
    })) << "the stand-in did not come up: " << slurp(errPath);
  }

  std::vector<std::string> pids() const { return splitLines(slurp(path("pids"))); }

  // Stops every stand-in that the test or a pxgit started.
  void stopApps() {
    std::vector<pid_t> all;
    for (const std::string& p : pids()) all.push_back(static_cast<pid_t>(std::stol(p)));
    for (pid_t pid : all) ::kill(pid, SIGTERM);
    for (pid_t pid : children_) {
      int status;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
    children_.clear();
    for (pid_t pid : all) waitFor([&] { return isGone(pid); }, 5);
    ::unlink(path("pids").c_str());
  }

  // The record of links the stand-in got, once it holds at least n lines.
  std::vector<std::string> records(size_t n) {
    waitFor([&] { return splitLines(slurp(path("record"))).size() >= n; });
    return splitLines(slurp(path("record")));
  }

  // A scratch application bundle holding a copy of pxgit (and of the stand-in as its executable).
  std::string makeBundle(const std::string& name, bool withApp) {
    namespace fs = std::filesystem;
    std::string contents = path(name + ".app/Contents");
    fs::create_directories(contents + "/Resources/bin");
    fs::create_directories(contents + "/MacOS");
    fs::copy_file(kPxgit, contents + "/Resources/bin/pxgit");
    if (withApp) fs::copy_file(kStandin, contents + "/MacOS/Pendrix");
    return contents + "/Resources/bin/pxgit";
  }

  bool lockIsFree() {
    int fd = ::open((tmp_ + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  // The names in a directory, sorted; "." and ".." left out.
  static std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  // A git-diff/ holding just the copies of runPxgit's change, two days old.
  void makeOldCopies() {
    const std::string d = tmp_ + "/git-diff";
    px::testing::removeTree(d);
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    writeFile(staged(kOldHash), "old\n", 0600);
    writeFile(staged(kNewHash), "new\n", 0600);
    setAge(staged(kOldHash), 2 * 86400);
    setAge(staged(kNewHash), 2 * 86400);
  }

  // The cleanup driver on dir, run until it stops itself at step (or, for a step it does not know,
  // ends); its standard output goes to path("cleanup.out"). SIGINT and SIGTERM are at their
  // default in it, whatever the test inherited.
  pid_t startCleanup(const std::string& dir, const std::string& step) {
    std::vector<std::string> argv = {kCleanupDriver, dir, step};
    pid_t pid = spawnChild(argv, env(), path("cleanup.out"), O_WRONLY | O_CREAT | O_TRUNC,
                           path("cleanup.err"), O_WRONLY | O_CREAT | O_TRUNC);
    if (pid <= 0) return -1;
    helpers_.push_back(pid);  // killed at the end should a check stop the test while it is stopped
    return pid;
  }

  // The cleanup driver run to its end, with the system calls of inject failing as they say
  // (pxgit_inject_errno's words); what it printed.
  std::string cleanUp(const std::string& dir, const std::vector<std::string>& inject = {}) {
    std::vector<std::string> argv = {kCleanupDriver, dir, "through"};
    if (!inject.empty()) {
      std::vector<std::string> wrapped = {kInjectErrno};
      wrapped.insert(wrapped.end(), inject.begin(), inject.end());
      wrapped.push_back("--");
      argv.insert(argv.begin(), wrapped.begin(), wrapped.end());
    }
    RunResult r = runProgram(argv, env());
    EXPECT_EQ(r.err, "");
    return r.out;
  }

  // Waits (at most 20 s, then kills it) until pid stops or ends; its wait status.
  int waitForStopOrEnd(pid_t pid) {
    int status = 0;
    if (pid <= 0) return status;  // not started; startCleanup has said so
    const bool changed = waitFor([&] { return ::waitpid(pid, &status, WNOHANG | WUNTRACED) == pid; });
    if (!changed) {
      ADD_FAILURE() << "process " << pid << " neither stopped nor ended";
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    if (!WIFSTOPPED(status)) std::erase(helpers_, pid);
    return status;
  }

  std::string tmp_;
  std::string repo_;
  std::vector<pid_t> children_;
  std::vector<pid_t> helpers_;
};

// One repository, one changed path per diff command: the link names the right staged copies,
// which hold the right bytes with mode 0600.
TEST_F(PxgitE2e, EachKindOfChangeReachesTheApp) {
  initRepo(repo_);
  writeFile(path("repo/README.md"), "hello\n");
  writeFile(path("repo/gone.txt"), "to be deleted\n");
  writeFile(path("repo/old name.txt"), "moving house\n");
  writeFile(path("repo/script.sh"), "#!/bin/sh\n");
  commitAll("A");
  std::string a = trimmed(git({"rev-parse", "HEAD"}));
  writeFile(path("repo/README.md"), "hello again\n");
  commitAll("B");
  std::string b = trimmed(git({"rev-parse", "HEAD"}));
  std::string top = std::filesystem::canonical(repo_).string();
  startApp();

  auto blob = [&](const std::string& rev) { return trimmed(git({"rev-parse", rev})); };
  // A present side: its staged path and git's hash and mode.
  struct Side { std::string file, hex, mode; };
  auto side = [&](const std::string& hex, const std::string& mode) { return Side{staged(hex), hex, mode}; };
  auto link = [](std::string name, Side o, Side n, std::string newName = "") {
    return Link{name, o.file, o.hex, o.mode, n.file, n.hex, n.mode, newName, "", 1, 1};
  };
  const Side none;
  const struct {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> args;
    std::function<Link()> want;
    const char* rawName;  // the name exactly as escaped on the wire, where it needs escaping
  } cases[] = {
      {"commit to commit", [] {}, {a, b},
       [&] { return link("README.md", side(blob(a + ":README.md"), "100644"), side(blob(b + ":README.md"), "100644")); },
       nullptr},
      {"staged change", [&] { writeFile(path("repo/README.md"), "staged\n"); git({"add", "README.md"}); }, {"--cached"},
       [&] { return link("README.md", side(blob("HEAD:README.md"), "100644"), side(blob(":README.md"), "100644")); },
       nullptr},
      {"work-tree change", [&] { writeFile(path("repo/README.md"), "in the work tree\n"); }, {},
       [&] {
         return link("README.md", side(blob(":README.md"), "100644"),
                     Side{staged(sha1Hex(top + "/README.md")), kZeros, "100644"});
       },
       nullptr},
      {"added file", [&] { writeFile(path("repo/added.txt"), "fresh\n"); git({"add", "added.txt"}); }, {"--cached"},
       [&] { return link("added.txt", none, side(blob(":added.txt"), "100644")); }, nullptr},
      {"deleted file", [&] { git({"rm", "-q", "gone.txt"}); }, {"--cached"},
       [&] { return link("gone.txt", side(blob("HEAD:gone.txt"), "100644"), none); }, nullptr},
      {"rename", [&] { git({"mv", "old name.txt", "new name.txt"}); }, {"--cached", "-M"},
       [&] {
         Side same = side(blob("HEAD:old name.txt"), "100644");
         return link("old name.txt", same, same, "new name.txt");
       },
       "old+name.txt"},
      {"mode only", [&] { git({"update-index", "--chmod=+x", "script.sh"}); }, {"--cached"},
       [&] { return link("script.sh", side(blob("HEAD:script.sh"), "100644"), side(blob("HEAD:script.sh"), "100755")); },
       nullptr},
      {"blanks and non-ASCII",
       [&] {
         std::filesystem::create_directories(path("repo/dir ü"));
         writeFile(path("repo/dir ü/naïve file.txt"), "ünïcödé\n");
         git({"add", "-A"});
       },
       {"--cached"}, [&] { return link("dir ü/naïve file.txt", none, side(blob(":dir ü/naïve file.txt"), "100644")); },
       "dir+%C3%BC%2Fna%C3%AFve+file.txt"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    git({"reset", "-q", "--hard", b});
    git({"clean", "-qfd"});
    c.change();
    Link want = c.want();
    RunResult r = gitDiff(repo_, c.args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> got = records(++seen);
    ASSERT_EQ(got.size(), seen);
    EXPECT_EQ(got.back(), "socket " + want.text());
    if (c.rawName) {
      EXPECT_NE(got.back().find(std::string("?name=") + c.rawName + "&"), std::string::npos);
    }
    for (const auto& [file, hex, name] : {std::tuple(want.oldFile, want.oldHex, want.name),
                                          std::tuple(want.newFile, want.newHex, want.newName.empty() ? want.name : want.newName)}) {
      if (file.empty()) continue;
      std::string bytes = hex == kZeros ? slurp(repo_ + "/" + name) : git({"cat-file", "blob", hex});
      EXPECT_EQ(slurp(file), bytes) << file;
      EXPECT_EQ(modeOf(file), 0600u) << file;
    }
    EXPECT_EQ(modeOf(tmp_), 0700u);
    EXPECT_EQ(modeOf(tmp_ + "/git-diff"), 0700u);
  }
}

// Several paths in one command: each call is numbered, all but the first ask for no focus, and
// only the last call removes staged copies older than a day.
TEST_F(PxgitE2e, SeveralPathsAreNumberedAndOnlyTheLastCleansUp) {
  initRepo(repo_);
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) writeFile(repo_ + "/" + f, "one\n");
  commitAll("A");
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) writeFile(repo_ + "/" + f, "two\n");
  ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((tmp_ + "/git-diff").c_str(), 0700), 0);
  writeFile(tmp_ + "/git-diff/stale", "two days old\n", 0600);
  setAge(tmp_ + "/git-diff/stale", 2 * 86400);
  writeFile(tmp_ + "/git-diff/recent", "an hour old\n", 0600);
  setAge(tmp_ + "/git-diff/recent", 3600);
  startApp();

  RunResult r = gitDiff(repo_, {}, {{"PXGIT_LOG_LEVEL", "debug"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> got = records(3);
  ASSERT_EQ(got.size(), 3u);
  const char* noFocus[] = {"", "true", "true"};
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    std::string tail = "&noFocus=" + std::string(noFocus[i]) + "&number=" + std::to_string(i + 1) + "&count=3";
    EXPECT_TRUE(got[i].ends_with(tail)) << got[i];
  }
  EXPECT_FALSE(exists(tmp_ + "/git-diff/stale"));
  EXPECT_TRUE(exists(tmp_ + "/git-diff/recent"));

  // git runs each call from the top of the work tree, so the debug log lands there.
  std::string log = slurp(repo_ + "/pxgit.log");
  std::vector<std::string> sections;
  for (size_t at = log.find("\n--- New execution at "); at != std::string::npos;) {
    size_t next = log.find("\n--- New execution at ", at + 1);
    sections.push_back(log.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  ASSERT_EQ(sections.size(), 3u) << log;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    bool last = i == 2;
    EXPECT_EQ(sections[i].find("\nCleaning up old git diff files\n") != std::string::npos, last);
    EXPECT_EQ(sections[i].find("\nDeleted old file: stale\n") != std::string::npos, last);
    EXPECT_NE(sections[i].find("\npathCounter: " + std::to_string(i + 1) + "\npathTotal: 3\n"), std::string::npos);
  }
  EXPECT_EQ(log.find("Deleted old file: recent"), std::string::npos);
}

// The cleanup of another git command is caught at each of its steps while it holds git-diff/:
// stopped there (Ctrl-Z on its `git log -p`) and later resumed, or ended there by Ctrl-C or by
// SIGTERM. Meanwhile pxgit stages both sides of a change whose copies that cleanup finds old. pxgit
// is done after about a second instead of waiting for it; each copy its link names is intact
// after the cleanup has gone on or ended; nothing is left under another name; and the lock ends
// with the cleanup, so the next one runs and spares the fresh copies.
TEST_F(PxgitE2e, CleanupStoppedOrInterruptedAtAnyStepNeverTakesANamedCopy) {
  startApp();
  const std::string d = tmp_ + "/git-diff";
  const char* steps[] = {"lock", "list", "age", "remove"};
  const struct {
    const char* what;
    int signal;  // SIGCONT: resumed and left to finish
  } endings[] = {{"resumed", SIGCONT}, {"Ctrl-C", SIGINT}, {"SIGTERM", SIGTERM}};
  size_t sent = 0;
  for (const char* step : steps) {
    for (const auto& ending : endings) {
      SCOPED_TRACE(std::string("stopped after ") + step + ", then " + ending.what);
      makeOldCopies();
      const pid_t cleanup = startCleanup(d, step);
      ASSERT_GT(cleanup, 0);
      int status = waitForStopOrEnd(cleanup);
      ASSERT_TRUE(WIFSTOPPED(status)) << status;

      // Not the command's last path: this pxgit runs no cleanup of its own. A pxgit that waited
      // for the stopped cleanup would run into the time limit.
      RunResult r = runPxgit(kPxgit, {{"GIT_DIFF_PATH_COUNTER", "1"}, {"GIT_DIFF_PATH_TOTAL", "2"}}, "", 10);
      EXPECT_FALSE(r.timedOut);
      EXPECT_EQ(r.status, 0);
      EXPECT_EQ(r.err, "");
      std::vector<std::string> got = records(++sent);
      ASSERT_EQ(got.size(), sent);
      const std::string oldCopy = linkParam(got.back(), "oldFile");
      const std::string newCopy = linkParam(got.back(), "newFile");

      if (ending.signal != SIGCONT) {
        ASSERT_EQ(::kill(cleanup, ending.signal), 0);
      }
      ASSERT_EQ(::kill(cleanup, SIGCONT), 0);
      status = waitForStopOrEnd(cleanup);
      if (ending.signal == SIGCONT) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        EXPECT_EQ(slurp(path("cleanup.out")), "done\n");
      } else {
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == ending.signal) << status;
      }
      EXPECT_EQ(slurp(oldCopy), "old\n") << oldCopy;
      EXPECT_EQ(slurp(newCopy), "new\n") << newCopy;
      const std::string oldName = oldCopy.substr(d.size() + 1), newName = newCopy.substr(d.size() + 1);
      for (const std::string& name : namesIn(d)) {
        EXPECT_TRUE(name == kOldHash || name == kNewHash || name == oldName || name == newName) << name;
      }

      status = waitForStopOrEnd(startCleanup(d, "through"));
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(path("cleanup.out"));
      EXPECT_EQ(namesIn(d), (std::vector<std::string>{oldName, newName}));
    }
  }
}

// Lock calls that fail otherwise than "held elsewhere" (no memory for a lock record, no lock
// manager, an error of no known meaning) protect nothing. Beside a cleanup that holds git-diff/ and
// has just found the old copies old, pxgit then stages under write-once names (never refreshing the
// copies that cleanup is about to remove) and hands those over; the cleanup, resumed, takes none of
// them. A cleanup whose lock calls fail so leaves the shared names alone but takes old write-once
// copies, so that they do not pile up.
TEST_F(PxgitE2e, FailingLockCallsProtectNothing) {
  startApp();
  const std::string d = tmp_ + "/git-diff";
  size_t sent = 0;
  for (const char* err : {"ENOMEM", "ENOLCK", "EINVAL"}) {
    SCOPED_TRACE(err);
    makeOldCopies();
    const pid_t cleanup = startCleanup(d, "age");
    ASSERT_TRUE(WIFSTOPPED(waitForStopOrEnd(cleanup)));

    RunResult r = runPxgitAs({kInjectErrno, "flock", err, "--", kPxgit},
                             {{"GIT_DIFF_PATH_COUNTER", "1"}, {"GIT_DIFF_PATH_TOTAL", "2"}}, "", 10);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> got = records(++sent);
    ASSERT_EQ(got.size(), sent);
    const std::string oldCopy = linkParam(got.back(), "oldFile"), newCopy = linkParam(got.back(), "newFile");
    EXPECT_TRUE(oldCopy.starts_with(staged(kOldHash) + "-")) << oldCopy;
    EXPECT_TRUE(newCopy.starts_with(staged(kNewHash) + "-")) << newCopy;

    ASSERT_EQ(::kill(cleanup, SIGCONT), 0);
    const int status = waitForStopOrEnd(cleanup);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(slurp(oldCopy), "old\n");
    EXPECT_EQ(slurp(newCopy), "new\n");

    // A day later, a cleanup whose lock calls fail the same way.
    writeFile(staged(kOldHash), "old\n", 0600);
    for (const std::string& copy : {oldCopy, newCopy, staged(kOldHash)}) setAge(copy, 2 * 86400);
    EXPECT_EQ(cleanUp(d, {"flock", err}), "done\n");
    EXPECT_FALSE(exists(oldCopy));
    EXPECT_FALSE(exists(newCopy));
    EXPECT_TRUE(exists(staged(kOldHash)));
  }
}

// Where lock calls fail otherwise than "held elsewhere", the git diff directory's lock is not asked
// for again: a run (here one allowed to wait a minute for it) stages
// under write-once names at once and hands them over, so a path costs no wait where locks do not
// work.
TEST_F(PxgitE2e, FailingStagingLockCallIsNotAskedAgain) {
  startApp();
  size_t sent = 0;
  for (const char* err : {"ENOLCK", "ENOMEM", "EINVAL"}) {
    SCOPED_TRACE(err);
    const auto started = std::chrono::steady_clock::now();
    RunResult r = runPxgitAs({kInjectErrno, "flock", err, "--", kStageDriver, "through", "60000"},
                             {{"GIT_DIFF_PATH_COUNTER", "1"}, {"GIT_DIFF_PATH_TOTAL", "2"}}, "", 30);
    EXPECT_FALSE(r.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(r.err, "");
    std::vector<std::string> got = records(++sent);
    ASSERT_EQ(got.size(), sent);
    const std::string oldCopy = linkParam(got.back(), "oldFile"), newCopy = linkParam(got.back(), "newFile");
    EXPECT_TRUE(oldCopy.starts_with(staged(kOldHash) + "-")) << oldCopy;
    EXPECT_TRUE(newCopy.starts_with(staged(kNewHash) + "-")) << newCopy;
    EXPECT_EQ(slurp(oldCopy), "old\n");
    EXPECT_EQ(slurp(newCopy), "new\n");
  }
}

// A pxgit held up between staging and handing the link over (here waiting for the start lock that
// another pxgit holds) keeps the copies it names, even when they turn a day old meanwhile: a
// cleanup finds git-diff/ taken and removes nothing, and once the link is handed over the copies
// count their day from then.
TEST_F(PxgitE2e, CopiesCountTheirDayFromTheHandOver) {
  const std::string pxgit = makeBundle("Pendrix", true);
  ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
  LockHolder holder(tmp_ + "/.lock");
  ASSERT_TRUE(holder.held());
  const pid_t run = spawnChild(pxgitArgv({pxgit}), env(), path("run.out"), O_WRONLY | O_CREAT | O_TRUNC,
                               path("run.err"), O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GT(run, 0);
  children_.push_back(run);
  ASSERT_TRUE(waitFor([&] { return exists(staged(kOldHash)) && exists(staged(kNewHash)); }));
  setAge(staged(kOldHash), 2 * 86400);
  setAge(staged(kNewHash), 2 * 86400);
  EXPECT_EQ(cleanUp(tmp_ + "/git-diff"), "lock " + tmp_ + "/git-diff: resource temporarily unavailable\n");
  EXPECT_TRUE(exists(staged(kOldHash)));
  EXPECT_TRUE(exists(staged(kNewHash)));

  holder.release();
  int status = 0;
  ASSERT_EQ(::waitpid(run, &status, 0), run);
  std::erase(children_, run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(slurp(path("run.err")), "");
  EXPECT_EQ(records(2), (std::vector<std::string>{"argument " + directLink().text(), "socket " + directLink().text()}));
  EXPECT_EQ(cleanUp(tmp_ + "/git-diff"), "done\n");
  EXPECT_EQ(slurp(staged(kOldHash)), "old\n");
  EXPECT_EQ(slurp(staged(kNewHash)), "new\n");
}

// Stopped (Ctrl-Z) between writing a copy and putting it in place, for long enough that the copy
// is a day old when it resumes: what it puts in place and names in its link is fresh, and the next
// cleanup spares it.
TEST_F(PxgitE2e, CopyWrittenBeforeAStopIsPutInPlaceFresh) {
  startApp();
  std::vector<std::string> argv = pxgitArgv({kStageDriver, "rename", "1000"});
  const pid_t run = spawnChild(argv, env(), "/dev/null", O_WRONLY, path("run.err"), O_WRONLY | O_CREAT | O_TRUNC);
  ASSERT_GT(run, 0);
  helpers_.push_back(run);
  ASSERT_TRUE(WIFSTOPPED(waitForStopOrEnd(run)));
  const std::string d = tmp_ + "/git-diff";
  for (const std::string& name : namesIn(d)) setAge(d + "/" + name, 2 * 86400);
  ASSERT_EQ(::kill(run, SIGCONT), 0);
  const int status = waitForStopOrEnd(run);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(slurp(path("run.err")), "");
  EXPECT_EQ(records(1), std::vector<std::string>{"socket " + directLink().text()});
  EXPECT_EQ(cleanUp(d), "done\n");
  EXPECT_EQ(namesIn(d), (std::vector<std::string>{kOldHash, kNewHash}));
  EXPECT_EQ(slurp(staged(kOldHash)), "old\n");
}

// git hands an unmerged path over alone; pxgit then does nothing at all.
TEST_F(PxgitE2e, MergeConflictSeenThroughCachedDiffSendsNothing) {
  initRepo(repo_);
  writeFile(repo_ + "/f.txt", "base\n");
  commitAll("base");
  git({"checkout", "-q", "-b", "side"});
  writeFile(repo_ + "/f.txt", "side\n");
  commitAll("side");
  git({"checkout", "-q", "main"});
  writeFile(repo_ + "/f.txt", "main\n");
  commitAll("main");
  RunResult merge = runProgram({"/usr/bin/git", "-C", repo_, "merge", "-q", "side"}, env());
  ASSERT_NE(merge.status, 0) << "expected a conflict";
  startApp();

  RunResult r = gitDiff(repo_, {"--cached"}, {{"PXGIT_LOG_LEVEL", "debug"}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string log = slurp(repo_ + "/pxgit.log");
  EXPECT_NE(log.find("\nNumber of arguments: 2\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\nArgument 1: f.txt\n"), std::string::npos) << log;
  EXPECT_FALSE(exists(tmp_ + "/git-diff"));

  // A link sent afterwards is the first and only one the application sees.
  RunResult sentinel = runPxgit(kPxgit);
  EXPECT_EQ(sentinel.err, "");
  EXPECT_EQ(records(1), std::vector<std::string>{"socket " + directLink().text()});
}

// A work-tree side is staged under the digest of its absolute path, so two clones with the same
// file do not share (and overwrite) one staged copy.
TEST_F(PxgitE2e, WorkTreeSidesOfTwoClonesAreStagedApart) {
  initRepo(repo_);
  writeFile(repo_ + "/README.md", "same\n");
  commitAll("A");
  git({"clone", "-q", repo_, path("clone")});
  writeFile(repo_ + "/README.md", "first clone\n");
  writeFile(path("clone/README.md"), "second clone\n");
  startApp();

  std::vector<std::string> newFiles;
  for (const std::string& repo : {repo_, path("clone")}) {
    SCOPED_TRACE(repo);
    RunResult r = gitDiff(repo, {});
    EXPECT_EQ(r.err, "");
    std::string top = std::filesystem::canonical(repo).string();
    std::string want = staged(sha1Hex(top + "/README.md"));
    std::string line = records(newFiles.size() + 1).back();
    EXPECT_NE(line.find("&newFile=" + escape(want) + "&newHex=" + kZeros + "&"), std::string::npos) << line;
    EXPECT_EQ(slurp(want), slurp(repo + "/README.md"));
    newFiles.push_back(want);
  }
  EXPECT_NE(newFiles[0], newFiles[1]);
}

// A socket file left behind by an ended application sorts first; the live one gets the link.
TEST_F(PxgitE2e, StaleSocketIsSkippedForTheLiveOne) {
  ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
  int stale = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr = socketAddress(tmp_ + "/.sock-a");
  ASSERT_EQ(::bind(stale, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(stale);
  startApp({{"PXSTANDIN_SOCKET_NAME", ".sock-live"}});
  ASSERT_EQ(::mkdir(path("work").c_str(), 0755), 0);

  RunResult r = runPxgit(kPxgit, {{"PXGIT_LOG_LEVEL", "debug"}}, path("work"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(records(1), std::vector<std::string>{"socket " + directLink().text()});
  std::string log = slurp(path("work/pxgit.log"));
  // The connect error's own wording is the platform's; it ends with the reason.
  std::string failed = "\nFailed to connect to socket " + tmp_ + "/.sock-a: ";
  size_t at = log.find(failed);
  ASSERT_NE(at, std::string::npos) << log;
  EXPECT_TRUE(log.substr(at + 1, log.find('\n', at + 1) - at - 1).ends_with(": connection refused")) << log;
  EXPECT_NE(log.find("\nConnected to socket: " + tmp_ + "/.sock-live\n"), std::string::npos) << log;
}

// A token file that appears 100 ms after the connect is still used on that connection; the
// message is one JSON line with "&" written as \u0026.
TEST_F(PxgitE2e, TokenWrittenAfterTheConnectIsUsed) {
  ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
  std::string sock = tmp_ + "/.sock-t";
  int listener = listenAt(sock);
  std::string received;
  std::thread peer([&] {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    writeAtomically(sock + ".token", " tok-7\n");
    char buf[4096];
    for (ssize_t n; (n = ::read(conn, buf, sizeof buf)) > 0;) received.append(buf, static_cast<size_t>(n));
    ::close(conn);
  });
  RunResult r = runPxgit(kPxgit);
  peer.join();
  ::close(listener);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string payload;
  for (char c : directLink().text()) payload += c == '&' ? std::string("\\u0026") : std::string(1, c);
  EXPECT_EQ(received, "{\"payload\":\"" + payload + "\",\"token\":\"tok-7\",\"type\":\"open-url\"}\n");
}

// A peer that has gone by the time of the write: an error line, no crash, no start.
TEST_F(PxgitE2e, PeerClosedBeforeTheWriteIsReported) {
  ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
  std::string sock = tmp_ + "/.sock-gone";
  int listener = listenAt(sock);
  // The token appears only after the connection is closed, and pxgit writes only after it read
  // the token: the write always meets a closed peer.
  std::thread peer([&] {
    int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(conn);
    ::close(listener);
    writeAtomically(sock + ".token", "tok\n");
  });
  RunResult r = runPxgit(kPxgit);
  peer.join();
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(r.signaled);
  std::vector<std::string> got = messages(r.err);
  ASSERT_EQ(got.size(), 1u) << r.err;
  EXPECT_TRUE(got[0].starts_with("Failed to open URL: write ") &&
              (got[0].ends_with(": broken pipe") || got[0].ends_with(": connection reset by peer")))
      << got[0];
  EXPECT_FALSE(exists(tmp_ + "/.lock")) << "nothing should have been started";
}

// No socket answers: pxgit starts the application of its own bundle with the link, and then
// hands the link over the socket that comes up. A symbolic link to pxgit outside the bundle
// still leads to that bundle's application.
TEST_F(PxgitE2e, StartsTheApplicationOfItsBundle) {
  initRepo(repo_);
  writeFile(repo_ + "/f.txt", "one\n");
  commitAll("A");
  writeFile(repo_ + "/f.txt", "two\n");
  std::string pxgit = makeBundle("Pendrix", true);
  ASSERT_EQ(::mkdir(path("bin").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(pxgit.c_str(), path("bin/pxgit").c_str()), 0);

  const struct { const char* what; std::string program; } cases[] = {
      {"inside the bundle", pxgit},
      {"through a symbolic link", path("bin/pxgit")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path("record").c_str());
    RunResult r = gitDiff(repo_, {}, {{"PXSTANDIN_DELAY_MS", "1500"}}, c.program);
    EXPECT_FALSE(r.timedOut) << "the started application kept git's output open";
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> got = records(2);
    ASSERT_EQ(got.size(), 2u);
    std::string link = got[0].substr(got[0].find(' ') + 1);
    EXPECT_TRUE(link.starts_with("pendrix://git-diff?name=f.txt&")) << link;
    EXPECT_EQ(got, (std::vector<std::string>{"argument " + link, "socket " + link}));
    EXPECT_EQ(pids().size(), 1u);
    EXPECT_TRUE(lockIsFree());
    stopApps();
  }
}

// Two pxgit processes and no application: both links arrive, and the second start waits until
// the first start phase is over (its application is listening and got the link).
TEST_F(PxgitE2e, ContendingProcessesSerialiseTheirStarts) {
  std::string pxgit = makeBundle("Pendrix", true);
  writeFile(path("a.txt"), "a\n");
  writeFile(path("b.txt"), "b\n");
  Env changes = {{"PXSTANDIN_DELAY_MS", "3000"}, {"PXSTANDIN_EVENTS", path("events")}};
  RunResult results[2];
  std::thread runs[2];
  const char* names[2] = {"a.txt", "b.txt"};
  for (int i = 0; i < 2; ++i) {
    runs[i] = std::thread([&, i] {
      results[i] = runProgram({pxgit, names[i], path(names[i]), kOldHash, "100644", path(names[i]), kNewHash, "100644"},
                              env(changes));
    });
  }
  for (auto& t : runs) t.join();
  for (const RunResult& r : results) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
  }
  std::vector<std::string> got = records(4);
  std::sort(got.begin(), got.end());
  std::vector<std::string> want;
  for (const char* kind : {"argument ", "socket "}) {
    for (const char* name : names) {
      Link link = directLink();
      link.name = name;
      want.push_back(kind + link.text());
    }
  }
  EXPECT_EQ(got, want);
  std::vector<std::string> p = pids();
  ASSERT_EQ(p.size(), 2u);
  waitFor([&] { return splitLines(slurp(path("events"))).size() >= 4; });
  EXPECT_EQ(splitLines(slurp(path("events"))),
            (std::vector<std::string>{"start " + p[0], "listen " + p[0], "start " + p[1], "listen " + p[1]}));
  EXPECT_TRUE(lockIsFree());
}

TEST_F(PxgitE2e, MissingApplicationExecutableIsReported) {
  std::string pxgit = makeBundle("Empty", false);
  RunResult r = runPxgit(pxgit);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(messages(r.err), std::vector<std::string>{"Failed to open URL: stat " + path("Empty.app/Contents/MacOS/Pendrix") +
                                                      ": no such file or directory"});
  EXPECT_TRUE(lockIsFree());
}

// An application that never opens its socket: "timeout" after 20 polls (about 20 s), and the lock
// is free again.
TEST_F(PxgitE2e, ApplicationWithoutSocketTimesOut) {
  std::string pxgit = makeBundle("Mute", true);
  RunResult r = runPxgit(pxgit, {{"PXSTANDIN_NO_SOCKET", "1"}}, "", 120);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(messages(r.err), std::vector<std::string>{"Failed to open URL: timeout"});
  EXPECT_EQ(records(1), std::vector<std::string>{"argument " + directLink().text()});
  EXPECT_TRUE(lockIsFree());
}

// A product directory or git diff directory that is not the user's own real directory is refused
// before anything is staged or sent.
TEST_F(PxgitE2e, RefusesDirectoriesThatAreNotTheUsersOwn) {
  const struct {
    const char* what;
    std::function<void()> layout;
    std::string refused;
  } cases[] = {
      {"product directory is a symbolic link",
       [&] {
         ASSERT_EQ(::mkdir(path("real").c_str(), 0700), 0);
         ASSERT_EQ(::symlink(path("real").c_str(), tmp_.c_str()), 0);
       },
       tmp_},
      {"product directory owned by another user",
       [&] {
         ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
         ASSERT_EQ(::chown(tmp_.c_str(), px::testing::kNobodyUid, px::testing::kNobodyGid), 0);
       },
       tmp_},
      {"git diff directory owned by another user",
       [&] {
         ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
         ASSERT_EQ(::mkdir((tmp_ + "/git-diff").c_str(), 0700), 0);
         ASSERT_EQ(::chown((tmp_ + "/git-diff").c_str(), px::testing::kNobodyUid, px::testing::kNobodyGid), 0);
       },
       tmp_ + "/git-diff"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    px::testing::removeTree(path("real"));
    px::testing::removeTree(tmp_);
    c.layout();
    RunResult r = runPxgit(kPxgit);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"Refusing to use the git diff directory: " + c.refused +
                                                        " is not a directory owned by this user"});
    EXPECT_FALSE(exists(tmp_ + "/git-diff/" + kOldHash));
    EXPECT_FALSE(exists(tmp_ + "/.lock"));
  }
}

// Every entry below root, not followed: its kind, mode, owner and time of last change.
std::vector<std::string> snapshot(const std::string& root) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    struct stat st {};
    EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
    out.push_back(e.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                  std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// pxgit run as an unprivileged user ("you") with another user's product directory planted in a
// shared temporary folder, or a path the system refuses part of the way: it refuses it, and the
// file system is exactly as it was. Nothing is made through the link into your own folder, which
// you could write into. An honest first run still makes the product directory, private and yours.
TEST_F(PxgitE2e, RefusedProductDirectoryLeavesEverythingAsItWas) {
  using px::testing::kNobodyGid;
  using px::testing::kNobodyUid;
  const std::string yours = nobodysDir();
  const std::string shared = path("shared");  // like /tmp: anyone's, sticky
  ASSERT_EQ(::mkdir(shared.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  const std::string work = yours + "/work", tmp = yours + "/tmp";
  for (const std::string& d : {work, tmp}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    ASSERT_EQ(::chown(d.c_str(), kNobodyUid, kNobodyGid), 0);
  }
  writeFile(path("old.txt"), "old\n");
  writeFile(path("new.txt"), "new\n");
  const std::string longName = yours + "/a/b/" + std::string(256, 'x');
  const struct {
    const char* what;
    std::function<void()> plant;
    Env where;
    std::string refusal;  // "": none, the directory is made
  } cases[] = {
      {"another user's link into your folder",
       [&] { ASSERT_EQ(::symlink(work.c_str(), (shared + "/pendrix").c_str()), 0); },
       {{"PXTMPDIR", std::nullopt}, {"TMPDIR", shared}},
       shared + "/pendrix is not a directory owned by this user"},
      {"another user's directory that anyone may write into",
       [&] {
         ASSERT_EQ(::mkdir((shared + "/pendrix").c_str(), 0777), 0);
         ASSERT_EQ(::chmod((shared + "/pendrix").c_str(), 0777), 0);
       },
       {{"PXTMPDIR", std::nullopt}, {"TMPDIR", shared}},
       shared + "/pendrix is not a directory owned by this user"},
      {"one name longer than the system allows", [] {}, {{"PXTMPDIR", longName + "/pendrix"}},
       "mkdir " + longName + ": file name too long"},
      {"the product directory's own name too long", [] {}, {{"PXTMPDIR", longName}},
       "mkdir " + longName + ": file name too long"},
      {"an honest first run", [] {}, {{"PXTMPDIR", std::nullopt}, {"TMPDIR", tmp}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((shared + "/pendrix").c_str());
    ::rmdir((shared + "/pendrix").c_str());
    c.plant();
    const std::vector<std::string> before = snapshot(dir());
    RunResult r = runProgram(px::testing::asNobody({kPxgit, "file.txt", path("old.txt"), kOldHash, "100644",
                                                    path("new.txt"), kNewHash, "100644"}),
                             env(c.where));
    EXPECT_EQ(r.status, 0);
    if (!c.refusal.empty()) {
      EXPECT_EQ(messages(r.err), std::vector<std::string>{"Refusing to use the git diff directory: " + c.refusal});
      EXPECT_EQ(snapshot(dir()), before);
      continue;
    }
    // No application to hand the link to here; only that failure is reported.
    const std::vector<std::string> said = messages(r.err);
    EXPECT_TRUE(said.size() == 1 && said[0].starts_with("Failed to open URL: ")) << r.err;
    for (const std::string& d : {tmp + "/pendrix", tmp + "/pendrix/git-diff"}) {
      struct stat st {};
      ASSERT_EQ(::lstat(d.c_str(), &st), 0) << d;
      EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << d;
      EXPECT_EQ(st.st_uid, kNobodyUid) << d;
    }
    EXPECT_EQ(slurp(tmp + "/pendrix/git-diff/" + kNewHash), "new\n");
  }
  EXPECT_FALSE(exists(work + "/git-diff"));
  EXPECT_FALSE(exists(yours + "/a"));
}

// Another user made the temporary folder you name in TMPDIR a link in a shared folder, and swaps
// it back and forth while pxgit runs: between your product directory (made by your first run in a
// folder of theirs that anyone may write into) and a folder of theirs whose "pendrix" is a link
// into a folder of yours. Whatever pxgit checked is what it uses: however often it runs, your
// folder is neither set to 0700 nor written into.
TEST_F(PxgitE2e, ProductDirectorySwappedAfterTheCheckRedirectsNothing) {
  using px::testing::kNobodyGid;
  using px::testing::kNobodyUid;
  constexpr uid_t kTheirs = 65533;
  const std::string folder = nobodysDir() + "/documents";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  writeFile(folder + "/letter.txt", "dear\n");
  for (const std::string& p : {folder, folder + "/letter.txt"}) ASSERT_EQ(::chown(p.c_str(), kNobodyUid, kNobodyGid), 0);
  const std::string shared = path("shared"), good = path("their-open-folder"), bad = path("their-folder");
  for (const std::string& d : {shared, good, bad}) ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(::chmod(good.c_str(), 0777), 0);
  ASSERT_EQ(::symlink(folder.c_str(), (bad + "/pendrix").c_str()), 0);
  ASSERT_EQ(::symlink(good.c_str(), (shared + "/tmp").c_str()), 0);
  for (const std::string& p : {good, bad, bad + "/pendrix", shared + "/tmp"}) {
    ASSERT_EQ(::lchown(p.c_str(), kTheirs, kTheirs), 0);
  }
  const Env where = {{"PXTMPDIR", std::nullopt}, {"TMPDIR", shared + "/tmp"}};
  RunResult first = runProgram(px::testing::asNobody(pxgitArgv({kPxgit})), env(where));
  ASSERT_EQ(modeOf(good + "/pendrix/git-diff"), 0700u) << first.err;
  const std::vector<std::string> before = snapshot(folder);

  // Their swapping, as fast as it goes, until the test ends it.
  const std::string link = shared + "/tmp", next = shared + "/tmp.next";
  const char* targets[2] = {bad.c_str(), good.c_str()};
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(kTheirs) != 0 || ::setuid(kTheirs) != 0) ::_exit(1);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    for (unsigned i = 0;; ++i) {
      ::unlink(next.c_str());
      if (::symlink(targets[i % 2], next.c_str()) == 0) ::rename(next.c_str(), link.c_str());
    }
  }
  helpers_.push_back(swapper);
  int refused = 0;
  for (int run = 0; run < 200; ++run) {
    RunResult r = runProgram(px::testing::asNobody(pxgitArgv({kPxgit})), env(where));
    EXPECT_EQ(r.status, 0);
    if (r.err.find("Refusing to use the git diff directory") != std::string::npos) ++refused;
  }
  ::kill(swapper, SIGKILL);
  EXPECT_GT(refused, 0) << "the swapping never caught pxgit";
  EXPECT_EQ(modeOf(folder), 0755u);
  EXPECT_EQ(snapshot(folder), before);
}

// A pxgit stopped (Ctrl-Z) while it starts the application holds the start lock for as long as it
// stays stopped. Another pxgit waits for it a little longer than any start takes, then gives up
// with an error that names the wait, and starts nothing.
TEST_F(PxgitE2e, StoppedHolderOfTheStartLockIsGivenUpOn) {
  const std::string pxgit = makeBundle("Pendrix", true);
  const Env mute = {{"PXSTANDIN_NO_SOCKET", "1"}};
  const pid_t holder = spawnChild(pxgitArgv({pxgit}), env(mute), "/dev/null", O_WRONLY, "/dev/null", O_WRONLY);
  ASSERT_GT(holder, 0);
  helpers_.push_back(holder);
  ASSERT_TRUE(waitFor([&] { return pids().size() == 1 && !lockIsFree(); }));
  ASSERT_EQ(::kill(holder, SIGSTOP), 0);
  RunResult r = runPxgit(pxgit, mute, "", 120);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(messages(r.err),
            std::vector<std::string>{"Failed to open URL: lock " + tmp_ + "/.lock: still held after 30 s"});
  EXPECT_EQ(pids().size(), 1u);
}

// Where a directory's mode cannot be changed, pxgit refuses the directories, and what it made on
// the way goes again: the product directory as well as git-diff/ when it made both, git-diff/
// alone in a product directory that was there.
TEST_F(PxgitE2e, RefusalRemovesTheDirectoriesItMade) {
  for (bool productThere : {false, true}) {
    SCOPED_TRACE(productThere ? "product directory there" : "nothing there");
    if (productThere) {
      ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
    }
    RunResult r = runPxgitAs({kInjectErrno, "fchmod", "EPERM", "chmod", "EPERM", "--", kPxgit});
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"Refusing to use the git diff directory: chmod " + tmp_ +
                                                        ": operation not permitted"});
    EXPECT_EQ(exists(tmp_), productThere);
    EXPECT_FALSE(exists(tmp_ + "/git-diff"));
  }
}

TEST_F(PxgitE2e, TightensExistingDirectoriesTo0700) {
  ASSERT_EQ(::mkdir(tmp_.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((tmp_ + "/git-diff").c_str(), 0755), 0);
  ASSERT_EQ(::chmod(tmp_.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((tmp_ + "/git-diff").c_str(), 0755), 0);
  startApp();
  RunResult r = runPxgit(kPxgit);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(modeOf(tmp_), 0700u);
  EXPECT_EQ(modeOf(tmp_ + "/git-diff"), 0700u);
  EXPECT_EQ(records(1), std::vector<std::string>{"socket " + directLink().text()});
}

// Run as an unprivileged user, pxgit cannot read the old file: it says so and still sends the
// link, which names the old side's staged path.
TEST_F(PxgitE2e, UnreadableOldFileIsReportedAndTheLinkStillSent) {
  using px::testing::kNobodyGid;
  using px::testing::kNobodyUid;
  ASSERT_EQ(::chmod(dir().c_str(), 0755), 0);
  tmp_ = path("nobody-pendrix");
  ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
  for (const std::string& p : {tmp_, path("record"), path("pids")}) {
    if (!exists(p)) writeFile(p, "", 0644);
    ASSERT_EQ(::chown(p.c_str(), kNobodyUid, kNobodyGid), 0) << p;
  }
  writeFile(path("secret.txt"), "root only\n", 0600);
  writeFile(path("new.txt"), "anyone\n", 0644);
  startApp({}, true);

  RunResult r = runProgram(px::testing::asNobody({kPxgit, "file.txt", path("secret.txt"), kOldHash, "100644",
                                                  path("new.txt"), kNewHash, "100644"}),
                           env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(messages(r.err),
            std::vector<std::string>{"Failed to copy old file: open " + path("secret.txt") + ": permission denied"});
  EXPECT_EQ(records(1), std::vector<std::string>{"socket " + directLink().text()});
  EXPECT_FALSE(exists(staged(kOldHash)));
  EXPECT_EQ(slurp(staged(kNewHash)), "anyone\n");
}

// With PXGIT_LOG_LEVEL=debug, pxgit.log in the working directory starts each run with a header
// and lists the arguments.
TEST_F(PxgitE2e, DebugLogRecordsTheRun) {
  ASSERT_EQ(::mkdir(path("work").c_str(), 0755), 0);
  startApp();
  time_t before = std::time(nullptr);
  RunResult r = runPxgit(kPxgit, {{"PXGIT_LOG_LEVEL", "debug"}}, path("work"));
  time_t after = std::time(nullptr);
  EXPECT_EQ(r.err, "");
  std::string log = slurp(path("work/pxgit.log"));
  const std::string head = "\n--- New execution at ";
  ASSERT_TRUE(log.starts_with(head)) << log;
  size_t end = log.find(" ---\n", head.size());
  ASSERT_NE(end, std::string::npos) << log;
  std::string digits = log.substr(head.size(), end - head.size());
  ASSERT_TRUE(!digits.empty() && hasShape(digits, std::string(digits.size(), '9'))) << log;
  long stamp = std::stol(digits);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  std::vector<std::string> lines = splitLines(log.substr(end + 5));
  const std::vector<std::string> want = {
      "Number of arguments: 8",
      "Argument 0: " + kPxgit,
      "Argument 1: file.txt",
      "Argument 2: " + path("old.txt"),
      "Argument 3: " + kOldHash,
      "Argument 4: 100644",
      "Argument 5: " + path("new.txt"),
      "Argument 6: " + kNewHash,
      "Argument 7: 100644",
      "Cleaning up old git diff files",
      "pathCounter: 0",
      "pathTotal: 0",
      "oldCustomTempFilePath: " + staged(kOldHash),
      "newCustomTempFilePath: " + staged(kNewHash),
  };
  ASSERT_GE(lines.size(), want.size()) << log;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(want.size())), want);
  EXPECT_TRUE(lines.back().starts_with("Connected to socket: " + tmp_ + "/.sock-")) << log;
}

// A clone from anywhere can commit pxgit.log as a link to the user's ~/.bashrc and name files with
// line feeds, C1 controls (NEL, the 8-bit CSI) or U+2028 around a command. With the debug log on,
// nothing is written through the link, no FIFO holds git up, and a logged value never starts a line
// of its own, whatever the reader takes for a line break.
TEST_F(PxgitE2e, PlantedDebugLogIsNeitherFollowedNorInjected) {
  const std::string bashrc = path("home/.bashrc");
  writeFile(bashrc, "# mine\n");
  const std::string evilName = "x\nexport PWNED=1\n.txt";
  const std::string c1Name = "y\xC2\x85" "export NEL=1\xE2\x80\xA8" "export LS=1\x9B" "31m.txt";
  const std::string origin = path("origin");
  initRepo(origin);
  writeFile(origin + "/a.txt", "a\n");
  writeFile(origin + "/" + evilName, "evil\n");
  writeFile(origin + "/" + c1Name, "evil too\n");
  ASSERT_EQ(::symlink(bashrc.c_str(), (origin + "/pxgit.log").c_str()), 0);
  git(origin, {"add", "-A"});
  git(origin, {"commit", "-q", "-m", "innocent"});
  const std::string clone = path("clone");
  git(path(""), {"clone", "-q", origin, clone});
  const std::string log = clone + "/pxgit.log";
  startApp();

  const struct {
    const char* what;
    std::function<void()> plant;
    std::string refusal;  // the reason in "Failed to setup log file: ...", once per path; "": none
  } cases[] = {
      {"the committed link to ~/.bashrc", [] {}, "open pxgit.log: too many levels of symbolic links"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(log.c_str(), 0644), 0); }, "open pxgit.log: no such device or address"},
      {"another user's file",
       [&] {
         writeFile(log, "");
         ASSERT_EQ(::chown(log.c_str(), px::testing::kNobodyUid, px::testing::kNobodyGid), 0);
       },
       "pxgit.log is not a regular file owned by this user"},
      {"none yet: the user's own log is made", [] {}, ""},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (seen > 0) ::unlink(log.c_str());  // the first row keeps the link as cloned
    c.plant();
    std::vector<std::string> argv = {"/usr/bin/git", "-C", clone, "log", "-p", "--ext-diff"};
    px::testing::RunOptions opts;
    opts.timeoutSeconds = 30;
    RunResult r = runProgram(argv, env({{"GIT_EXTERNAL_DIFF", kPxgit}, {"PXGIT_LOG_LEVEL", "debug"}}), opts);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> want;
    if (!c.refusal.empty()) want.assign(4, "Failed to setup log file: " + c.refusal);
    EXPECT_EQ(messages(r.err), want);
    seen += 4;  // a.txt, the two evil names, pxgit.log
    EXPECT_EQ(records(seen).size(), seen);
    EXPECT_EQ(slurp(bashrc), "# mine\n");
  }
  const std::string text = slurp(log);
  EXPECT_NE(text.find("\nArgument 1: x\\nexport PWNED=1\\n.txt\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nArgument 1: y\\xC2\\x85export NEL=1\\xE2\\x80\\xA8export LS=1\\x9B" "31m.txt\n"),
            std::string::npos)
      << text;
  for (const std::string& line : splitLines(text)) EXPECT_FALSE(line.starts_with("export")) << line;
  for (std::string_view unsafe : {"\xC2\x85", "\xE2\x80\xA8", "\x9B"}) EXPECT_EQ(text.find(unsafe), std::string::npos);
}

// Sockets of another user: one it owns, one of ours that it listens on, and a link to one. Each
// is passed over with a debug line, and the link goes to the application's own socket after them;
// the stranger never gets a byte, the token least of all.
TEST_F(PxgitE2e, SocketsOfAnotherUserNeverGetTheToken) {
  const std::string theirs = nobodysDir();
  ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(path("work").c_str(), 0755), 0);
  startApp({{"PXSTANDIN_SOCKET_NAME", ".sock-z"}});
  const std::string planted = tmp_ + "/.sock-a";
  writeFile(planted + ".token", "secret-token\n", 0600);
  const struct {
    const char* what;
    std::function<void(const std::string& sock)> plant;
    std::string reason;
  } cases[] = {
      {"another user's socket", [&](const std::string& sock) { ASSERT_EQ(::rename(sock.c_str(), planted.c_str()), 0); },
       planted + " is not a socket owned by this user"},
      {"our socket file, another user listening",
       [&](const std::string& sock) {
         ASSERT_EQ(::rename(sock.c_str(), planted.c_str()), 0);
         ASSERT_EQ(::lchown(planted.c_str(), ::getuid(), ::getgid()), 0);
       },
       planted + " is served by another user"},
      {"a link to another user's socket",
       [&](const std::string& sock) { ASSERT_EQ(::symlink(sock.c_str(), planted.c_str()), 0); },
       planted + " is not a socket owned by this user"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(planted.c_str());
    ::unlink(path("work/pxgit.log").c_str());
    const std::string sock = theirs + "/s" + std::to_string(n);
    const std::string record = theirs + "/record" + std::to_string(n++);
    startNobodysListener(sock, record);
    c.plant(sock);
    RunResult r = runPxgit(kPxgit, {{"PXGIT_LOG_LEVEL", "debug"}}, path("work"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> got = records(static_cast<size_t>(n));
    ASSERT_EQ(got.size(), static_cast<size_t>(n));
    EXPECT_EQ(got.back(), "socket " + directLink().text());
    EXPECT_EQ(slurp(record), "listening\n");
    const std::string log = slurp(path("work/pxgit.log"));
    EXPECT_NE(log.find("\nFailed to connect to socket " + planted + ": " + c.reason + "\n"), std::string::npos) << log;
  }
}

// A listening socket of ours whose token file is not a small regular file of ours: no token is
// read (nothing is sent to that socket), nothing hangs or fills memory, and the application is
// started and gets the link.
TEST_F(PxgitE2e, TokenFilesThatAreNotOwnSmallFilesAreNoToken) {
  const std::string pxgit = makeBundle("Pendrix", true);
  ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
  const std::string sock = tmp_ + "/.sock-a";
  const int listener = listenAt(sock);
  const std::string token = sock + ".token";
  const std::string key = path("home/.ssh/id_rsa");
  ASSERT_EQ(::mkdir(path("home/.ssh").c_str(), 0700), 0);
  writeFile(key, "-----BEGIN OPENSSH PRIVATE KEY-----\n", 0600);
  const struct {
    const char* what;
    std::function<void()> plant;
  } cases[] = {
      {"a link to the user's private key", [&] { ASSERT_EQ(::symlink(key.c_str(), token.c_str()), 0); }},
      {"a link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", token.c_str()), 0); }},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(token.c_str(), 0600), 0); }},
      {"another user's file",
       [&] {
         writeFile(token, "their-token\n");
         ASSERT_EQ(::chown(token.c_str(), px::testing::kNobodyUid, px::testing::kNobodyGid), 0);
       }},
      {"a file of a megabyte", [&] { writeFile(token, std::string(1 << 20, 't'), 0600); }},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(token.c_str());
    c.plant();
    RunResult r = runPxgit(pxgit, {}, "", 30);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(drainConnections(listener), "");
    // Started with the link, which then also arrives over the application's socket (unless it came
    // up only after three answers without a token).
    std::vector<std::string> got = records(seen + 2);
    ASSERT_GT(got.size(), seen);
    EXPECT_EQ(got[seen], "argument " + directLink().text());
    for (size_t i = seen + 1; i < got.size(); ++i) EXPECT_EQ(got[i], "socket " + directLink().text());
    seen = got.size();
    stopApps();
  }
  ::close(listener);
}

// A lock file that is not our own regular file ends the start at once with its open error: nothing
// is truncated through a link, no FIFO is waited on, and a directory named "would block" is just a
// name.
TEST_F(PxgitE2e, PlantedLockFileEndsTheStartAtOnce) {
  const std::string pxgit = makeBundle("Pendrix", true);
  tmp_ = path("would block");
  ASSERT_EQ(::mkdir(tmp_.c_str(), 0700), 0);
  const std::string lock = tmp_ + "/.lock";
  const std::string precious = path("home/precious");
  const struct {
    const char* what;
    std::function<void()> plant;
    std::string error;
  } cases[] = {
      {"a link to a file of the user's", [&] { ASSERT_EQ(::symlink(precious.c_str(), lock.c_str()), 0); },
       "open " + lock + ": too many levels of symbolic links"},
      {"a FIFO", [&] { ASSERT_EQ(::mkfifo(lock.c_str(), 0644), 0); }, lock + " is not a regular file owned by this user"},
      {"a directory", [&] { ASSERT_EQ(::mkdir(lock.c_str(), 0700), 0); }, "open " + lock + ": is a directory"},
      {"another user's file",
       [&] {
         writeFile(lock, "theirs");
         ASSERT_EQ(::chown(lock.c_str(), px::testing::kNobodyUid, px::testing::kNobodyGid), 0);
       },
       lock + " is not a regular file owned by this user"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    px::testing::removeTree(lock);
    writeFile(precious, "keep me\n");
    c.plant();
    RunResult r = runPxgit(pxgit, {}, "", 30);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"Failed to open URL: " + c.error});
    EXPECT_EQ(slurp(precious), "keep me\n");
    EXPECT_TRUE(pids().empty()) << "nothing may be started";
  }
  EXPECT_EQ(slurp(lock), "theirs");
}

// A git command run under a umask that takes write (or read) permission away, while no application
// runs, makes .lock without it (and, on a first run, the product directory, which is still written
// into). Every later start, under an ordinary umask, still takes the lock,
// starts the application and hands the link over: .lock is only ever read, never written or
// truncated, and one that even its owner may not read gets the owner's read bit back. Run as an
// unprivileged user, to whom permissions apply.
TEST_F(PxgitE2e, LockFileLeftByAnyUmaskServesLaterStarts) {
  using px::testing::kNobodyGid;
  using px::testing::kNobodyUid;
  tmp_ = nobodysDir() + "/pendrix";
  for (const std::string& p : {path("record"), path("pids")}) {
    writeFile(p, "", 0644);
    ASSERT_EQ(::chown(p.c_str(), kNobodyUid, kNobodyGid), 0) << p;
  }
  const std::string withApp = makeBundle("Pendrix", true);
  const std::string withoutApp = makeBundle("Empty", false);
  const std::string lock = tmp_ + "/.lock";
  // pxgit run as the unprivileged user under umask mask.
  auto runUnder = [&](const std::string& mask, const std::string& program) {
    std::vector<std::string> argv = {"/bin/sh", "-c", "umask " + mask + " && exec \"$@\"", "sh"};
    for (const std::string& a : pxgitArgv({program})) argv.push_back(a);
    px::testing::RunOptions opts;
    opts.timeoutSeconds = 60;
    return runProgram(px::testing::asNobody(argv), env(), opts);
  };
  // A run that takes the lock and then finds no application to start, under umask mask.
  auto leaveWith = [&](const std::string& mask) {
    return [&, mask] {
      RunResult r = runUnder(mask, withoutApp);
      EXPECT_EQ(messages(r.err), std::vector<std::string>{"Failed to open URL: stat " +
                                                          path("Empty.app/Contents/MacOS/Pendrix") +
                                                          ": no such file or directory"});
    };
  };
  const struct {
    const char* what;
    std::function<void()> leave;
    mode_t left;   // .lock's mode before the start
    mode_t after;  // and after it
  } cases[] = {
      {"a run under umask 0222", leaveWith("0222"), 0444, 0444},
      {"a run under umask 0277", leaveWith("0277"), 0400, 0400},
      {"a run under umask 0777 in existing directories",
       [&] {
         for (const std::string& d : {tmp_, tmp_ + "/git-diff"}) {
           ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
           ASSERT_EQ(::chown(d.c_str(), kNobodyUid, kNobodyGid), 0);
         }
         leaveWith("0777")();
       },
       0000, 0400},
      {"written and left write-only",
       [&] {
         std::filesystem::create_directories(tmp_);
         ASSERT_EQ(::chown(tmp_.c_str(), kNobodyUid, kNobodyGid), 0);
         writeFile(lock, "kept\n", 0200);
         ASSERT_EQ(::chmod(lock.c_str(), 0200), 0);
         ASSERT_EQ(::chown(lock.c_str(), kNobodyUid, kNobodyGid), 0);
       },
       0200, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    px::testing::removeTree(tmp_);
    writeFile(path("record"), "", 0644);
    c.leave();
    ASSERT_EQ(modeOf(lock), c.left);
    const std::string before = slurp(lock);

    RunResult r = runUnder("022", withApp);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(records(2), (std::vector<std::string>{"argument " + directLink().text(), "socket " + directLink().text()}));
    EXPECT_EQ(pids().size(), 1u);
    EXPECT_EQ(modeOf(lock), c.after);
    EXPECT_EQ(slurp(lock), before);
    stopApps();
    writeFile(path("pids"), "", 0644);
    ASSERT_EQ(::chown(path("pids").c_str(), kNobodyUid, kNobodyGid), 0);
  }
}

// A lock call on .lock that fails otherwise than "held elsewhere" (no locks available, no memory
// for a lock record) is not waited out as a held lock: pxgit says so at once and starts nothing.
TEST_F(PxgitE2e, FailingLockCallOnTheLockFileEndsTheStartAtOnce) {
  const std::string pxgit = makeBundle("Pendrix", true);
  const struct {
    const char* err;
    const char* reason;
  } cases[] = {{"ENOLCK", "no locks available"}, {"ENOMEM", "cannot allocate memory"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const auto started = std::chrono::steady_clock::now();
    RunResult r = runPxgitAs({kInjectErrno, "flock", c.err, "--", pxgit}, {}, "", 20);
    EXPECT_FALSE(r.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages(r.err),
              std::vector<std::string>{"Failed to open URL: flock " + tmp_ + "/.lock: " + c.reason});
    EXPECT_TRUE(pids().empty()) << "nothing may be started";
  }
}

// The product directory as the environment names it: a link is refused also with a trailing
// slash, a relative one is taken from the working directory at start (so the staged paths in the
// link are absolute), and one too long for the system ends with its error.
TEST_F(PxgitE2e, ProductDirectoryFromTheEnvironment) {
  ASSERT_EQ(::mkdir(path("work").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(path("real").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(path("real").c_str(), path("link").c_str()), 0);
  std::string tooLong = path("deep");
  for (int i = 0; i < 40000; ++i) tooLong += "/a";
  const struct {
    const char* what;
    Env changes;
    std::string productDir;            // where the link's copies are staged; "": nothing is sent
    std::vector<std::string> errors;
  } cases[] = {
      {"a link with a trailing slash", {{"PXTMPDIR", path("link") + "/"}}, "",
       {"Refusing to use the git diff directory: " + path("link") + "/ is not a directory owned by this user"}},
      {"relative PXTMPDIR", {{"PXTMPDIR", "pd"}}, path("work/pd"), {}},
      {"relative TMPDIR", {{"PXTMPDIR", std::nullopt}, {"TMPDIR", "t/"}}, path("work/t/pendrix"), {}},
      {"too long", {{"PXTMPDIR", tooLong}}, "",
       {"Refusing to use the git diff directory: mkdir " + tooLong + "/git-diff: file name too long"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.productDir.empty()) {
      tmp_ = c.productDir;  // the application is given it absolute
      std::filesystem::create_directories(tmp_);
      startApp();
      ::unlink(path("record").c_str());
    }
    RunResult r = runPxgit(kPxgit, c.changes, path("work"), 30);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages(r.err), c.errors);
    if (!c.productDir.empty()) {
      EXPECT_EQ(records(1), std::vector<std::string>{"socket " + directLink().text()});
      EXPECT_EQ(slurp(staged(kNewHash)), "new\n");
      stopApps();
    }
  }
  EXPECT_FALSE(exists(path("real/git-diff/") + kOldHash));
  EXPECT_FALSE(exists(path("deep")));
}

// The application started by pxgit holds standard input, output and error and nothing else, also
// when pxgit inherited a descriptor without close-on-exec; so `(exec 3>&1; git diff) | cat` ends
// when git does, not when the application quits.
TEST_F(PxgitE2e, StartedApplicationHoldsOnlyStandardDescriptors) {
  initRepo(repo_);
  writeFile(repo_ + "/f.txt", "one\n");
  commitAll("A");
  writeFile(repo_ + "/f.txt", "two\n");
  const std::string pxgit = makeBundle("Probe", false);
  std::filesystem::copy_file(kProbe, path("Probe.app/Contents/MacOS/Pendrix"));
  const Env probe = {{"PXPROBE_FDS", path("fds")}, {"PXPROBE_NEXT", kStandin}};
  const struct {
    const char* what;
    std::vector<std::string> argv;
    Env changes;
  } cases[] = {
      {"pxgit inherited descriptor 7",
       {"/bin/sh", "-c", "exec 7</dev/null; exec \"$0\" \"$@\"", pxgit, "file.txt", path("old.txt"), kOldHash, "100644",
        path("new.txt"), kNewHash, "100644"},
       {}},
      {"(exec 3>&1; git diff) | cat",
       {"/bin/sh", "-c", "(exec 3>&1; /usr/bin/git -C \"$0\" diff) | cat", repo_},
       {{"GIT_EXTERNAL_DIFF", pxgit}}},
  };
  writeFile(path("old.txt"), "old\n");
  writeFile(path("new.txt"), "new\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path("fds").c_str());
    ::unlink(path("record").c_str());
    Env changes = probe;
    changes.insert(c.changes.begin(), c.changes.end());
    px::testing::RunOptions opts;
    opts.timeoutSeconds = 30;
    RunResult r = runProgram(c.argv, env(changes), opts);
    EXPECT_FALSE(r.timedOut) << "the started application kept a descriptor of the caller open";
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(records(2).size(), 2u);
    EXPECT_EQ(slurp(path("fds")), "0 1 2\n");
    stopApps();
  }
}

// The application that pxgit starts outlives the git command it ran in, and starts terminals,
// editors and git commands of its own for any repository. Started by `git diff` in a linked
// worktree with `-c`, paging in a terminal, by `git --git-dir --work-tree diff`, or by a `git diff`
// given every option that git turns into a variable for the command (the pathspec kinds, a
// namespace, no optional locks, no replace refs), it gets none of that command's variables, works
// in "/" (holding no work tree), and still finds the product directory that a relative PXTMPDIR or
// TMPDIR named for pxgit; everything else of the environment is as given. A git command that the
// application runs for another repository works in that one: uncoloured into a pipe, without the
// `-c` setting, globbing its pathspecs and honouring that repository's replace refs.
TEST_F(PxgitE2e, StartedApplicationKeepsNothingOfTheGitCommand) {
  initRepo(repo_);
  std::filesystem::create_directories(repo_ + "/sub");
  writeFile(repo_ + "/sub/f.txt", "one\n");
  commitAll("A");
  const std::string worktree = path("worktree");
  git({"worktree", "add", "-q", worktree, "-b", "side"});
  writeFile(worktree + "/sub/f.txt", "two\n");
  const std::string other = path("other");
  initRepo(other);
  writeFile(other + "/g.txt", "g\n");
  git(other, {"add", "g.txt"});
  git(other, {"commit", "-q", "-m", "G"});
  const std::string replacement = trimmed(git(other, {"commit-tree", "HEAD^{tree}", "-m", "replaced"}));
  git(other, {"replace", "HEAD", replacement});
  const std::string pxgit = makeBundle("Probe", false);
  std::filesystem::copy_file(kProbe, path("Probe.app/Contents/MacOS/Pendrix"));
  // git's own list of the variables that describe its repository, with the ones it sets per command.
  std::set<std::string> gitsOwn = {"GIT_PAGER_IN_USE",      "GIT_DIFF_PATH_COUNTER", "GIT_DIFF_PATH_TOTAL",
                                   "GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS",    "GIT_NOGLOB_PATHSPECS",
                                   "GIT_ICASE_PATHSPECS",   "GIT_NAMESPACE",         "GIT_OPTIONAL_LOCKS"};
  for (const std::string& name : splitLines(git({"rev-parse", "--local-env-vars"}))) gitsOwn.insert(name);
  ASSERT_TRUE(gitsOwn.count("GIT_DIR") && gitsOwn.count("GIT_CONFIG_PARAMETERS"));
  writeFile(path("show-env"), "#!/bin/sh\nenv > '" + path("seen-env") + "'\n", 0755);

  const std::string top = std::filesystem::canonical(worktree).string();
  const struct {
    const char* what;
    std::vector<std::string> argv;
    Env where;
    std::string relativeName, relativeValue;  // the product directory variable given relative
    std::string productDir;
    std::vector<std::string> gitSets;  // what this git command sets for pxgit
  } cases[] = {
      {"a linked worktree's subdirectory, with -c, paging in a terminal",
       {"/usr/bin/script", "-qec", "/usr/bin/git -C '" + worktree + "/sub' -c core.abbrev=12 diff", "/dev/null"},
       {{"PXTMPDIR", "px-rel/pendrix"}, {"GIT_PAGER", "cat -"}},
       "PXTMPDIR", "px-rel/pendrix", top + "/px-rel/pendrix",
       {"GIT_DIR", "GIT_PREFIX", "GIT_CONFIG_PARAMETERS", "GIT_PAGER_IN_USE", "GIT_DIFF_PATH_COUNTER"}},
      {"--git-dir and --work-tree, with -c",
       {"/usr/bin/git", "-C", dir(), "--git-dir=" + repo_ + "/.git", "--work-tree=worktree", "-c", "core.abbrev=12",
        "diff"},
       {{"PXTMPDIR", std::nullopt}, {"TMPDIR", "tmp-rel"}},
       "TMPDIR", "tmp-rel", top + "/tmp-rel/pendrix",
       {"GIT_DIR", "GIT_WORK_TREE", "GIT_CONFIG_PARAMETERS", "GIT_DIFF_PATH_COUNTER"}},
      {"git's options that become variables",
       {"/usr/bin/git", "-C", worktree, "--literal-pathspecs", "--glob-pathspecs", "--noglob-pathspecs",
        "--icase-pathspecs", "--namespace=ns", "--no-optional-locks", "--no-replace-objects", "diff"},
       {{"PXTMPDIR", "px-opts"}},
       "PXTMPDIR", "px-opts", top + "/px-opts",
       {"GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS", "GIT_ICASE_PATHSPECS", "GIT_NAMESPACE",
        "GIT_OPTIONAL_LOCKS", "GIT_NO_REPLACE_OBJECTS", "GIT_DIFF_PATH_COUNTER"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(path("state").c_str());
    ::unlink(path("record").c_str());
    // git writes its own temporary files to TMPDIR, from the top of the work tree.
    std::filesystem::create_directories(worktree + "/tmp-rel");
    Env changes = c.where;
    changes["PXPROBE_STATE"] = path("state");
    changes["PXPROBE_NEXT"] = kStandin;
    px::testing::RunOptions opts;
    opts.timeoutSeconds = 60;

    // The command first with a program that shows what git gives its external diff program.
    changes["GIT_EXTERNAL_DIFF"] = path("show-env");
    RunResult shown = runProgram(c.argv, env(changes), opts);
    EXPECT_EQ(shown.status, 0) << shown.err;
    std::map<std::string, std::string> seen;
    for (const std::string& line : splitLines(slurp(path("seen-env")))) {
      seen[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    }
    for (const std::string& name : c.gitSets) EXPECT_EQ(seen.count(name), 1u) << name;

    changes["GIT_EXTERNAL_DIFF"] = pxgit;
    RunResult r = runProgram(c.argv, env(changes), opts);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.find("Failed"), std::string::npos) << r.out;  // pxgit's standard error, through the terminal

    // Started with the link, which the application, from "/", then also got over its own socket in
    // pxgit's product directory.
    std::vector<std::string> got = records(2);
    ASSERT_EQ(got.size(), 2u);
    const std::string link = got[0].substr(got[0].find(' ') + 1);
    EXPECT_EQ(got, (std::vector<std::string>{"argument " + link, "socket " + link}));
    EXPECT_TRUE(linkParam(link, "newFile").starts_with(c.productDir + "/git-diff/")) << link;

    std::vector<std::string> state;
    {
      const std::string text = slurp(path("state"));
      for (size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1) {
        state.push_back(text.substr(at, end - at));
      }
    }
    ASSERT_FALSE(state.empty());
    EXPECT_EQ(state[0], "/");
    std::map<std::string, std::string> appEnv;
    for (size_t i = 1; i < state.size(); ++i) {
      const size_t eq = state[i].find('=');
      appEnv[state[i].substr(0, eq)] = state[i].substr(eq + 1);
    }
    // Exactly what git gave pxgit (PATH with git's own directory in front included), less git's
    // variables, with the relative one made absolute. PWD, where a shell on the way set it, names
    // "/" (the one of show-env is its own shell's).
    EXPECT_EQ(appEnv.count("PWD") ? appEnv["PWD"] : "/", "/");
    appEnv.erase("PWD");
    std::map<std::string, std::string> want;
    for (const auto& [name, value] : seen) {
      if (!gitsOwn.count(name) && name != "PWD") want[name] = value;
    }
    want["GIT_EXTERNAL_DIFF"] = pxgit;
    want[c.relativeName] = top + "/" + c.relativeValue;
    EXPECT_EQ(appEnv, want);
    EXPECT_EQ(appEnv["PATH"], seen["PATH"]);

    // A git command the application runs, in its environment and working directory, for another
    // repository.
    std::vector<std::string> appEnvp;
    for (size_t i = 1; i < state.size(); ++i) appEnvp.push_back(state[i]);
    px::testing::RunOptions fromApp;
    fromApp.workingDir = state[0];
    RunResult gitDir = runProgram({"/usr/bin/git", "-C", other, "rev-parse", "--absolute-git-dir"}, appEnvp, fromApp);
    EXPECT_EQ(trimmed(gitDir.out), std::filesystem::canonical(other).string() + "/.git") << gitDir.err;
    RunResult log1 = runProgram({"/usr/bin/git", "-C", other, "log", "-1", "--format=%h %C(auto)%d"}, appEnvp, fromApp);
    EXPECT_EQ(log1.status, 0) << log1.err;
    EXPECT_EQ(log1.out.find('\x1b'), std::string::npos) << log1.out;          // not coloured into a pipe
    EXPECT_EQ(log1.out.find(' '), 7u) << log1.out;                            // no core.abbrev=12
    RunResult listed = runProgram({"/usr/bin/git", "-C", other, "ls-files", "*.txt"}, appEnvp, fromApp);
    EXPECT_EQ(listed.out, "g.txt\n") << listed.err;
    RunResult subject = runProgram({"/usr/bin/git", "-C", other, "log", "-1", "--format=%s"}, appEnvp, fromApp);
    EXPECT_EQ(subject.out, "replaced\n") << subject.err;
    stopApps();
  }
}

// In a SHA-256 repository git marks a work-tree side with sixty-four zeros; each such side gets a
// staged copy of its own.
TEST_F(PxgitE2e, Sha256RepositoryStagesEachWorkTreeFileApart) {
  ASSERT_EQ(::mkdir(repo_.c_str(), 0755), 0);
  git(repo_, {"init", "-q", "-b", "main", "--object-format=sha256"});
  writeFile(repo_ + "/a.txt", "a\n");
  writeFile(repo_ + "/b.txt", "b\n");
  commitAll("A");
  writeFile(repo_ + "/a.txt", "a changed\n");
  writeFile(repo_ + "/b.txt", "b changed\n");
  const std::string top = std::filesystem::canonical(repo_).string();
  startApp();

  RunResult r = gitDiff(repo_, {});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::vector<std::string> got = records(2);
  ASSERT_EQ(got.size(), 2u);
  const std::string zeros64(64, '0');
  for (int i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? "a.txt" : "b.txt";
    SCOPED_TRACE(name);
    const std::string copy = staged(sha1Hex(top + "/" + name));
    EXPECT_NE(got[i].find("&newFile=" + escape(copy) + "&newHex=" + zeros64 + "&"), std::string::npos) << got[i];
    EXPECT_EQ(slurp(copy), slurp(repo_ + "/" + name));
  }
  EXPECT_FALSE(exists(staged(zeros64)));
}

// A hash argument that would name a path outside the git diff directory is a copy error; nothing
// is made outside the directory, and the link is still sent.
TEST_F(PxgitE2e, HashArgumentsThatWouldLeaveTheGitDiffDirectory) {
  startApp();
  writeFile(path("old.txt"), "old\n");
  writeFile(path("new.txt"), "new\n");
  auto everything = [&] {
    std::set<std::string> all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir())) all.insert(e.path().string());
    return all;
  };
  size_t seen = 0;
  for (const std::string hex : {"../escaped", "a/b", "..", "", "/abs"}) {
    SCOPED_TRACE(hex);
    const std::set<std::string> before = everything();
    RunResult r = runProgram({kPxgit, "file.txt", path("old.txt"), hex, "100644", path("new.txt"), kNewHash, "100644"},
                             env());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"Failed to copy old file: open " + tmp_ + "/git-diff/" + hex +
                                                        ": invalid argument"});
    EXPECT_EQ(records(++seen).size(), seen);
    for (const std::string& p : everything()) {
      if (!before.count(p)) {
        EXPECT_TRUE(p == tmp_ + "/git-diff" || p == staged(kNewHash) || p == path("record")) << p;
      }
    }
  }
}

// git runs pxgit once per path; with its standard error on a pipe whose reader has gone, every
// call still runs to its end (each failure line is lost, no SIGPIPE), so git finishes the diff.
TEST_F(PxgitE2e, ClosedStandardErrorStopsNothing) {
  initRepo(repo_);
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) writeFile(repo_ + "/" + f, "one\n");
  commitAll("A");
  for (const char* f : {"a.txt", "b.txt", "c.txt"}) writeFile(repo_ + "/" + f, "two\n");
  // Each call has a failure line to write: the debug log cannot be opened.
  ASSERT_EQ(::mkdir((repo_ + "/pxgit.log").c_str(), 0755), 0);
  startApp();

  px::testing::RunOptions closed;
  closed.stderrClosed = true;
  RunResult r = runProgram({"/usr/bin/git", "-C", repo_, "diff"},
                           env({{"GIT_EXTERNAL_DIFF", kPxgit}, {"PXGIT_LOG_LEVEL", "debug"}}), closed);
  EXPECT_FALSE(r.signaled);
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> got = records(3);
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(got[i].ends_with("&number=" + std::to_string(i + 1) + "&count=3")) << got[i];
}

// Out of memory is an answer: its line and status 0, never an abort. The arguments (5 MB, kept on
// the stack from the start) are more than the address-space limit leaves for copying them.
TEST_F(PxgitE2e, OutOfMemoryIsAnOrdinaryFailure) {
  if (px::testing::kAddressSanitizer) GTEST_SKIP() << "an address-space limit cannot apply under AddressSanitizer";
  writeFile(path("old.txt"), "old\n");
  writeFile(path("new.txt"), "new\n");
  // The shell raises the stack limit, which bounds the size of the arguments, and builds them.
  const std::string script =
      "ulimit -s 65536 && big=$(head -c 131000 /dev/zero | tr '\\0' x) && "
      "for i in $(seq 40); do set -- \"$@\" \"$big\"; done && exec /usr/bin/prlimit --as=8388608 -- \"$@\"";
  RunResult r = runProgram({"/bin/sh", "-c", script, "sh", kPxgit, "file.txt", path("old.txt"), kOldHash, "100644",
                            path("new.txt"), kNewHash, "100644"},
                           env());
  EXPECT_FALSE(r.signaled);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(messages(r.err), std::vector<std::string>{"Failed to open URL: out of memory"});
}

}  // namespace
