// Starting the desktop application when no socket took the link.
//
// openUrlViaProcess takes the lock file (waiting while another pxgit holds it, for a bounded time),
// starts the application executable of its own bundle with the link, and polls the sockets until
// the link is delivered. The lock is held through the start and the whole polling and released
// (unlock, then close) on every way out; the lock file itself is never removed, nor written.
#pragma once

#include <optional>
#include <string>

#include "common/error.h"
#include "common/fd_unix.h"
#include "packages/pxgit/socket_delivery.h"

namespace px::pxgit {

/// Locks, starts the application, polls. A lock held elsewhere is asked for again after each
/// lockPause, lockWaits times at most: no holder keeps it longer than its start and polling, so one
/// held past that belongs to a pxgit that is stopped (or stuck), and waiting ends with "lock PATH:
/// still held after N s"; any other lock error ends it at once. Returns the lock, executable,
/// start or write error, or "timeout".
Error openUrlViaProcess(const std::string& link, const DeliveryContext& context);

/// The product temporary directory (context.productDir) joined with ".lock".
std::string getPendrixElectronAppLockPath(const DeliveryContext& context);

/// The lock file ".lock" of the directory dirFd (lockPath in messages) opened read-only (created
/// 0644 less the umask when missing, close-on-exec, never through a link, never waiting on a FIFO,
/// never truncated) and checked to be a regular file of the user's. One of the user's that the user
/// may not read gets the owner's read bit first. Errors: the open error unchanged; "PATH is not a
/// regular file owned by this user".
Result<UniqueFd> openLockFile(int dirFd, const std::string& lockPath);

/// openLockFile, then an exclusive lock without waiting. Errors: openLockFile's; "would block"
/// with EWOULDBLOCK in sysErrno() when it is held elsewhere; "flock PATH: reason" for any other
/// failure of the lock call.
Result<UniqueFd> tryLockFile(int dirFd, const std::string& lockPath);

/// Contents/MacOS/Pendrix of the bundle two levels above the executable, which must exist
/// (links followed). When it does not and the executable path is a symbolic link, the link's
/// resolved path is tried once more. Errors: "cannot find executable path", the working
/// directory's error for a relative path, or "stat PATH: reason" for the first path tried.
Result<std::string> getPendrixElectronAppPath(const DeliveryContext& context);

}  // namespace px::pxgit
