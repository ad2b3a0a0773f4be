// Ownership test on a file status record.
#pragma once

#include <sys/stat.h>

namespace px::pxgit {

/// True when the status record's owner is the process's real user ID (not the effective one).
bool isOwnedByCurrentUser(const struct stat& status);

}  // namespace px::pxgit
