#include "common/fd_unix.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace px {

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

Error writeAll(int fd, std::string_view data, std::string_view nameForErrors) {
  while (!data.empty()) {
    ssize_t n = retryOnEintr([&] { return ::write(fd, data.data(), data.size()); });
    if (n < 0) return sysError("write", nameForErrors);
    if (n == 0) return sysError("write", nameForErrors, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Result<std::string> readAll(int fd, std::string_view nameForErrors, size_t maxBytes) {
  std::string out;
  char buf[65536];
  while (out.size() < maxBytes) {
    size_t want = std::min(sizeof buf, maxBytes - out.size());
    ssize_t n = retryOnEintr([&] { return ::read(fd, buf, want); });
    if (n < 0) return sysError("read", nameForErrors);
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
