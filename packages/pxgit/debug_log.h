// The optional debug log "pxgit.log" in the working directory.
//
// setupLogFile runs once, first of all; logDebug may then be called any number of times (from any
// thread); closeLogFile ends it, after which nothing more is written. With logging off (the usual
// case) logDebug returns before formatting anything.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "common/error.h"

namespace px::pxgit {

/// One value for a debug format: "%d" takes an integer, "%s" a text, "%v" an error's text.
class LogArg {
 public:
  LogArg(int64_t value) : number_(value) {}                       // NOLINT: implicit by design
  LogArg(int value) : number_(value) {}                           // NOLINT
  LogArg(std::string_view text) : text_(text) {}                  // NOLINT
  LogArg(const std::string& text) : text_(text) {}                // NOLINT
  LogArg(const char* text) : text_(text) {}                       // NOLINT
  LogArg(const Error& error) : text_(error.message()) {}          // NOLINT
  int64_t number() const { return number_; }
  std::string_view text() const { return text_; }

 private:
  int64_t number_ = 0;
  std::string_view text_;
};

/// Switches logging on when PXGIT_LOG_LEVEL is exactly "debug": opens "pxgit.log" for appending
/// (never through a symbolic link, never waiting on a FIFO, and only when it is a regular file of
/// the real user) and writes the run's header. Returns the open, refusal or header-write error
/// (logging stays on after a failed header write, and is off for the run after a failed open).
Error setupLogFile();

/// setupLogFile with an explicit log path and level value (empty: unset).
Error setupLogFileAt(const std::string& logPath, std::string_view level);

/// Closes the log file, ignoring errors; later debug lines are dropped.
void closeLogFile();

/// True when debug lines are written (flag on and the file open).
bool debugLogOn();

/// The format with a line feed appended and "%d", "%s", "%v" filled from args in order. Texts are
/// written with a line feed as \n, a tab as \t, a backslash doubled, and as \xHH per byte: the
/// other C0 controls and DEL, the C1 controls (U+0080 to U+009F), U+2028 and U+2029, and every
/// byte that is not part of valid UTF-8 (such as a lone 0x9B); other UTF-8 stays readable. So no
/// value can begin a line of its own for any reader. The format's own characters are written as
/// they are.
std::string formatDebugLine(std::string_view format, std::initializer_list<LogArg> args);

/// Appends value to out, escaped as formatDebugLine escapes texts.
void appendEscaped(std::string& out, std::string_view value);

/// Formats and appends one line in a single write under the log lock; write errors are ignored.
void writeDebugLine(std::string_view format, std::initializer_list<LogArg> args);

/// Writes one debug line when logging is on; costs two tests when it is off.
template <class... A>
void logDebug(std::string_view format, const A&... args) {
  if (!debugLogOn()) return;
  writeDebugLine(format, {LogArg(args)...});
}

}  // namespace px::pxgit
