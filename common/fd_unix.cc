#include "common/fd_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

namespace px {
namespace {

// Waits until fd can be read (or is at its end, or failed: the read that follows says which).
bool waitReadable(int fd) {
#ifdef __APPLE__
  // macOS's poll() refuses terminals and other devices (POLLNVAL); select() serves them all.
  if (fd >= FD_SETSIZE) return false;
  fd_set readable;
  return retryOnEintr([&] {
           FD_ZERO(&readable);  // select() leaves the set undefined after EINTR
           FD_SET(fd, &readable);
           return ::select(fd + 1, &readable, nullptr, nullptr, nullptr);
         }) >= 0;
#else
  pollfd in{fd, POLLIN, 0};
  return retryOnEintr([&] { return ::poll(&in, 1, -1); }) >= 0;
#endif
}

}  // namespace

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) {
    int saved = errno;
    ::close(fd_);
    errno = saved;
  }
  fd_ = fd;
}

Result<UniqueFd> openFd(const std::string& path, int flags, mode_t mode) {
  int fd = retryOnEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return sysError("open", path);
  return UniqueFd(fd);
}

Result<UniqueFd> openFdAt(int dirFd, const std::string& name, int flags, mode_t mode, std::string_view nameForErrors) {
  int fd = retryOnEintr([&] { return ::openat(dirFd, name.c_str(), flags | O_CLOEXEC, mode); });
  if (fd < 0) return sysError("open", nameForErrors);
  return UniqueFd(fd);
}

Error writeAll(int fd, std::string_view data, std::string_view nameForErrors) {
  while (!data.empty()) {
    ssize_t n = retryOnEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return sysError("write", nameForErrors);
    if (n == 0) return sysError("write", nameForErrors, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

int writePieces(int fd, std::initializer_list<std::string_view> pieces) {
  iovec parts[kMaxPieces];
  int left = 0;
  for (std::string_view piece : pieces) {
    if (piece.empty()) continue;
    if (left == static_cast<int>(kMaxPieces)) return EINVAL;
    parts[left++] = {const_cast<char*>(piece.data()), piece.size()};
  }
  iovec* next = parts;
  while (left > 0) {
    ssize_t written = retryOnEintr([&] { return ::writev(fd, next, left); });
    if (written < 0) return errno;
    if (written == 0) return EIO;
    // Step past what was written; a piece written in part goes on from where it stopped.
    auto done = static_cast<size_t>(written);
    while (left > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --left;
    }
    if (left > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
  return 0;
}

Result<std::string> readAll(int fd, std::string_view nameForErrors, size_t maxBytes) {
  std::string out;
  char buf[65536];
  while (out.size() < maxBytes) {
    size_t want = std::min(sizeof buf, maxBytes - out.size());
    ssize_t n = retryOnEintr([&] { return ::read(fd, buf, want); });
    if (n < 0) {
      // A non-blocking descriptor with nothing yet (a pipe the caller handed over): wait for it.
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitReadable(fd)) continue;
      return sysError("read", nameForErrors);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> readFile(const std::string& path) {
  Result<UniqueFd> fd = openFd(path, O_RDONLY);
  if (!fd) return fd.error();
  return readAll(fd->get(), path);
}

}  // namespace px
