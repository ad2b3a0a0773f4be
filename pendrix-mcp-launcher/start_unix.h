// The system calls of the launcher: opening and vetting the registration file, comparing variable
// names, and replacing the process with the registered program.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd_unix.h"

namespace px::mcp {

/// Opens path read-only, without waiting on a named pipe, refusing a symbolic link as the last
/// component, close-on-exec. The open's errno-carrying error on failure.
Result<UniqueFd> openRegistration(const std::string& path);

/// The owner and permission test of the opened file: the finished message, or none.
Error checkPrivate(const std::string& path, const struct stat& status);

/// Whether two environment variable names denote the same variable (exact bytes here).
bool sameVariable(std::string_view a, std::string_view b);

/// Replaces the process by command with these arguments (entry 0 included) and environment.
/// Returns only on failure: EINVAL for a NUL byte in any string, else execve's errno.
Error start(const std::string& command, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment);

}  // namespace px::mcp
