// pendrix-mcp: started by the assistant as its MCP server, it becomes the server that Pendrix
// Desktop registered. Reports go out here and only here.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "common/fd_unix.h"
#include "pendrix-mcp-launcher/launcher.h"

extern char** environ;

namespace {

// Failures to write the report are ignored: the exit status says the same.
[[noreturn]] void reportAndExit(int fd, std::string_view prefix, std::string_view text, int status) {
  std::string line;
  line.reserve(prefix.size() + text.size() + 1);
  line.append(prefix).append(text).append("\n");
  (void)px::writeAll(fd, line, "");
  std::exit(status);
}

[[noreturn]] void exitWith(std::string_view message) {
  reportAndExit(STDERR_FILENO, "Pendrix plugin: ", message, 1);
}

}  // namespace

int main(int argc, char** argv) {
  using Kind = px::mcp::Outcome::Kind;
  px::mcp::Outcome outcome = px::mcp::run(argc, argv, environ);
  switch (outcome.kind) {
    case Kind::kQuiet:
      return 0;
    case Kind::kWord:
      reportAndExit(STDOUT_FILENO, "", outcome.text, 0);
    case Kind::kUserPathError:
      reportAndExit(STDERR_FILENO, "pendrix-mcp: ", outcome.text, 1);
    case Kind::kPluginError:
      exitWith(outcome.text);
  }
  return 1;
}
