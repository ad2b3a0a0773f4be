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

Error start(const std::string& command, const std::vector<std::string>& arguments,
            const std::vector<std::string>& environment) {
  // The system sees C strings: a NUL inside one would silently cut it short.
  auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
  if (hasNul(command)) return bareSysError(EINVAL);
  for (const std::string& s : arguments) {
    if (hasNul(s)) return bareSysError(EINVAL);
  }
  for (const std::string& s : environment) {
    if (hasNul(s)) return bareSysError(EINVAL);
  }

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (const std::string& s : arguments) argv.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const std::string& s : environment) envp.push_back(const_cast<char*>(s.c_str()));
  envp.push_back(nullptr);

  // Signal dispositions and the mask are passed on as the launcher received them.
  ::execve(command.c_str(), argv.data(), envp.data());
  return bareSysError(errno);
}

}  // namespace px::mcp
