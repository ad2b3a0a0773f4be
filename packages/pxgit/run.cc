#include "packages/pxgit/run.h"

#include <chrono>
#include <ctime>

#include "common/fd_unix.h"
#include "common/path.h"
#include "packages/pxgit/counters.h"
#include "packages/pxgit/debug_log.h"
#include "packages/pxgit/git_diff_dir.h"
#include "packages/pxgit/link.h"
#include "packages/pxgit/open_url.h"
#include "packages/pxgit/staging.h"
#include "packages/pxgit/tmp_dir.h"

namespace px::pxgit {

namespace {

constexpr size_t kMinArgs = 8;  // the program's path and git's seven arguments
constexpr size_t kArgsWithNewName = 9;

struct LogCloser {
  ~LogCloser() { closeLogFile(); }
};

struct Side {
  bool present = false;
  std::string name;        // of the staged copy in the git diff directory
  std::string stagedPath;  // the directory joined with name
};

Side stageSide(const std::string& gitDiffDir, const std::string& file, const std::string& hash,
               const std::optional<std::string>& workingDir) {
  if (isEmpty(hash)) return {};
  std::string name = getTempFileIdentifier(file, hash, workingDir);
  std::string stagedPath = joinPath({gitDiffDir, name});
  return {true, std::move(name), std::move(stagedPath)};
}

// Copies a present side into the git diff directory and returns the path the link names: where
// the copy went, or after a failure (reported) its usual staged path all the same.
std::string stageCopy(Staging& staging, const Side& side, const std::string& file, const std::string& gitDiffDir,
                      std::string_view failure, const Reporter& report) {
  if (!side.present) return side.stagedPath;
  Result<std::string> staged = staging.copy(file, side.name);
  if (!staged) {
    report(std::string(failure) + staged.error().message());
    return side.stagedPath;
  }
  if (*staged == side.name) return side.stagedPath;
  std::string stagedPath = joinPath({gitDiffDir, *staged});
  logDebug("Staged under a new name without the git diff directory's lock: %s", stagedPath);
  return stagedPath;
}

}  // namespace

void writeStderrLine(int fd, time_t when, std::string_view message) {
  struct tm local {};
  ::localtime_r(&when, &local);
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &local);
  // A failed write (a closed pipe, SIGPIPE being ignored, or a full disk) loses the line only.
  (void)writePieces(fd, {std::string_view(stamp, n), message, "\n"});
}

void runGitDiff(const Invocation& invocation, const Reporter& report) {
  if (Error err = setupLogFile()) report("Failed to setup log file: " + err.message());
  LogCloser closer;

  const std::vector<std::string>& args = invocation.args;
  logDebug("Number of arguments: %d", static_cast<int64_t>(args.size()));
  for (size_t i = 0; i < args.size(); ++i) logDebug("Argument %d: %s", static_cast<int64_t>(i), args[i]);
  if (args.size() < kMinArgs) return;

  const std::string& name = args[1];
  const std::string& oldFile = args[2];
  const std::string& oldHex = args[3];
  const std::string& oldMode = args[4];
  const std::string& newFile = args[5];
  const std::string& newHex = args[6];
  const std::string& newMode = args[7];
  const std::string newName = args.size() >= kArgsWithNewName ? args[8] : std::string();

  const int64_t pathCounter = counterFromEnv("GIT_DIFF_PATH_COUNTER");
  const int64_t pathTotal = counterFromEnv("GIT_DIFF_PATH_TOTAL");

  std::optional<std::string> workingDir;
  if (invocation.workingDir) workingDir = *invocation.workingDir;
  const std::string tmpDir = getPendrixTmpDir(workingDir);
  const std::string gitDiffDir = joinPath({tmpDir, "git-diff"});
  Result<GitDiffDirs> dirs = prepareGitDiffDir(tmpDir, gitDiffDir);
  if (!dirs) {
    report("Refusing to use the git diff directory: " + dirs.error().message());
    return;
  }

  if (pathCounter == pathTotal) {
    logDebug("Cleaning up old git diff files");
    if (Error err = cleanupOldGitDiffFiles(dirs->gitDiff.get(), gitDiffDir)) {
      logDebug("Error cleaning up old git diff files: %v", err);
    }
  }

  const Side oldSide = stageSide(gitDiffDir, oldFile, oldHex, workingDir);
  const Side newSide = stageSide(gitDiffDir, newFile, newHex, workingDir);

  logDebug("pathCounter: %d", pathCounter);
  logDebug("pathTotal: %d", pathTotal);
  logDebug("oldCustomTempFilePath: %s", oldSide.stagedPath);
  logDebug("newCustomTempFilePath: %s", newSide.stagedPath);

  // One wait for the run: a cleanup that holds the directory past it holds it for both sides. The
  // staging holds its locks until the link has been handed over and the copies' times set.
  Staging staging(dirs->gitDiff.get(), gitDiffDir, std::chrono::steady_clock::now() + invocation.stagingLockWait,
                  invocation.copyPauses);
  const std::string oldStaged = stageCopy(staging, oldSide, oldFile, gitDiffDir, "Failed to copy old file: ", report);
  const std::string newStaged = stageCopy(staging, newSide, newFile, gitDiffDir, "Failed to copy new file: ", report);

  GitDiffLink link;
  link.name = name;
  link.oldFile = oldStaged;
  link.oldHex = oldSide.present ? oldHex : "";
  link.oldMode = oldSide.present ? oldMode : "";
  link.newFile = newStaged;
  link.newHex = newSide.present ? newHex : "";
  link.newMode = newSide.present ? newMode : "";
  link.newName = newName;
  link.pathCounter = pathCounter;
  link.pathTotal = pathTotal;

  DeliveryContext context;
  context.timings = invocation.timings;
  context.productDirFd = dirs->product.get();
  context.productDir = tmpDir;
  context.executablePath = invocation.executablePath;
  if (invocation.workingDir) {
    context.workingDir = *invocation.workingDir;
  } else {
    context.workingDirError = invocation.workingDir.error();
  }
  if (Error err = openUrl(composeLink(link), context)) report("Failed to open URL: " + err.message());
  staging.handedOver();
}

}  // namespace px::pxgit
