#include "packages/pxgit/socket_delivery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>

#include "common/testing/temp_dir_test.h"
#include "packages/pxgit/debug_log.h"
#include "packages/pxgit/testing/delivery_test_support.h"

namespace px::pxgit {
namespace {

using std::chrono::milliseconds;
using testing::Listener;
using testing::PauseRecorder;

TEST(IsSocketEntry, Table) {
  const struct {
    const char* name;
    bool isDirectory;
    bool want;
  } cases[] = {
      {".sock", false, true},           // the prefix alone
      {".sock-1", false, true},
      {".sockets", false, true},        // only the prefix is tested
      {".sock-1.token", false, false},  // a token file
      {".sock.token", false, false},
      {"app.sock", false, false},       // prefix not at the start
      {".SOCK-1", false, false},        // case matters
      {".soc", false, false},
      {".sock-d", true, false},         // a directory
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isSocketEntry(c.name, c.isDirectory), c.want);
  }
}

TEST(TrimWhiteSpace, EveryWhiteSpaceCharacterAtBothEnds) {
  const char* spaces[] = {
      "\t", "\n", "\v", "\f", "\r", " ",                                                // ASCII
      "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",                                           // U+0085 U+00A0 U+1680
      "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",  // U+2000..
      "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
      "\xE2\x80\x8A",                                                                   // ..U+200A
      "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",  // 2028 2029 202F 205F 3000
  };
  for (const char* s : spaces) {
    SCOPED_TRACE(::testing::PrintToString(std::string(s)));
    const std::string wrapped = std::string(s) + s + "to" + s + "ken" + s + s;
    EXPECT_EQ(trimWhiteSpace(wrapped), std::string("to") + s + "ken");
    EXPECT_EQ(trimWhiteSpace(std::string(s) + s), "");
  }
  const struct {
    const char* in;
    const char* want;
  } kept[] = {
      {"\xE2\x80\x8Btok\xE2\x80\x8B", "\xE2\x80\x8Btok\xE2\x80\x8B"},  // U+200B is not white space
      {"\xC2tok\xC2", "\xC2tok\xC2"},                                  // a lone lead byte is not either
      {"\x1Ctok\x7F", "\x1Ctok\x7F"},                                  // nor other control characters
  };
  for (const auto& c : kept) EXPECT_EQ(trimWhiteSpace(c.in), c.want);
}

TEST(EncodeSocketMessage, Table) {
  const struct {
    const char* label;
    std::string payload;
    std::string token;
    std::string want;
  } cases[] = {
      {"link with ampersands", "pendrix://git-diff?name=a&count=1", "t0k",
       R"({"payload":"pendrix://git-diff?name=a\u0026count=1","token":"t0k","type":"open-url"})"
       "\n"},
      {"html-significant characters", "<a>&", "\"q\\", R"({"payload":"\u003ca\u003e\u0026","token":"\"q\\","type":"open-url"})"
       "\n"},
      {"line and paragraph separators", "\xE2\x80\xA8\xE2\x80\xA9", "\xC3\xA9",
       "{\"payload\":\"\\u2028\\u2029\",\"token\":\"\xC3\xA9\",\"type\":\"open-url\"}\n"},
      {"control characters", std::string("\x01\n\t\x1f\x7f", 5), std::string("\0", 1),
       "{\"payload\":\"\\u0001\\n\\t\\u001f\x7f\",\"token\":\"\\u0000\",\"type\":\"open-url\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(encodeSocketMessage(socketMessage(c.payload, c.token)), c.want);
  }
}

class SocketDeliveryTest : public px::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    ASSERT_EQ(mkdir(path("pendrix").c_str(), 0700), 0);  // PXTMPDIR of the fixture
    ASSERT_FALSE(setupLogFileAt(path("pxgit.log"), "debug"));
  }
  void TearDown() override {
    closeLogFile();
    TempDirTest::TearDown();
  }
  std::string sock(const std::string& name) { return path("pendrix/" + name); }
  std::string log() {
    closeLogFile();  // later lines are dropped
    return readFile(path("pxgit.log"));
  }
  static std::string message(const std::string& link, const std::string& token) {
    return encodeSocketMessage(socketMessage(link, token));
  }
  DeliveryContext context() {
    DeliveryContext c;
    c.timings = rec.timings();
    c.workingDir = dir();
    c.productDirFd = product();
    c.productDir = path("pendrix");
    return c;
  }
  // The scratch and product directories, opened as a run opens the product directory once it is
  // checked: everything below is reached through them.
  int scratch() { return opened(scratch_, dir()); }
  int product() { return opened(product_, path("pendrix")); }
  int opened(UniqueFd& fd, const std::string& d) {
    if (!fd) fd.reset(open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(fd) << d << ": " << strerror(errno);
    return fd.get();
  }
  PauseRecorder rec;
  UniqueFd scratch_, product_;
};

