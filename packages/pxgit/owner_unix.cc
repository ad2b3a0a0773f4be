#include "packages/pxgit/owner_unix.h"

#include <fcntl.h>
#include <unistd.h>

namespace px::pxgit {

bool isOwnedByCurrentUser(const struct stat& status) { return status.st_uid == ::getuid(); }

Result<UniqueFd> openOwnRegularFile(const std::string& path, int flags, mode_t mode) {
  return openOwnRegularFileAt(AT_FDCWD, path, path, flags, mode);
}

Result<UniqueFd> openOwnRegularFileAt(int dirFd, const std::string& name, const std::string& path, int flags,
                                      mode_t mode) {
  // O_NONBLOCK: opening a FIFO (or a device) must not wait for a peer; it is refused below. It
  // changes nothing for a regular file. O_TRUNC is left to the caller, after the check.
  Result<UniqueFd> fd = openFdAt(dirFd, name, (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode, path);
  if (!fd) return fd.error();
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return sysError("stat", path);
  if (!S_ISREG(st.st_mode) || !isOwnedByCurrentUser(st)) {
    return Error(path + " is not a regular file owned by this user");
  }
  return fd;
}

}  // namespace px::pxgit
