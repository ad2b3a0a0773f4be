// Renaming within one directory without ever replacing what is there.
#pragma once

#include "common/error.h"

namespace px::pxgit {

/// Renames from to to, both names in the directory dirFd, atomically and only when to does not
/// exist: then it fails with EEXIST in sysErrno(). Errors read "rename FROM: reason".
Error renameNoReplace(int dirFd, const char* from, const char* to);

}  // namespace px::pxgit
