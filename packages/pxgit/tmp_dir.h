// Where the product temporary directory is. Computed from the environment at every call and never
// cached; nothing here touches the file system (the git diff flow creates and checks the directory).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace px::pxgit {

/// The variables that say where the product temporary directory is, in the order they are asked.
inline constexpr const char* kTmpDirVariables[] = {"PXTMPDIR", "PXDIR", "TMPDIR", "TMP", "TEMP"};

/// value as the working directory at start makes it: an absolute one as it stands, a relative one
/// behind workingDir and "/" (not cleaned: "link/.." must keep meaning what the file system makes
/// of it), or as it stands when workingDir is unknown.
std::string fromWorkingDir(std::string_view value, const std::optional<std::string>& workingDir);

/// The first non-empty TMPDIR, TMP, TEMP as set, else "/tmp". A relative value is put behind
/// workingDir and "/" (the working directory at start), unless that is unknown.
std::string getTmpDir(const std::optional<std::string>& workingDir);

/// The first non-empty PXTMPDIR, PXDIR as set (a relative one behind workingDir and "/"), else
/// getTmpDir() joined with "pendrix". Absolute whenever workingDir is known, so that the staged
/// paths in a link mean the same to the application, whatever its working directory.
std::string getPendrixTmpDir(const std::optional<std::string>& workingDir);

}  // namespace px::pxgit
