// The git diff directory: "git-diff" in the product temporary directory, private to the user and
// holding nothing but staged copies (and, briefly, their temporary files).
//
// prepareGitDiffDir opens both directories once and checks what it opened; from then on the run
// uses them only through those descriptors (openat, mkdirat, unlinkat, fchmod, ...), so that a
// directory swapped for a link after the check redirects nothing.
//
// Staging (staging.h) and the day-old cleanup of other git commands meet through a flock on the
// git diff directory itself. A run holds it shared from its first copy until its link has been
// handed over and its copies' times set to that moment, after waiting for it at most about a
// second while a cleanup holds it; the cleanup removes a copy under a shared name only while it
// holds it exclusively, taken without waiting, and else leaves those to a later git command. A run
// that did not get the shared lock (held past the wait, or a lock call that failed) writes each
// copy once under a new name, NAME-XXXXXX, and holds a shared flock on that file until its time
// is set after the hand-over; a cleanup removes such a copy when it is old and it gets the file's
// exclusive lock (or, where lock calls fail, without one). Locks go with the descriptor (or the
// process), so a stopped or killed process leaves nothing to wait for.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd_unix.h"

namespace px::pxgit {

/// Staged copies whose age is above this many seconds are removed.
constexpr int64_t kMaxStagedAgeSeconds = 86400;

/// The product temporary directory and its git diff directory, opened and checked.
struct GitDiffDirs {
  UniqueFd product;
  UniqueFd gitDiff;
};

/// Prepares the git diff directory so that a refused directory leaves the file system exactly as
/// it was: first the length of the whole path and of each name still to be made (the limit of the
/// nearest existing ancestor's file system), then the product directory tmpDir and its missing
/// ancestors are made (0700 less the umask; an existing directory or a link to one is fine). tmpDir
/// is opened without following a final link, must be a directory of the real user and is set to
/// exactly 0700 through its descriptor (whatever the umask, it can be written into); "git-diff" is
/// then made in it, opened and checked the same way, and set to 0700 too. A refusal after directories were made removes them again. Errors: "mkdir
/// PATH: reason" (PATH the part refused or failed), "PATH is not a directory owned by this user",
/// "open PATH: reason" (one that exists but cannot be opened), "chmod PATH: reason". tmpDir is
/// used exactly as given; gitDiffDir names "git-diff" in it in messages.
Result<GitDiffDirs> prepareGitDiffDir(const std::string& tmpDir, const std::string& gitDiffDir);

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

/// True for the name of a copy written once under a new name: NAME-XXXXXX, six letters or digits,
/// NAME not starting with a dot.
bool isWriteOnceName(std::string_view name);

/// Removes, in name order, the entries of the directory dirFd (named gitDiffDir in messages) that
/// are not directories and whose modification time (links followed), read right before the
/// removal, is more than a day before nowSeconds; a link is removed, not its target.
/// Subdirectories and entries whose status cannot be read stay. A copy under a shared name goes
/// only while the cleanup holds the directory's exclusive lock, taken without waiting; a
/// write-once copy only while it holds that file's exclusive lock, or when lock calls fail. When
/// another process holds the directory's lock nothing is removed, with the error "lock DIR:
/// reason". It never renames anything, and never waits for another process. Other errors: "open
/// DIR: reason", "read DIR: reason"; removal failures are ignored.
Error cleanupOldGitDiffFiles(int dirFd, const std::string& gitDiffDir, int64_t nowSeconds,
                             const CleanupPauses& pauses = {});

/// cleanupOldGitDiffFiles at the current time.
Error cleanupOldGitDiffFiles(int dirFd, const std::string& gitDiffDir);

}  // namespace px::pxgit
