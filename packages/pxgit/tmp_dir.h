// Where the product temporary directory is. Computed from the environment at every call and never
// cached; nothing here touches the file system (the git diff flow creates and checks the directory).
#pragma once

#include <optional>
#include <string>

namespace px::pxgit {

/// The first non-empty TMPDIR, TMP, TEMP as set, else "/tmp". A relative value is put behind
/// workingDir and "/" (the working directory at start), unless that is unknown.
std::string getTmpDir(const std::optional<std::string>& workingDir);

/// The first non-empty PXTMPDIR, PXDIR as set (a relative one behind workingDir and "/"), else
/// getTmpDir() joined with "pendrix". Absolute whenever workingDir is known, so that the staged
/// paths in a link mean the same to the application, whatever its working directory.
std::string getPendrixTmpDir(const std::optional<std::string>& workingDir);

}  // namespace px::pxgit
