#include "packages/pxgit/git_diff_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <string_view>
#include <vector>

#include "common/fd_unix.h"
#include "common/path.h"
#include "packages/pxgit/debug_log.h"
#include "packages/pxgit/owner_unix.h"

namespace px::pxgit {

namespace {

constexpr mode_t kPrivateDirMode = 0700;

// The lexical parent without cleaning, or "" when path has no parent element to create.
std::string parentForCreate(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

Error mkdirAll(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return sysError("mkdir", path, ENOTDIR);
  }
  std::string parent = parentForCreate(path);
  if (!parent.empty() && parent != path) {
    if (Error err = mkdirAll(parent)) return err;
  }
  if (::mkdir(path.c_str(), kPrivateDirMode) != 0) {
    const int err = errno;
    // Someone else may have made it in the meantime; any directory (or link to one) will do.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Error();
    return sysError("mkdir", path, err);
  }
  return Error();
}

struct Entry {
  uint32_t offset;  // into the name arena
  uint32_t length;
  unsigned char type;
};

}  // namespace

bool isOwnDir(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  return isOwnedByCurrentUser(st);
}

Error prepareGitDiffDir(const std::string& tmpDir, const std::string& gitDiffDir) {
  if (Error err = mkdirAll(gitDiffDir)) return err;
  for (const std::string* dir : {&tmpDir, &gitDiffDir}) {
    if (!isOwnDir(*dir)) return Error(*dir + " is not a directory owned by this user");
  }
  for (const std::string* dir : {&tmpDir, &gitDiffDir}) {
    if (::chmod(dir->c_str(), kPrivateDirMode) != 0) return sysError("chmod", *dir);
  }
  return Error();
}

Error cleanupOldGitDiffFiles(const std::string& gitDiffDir, int64_t nowSeconds) {
  Result<UniqueFd> dirFd = openFd(gitDiffDir, O_RDONLY | O_DIRECTORY);
  if (!dirFd) return dirFd.error();
  DIR* dir = ::fdopendir(dirFd->get());
  if (dir == nullptr) return sysError("open", gitDiffDir);
  dirFd->release();  // owned by dir from here on

  // One pass over the directory into a single name arena, so that sorting 100,000 names moves
  // small records instead of strings.
  std::string arena;
  std::vector<Entry> entries;
  errno = 0;
  while (dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({static_cast<uint32_t>(arena.size()), static_cast<uint32_t>(name.size()), d->d_type});
    arena.append(name);
  }
  if (errno != 0) {
    Error err = sysError("read", gitDiffDir);
    ::closedir(dir);
    return err;
  }
  const int fd = ::dirfd(dir);
  auto nameOf = [&arena](const Entry& e) { return std::string_view(arena).substr(e.offset, e.length); };
  std::sort(entries.begin(), entries.end(),
            [&](const Entry& a, const Entry& b) { return nameOf(a) < nameOf(b); });

  std::string name;
  for (const Entry& e : entries) {
    name.assign(nameOf(e));
    struct stat st;
    if (e.type == DT_DIR) continue;
    if (e.type == DT_UNKNOWN) {
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) continue;
    }
    if (::fstatat(fd, name.c_str(), &st, 0) != 0) continue;
    const int64_t age = nowSeconds - static_cast<int64_t>(st.st_mtime);
    if (age <= kMaxStagedAgeSeconds) continue;
    // A failed removal is not reported; the debug line follows every attempt.
    ::unlinkat(fd, name.c_str(), 0);
    logDebug("Deleted old file: %s", name);
  }
  ::closedir(dir);
  return Error();
}

Error cleanupOldGitDiffFiles(const std::string& gitDiffDir) {
  return cleanupOldGitDiffFiles(gitDiffDir, static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace px::pxgit
