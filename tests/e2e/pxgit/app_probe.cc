// Put in an application bundle as Contents/MacOS/Pendrix by the end-to-end tests: appends the
// descriptors it was started with, as one line ("0 1 2"), to $PXPROBE_FDS, then becomes the program
// $PXPROBE_NEXT (the stand-in application) with the same arguments.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int, char** argv) {
  const char* out = std::getenv("PXPROBE_FDS");
  const char* next = std::getenv("PXPROBE_NEXT");
  if (out == nullptr || next == nullptr) return 2;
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
  line += "\n";
  int fd = ::open(out, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  ::close(fd);
  ::execv(next, argv);
  std::perror(next);
  return 127;
}
