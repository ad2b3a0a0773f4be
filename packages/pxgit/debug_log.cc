#include "packages/pxgit/debug_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>

#include "common/fd_unix.h"
#include "packages/pxgit/owner_unix.h"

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
  // The working directory may be a clone from anywhere: a committed pxgit.log may be a link to a
  // file of the user's, or a FIFO.
  Result<UniqueFd> fd = openOwnRegularFile(logPath, O_WRONLY | O_APPEND | O_CREAT, 0644);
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

void appendEscaped(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto plain = [](unsigned char c) { return c >= 0x20 && c != 0x7F && c != '\\'; };
  size_t start = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (plain(c)) continue;
    out.append(value.substr(start, i - start));
    start = i + 1;
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c == '\\') {
      out.append("\\\\");
    } else {
      const char hex[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
      out.append(hex, sizeof hex);
    }
  }
  out.append(value.substr(start));
}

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
        appendEscaped(out, next->text());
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
