#include "pendrix-mcp-launcher/start_unix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "pendrix-mcp-launcher/registration.h"

namespace px::mcp {

Result<UniqueFd> openRegistration(const std::string& path) {
  // O_NONBLOCK: a named pipe at the path opens at once instead of waiting for a writer, and then
  // fails the regular-file test. openFd adds O_CLOEXEC.
  return openFd(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
}

Error checkPrivate(const std::string& path, const struct stat& status) {
  // The real user, not the effective one: a set-user-ID start must not vouch for another's file.
  if (status.st_uid != ::getuid()) return Error(path + " belongs to another user.");
  if ((status.st_mode & 077) != 0) {
    std::string text = path + " can be read or changed by other users. ";
    text.append(kSetupHint);
    return Error(std::move(text));
  }
  return Error();
}

bool sameVariable(std::string_view a, std::string_view b) { return a == b; }

Error start(std::string_view command, const ExecList& arguments, const ExecList& environment) {
  // The system sees C strings: a NUL inside one would silently cut it short.
  if (command.find('\0') != std::string_view::npos || arguments.holdsNul() || environment.holdsNul()) {
    return bareSysError(EINVAL);
  }
  // Signal dispositions and the mask are passed on as the launcher received them.
  ::execve(command.data(), arguments.terminated(), environment.terminated());
  return bareSysError(errno);
}

}  // namespace px::mcp
