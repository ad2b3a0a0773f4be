// The git external-diff flow: one changed path per process.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "packages/pxgit/open_url.h"
#include "packages/pxgit/staging.h"

namespace px::pxgit {

/// What main gathers at start.
struct Invocation {
  std::vector<std::string> args;              // argv, the program's own path first
  std::optional<std::string> executablePath;  // as the system reported it at start
  Result<std::string> workingDir = Error();   // getcwd at start
  DeliveryTimings timings;
  std::chrono::milliseconds stagingLockWait = kStagingLockWait;  // for the directory's shared lock
  CopyPauses copyPauses;  // where a test may catch the staging
};

/// Receives each failure message (without time stamp or line feed).
using Reporter = std::function<void(std::string_view message)>;

/// Stages both sides of the change, removes day-old copies at the command's last path, composes the
/// link and delivers it. Failures go to report; the debug log is closed on return.
void runGitDiff(const Invocation& invocation, const Reporter& report);

/// Writes "YYYY/MM/DD HH:MM:SS message\n" (local time) to fd in one write where the system allows,
/// without allocating, so that it works when memory has run out; a failed write is ignored.
void writeStderrLine(int fd, time_t when, std::string_view message);

}  // namespace px::pxgit
