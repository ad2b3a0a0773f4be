#include "packages/pxgit/lock_unix.h"

#include <sys/file.h>

#include "common/fd_unix.h"

namespace px::pxgit {

Error lockFile(int fd) {
  if (retryOnEintr([&] { return ::flock(fd, LOCK_EX | LOCK_NB); }) != 0) return bareSysError();
  return Error();
}

Error tryLockFileShared(int fd) {
  if (retryOnEintr([&] { return ::flock(fd, LOCK_SH | LOCK_NB); }) != 0) return bareSysError();
  return Error();
}

Error unlockFile(int fd) {
  if (retryOnEintr([&] { return ::flock(fd, LOCK_UN); }) != 0) return bareSysError();
  return Error();
}

}  // namespace px::pxgit
