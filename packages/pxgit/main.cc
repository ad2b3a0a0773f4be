// pxgit: git runs it as its external diff program, once per changed path.
#include <unistd.h>

#include <ctime>

#include "common/fd_unix.h"
#include "packages/pxgit/run.h"
#include "packages/pxgit/self_unix.h"

int main(int argc, char** argv) {
  px::pxgit::Invocation invocation;
  invocation.args.assign(argv, argv + argc);
  invocation.executablePath = px::pxgit::startExecutablePath();
  invocation.workingDir = px::pxgit::currentWorkingDir();
  px::pxgit::runGitDiff(invocation, [](std::string_view message) {
    px::Error ignored = px::writeAll(STDERR_FILENO, px::pxgit::stderrLine(std::time(nullptr), message), "stderr");
    (void)ignored;
  });
  return 0;
}
