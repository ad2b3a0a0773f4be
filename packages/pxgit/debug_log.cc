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

namespace {

// The length (2 to 4) of the well-formed UTF-8 sequence that starts at value[i], or 0 when the
// bytes there are not one (a stray continuation byte such as 0x9B, an overlong form, a surrogate,
// a truncated sequence, or a byte that never starts one).
size_t utf8SequenceLength(std::string_view value, size_t i) {
  const auto lead = static_cast<unsigned char>(value[i]);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing above U+10FFFF
  } else {
    return 0;
  }
  if (value.size() - i < length) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto b = static_cast<unsigned char>(value[i + k]);
    if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return 0;
  }
  return length;
}

// True for a sequence that a reader may take as a control or a line break: the C1 controls
// U+0080 to U+009F, and the line and paragraph separators U+2028 and U+2029.
bool isUnsafeSequence(std::string_view sequence) {
  const auto b0 = static_cast<unsigned char>(sequence[0]);
  const auto b1 = static_cast<unsigned char>(sequence[1]);
  if (sequence.size() == 2) return b0 == 0xC2 && b1 <= 0x9F;
  return sequence.size() == 3 && b0 == 0xE2 && b1 == 0x80 &&
         (static_cast<unsigned char>(sequence[2]) == 0xA8 || static_cast<unsigned char>(sequence[2]) == 0xA9);
}

void appendHexByte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const char hex[] = {'\\', 'x', kHex[c >> 4], kHex[c & 15]};
  out.append(hex, sizeof hex);
}

}  // namespace

void appendEscaped(std::string& out, std::string_view value) {
  size_t start = 0;  // of the bytes not yet appended, all of them plain
  size_t i = 0;
  while (i < value.size()) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      ++i;
      continue;
    }
    size_t length = 1;
    if (c >= 0x80) {
      length = utf8SequenceLength(value, i);
      if (length != 0 && !isUnsafeSequence(value.substr(i, length))) {
        i += length;  // readable UTF-8 stays as it is
        continue;
      }
      if (length == 0) length = 1;  // a byte outside valid UTF-8: escaped on its own
    }
    out.append(value.substr(start, i - start));
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c == '\\') {
      out.append("\\\\");
    } else {
      for (size_t k = 0; k < length; ++k) appendHexByte(out, static_cast<unsigned char>(value[i + k]));
    }
    i += length;
    start = i;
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
