// Owned file descriptors and the retry/write loops every program uses.
#pragma once

#include <sys/types.h>

#include <cerrno>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace px {

class UniqueFd {  // owns one descriptor; move-only
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);  // closes the old one once, keeps errno, never retries close

 private:
  int fd_ = -1;
};

/// Calls f() again while it gives -1 with EINTR. Never wrap close().
template <class F>
auto retryOnEintr(F f) {
  decltype(f()) r;
  do {
    r = f();
  } while (r == -1 && errno == EINTR);
  return r;
}

/// open(2) with O_CLOEXEC added; the error reads "open PATH: reason".
Result<UniqueFd> openFd(const std::string& path, int flags, mode_t mode = 0);

/// openat(2) of name in the directory dirFd, with O_CLOEXEC added; the error reads "open PATH:
/// reason", PATH being the name given for messages.
Result<UniqueFd> openFdAt(int dirFd, const std::string& name, int flags, mode_t mode, std::string_view nameForErrors);

/// Writes every byte; a 0-byte write counts as an error. Returns the errno-carrying error of the
/// write as "write PATH: reason", PATH being the name given for messages.
Error writeAll(int fd, std::string_view data, std::string_view nameForErrors);

/// Writes the pieces one after the other (empty ones skipped, at most kMaxPieces), with writev
/// until every byte is out. Allocates nothing, so it serves where memory has run out. Returns 0,
/// or the errno of the write that failed (EIO for a write that took nothing, EINVAL for too many
/// pieces, before anything is written).
constexpr size_t kMaxPieces = 8;
int writePieces(int fd, std::initializer_list<std::string_view> pieces);

/// Reads until end of file, at most maxBytes (more is left unread). A non-blocking descriptor
/// that has nothing yet is waited on, not taken as a failure. "read PATH: reason" on failure.
Result<std::string> readAll(int fd, std::string_view nameForErrors, size_t maxBytes = static_cast<size_t>(-1));

/// Opens and reads a whole file: the open or read error unchanged.
Result<std::string> readFile(const std::string& path);

}  // namespace px
