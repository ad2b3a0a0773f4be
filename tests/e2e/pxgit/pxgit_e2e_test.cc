// pxgit run as git runs it: real git in scratch repositories, the built pxgit as the external diff
// program, and the stand-in desktop application (or a small listener of the test's own) on the
// other end of a real Unix-domain socket.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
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
    TempDirTest::TearDown();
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
    writeFile(path("old.txt"), "old\n");
    writeFile(path("new.txt"), "new\n");
    px::testing::RunOptions opts;
    opts.workingDir = workingDir;
    opts.timeoutSeconds = timeout;
    return runProgram({program, "file.txt", path("old.txt"), kOldHash, "100644", path("new.txt"), kNewHash, "100644"},
                      env(changes), opts);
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
    std::vector<std::string> envp = env(changes);
    std::vector<char*> args, envs;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : envp) envs.push_back(e.data());
    envs.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string errPath = path("standin.err");
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envs.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(rc, 0) << std::strerror(rc);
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

  std::string tmp_;
  std::string repo_;
  std::vector<pid_t> children_;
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

}  // namespace
