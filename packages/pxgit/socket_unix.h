// Unix-domain stream sockets: connect and write only.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fd_unix.h"

namespace px::pxgit {

/// A close-on-exec stream socket connected to path. "connect PATH: reason" on failure (a path too
/// long for a socket address gives "connect PATH: file name too long").
Result<UniqueFd> connectUnixSocket(const std::string& path);

/// The user ID of the process at the other end of a connected socket (the listener's, as it was
/// when it listened). "getsockopt PATH: reason" (macOS: "getpeereid PATH: reason").
Result<uid_t> peerUid(int fd, std::string_view nameForErrors);

/// Writes every byte to a connected socket. A peer that has gone gives "write PATH: broken pipe",
/// never SIGPIPE.
Error sendAll(int fd, std::string_view data, std::string_view nameForErrors);

}  // namespace px::pxgit
