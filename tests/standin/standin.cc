// A stand-in for the desktop application, used by the end-to-end tests, the demo and the benchmarks.
//
// It keeps the application's side of the link hand-off: it listens on a Unix-domain socket named
// ".sock-<pid>" (or PXSTANDIN_SOCKET_NAME) in the product temporary directory, keeps a random token
// in "<socket>.token" beside it, takes one `open-url` JSON line per connection and records every
// link it gets. Started with link arguments (as Contents/MacOS/Pendrix of a bundle), it records
// those first. SIGTERM or SIGINT removes the socket and the token and ends it with status 0.
//
// Knobs, all optional (a fixture, so the environment is fine: a start by pxgit passes it on):
//   PXSTANDIN_RECORD       file to append "<kind> <link>" lines to; kind is "argument" for a start
//                          argument, "socket" for a message with the right token, "rejected" for a
//                          message with a wrong token or type, "malformed" for a line that is no JSON
//   PXSTANDIN_PIDFILE      file to append this process's pid to, one line per process
//   PXSTANDIN_EVENTS       file to append "start <pid>" and, just before the socket is bound,
//                          "listen <pid>" to, so tests can see the order of several copies
//   PXSTANDIN_DELAY_MS     pause before the socket comes up
//   PXSTANDIN_NO_SOCKET=1  never bring a socket up (an application that hangs at start)
//   PXSTANDIN_SOCKET_NAME  the socket's name in the product temporary directory
//   PXSTANDIN_PRINT=1 or the argument --print: also print each link decoded, with its staged files
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd_unix.h"
#include "common/json.h"
#include "common/path.h"

namespace {

constexpr size_t kMaxMessageBytes = 1 << 20;
constexpr int kReadTimeoutMs = 5000;

int gStopPipe[2] = {-1, -1};

void onStopSignal(int) {
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(gStopPipe[1], &byte, 1);
  errno = saved;
}

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Resolved as pxgit resolves it, so both meet in the same directory.
std::string productTmpDir() {
  for (const char* name : {"PXTMPDIR", "PXDIR"}) {
    if (std::string v = envText(name); !v.empty()) return v;
  }
  std::string tmp = "/tmp";
  for (const char* name : {"TMPDIR", "TMP", "TEMP"}) {
    if (std::string v = envText(name); !v.empty()) {
      tmp = v;
      break;
    }
  }
  return px::joinPath({tmp, "pendrix"});
}

struct Config {
  std::string tmpDir;
  std::string socketPath;
  std::string record;
  std::string pidFile;
  std::string events;
  int delayMs = 0;
  bool noSocket = false;
  bool print = false;
};

// One write per line with O_APPEND, so lines of several copies sharing the file never interleave.
void appendLine(const std::string& path, const std::string& line) {
  if (path.empty()) return;
  px::Result<px::UniqueFd> fd = px::openFd(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) {
    std::fprintf(stderr, "standin: %s\n", fd.error().message().c_str());
    return;
  }
  if (px::Error err = px::writeAll(fd->get(), line + "\n", path)) {
    std::fprintf(stderr, "standin: %s\n", err.message().c_str());
  }
}

px::Result<std::string> randomToken() {
  px::Result<px::UniqueFd> fd = px::openFd("/dev/urandom", O_RDONLY);
  if (!fd) return fd.error();
  unsigned char raw[16];
  if (px::retryOnEintr([&] { return ::read(fd->get(), raw, sizeof raw); }) != sizeof raw) {
    return px::sysError("read", "/dev/urandom");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char c : raw) {
    token += kHex[c >> 4];
    token += kHex[c & 15];
  }
  return token;
}

// Temp file plus rename, so a reader never sees a half-written token. The temp name must not start
// with ".sock", or pxgit would take it for a socket.
px::Error writeTokenFile(const Config& cfg, const std::string& token) {
  std::string temp = px::joinPath({cfg.tmpDir, ".standin-token-" + std::to_string(::getpid())});
  px::Result<px::UniqueFd> fd = px::openFd(temp, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) return fd.error();
  if (px::Error err = px::writeAll(fd->get(), token + "\n", temp)) return err;
  if (::fchmod(fd->get(), 0600) != 0) return px::sysError("chmod", temp);
  std::string tokenPath = cfg.socketPath + ".token";
  if (::rename(temp.c_str(), tokenPath.c_str()) != 0) return px::sysError("rename", tokenPath);
  return px::Error();
}

px::Result<px::UniqueFd> listenOn(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return px::Error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  px::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return px::sysError("socket", path);
  ::unlink(path.c_str());
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return px::sysError("bind", path);
  }
  if (::listen(fd.get(), 64) != 0) return px::sysError("listen", path);
  return fd;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string queryDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string describeStagedFile(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return px::sysError("stat", path).message();
  std::string firstLine;
  if (px::Result<px::UniqueFd> fd = px::openFd(path, O_RDONLY)) {
    char buf[4096];
    ssize_t n = px::retryOnEintr([&] { return ::read(fd->get(), buf, sizeof buf); });
    if (n > 0) firstLine.assign(buf, static_cast<size_t>(n));
    firstLine = firstLine.substr(0, firstLine.find('\n'));
  } else {
    firstLine = "(" + fd.error().message() + ")";
  }
  char mode[16];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return std::to_string(st.st_size) + " bytes, mode " + mode + ", first line: " + firstLine;
}

void printLink(std::string_view kind, const std::string& link) {
  std::string out = "received (" + std::string(kind) + "): " + link + "\n";
  size_t query = link.find('?');
  std::string_view rest = query == std::string::npos ? std::string_view() : std::string_view(link).substr(query + 1);
  std::vector<std::string> staged;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    size_t eq = pair.find('=');
    std::string key = std::string(pair.substr(0, eq));
    std::string value = eq == std::string_view::npos ? "" : queryDecode(pair.substr(eq + 1));
    out += "  " + key + std::string(key.size() < 8 ? 8 - key.size() : 0, ' ') + " = " + value + "\n";
    if ((key == "oldFile" || key == "newFile") && !value.empty()) staged.push_back(key + " " + value);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
  }
  for (const std::string& s : staged) {
    std::string path = s.substr(s.find(' ') + 1);
    out += "  staged " + s.substr(0, s.find(' ')) + ": " + describeStagedFile(path) + "\n";
  }
  std::fputs(out.c_str(), stdout);
  std::fflush(stdout);
}

