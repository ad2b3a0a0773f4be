// Staged copies: the two versions of a changed file, copied into the git diff directory under
// stable names so that the desktop application can read them after pxgit has ended.
#pragma once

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

/// Copies source to a new private (0600) temporary file in gitDiffDir and renames it to name
/// there, so a reader never sees a half-written copy and a failed copy keeps the previous one. A
/// staged copy that is already a private copy of exactly the source's bytes (up to 1 MiB) is kept
/// instead, its modification time set to now, as long as the name still leads to it afterwards.
/// A shared lock on gitDiffDir is held throughout (waiting while a cleanup holds it exclusively).
/// Nothing is created outside gitDiffDir. Errors: "open DIR/NAME: invalid argument" for a name
/// that isStagedName refuses (checked first), "open SOURCE: reason", "read SOURCE: reason",
/// "open DEST: reason", "write DEST: reason", "rename DEST: reason" (DEST being gitDiffDir joined
/// with name); the temporary file is removed on every failure.
Error copyFile(const std::string& source, const std::string& gitDiffDir, const std::string& name,
               const CopyPauses& pauses = {});

}  // namespace px::pxgit
