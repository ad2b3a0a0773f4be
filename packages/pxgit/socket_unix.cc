#include "packages/pxgit/socket_unix.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace px::pxgit {

namespace {

// Fills addr with path; false when it does not fit.
bool socketAddress(std::string_view path, sockaddr_un& addr) {
  addr = sockaddr_un{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

// Not retried on EINTR: a second connect on the same socket would report EALREADY or EISCONN.
int connectTo(int fd, const sockaddr_un& addr) {
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
}

// Connects fd to name in the directory dirFd by making that directory the working directory for
// the one call (pxgit runs a single thread) and restoring the old one right after; so the
// directory's path is not looked up again, and only the name has to fit the address. Only where the
// old working directory cannot be opened again is path connected to instead. -1 with errno set on
// failure (ENAMETOOLONG for an address that does not fit).
int connectFromDir(int fd, int dirFd, const std::string& name, const std::string& path) {
#ifdef __APPLE__
  constexpr int kSearchOnly = O_SEARCH;
#else
  constexpr int kSearchOnly = O_PATH;  // enough for fchdir, also where "." may not be read
#endif
  sockaddr_un addr;
  if (!socketAddress(name, addr)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  UniqueFd previous(::open(".", kSearchOnly | O_DIRECTORY | O_CLOEXEC));
  if (!previous || ::fchdir(dirFd) != 0) {
    previous.reset();
    if (!socketAddress(path, addr)) {
      errno = ENAMETOOLONG;
      return -1;
    }
  }
  const int rc = connectTo(fd, addr);
  const int err = errno;
  if (previous) (void)::fchdir(previous.get());
  errno = err;
  return rc;
}

}  // namespace

Result<UniqueFd> connectUnixSocketAt(int dirFd, const std::string& name, const std::string& path) {
#ifdef __APPLE__
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
  if (!fd) return sysError("socket", path);
  // No SOCK_CLOEXEC here: mark it at once, and ask for EPIPE instead of SIGPIPE per socket.
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return sysError("fcntl", path);
  int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one) != 0) {
    return sysError("setsockopt", path);
  }
#else
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return sysError("socket", path);
#endif
  sockaddr_un addr;
  if (dirFd == AT_FDCWD) {
    if (!socketAddress(name, addr)) return sysError("connect", path, ENAMETOOLONG);
    if (connectTo(fd.get(), addr) != 0) return sysError("connect", path);
    return fd;
  }
#ifndef __APPLE__
  // The directory's descriptor as a path: the kernel resolves /proc/self/fd/N to the directory it
  // holds, with no working directory to change. Where that address does not fit (a name of about
  // 90 bytes or more) or there is no /proc, the socket is reached as on macOS instead.
  const std::string procDir = "/proc/self/fd/" + std::to_string(dirFd);
  if (socketAddress(procDir + "/" + name, addr) && ::access(procDir.c_str(), F_OK) == 0) {
    if (connectTo(fd.get(), addr) != 0) return sysError("connect", path);
    return fd;
  }
#endif
  // macOS has no public connectat(): the name is resolved from the directory made the working
  // directory.
  if (connectFromDir(fd.get(), dirFd, name, path) != 0) return sysError("connect", path);
  return fd;
}

Result<uid_t> peerUid(int fd, std::string_view nameForErrors) {
#ifdef __APPLE__
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return sysError("getpeereid", nameForErrors);
  return uid;
#else
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return sysError("getsockopt", nameForErrors);
  return cred.uid;
#endif
}

Error sendAll(int fd, std::string_view data, std::string_view nameForErrors) {
#ifdef __APPLE__
  constexpr int kFlags = 0;  // SO_NOSIGPIPE was set on the socket
#else
  constexpr int kFlags = MSG_NOSIGNAL;
#endif
  while (!data.empty()) {
    ssize_t n = retryOnEintr([&] { return ::send(fd, data.data(), data.size(), kFlags); });
    if (n < 0) return sysError("write", nameForErrors);
    if (n == 0) return sysError("write", nameForErrors, EIO);
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace px::pxgit
