/*
 * Asks the system for the program's path and the working directory, turning a missing path into
 * nullopt and a getcwd failure into an Error.
 */
#include "packages/pxgit/self_unix.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#else
#include <sys/auxv.h>
#endif

namespace px::pxgit {

std::optional<std::string> startExecutablePath() {
#ifdef __APPLE__
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  // The call with a null buffer only stores the needed size; the extra zero byte keeps the text
  // terminated.
  std::vector<char> buf(size + 1, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0 || buf[0] == '\0') return std::nullopt;
  return std::string(buf.data());
#else
  // The path given to exec, as it was given: /proc/self/exe would resolve symbolic links.
  const auto* execfn = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  if (execfn == nullptr || *execfn == '\0') return std::nullopt;
  return std::string(execfn);
#endif
}

Result<std::string> currentWorkingDir() {
  std::vector<char> buf(4096);
  for (;;) {
    if (::getcwd(buf.data(), buf.size()) != nullptr) return std::string(buf.data());
    if (errno != ERANGE) return Error("getcwd: " + systemErrorText(errno), errno);
    // Only ERANGE, a path too long for the buffer, leads here: 4096 bytes become 8192, then 16384.
    buf.resize(buf.size() * 2);
  }
}

}  // namespace px::pxgit
