// Starting the desktop application as a detached child.
#pragma once

#include <spawn.h>

#include <string>
#include <vector>

#include "common/error.h"

namespace px::pxgit {

/// Marks a prepared start to run in a new process group whose ID is the child's own process ID.
void setupProcessGroup(posix_spawnattr_t* attr);

/// Starts path with argv (argv[0] included) and exactly the NAME=VALUE entries of environment,
/// in workingDir (nullptr: pxgit's own), /dev/null on 0, 1 and 2, a new process group, an empty
/// signal mask and SIGPIPE at its default. No other descriptor reaches the child, not even one
/// that pxgit inherited without close-on-exec. The child is never waited for. The start's error
/// reads "posix_spawn PATH: reason" (a working directory that cannot be entered included).
Error startDetached(const std::string& path, const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment, const char* workingDir);

}  // namespace px::pxgit
