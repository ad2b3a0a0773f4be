// Staged copies: the two versions of a changed file, copied into the git diff directory under
// stable names so that the desktop application can read them after pxgit has ended.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace px::pxgit {

/// True when a side's hash argument is exactly "." (the side does not exist).
bool isEmpty(std::string_view hash);

/// The name of a side's staged copy. For a hash of exactly forty or sixty-four "0" (a work-tree
/// file, in a SHA-1 or a SHA-256 repository): the SHA-1 of the file argument made absolute (workingDir joined with a relative argument and cleaned; an
/// absolute argument as it stands; a relative one as it stands when workingDir is unknown), so that
/// the same relative path in two repositories gets two names. Any other hash is used verbatim.
std::string getTempFileIdentifier(std::string_view file, std::string_view hash,
                                  const std::optional<std::string>& workingDir);

/// True when name names an entry of the git diff directory itself: not empty, not "." or "..",
/// and without "/".
bool isStagedName(std::string_view name);

/// Where a test may act in the middle of copyFile; empty members do nothing.
struct CopyPauses {
  std::function<void()> beforeRefresh;  // an identical staged copy was found, its time not yet set
};

/// How long a run waits, for both sides together, for a cleanup of another git command to let go
/// of the directory.
constexpr std::chrono::milliseconds kStagingLockWait{1000};
using LockDeadline = std::chrono::steady_clock::time_point;

/// Copies source into gitDiffDir and returns the name it staged the copy under. Normally that is
/// name: the copy is written to a new private (0600) temporary file there and renamed to name, so
/// a reader never sees a half-written copy and a failed copy keeps the previous one; a staged copy
/// that is already a private copy of exactly the source's bytes (up to 1 MiB) is kept instead, its
/// modification time set to now, as long as the name still leads to it afterwards. All this under
/// a shared lock on gitDiffDir (git_diff_dir.h). When a cleanup holds the directory until
/// lockDeadline, the copy is written to a new private file "NAME-XXXXXX" instead, whose name is
/// returned: a cleanup may be between its age test of name and the removal. Nothing is created
/// outside gitDiffDir. Errors: "open DIR/NAME: invalid argument" for a name that isStagedName
/// refuses (checked first), "open SOURCE: reason", "read SOURCE: reason", "open DEST: reason",
/// "write DEST: reason", "rename DEST: reason" (DEST being gitDiffDir joined with name); the new
/// file is removed on every failure.
Result<std::string> copyFile(const std::string& source, const std::string& gitDiffDir, const std::string& name,
                             LockDeadline lockDeadline, const CopyPauses& pauses = {});

/// copyFile with a wait of kStagingLockWait from now.
Result<std::string> copyFile(const std::string& source, const std::string& gitDiffDir, const std::string& name);

}  // namespace px::pxgit
