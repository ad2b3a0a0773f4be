#include "packages/pxgit/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/fd_unix.h"

namespace px::pxgit {

namespace {

constexpr const char* kLogFileName = "pxgit.log";

// Set once by setupLogFile before any debug line; only read afterwards.
bool debugFlag = false;
int logFd = -1;
std::mutex logLock;

}  // namespace

Error setupLogFile() {
  const char* level = std::getenv("PXGIT_LOG_LEVEL");
  return setupLogFileAt(kLogFileName, level != nullptr ? level : "");
}

Error setupLogFileAt(const std::string& logPath, std::string_view level) {
  if (level.empty()) return Error();
  debugFlag = level == "debug";
  if (!debugFlag) return Error();
  Result<UniqueFd> fd = openFd(logPath, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!fd) return fd.error();
  logFd = fd->release();
  std::string header = "\n--- New execution at " + std::to_string(static_cast<int64_t>(std::time(nullptr))) + " ---\n";
  return writeAll(logFd, header, logPath);
}

void closeLogFile() {
  std::lock_guard<std::mutex> guard(logLock);
  if (logFd >= 0) ::close(logFd);
  logFd = -1;
  debugFlag = false;
}

bool debugLogOn() { return debugFlag && logFd >= 0; }

std::string formatDebugLine(std::string_view format, std::initializer_list<LogArg> args) {
  std::string out;
  out.reserve(format.size() + 64);
  const LogArg* next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c == '%' && i + 1 < format.size() && next != args.end()) {
      const char verb = format[i + 1];
      if (verb == 'd') {
        out += std::to_string(next->number());
        ++next;
        ++i;
        continue;
      }
      if (verb == 's' || verb == 'v') {
        out += next->text();
        ++next;
        ++i;
        continue;
      }
    }
    out.push_back(c);
  }
  out.push_back('\n');
  return out;
}

void writeDebugLine(std::string_view format, std::initializer_list<LogArg> args) {
  std::lock_guard<std::mutex> guard(logLock);
  if (!debugFlag || logFd < 0) return;
  std::string line = formatDebugLine(format, args);
  // One write, so that lines of processes sharing the file land whole; a short or failed write
  // loses this line only.
  ssize_t ignored = ::write(logFd, line.data(), line.size());
  (void)ignored;
}

}  // namespace px::pxgit