void takeLink(const Config& cfg, std::string_view kind, const std::string& link) {
  appendLine(cfg.record, std::string(kind) + " " + link);
  if (cfg.print) printLink(kind, link);
}

// Reads one line from a connection; the peer closes right after writing, and a peer that writes
// nothing gives an empty line, which is ignored.
void serveConnection(const Config& cfg, int fd, const std::string& token) {
  std::string line;
  char buf[65536];
  while (line.find('\n') == std::string::npos && line.size() < kMaxMessageBytes) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadTimeoutMs) <= 0) break;
    ssize_t n = px::retryOnEintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  line = line.substr(0, line.find('\n'));
  if (line.empty()) return;
  px::Result<px::JsonDocument> msg = px::readJson(line);
  if (!msg || msg->type() != px::JsonType::kObject) {
    takeLink(cfg, "malformed", line);
    return;
  }
  const px::JsonValue* type = msg->find("type");
  const px::JsonValue* gotToken = msg->find("token");
  const px::JsonValue* payload = msg->find("payload");
  std::string link = payload && payload->type() == px::JsonType::kString ? std::string(payload->asString()) : line;
  bool ok = type && type->type() == px::JsonType::kString && type->asString() == "open-url" && gotToken &&
            gotToken->type() == px::JsonType::kString && gotToken->asString() == token && payload &&
            payload->type() == px::JsonType::kString;
  takeLink(cfg, ok ? "socket" : "rejected", link);
}

// Waits for the stop pipe up to timeoutMs (-1: forever); true when a stop was asked for.
bool waitForStop(int timeoutMs) {
  pollfd p{gStopPipe[0], POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeoutMs);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

int run(const Config& cfg, const std::vector<std::string>& links) {
  for (const std::string& link : links) takeLink(cfg, "argument", link);
  if (cfg.noSocket) {
    waitForStop(-1);
    return 0;
  }
  if (cfg.delayMs > 0 && waitForStop(cfg.delayMs)) return 0;

  if (::mkdir(cfg.tmpDir.c_str(), 0700) != 0 && errno != EEXIST) {
    std::fprintf(stderr, "standin: %s\n", px::sysError("mkdir", cfg.tmpDir).message().c_str());
    return 1;
  }
  px::Result<std::string> token = randomToken();
  if (!token) {
    std::fprintf(stderr, "standin: %s\n", token.error().message().c_str());
    return 1;
  }
  // The token is in place before the socket accepts, as a careful application would do it.
  if (px::Error err = writeTokenFile(cfg, *token)) {
    std::fprintf(stderr, "standin: %s\n", err.message().c_str());
    return 1;
  }
  appendLine(cfg.events, "listen " + std::to_string(::getpid()));
  px::Result<px::UniqueFd> listener = listenOn(cfg.socketPath);
  if (!listener) {
    std::fprintf(stderr, "standin: %s\n", listener.error().message().c_str());
    ::unlink((cfg.socketPath + ".token").c_str());
    return 1;
  }
  for (;;) {
    pollfd fds[2] = {{listener->get(), POLLIN, 0}, {gStopPipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents) break;
    if (fds[0].revents & POLLIN) {
      px::UniqueFd conn(::accept4(listener->get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (conn) serveConnection(cfg, conn.get(), *token);
    }
  }
  ::unlink(cfg.socketPath.c_str());
  ::unlink((cfg.socketPath + ".token").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  cfg.tmpDir = productTmpDir();
  std::string name = envText("PXSTANDIN_SOCKET_NAME");
  if (name.empty()) name = ".sock-" + std::to_string(::getpid());
  cfg.socketPath = px::joinPath({cfg.tmpDir, name});
  cfg.record = envText("PXSTANDIN_RECORD");
  cfg.pidFile = envText("PXSTANDIN_PIDFILE");
  cfg.events = envText("PXSTANDIN_EVENTS");
  cfg.delayMs = std::atoi(envText("PXSTANDIN_DELAY_MS").c_str());
  cfg.noSocket = envText("PXSTANDIN_NO_SOCKET") == "1";
  cfg.print = envText("PXSTANDIN_PRINT") == "1";
  std::vector<std::string> links;
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--print") cfg.print = true;
    else links.emplace_back(argv[i]);
  }

  if (::pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    std::perror("standin: pipe");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  appendLine(cfg.pidFile, std::to_string(::getpid()));
  appendLine(cfg.events, "start " + std::to_string(::getpid()));
  return run(cfg, links);
}
