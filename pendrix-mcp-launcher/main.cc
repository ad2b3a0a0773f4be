// pendrix-mcp: started by the assistant as its MCP server, it becomes the server that Pendrix
// Desktop registered. Reports go out here and only here.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>

#include "common/fd_unix.h"
#include "pendrix-mcp-launcher/launcher.h"
#include "pendrix-mcp-launcher/registration.h"

extern char** environ;

namespace {

// Writes the pieces as one line with writev, allocating nothing, so that it works when memory has
// run out. Failures are ignored: the exit status says the same. A reader that has gone away must
// not kill us with SIGPIPE; nothing is started after this, so the disposition is not given back.
[[noreturn]] void reportAndExit(int fd, std::initializer_list<std::string_view> pieces, int status) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGPIPE, &ignore, nullptr);
  (void)px::writePieces(fd, pieces);
  std::exit(status);
}

[[noreturn]] void exitWith(std::string_view message) {
  reportAndExit(STDERR_FILENO, {"Pendrix plugin: ", message, "\n"}, 1);
}

// The failure line when an allocation failed, in the form of the other read failures. Everything
// it shows was allocated before, or is constant.
[[noreturn]] void exitOutOfMemory(int argc, char** argv, const std::string& registrationPath) {
  if (px::mcp::isUserPathForm(argc, argv)) {
    reportAndExit(STDERR_FILENO, {"pendrix-mcp: out of memory\n"}, 1);
  }
  if (registrationPath.empty()) {
    reportAndExit(STDERR_FILENO, {"Pendrix plugin: out of memory. ", px::mcp::kSetupHint, "\n"}, 1);
  }
  reportAndExit(STDERR_FILENO,
                {"Pendrix plugin: ", registrationPath, " could not be read (out of memory). ", px::mcp::kSetupHint, "\n"},
                1);
}

}  // namespace

int main(int argc, char** argv) {
  using Kind = px::mcp::Outcome::Kind;
  std::string registrationPath;
  px::mcp::Outcome outcome;
  try {
    outcome = px::mcp::run(argc, argv, environ, registrationPath);
  } catch (const std::bad_alloc&) {
    exitOutOfMemory(argc, argv, registrationPath);
  }
  switch (outcome.kind) {
    case Kind::kQuiet:
      return 0;
    case Kind::kWord:
      reportAndExit(STDOUT_FILENO, {outcome.text, "\n"}, 0);
    case Kind::kUserPathError:
      reportAndExit(STDERR_FILENO, {"pendrix-mcp: ", outcome.text, "\n"}, 1);
    case Kind::kPluginError:
      exitWith(outcome.text);
  }
  return 1;
}
