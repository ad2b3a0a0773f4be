// Unix-domain stream sockets: connect and write only.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd_unix.h"

namespace px::pxgit {

/// A close-on-exec stream socket connected to the socket name in the directory dirFd, reached
/// through that descriptor (Linux: /proc/self/fd/N/NAME where that fits an address and /proc is
/// there; otherwise, and on macOS, from the directory made the working directory for the call, the
/// old one restored right after), so that the directory's path is not looked up again; path itself
/// only where the old working directory cannot be opened again. dirFd AT_FDCWD takes name as a
/// path. "connect PATH: reason" on failure (a name too long for an address gives "connect PATH:
/// file name too long").
Result<UniqueFd> connectUnixSocketAt(int dirFd, const std::string& name, const std::string& path);

/// The user ID of the process at the other end of a connected socket (the listener's, as it was
/// when it listened). "getsockopt PATH: reason" (macOS: "getpeereid PATH: reason").
Result<uid_t> peerUid(int fd, std::string_view nameForErrors);

/// Writes every byte to a connected socket. A peer that has gone gives "write PATH: broken pipe",
/// never SIGPIPE.
Error sendAll(int fd, std::string_view data, std::string_view nameForErrors);

}  // namespace px::pxgit
