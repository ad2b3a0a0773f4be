#include "pendrix-infer/input_unix.h"

#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>

#include "common/fd_unix.h"

namespace px::infer {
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

Result<std::string> readAllWaiting(int fd, std::string_view nameForErrors) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = retryOnEintr([&] { return ::read(fd, buf, sizeof buf); });
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) return out;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return sysError("read", nameForErrors);
    // The caller handed over a non-blocking descriptor that has nothing yet: wait for it.
    if (!waitReadable(fd)) return sysError("read", nameForErrors);
  }
}

}  // namespace px::infer
