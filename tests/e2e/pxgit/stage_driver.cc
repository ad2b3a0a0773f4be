// pxgit's whole run for one changed path, as the program does it, but stopped (SIGSTOP, as Ctrl-Z
// stops a git command) at one step of its staging, so that an end-to-end test can act meanwhile and
// resume it. Steps: "rename" (a copy is written, not yet under its name); any other word runs
// straight through. LOCK_WAIT_MS is how long it may wait for the git diff directory's shared lock
// while a cleanup holds it (pxgit: 1000). The link goes to an application that is already running.
//
//   pxgit_stage_driver STEP LOCK_WAIT_MS PXGIT_ARGUMENTS...
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>

#include "packages/pxgit/run.h"
#include "packages/pxgit/self_unix.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  ::signal(SIGPIPE, SIG_IGN);
  const std::string step = argv[1];
  bool stopped = false;
  auto stopAt = [&](const char* here) {
    if (stopped || step != here) return;
    stopped = true;
    ::raise(SIGSTOP);
  };
  px::pxgit::Invocation invocation;
  invocation.args.push_back(argv[0]);
  invocation.args.insert(invocation.args.end(), argv + 3, argv + argc);
  invocation.workingDir = px::pxgit::currentWorkingDir();
  invocation.stagingLockWait = std::chrono::milliseconds(std::atol(argv[2]));
  invocation.copyPauses.beforeRename = [&] { stopAt("rename"); };
  px::pxgit::runGitDiff(invocation, [](std::string_view message) {
    px::pxgit::writeStderrLine(STDERR_FILENO, std::time(nullptr), message);
  });
  return 0;
}
