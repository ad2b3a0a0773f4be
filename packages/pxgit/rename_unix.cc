#include "packages/pxgit/rename_unix.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace px::pxgit {

Error renameNoReplace(int dirFd, const char* from, const char* to) {
#ifdef __APPLE__
  if (::renameatx_np(dirFd, from, dirFd, to, RENAME_EXCL) == 0) return Error();
  return sysError("rename", from);
#else
  if (::renameat2(dirFd, from, dirFd, to, RENAME_NOREPLACE) == 0) return Error();
  if (errno != EINVAL && errno != ENOSYS) return sysError("rename", from);
  // A file system without RENAME_NOREPLACE: a hard link refuses an existing name just as well, and
  // the old name is dropped once the new one is in place.
  if (::linkat(dirFd, from, dirFd, to, 0) != 0) return sysError("rename", from);
  ::unlinkat(dirFd, from, 0);
  return Error();
#endif
}

}  // namespace px::pxgit
