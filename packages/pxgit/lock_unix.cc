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

LockAnswer lockAnswer(const Error& err) {
  if (!err) return LockAnswer::kLocked;
  const int e = err.sysErrno();
  // Only this one means that someone else holds it. ENOLCK does not: Linux answers it for a kernel
  // out of lock records, NFS for a missing lock manager.
  if (e == EWOULDBLOCK || e == EAGAIN) return LockAnswer::kHeld;
  return LockAnswer::kFailed;
}

}  // namespace px::pxgit
