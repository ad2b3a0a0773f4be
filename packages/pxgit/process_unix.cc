#include "packages/pxgit/process_unix.h"

#include <fcntl.h>
#include <signal.h>

namespace px::pxgit {

void setupProcessGroup(posix_spawnattr_t* attr) {
  // Its own process group, so a ctrl-c in the terminal that ran git does not reach the application.
  short flags = 0;
  posix_spawnattr_getflags(attr, &flags);
  posix_spawnattr_setflags(attr, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
  posix_spawnattr_setpgroup(attr, 0);
}

Error startDetached(const std::string& path, const std::vector<std::string>& argv,
                    const std::vector<std::string>& environment, const char* workingDir) {
  posix_spawn_file_actions_t actions;
  if (int rc = posix_spawn_file_actions_init(&actions); rc != 0) return sysError("posix_spawn", path, rc);
  posix_spawnattr_t attr;
  if (int rc = posix_spawnattr_init(&attr); rc != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return sysError("posix_spawn", path, rc);
  }
  int rc = 0;
  for (int fd = 0; fd <= 2 && rc == 0; ++fd) {
    rc = posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  }
  // The directory is entered in the child, before the exec: glibc 2.29 and macOS 10.15 have it.
  if (rc == 0 && workingDir != nullptr) rc = posix_spawn_file_actions_addchdir_np(&actions, workingDir);
#ifndef __APPLE__
  // Ours are close-on-exec, but git, a shell or an editor may have handed us descriptors that are
  // not (a pipe on 3 would keep `| cat` waiting until the application quits): only 0, 1 and 2
  // reach the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  // Every descriptor not named in the file actions is closed in the child, inherited ones too:
  // only 0, 1 and 2 reach it.
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = posix_spawnattr_setflags(&attr, flags);
  if (rc == 0) setupProcessGroup(&attr);

  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = -1;
  if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return sysError("posix_spawn", path, rc);
  return Error();
}

}  // namespace px::pxgit
