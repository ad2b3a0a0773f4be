// Where the product temporary directory is. Computed from the environment at every call and never
// cached; nothing here touches the file system (the git diff flow creates and checks the directory).
#pragma once

#include <string>

namespace px::pxgit {

/// The first non-empty TMPDIR, TMP, TEMP exactly as set, else "/tmp".
std::string getTmpDir();

/// The first non-empty PXTMPDIR, PXDIR exactly as set, else getTmpDir() joined with "pendrix".
std::string getPendrixTmpDir();

}  // namespace px::pxgit
