// Starting the desktop application as a detached child.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace px::pxgit {

/// Marks a prepared start to run in a new process group whose ID is the child's own process ID.
void setupProcessGroup(posix_spawnattr_t* attr);

/// Starts path with argv (argv[0] included), /dev/null on 0, 1 and 2, a new process group, an
/// empty signal mask and SIGPIPE at its default; environment and working directory are inherited.
/// No other descriptor reaches the child, not even one that pxgit inherited without close-on-exec.
/// The child is never waited for. The start's error reads "posix_spawn PATH: reason".
Error startDetached(const std::string& path, const std::vector<std::string>& argv);

}  // namespace px::pxgit