// A socket bound by us whose listener runs as nobody (it listens after giving up root), until the
// object goes.
class NobodysListener {
 public:
  explicit NobodysListener(const std::string& path) {
    int ready[2];
    EXPECT_EQ(pipe2(ready, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(release_, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path, path.c_str(), std::min(path.size(), sizeof addr.sun_path - 1));
      bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                setgid(px::testing::kNobodyGid) == 0 && setuid(px::testing::kNobodyUid) == 0 && listen(fd, 8) == 0;
      char b = ok ? 'y' : 'n';
      if (write(ready[1], &b, 1) != 1 || read(release_[0], &b, 1) < 0) _exit(1);
      _exit(0);
    }
    char b = 0;
    EXPECT_EQ(read(ready[0], &b, 1), 1);
    EXPECT_EQ(b, 'y');
    close(ready[0]);
    close(ready[1]);
  }
  ~NobodysListener() {
    char b = 'x';
    EXPECT_EQ(write(release_[1], &b, 1), 1);
    close(release_[1]);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(release_[0]);
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
};

TEST_F(SocketDeliveryTest, TokenReading) {
  const std::string tokenPath = path("t.token");
  DeliveryTimings t = rec.timings();

  // Missing: twenty reads, each followed by the short pause, then the last error.
  Result<std::string> missing = awaitSocketToken(scratch(), "t.token", tokenPath, t);
  EXPECT_EQ(missing.error().message(), "open " + tokenPath + ": no such file or directory");
  EXPECT_EQ(rec.count(milliseconds(25)), 20);
  EXPECT_EQ(rec.pauses.size(), 20u);

  // Appears while waiting: used on that wait.
  rec.pauses.clear();
  rec.onPause = [&](milliseconds) {
    if (rec.pauses.size() == 4) writeFile(tokenPath, "late\n");
  };
  Result<std::string> late = awaitSocketToken(scratch(), "t.token", tokenPath, t);
  ASSERT_TRUE(late);
  EXPECT_EQ(*late, "late");
  EXPECT_EQ(rec.pauses.size(), 4u);

  // Only white space: fails at once.
  rec.pauses.clear();
  rec.onPause = nullptr;
  writeFile(tokenPath, " \n\t\xC2\xA0\r\n");
  EXPECT_EQ(awaitSocketToken(scratch(), "t.token", tokenPath, t).error().message(), "socket token file " + tokenPath + " is empty");
  EXPECT_TRUE(rec.pauses.empty());

  // At the size limit: read.
  writeFile(tokenPath, std::string(kMaxTokenBytes, 'k'));
  Result<std::string> full = awaitSocketToken(scratch(), "t.token", tokenPath, t);
  EXPECT_EQ(full ? full->size() : 0, kMaxTokenBytes);
}

// Whatever else sits at the token's name is no readable token, at once: it is neither followed,
// nor waited on, nor read without end.
TEST_F(SocketDeliveryTest, TokenThatIsNotAnOwnSmallFile) {
  const std::string tokenPath = path("t.token");
  const std::string refused = tokenPath + " is not a regular file owned by this user";
  writeFile(path("id_rsa"), "-----BEGIN PRIVATE KEY-----\n", 0600);
  const struct {
    const char* label;
    std::function<void()> plant;
    std::string want;
  } cases[] = {
      {"link to another file of the user's", [&] { ASSERT_EQ(symlink(path("id_rsa").c_str(), tokenPath.c_str()), 0); },
       "open " + tokenPath + ": too many levels of symbolic links"},
      {"link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", tokenPath.c_str()), 0); },
       "open " + tokenPath + ": too many levels of symbolic links"},
      {"FIFO", [&] { ASSERT_EQ(mkfifo(tokenPath.c_str(), 0600), 0); }, refused},
      {"directory", [&] { ASSERT_EQ(mkdir(tokenPath.c_str(), 0700), 0); }, refused},
      {"another user's file",
       [&] {
         writeFile(tokenPath, "theirs");
         ASSERT_EQ(chown(tokenPath.c_str(), px::testing::kNobodyUid, px::testing::kNobodyGid), 0);
       },
       refused},
      {"more than the limit", [&] { writeFile(tokenPath, std::string(kMaxTokenBytes + 1, 'k')); },
       "read " + tokenPath + ": file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    px::testing::removeTree(tokenPath);
    c.plant();
    rec.pauses.clear();
    Result<std::string> token = awaitSocketToken(scratch(), "t.token", tokenPath, rec.timings());
    EXPECT_EQ(token ? "token " + *token : token.error().message(), c.want);
    EXPECT_TRUE(rec.pauses.empty());
  }
}

