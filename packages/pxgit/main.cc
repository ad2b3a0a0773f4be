// pxgit: git runs it as its external diff program, once per changed path.
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <new>

#include "packages/pxgit/run.h"
#include "packages/pxgit/self_unix.h"

int main(int argc, char** argv) {
  // A standard error whose reader has gone must cost the line, not the run: git stops the whole
  // diff at an external diff program killed by a signal. The application is still started with
  // SIGPIPE at its default (startDetached).
  ::signal(SIGPIPE, SIG_IGN);
  auto report = [](std::string_view message) {
    px::pxgit::writeStderrLine(STDERR_FILENO, std::time(nullptr), message);
  };
  try {
    px::pxgit::Invocation invocation;
    invocation.args.assign(argv, argv + argc);
    invocation.executablePath = px::pxgit::startExecutablePath();
    invocation.workingDir = px::pxgit::currentWorkingDir();
    px::pxgit::runGitDiff(invocation, report);
  } catch (const std::bad_alloc&) {
    // Out of memory ends the run like any other failure: one line, status 0. The link was not
    // handed over (or not known to be), so it reads as a failed open.
    report("Failed to open URL: out of memory");
  }
  return 0;
}
