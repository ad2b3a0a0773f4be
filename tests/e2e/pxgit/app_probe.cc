// Put in an application bundle as Contents/MacOS/Pendrix by the end-to-end tests: reports what it
// was started with, then becomes the program $PXPROBE_NEXT (the stand-in application) with the
// same arguments. With PXPROBE_FDS it appends its descriptors, as one line ("0 1 2"), to that
// file; with PXPROBE_STATE it writes its working directory and then each entry of its
// environment, each ended by a NUL byte, to that file.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

bool writeFile(const char* path, const std::string& text, int flags) {
  int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
  bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  if (fd >= 0) ::close(fd);
  return ok;
}

}  // namespace

int main(int, char** argv) {
  const char* fdsOut = std::getenv("PXPROBE_FDS");
  const char* stateOut = std::getenv("PXPROBE_STATE");
  const char* next = std::getenv("PXPROBE_NEXT");
  if (next == nullptr) return 2;
  if (fdsOut != nullptr) {
    std::vector<int> fds;
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) return 1;
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      int fd = std::atoi(e->d_name);
      if (fd != ::dirfd(dir)) fds.push_back(fd);
    }
    ::closedir(dir);
    std::sort(fds.begin(), fds.end());
    std::string line;
    for (int fd : fds) {
      if (!line.empty()) line += ' ';
      line += std::to_string(fd);
    }
    if (!writeFile(fdsOut, line + "\n", O_APPEND)) return 1;
  }
  if (stateOut != nullptr) {
    char cwd[4096];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return 1;
    std::string state = cwd;
    state.push_back('\0');
    for (char** e = environ; *e != nullptr; ++e) {
      state += *e;
      state.push_back('\0');
    }
    if (!writeFile(stateOut, state, O_TRUNC)) return 1;
  }
  ::execv(next, argv);
  std::perror(next);
  return 127;
}
