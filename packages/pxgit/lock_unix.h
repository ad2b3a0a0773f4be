// Advisory whole-file locks of the flock kind (not record locks), on files and directories. The
// lock belongs to the open file description: closing the file or ending the process drops it.
#pragma once

#include "common/error.h"

namespace px::pxgit {

/// Asks for an exclusive lock without waiting. A lock held elsewhere fails with errno
/// EWOULDBLOCK in sysErrno(); the message is the system's bare description.
Error lockFile(int fd);

/// Asks for a shared lock without waiting. An exclusive lock held elsewhere fails with errno
/// EWOULDBLOCK in sysErrno(); the message is the system's bare description.
Error tryLockFileShared(int fd);

/// Releases the lock; the system's bare description on failure.
Error unlockFile(int fd);

/// What the answer of a lock request means for the one who asked.
enum class LockAnswer {
  kLocked,       // granted
  kHeld,    // held elsewhere (EWOULDBLOCK): worth asking again
  kFailed,  // any other failure: locks not supported here, no lock manager, no memory for a lock
            // record, ... Nothing is locked, so it protects nothing, and asking again would not
            // help: it is never waited for
};

/// The meaning of the error of lockFile or tryLockFileShared (none: kLocked).
LockAnswer lockAnswer(const Error& err);

}  // namespace px::pxgit
