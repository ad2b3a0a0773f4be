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

Result<UniqueFd> tryLockFile(int dirFd, const std::string& lockPath) {
  // Truncated only once it is known to be our own regular file, not whatever a planted link names.
  Result<UniqueFd> fd = openOwnRegularFileAt(dirFd, ".lock", lockPath, O_WRONLY | O_CREAT, 0644);
  if (!fd) return fd.error();
  if (::ftruncate(fd->get(), 0) != 0) return sysError("truncate", lockPath);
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
