// The git diff directory: "git-diff" in the product temporary directory, private to the user and
// holding nothing but staged copies (and, briefly, their temporary files).
//
// Staging and the day-old cleanup of other git commands meet through a flock on the directory
// itself. copyFile (staging.h) holds it shared while it stages, after waiting for it at most about a
// second; the cleanup removes only while it holds it exclusively, taken without waiting, and else
// leaves the old copies to a later git command. A copyFile that did not get its lock in time writes
// its copy under a name that did not exist before, since the cleanup that holds the lock may be
// about to remove what the usual name holds. The lock is released by closing the descriptor (or by
// the end of the process), so a stopped or killed process leaves nothing to wait for.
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

/// Where a test may act in the middle of a cleanup; empty members do nothing.
struct CleanupPauses {
  std::function<void()> afterLock;                             // the directory is locked
  std::function<void()> afterList;                             // its names are read and sorted
  std::function<void(const std::string& name)> afterAgeTest;  // the entry was found old
  std::function<void(const std::string& name)> afterRemove;    // its removal was attempted
};

/// Removes, in name order, every non-directory entry whose modification time (links followed),
/// read right before the removal, is more than a day before nowSeconds; a link is removed, not its
/// target. Subdirectories and entries whose status cannot be read stay. It removes only while it
/// holds the exclusive lock on the directory, taken without waiting: a copyFile holding the shared
/// one (or a file system without such locks) leaves every removal to a later cleanup, and the
/// error "lock DIR: reason". It never renames anything, and never waits for another process.
/// Other errors: "open DIR: reason", "read DIR: reason"; removal failures are ignored.
Error cleanupOldGitDiffFiles(const std::string& gitDiffDir, int64_t nowSeconds, const CleanupPauses& pauses = {});

/// cleanupOldGitDiffFiles at the current time.
Error cleanupOldGitDiffFiles(const std::string& gitDiffDir);

}  // namespace px::pxgit