TEST_F(SocketDeliveryTest, OnlyOwnSocketsServedByTheUserAreConnected) {
  const std::string p = sock(".sock-x");
  const std::string refused = p + " is not a socket owned by this user";
  const struct {
    const char* label;
    std::function<void(const std::string& live)> plant;  // live: a socket we listen on
    std::string want;                                      // "" when connected
  } cases[] = {
      {"own socket", [&](const std::string& live) { ASSERT_EQ(rename(live.c_str(), p.c_str()), 0); }, ""},
      {"link to an own socket", [&](const std::string& live) { ASSERT_EQ(symlink(live.c_str(), p.c_str()), 0); },
       refused},
      {"regular file", [&](const std::string&) { writeFile(p, ""); }, refused},
      {"another user's socket",
       [&](const std::string& live) {
         ASSERT_EQ(rename(live.c_str(), p.c_str()), 0);
         ASSERT_EQ(lchown(p.c_str(), px::testing::kNobodyUid, px::testing::kNobodyGid), 0);
       },
       refused},
      {"missing", [](const std::string&) {}, "lstat " + p + ": no such file or directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(p.c_str());
    Listener live(path("live-" + std::to_string(n++)));
    c.plant(live.path());
    Result<UniqueFd> fd = connectOwnSocket(product(), ".sock-x", p);
    EXPECT_EQ(fd ? "" : fd.error().message(), c.want);
  }
  // Our own socket file, but the process listening on it runs as another user.
  ::unlink(p.c_str());
  NobodysListener theirs(p);
  Result<UniqueFd> fd = connectOwnSocket(product(), ".sock-x", p);
  EXPECT_EQ(fd ? "" : fd.error().message(), p + " is served by another user");
}

TEST_F(SocketDeliveryTest, NoDirectoryOrNoCandidateMeansNoSocket) {
  writeFile(sock("app.sock"), "");
  writeFile(sock(".sock-x.token"), "tok");
  ASSERT_EQ(mkdir(sock(".sock-d").c_str(), 0700), 0);
  Result<DeliveryOutcome> r = openUrlViaSocket("L", context());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, DeliveryOutcome::kNoSocket);

  // Another directory put at the product directory's path after the check: the checked one is
  // still the one looked in, and the socket of the other gets nothing.
  ASSERT_EQ(rename(path("pendrix").c_str(), path("checked").c_str()), 0);
  ASSERT_EQ(mkdir(path("pendrix").c_str(), 0700), 0);
  Listener swapped(sock(".sock-1"));
  writeFile(sock(".sock-1.token"), "tok");
  r = openUrlViaSocket("L", context());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, DeliveryOutcome::kNoSocket);
  EXPECT_EQ(swapped.take(), "<none>");
}

// A socket listening on name in the directory d, however long d's path: bound by a child that
// works in d (the test's own working directory stays as it is), so the socket is ours.
UniqueFd listenIn(const std::string& d, const std::string& name) {
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  EXPECT_LT(name.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, name.c_str(), std::min(name.size(), sizeof addr.sun_path - 1));
  pid_t child = fork();
  if (child == 0) {
    _exit(chdir(d.c_str()) == 0 && bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 0 : 1);
  }
  int status = -1;
  EXPECT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << d << "/" << name;
  EXPECT_EQ(listen(fd.get(), 8), 0);
  return fd;
}

// What the connection waiting on a listening socket sent, read to its end; "<none>" when none waits.
std::string takeFrom(int listener) {
  const int flags = fcntl(listener, F_GETFL);
  fcntl(listener, F_SETFL, flags | O_NONBLOCK);
  const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  fcntl(listener, F_SETFL, flags);
  if (c < 0) return "<none>";
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(c);
  return got;
}

