// Runs a program with some of its system calls failing with a given error, the way a file system
// without locks, an NFS client without a lock manager or a kernel short of lock records answers: a
// seccomp filter, which also holds for a statically linked program and is passed on to its
// children. Linux only; a test-only tool.
//
//   pxgit_inject_errno SYSCALL ERRNO [SYSCALL ERRNO ...] -- PROGRAM [ARG ...]
//
// SYSCALL: flock, fchmod or chmod (chmod and fchmodat together). ERRNO: ENOMEM, ENOLCK, EINVAL,
// EOPNOTSUPP, EPERM or EIO.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
#error "pxgit_inject_errno knows x86_64 and aarch64 only"
#endif

struct Named {
  std::string_view name;
  std::vector<int> values;
};

std::vector<int> lookUp(std::string_view name, const std::vector<Named>& table) {
  for (const Named& n : table) {
    if (n.name == name) return n.values;
  }
  return {};
}

int usage(const char* why) {
  std::fprintf(stderr, "pxgit_inject_errno: %s\n", why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<Named> syscalls = {
      {"flock", {__NR_flock}},
      {"fchmod", {__NR_fchmod}},
#ifdef __NR_chmod
      {"chmod", {__NR_chmod, __NR_fchmodat}},
#else
      {"chmod", {__NR_fchmodat}},
#endif
  };
  const std::vector<Named> errnos = {{"ENOMEM", {ENOMEM}}, {"ENOLCK", {ENOLCK}},         {"EINVAL", {EINVAL}},
                                     {"EOPNOTSUPP", {EOPNOTSUPP}}, {"EPERM", {EPERM}}, {"EIO", {EIO}}};
  std::vector<sock_filter> filter = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
  };
  int i = 1;
  for (; i + 1 < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
    std::vector<int> numbers = lookUp(argv[i], syscalls);
    std::vector<int> err = lookUp(argv[i + 1], errnos);
    if (numbers.empty() || err.empty()) return usage("unknown system call or error");
    for (int nr : numbers) {
      filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(nr), 0, 1));
      filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err[0]) & SECCOMP_RET_DATA)));
    }
  }
  if (i + 1 >= argc || std::strcmp(argv[i], "--") != 0) return usage("SYSCALL ERRNO ... -- PROGRAM [ARG ...]");
  filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    std::perror("pxgit_inject_errno: seccomp");
    return 2;
  }
  ::execv(argv[i + 1], argv + i + 1);
  std::perror("pxgit_inject_errno: execv");
  return 2;
}
