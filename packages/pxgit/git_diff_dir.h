// The git diff directory: "git-diff" in the product temporary directory, private to the user and
// holding nothing but staged copies (and, briefly, their temporary files).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "common/error.h"

namespace px::pxgit {

/// Staged copies whose age is above this many seconds are removed.
constexpr int64_t kMaxStagedAgeSeconds = 86400;

/// Prepares the git diff directory so that a refused directory leaves the file system exactly as
/// it was: first the length of the whole path and of each name still to be made (the limit of the
/// nearest existing ancestor's file system), then the product directory tmpDir and its missing
/// ancestors are made (0700 less the umask; an existing directory or a link to one is fine), tmpDir
/// must be a real directory of the real user before gitDiffDir is made in it and checked the same
/// way, and both are set to exactly 0700. Errors: "mkdir PATH: reason" (PATH the part refused or
/// failed), "PATH is not a directory owned by this user", "chmod PATH: reason". tmpDir is used
/// exactly as given.
Error prepareGitDiffDir(const std::string& tmpDir, const std::string& gitDiffDir);

/// True when path (not followed if it is a symbolic link) is a directory owned by the real user.
/// Trailing "/" and "/." are dropped first: with them the system would follow a final link.
bool isOwnDir(const std::string& path);

/// Where a test may act on the directory in the middle of a cleanup; empty members do nothing.
struct CleanupPauses {
  std::function<void(const std::string& name)> afterAgeTest;    // the entry was found old
  std::function<void(const std::string& name)> afterMoveAside;  // it now has its private name
};

/// Removes, in name order, every non-directory entry whose modification time (links followed) is
/// more than a day before nowSeconds; a link is removed, not its target. Subdirectories and entries
/// whose status cannot be read stay. A copy that another pxgit stages or refreshes meanwhile is
/// never removed: while no copyFile holds its shared lock on the directory, the cleanup holds an
/// exclusive one (copyFile waits for it) and removes plainly; otherwise each old entry is renamed
/// to a private name in the directory first and its time read again there, and one found fresh is
/// put back (or removed when a newer copy already took its name). Only a failure to read the
/// directory is returned ("open DIR: reason"); removal failures are ignored.
Error cleanupOldGitDiffFiles(const std::string& gitDiffDir, int64_t nowSeconds, const CleanupPauses& pauses = {});

/// cleanupOldGitDiffFiles at the current time.
Error cleanupOldGitDiffFiles(const std::string& gitDiffDir);

}  // namespace px::pxgit
