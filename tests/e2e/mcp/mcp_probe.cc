// Stand-in for a registered MCP server. Prints one JSON line with its process ID, arguments,
// environment, whether it started with SIGPIPE ignored and the targets of its open descriptors
// above 2, then copies standard input to standard output until end of file.
#include <limits.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "common/fd_unix.h"
#include "common/json.h"

extern char** environ;

int main(int argc, char** argv) {
  px::JsonWriter w;
  w.beginObject();
  w.key("pid");
  w.integer(getpid());
  w.key("argv");
  w.beginArray();
  for (int i = 0; i < argc; ++i) w.string(argv[i]);
  w.endArray();
  w.key("env");
  w.beginArray();
  for (char** e = environ; *e; ++e) w.string(*e);
  w.endArray();
  struct sigaction pipeAction {};
  sigaction(SIGPIPE, nullptr, &pipeAction);
  w.key("sigpipeIgnored");
  w.boolean(pipeAction.sa_handler == SIG_IGN);
  w.key("fds");
  w.beginArray();
  for (int fd = 3; fd < 1024; ++fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    char target[PATH_MAX];
    ssize_t n = readlink(link.c_str(), target, sizeof target);
    if (n >= 0) w.string(std::string_view(target, static_cast<size_t>(n)));
  }
  w.endArray();
  w.endObject();
  std::string line = w.take() + "\n";
  if (px::writeAll(STDOUT_FILENO, line, "stdout")) return 2;

  char buf[4096];
  for (;;) {
    ssize_t n = px::retryOnEintr([&] { return read(STDIN_FILENO, buf, sizeof buf); });
    if (n <= 0) return n < 0 ? 3 : 0;
    if (px::writeAll(STDOUT_FILENO, std::string_view(buf, static_cast<size_t>(n)), "stdout")) return 4;
  }
}
