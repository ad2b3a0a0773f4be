// pxgit's day-old cleanup of a git diff directory, run on its own so that an end-to-end test can
// catch it at one step: it stops itself there (SIGSTOP, as Ctrl-Z stops a git command), and the
// test stages, resumes it or ends it with a signal. Steps: "lock" (the directory is locked),
// "list" (its names are read), "age" (the first old entry was found old), "remove" (its removal
// was attempted); any other word runs straight through. Prints "done" or the error.
//
//   pxgit_cleanup_driver GIT_DIFF_DIR STEP
#include <fcntl.h>
#include <signal.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "common/fd_unix.h"
#include "packages/pxgit/git_diff_dir.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string step = argv[2];
  bool stopped = false;
  auto stopAt = [&](const char* here) {
    if (stopped || step != here) return;
    stopped = true;
    ::raise(SIGSTOP);
  };
  px::pxgit::CleanupPauses pauses;
  pauses.afterLock = [&] { stopAt("lock"); };
  pauses.afterList = [&] { stopAt("list"); };
  pauses.afterAgeTest = [&](const std::string&) { stopAt("age"); };
  pauses.afterRemove = [&](const std::string&) { stopAt("remove"); };
  px::Result<px::UniqueFd> dir = px::openFd(argv[1], O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  px::Error err = dir ? px::pxgit::cleanupOldGitDiffFiles(dir->get(), argv[1], std::time(nullptr), pauses)
                      : dir.error();
  std::printf("%s\n", err ? err.message().c_str() : "done");
  return err ? 1 : 0;
}
