#include "packages/pxgit/app_launch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/path.h"
#include "packages/pxgit/app_environment.h"
#include "packages/pxgit/debug_log.h"
#include "packages/pxgit/lock_unix.h"
#include "packages/pxgit/owner_unix.h"
#include "packages/pxgit/process_unix.h"

extern char** environ;

namespace px::pxgit {

namespace {

// Unlocks, then closes the file (the member's destructor), on every way out.
class HeldLock {
 public:
  explicit HeldLock(UniqueFd fd) : fd_(std::move(fd)) {}
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    Error ignored = unlockFile(fd_.get());
    (void)ignored;
  }

 private:
  UniqueFd fd_;
};

std::string appPathBeside(const std::string& executable) {
  return joinPath({parentPath(executable), "..", "..", "MacOS", "Pendrix"});
}

}  // namespace

std::string getPendrixElectronAppLockPath(const DeliveryContext& context) {
  return joinPath({context.productDir, ".lock"});
}

Result<UniqueFd> openLockFile(int dirFd, const std::string& lockPath) {
  // Read-only: flock needs no write access and the file holds nothing, so a .lock that a git command
  // run under a umask such as 0222 or 0277 left at 0444 or 0400 serves every later start as well.
  Result<UniqueFd> fd = openOwnRegularFileAt(dirFd, ".lock", lockPath, O_RDONLY | O_CREAT, 0644);
  if (fd || fd.error().sysErrno() != EACCES) return fd;
  // Our own file that even we may not read (a umask that took the owner's read bit, 0377 or 0777):
  // it gets that bit back, in the checked directory and never through a link, and is opened again.
  struct stat st;
  if (::fstatat(dirFd, ".lock", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || !isOwnedByCurrentUser(st) ||
      (st.st_mode & S_IRUSR) != 0 ||
      ::fchmodat(dirFd, ".lock", (st.st_mode & 07777) | S_IRUSR, AT_SYMLINK_NOFOLLOW) != 0) {
    return fd.error();
  }
  return openOwnRegularFileAt(dirFd, ".lock", lockPath, O_RDONLY);
}

Result<UniqueFd> tryLockFile(int dirFd, const std::string& lockPath) {
  Result<UniqueFd> fd = openLockFile(dirFd, lockPath);
  if (!fd) return fd.error();
  if (Error err = lockFile(fd->get())) {
    if (err.sysErrno() == EWOULDBLOCK || err.sysErrno() == EAGAIN) return Error("would block", EWOULDBLOCK);
    return sysError("flock", lockPath, err.sysErrno());
  }
  return fd;
}

Result<std::string> getPendrixElectronAppPath(const DeliveryContext& context) {
  if (!context.executablePath || context.executablePath->empty()) {
    return Error("cannot find executable path");
  }
  std::string executable = *context.executablePath;
  if (executable.front() != '/') {
    if (!context.workingDir) return context.workingDirError;
    if (executable.size() > 2 && executable.starts_with("./")) executable.erase(0, 2);
    executable = *context.workingDir + "/" + executable;
  }
  const std::string appPath = appPathBeside(executable);
  struct stat st;
  if (::stat(appPath.c_str(), &st) == 0) return appPath;
  Error firstError = sysError("stat", appPath);

  // A pxgit reached through a link outside its bundle (say in a bin directory on PATH) finds the
  // bundle through the link's target.
  if (::lstat(executable.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    if (char* resolved = ::realpath(executable.c_str(), nullptr)) {
      const std::string second = appPathBeside(resolved);
      ::free(resolved);
      if (::stat(second.c_str(), &st) == 0) return second;
    }
  }
  return firstError;
}

Error openUrlViaProcess(const std::string& link, const DeliveryContext& context) {
  const DeliveryTimings& timings = context.timings;
  const std::string lockPath = getPendrixElectronAppLockPath(context);
  Result<UniqueFd> lock = tryLockFile(context.productDirFd, lockPath);
  for (int waits = 0; !lock; ++waits) {
    if (lock.error().sysErrno() != EWOULDBLOCK) return lock.error();
    if (waits == timings.lockWaits) {
      const auto held = std::chrono::duration_cast<std::chrono::seconds>(timings.lockPause * timings.lockWaits);
      return Error("lock " + lockPath + ": still held after " + std::to_string(held.count()) + " s");
    }
    pauseFor(timings, timings.lockPause);
    lock = tryLockFile(context.productDirFd, lockPath);
  }
  HeldLock held(std::move(*lock));

  Result<std::string> appPath = getPendrixElectronAppPath(context);
  if (!appPath) return appPath.error();
  const ApplicationStart start = applicationStart(environ, context.workingDir);
  if (Error err = startDetached(*appPath, {*appPath, link}, start.environment,
                                start.workingDir ? start.workingDir->c_str() : nullptr)) {
    return err;
  }

  int withoutToken = 0;
  for (int attempt = 0; attempt < timings.attemptsAfterStart; ++attempt) {
    Result<DeliveryOutcome> outcome = openUrlViaSocket(link, context);
    if (!outcome) return outcome.error();
    if (*outcome == DeliveryOutcome::kDelivered) return Error();
    if (*outcome == DeliveryOutcome::kSocketWithoutToken) {
      if (++withoutToken >= timings.withoutTokenLimit) {
        logDebug("Socket keeps answering without a token; the link was handed to the app directly");
        return Error();
      }
    } else {
      withoutToken = 0;
    }
    pauseFor(timings, timings.attemptPause);
  }
  return Error("timeout");
}

}  // namespace px::pxgit
