// Ownership tests, and opening a file in a place that others may reach.
#pragma once

#include <sys/stat.h>

#include <string>

#include "common/error.h"
#include "common/fd_unix.h"

namespace px::pxgit {

/// True when the status record's owner is the process's real user ID (not the effective one).
bool isOwnedByCurrentUser(const struct stat& status);

/// Opens path with flags plus O_NOFOLLOW, O_NONBLOCK, O_NOCTTY and O_CLOEXEC (mode applies with
/// O_CREAT) and keeps it only when the open descriptor is a regular file owned by the real user.
/// A symbolic link fails in the open ("open PATH: too many levels of symbolic links"); a FIFO, a
/// device, a directory or another user's file gives "PATH is not a regular file owned by this
/// user". Nothing is ever waited on, and nothing is truncated: do that after the check.
Result<UniqueFd> openOwnRegularFile(const std::string& path, int flags, mode_t mode = 0);

/// openOwnRegularFile of name in the directory dirFd; messages name path.
Result<UniqueFd> openOwnRegularFileAt(int dirFd, const std::string& name, const std::string& path, int flags,
                                      mode_t mode = 0);

}  // namespace px::pxgit