// The product directory swapped after the check for one holding a socket and a token of the same
// names: the socket of the checked directory gets the message, the other nothing. Also for a name
// too long to be reached as /proc/self/fd/N/NAME (here the whole path is too long for an address
// as well): it is reached from the checked directory made the working directory for the connect,
// which is restored after.
TEST_F(SocketDeliveryTest, SocketIsReachedThroughTheCheckedDirectory) {
  char before[4096];
  ASSERT_NE(getcwd(before, sizeof before), nullptr);
  for (const std::string& name : {std::string(".sock-x"), ".sock-" + std::string(94, 'x')}) {
    SCOPED_TRACE(name.size());
    product_.reset();
    px::testing::removeTree(path("pendrix"));
    px::testing::removeTree(path("checked"));
    ASSERT_EQ(mkdir(path("pendrix").c_str(), 0700), 0);
    UniqueFd checked = listenIn(path("pendrix"), name);
    writeFile(sock(name + ".token"), "tok-checked");
    const DeliveryContext c = context();
    ASSERT_EQ(rename(path("pendrix").c_str(), path("checked").c_str()), 0);
    ASSERT_EQ(mkdir(path("pendrix").c_str(), 0700), 0);
    UniqueFd swapped = listenIn(path("pendrix"), name);
    writeFile(sock(name + ".token"), "tok-swapped");

    Result<DeliveryOutcome> r = openUrlViaSocket("L", c);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, DeliveryOutcome::kDelivered);
    EXPECT_EQ(takeFrom(checked.get()), message("L", "tok-checked"));
    EXPECT_EQ(takeFrom(swapped.get()), "<none>");
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(after, before);
  }
}

TEST_F(SocketDeliveryTest, FirstCandidateWithATokenGetsTheMessage) {
  // In name order: a stale socket file that refuses, a link to a live socket, one without a
  // token, then two with tokens.
  { Listener stale(sock(".sock-0")); }
  ASSERT_EQ(symlink(sock(".sock-c").c_str(), sock(".sock-1").c_str()), 0);
  Listener noToken(sock(".sock-a"));
  Listener first(sock(".sock-b"));
  Listener second(sock(".sock-c"));
  writeFile(sock(".sock-b.token"), "\xE3\x80\x80tok-b\n");
  writeFile(sock(".sock-c.token"), "tok-c");

  Result<DeliveryOutcome> r = openUrlViaSocket("pendrix://git-diff?a=1&b=2", context());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, DeliveryOutcome::kDelivered);
  EXPECT_EQ(first.take(), message("pendrix://git-diff?a=1&b=2", "tok-b"));
  EXPECT_EQ(noToken.take(), "");        // connected, held through the wait, closed unwritten
  EXPECT_EQ(second.take(), "<none>");   // never looked at
  EXPECT_EQ(rec.count(milliseconds(25)), 20);
  const std::string text = log();
  EXPECT_EQ(text.substr(text.find(" ---\n") + 5),  // after the header
                "Failed to connect to socket " + sock(".sock-0") + ": connect " + sock(".sock-0") +
                ": connection refused\n"
                "Failed to connect to socket " + sock(".sock-1") + ": " + sock(".sock-1") +
                " is not a socket owned by this user\n"
                "Failed to read token for socket " + sock(".sock-a") + ": open " + sock(".sock-a.token") +
                ": no such file or directory\n"
                "Connected to socket: " + sock(".sock-b") + "\n");
}

TEST_F(SocketDeliveryTest, SocketsWithoutTokens) {
  Listener a(sock(".sock-a"));
  Listener b(sock(".sock"));
  writeFile(sock(".sock.token"), "   ");
  Result<DeliveryOutcome> r = openUrlViaSocket("L", context());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, DeliveryOutcome::kSocketWithoutToken);
  EXPECT_EQ(a.take(), "");
  EXPECT_EQ(b.take(), "");
}

TEST_F(SocketDeliveryTest, PeerGoneWhileWritingIsAnErrorNotASignal) {
  Listener l(sock(".sock-a"));
  // The application goes away after the connect, leaving its token behind.
  rec.onPause = [&](milliseconds) {
    l.hangUp();
    writeFile(sock(".sock-a.token"), "tok");
  };
  Result<DeliveryOutcome> r = openUrlViaSocket(std::string(1 << 20, 'x'), context());
  ASSERT_FALSE(r);
  const std::string prefix = "write " + sock(".sock-a") + ": ";
  EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix);
  EXPECT_TRUE(r.error().sysErrno() == EPIPE || r.error().sysErrno() == ECONNRESET) << r.error().message();
}

}  // namespace
}  // namespace px::pxgit
