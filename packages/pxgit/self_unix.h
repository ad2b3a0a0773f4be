// What the process learns about itself at start: the executable path the system reported and the
// working directory. Both are captured once in main, before anything can change them.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"

namespace px::pxgit {

/// The path of the running executable as the system reported it at start, symbolic links not
/// resolved (it may be relative); nullopt when none was reported.
std::optional<std::string> startExecutablePath();

/// The current working directory, or "getcwd: reason".
Result<std::string> currentWorkingDir();

}  // namespace px::pxgit
