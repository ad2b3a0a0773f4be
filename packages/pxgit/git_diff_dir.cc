#include "packages/pxgit/git_diff_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "common/fd_unix.h"
#include "common/path.h"
#include "packages/pxgit/debug_log.h"
#include "packages/pxgit/lock_unix.h"
#include "packages/pxgit/owner_unix.h"

namespace px::pxgit {

namespace {

constexpr mode_t kPrivateDirMode = 0700;

// The length of path's lexical parent (path.substr(0, n)) without cleaning, or 0 when the first
// len bytes of path have no parent element to create.
size_t parentLength(std::string_view path, size_t len) {
  size_t end = len;
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string_view::npos) return 0;
  return slash == 0 ? 1 : slash;
}

// One copy of a path whose prefixes are handed to the system in place, so that neither stack nor
// memory grows with the depth.
class Prefixes {
 public:
  explicit Prefixes(const std::string& path) : buf_(path) {}
  // Calls f with the path cut to its first len bytes.
  template <class F>
  auto at(size_t len, F f) {
    const char saved = buf_[len];
    buf_[len] = '\0';
    auto r = f(buf_.c_str());
    buf_[len] = saved;
    return r;
  }

 private:
  std::string buf_;
};

// The directories of path that do not exist yet, as prefix lengths shallowest first, found by
// walking up to the nearest one that exists; nothing is made. A path that the system would refuse
// part of the way is refused here, before a single directory is made: one too long as a whole, or
// with a missing name longer than the nearest existing ancestor's file system allows. The error
// then names the part refused ("mkdir PART: file name too long").
Result<std::vector<size_t>> missingDirs(const std::string& path) {
  if (path.size() >= PATH_MAX) return sysError("mkdir", path, ENAMETOOLONG);
  Prefixes prefixes(path);
  std::vector<size_t> missing;
  std::optional<size_t> existing;
  for (size_t len = path.size();;) {
    struct stat st;
    // A name too long fails here too (ENAMETOOLONG), and counts as missing like any other failure.
    if (prefixes.at(len, [&st](const char* p) { return ::stat(p, &st); }) == 0) {
      if (!S_ISDIR(st.st_mode)) return sysError("mkdir", path.substr(0, len), ENOTDIR);
      existing = len;
      break;
    }
    missing.push_back(len);
    const size_t parent = parentLength(path, len);
    if (parent == 0 || parent == len) break;
    len = parent;
  }
  std::reverse(missing.begin(), missing.end());
  // New directories lie on the file system of the nearest existing one, whose limit applies.
  long nameMax = existing ? prefixes.at(*existing, [](const char* p) { return ::pathconf(p, _PC_NAME_MAX); })
                          : ::pathconf(".", _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = NAME_MAX;
  for (size_t len : missing) {
    size_t end = len;
    while (end > 1 && path[end - 1] == '/') --end;
    const size_t slash = path.rfind('/', end - 1);
    const size_t nameLength = slash == std::string::npos ? end : end - slash - 1;
    if (nameLength > static_cast<size_t>(nameMax)) return sysError("mkdir", path.substr(0, len), ENAMETOOLONG);
  }
  return missing;
}

// Makes the directories of path with the given prefix lengths, in that order, with 0700 less the
// umask. One that another process makes meanwhile (or a link to a directory) is accepted.
Error makeDirs(const std::string& path, const std::vector<size_t>& lengths) {
  Prefixes prefixes(path);
  for (size_t len : lengths) {
    const int err = prefixes.at(len, [](const char* p) {
      if (::mkdir(p, kPrivateDirMode) == 0) return 0;
      const int e = errno;
      struct stat st;
      return ::stat(p, &st) == 0 && S_ISDIR(st.st_mode) ? 0 : e;
    });
    if (err != 0) return sysError("mkdir", path.substr(0, len), err);
  }
  return Error();
}

bool isOld(const struct stat& st, int64_t nowSeconds) {
  return nowSeconds - static_cast<int64_t>(st.st_mtime) > kMaxStagedAgeSeconds;
}

struct Entry {
  uint32_t offset;  // into the name arena
  uint32_t length;
  unsigned char type;
};

}  // namespace

bool isOwnDir(const std::string& path) {
  std::string_view p = path;
  for (;;) {
    if (p.size() > 1 && p.back() == '/') {
      p.remove_suffix(1);
    } else if (p.size() > 2 && p.ends_with("/.")) {
      p.remove_suffix(2);
    } else {
      break;
    }
  }
  struct stat st;
  if (::lstat(std::string(p).c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  return isOwnedByCurrentUser(st);
}

Error prepareGitDiffDir(const std::string& tmpDir, const std::string& gitDiffDir) {
  Result<std::vector<size_t>> missing = missingDirs(gitDiffDir);
  if (!missing) return missing.error();
  // The product directory is found or made (with its missing ancestors, as on a first run) and
  // checked before anything is made inside it: a planted link or a stranger's directory, in a
  // shared temporary folder, is left exactly as it was.
  std::vector<size_t> outer = *missing;
  const bool makeGitDiffDir = !outer.empty() && outer.back() == gitDiffDir.size();
  if (makeGitDiffDir) outer.pop_back();
  if (Error err = makeDirs(gitDiffDir, outer)) return err;
  if (!isOwnDir(tmpDir)) return Error(tmpDir + " is not a directory owned by this user");
  if (makeGitDiffDir) {
    if (Error err = makeDirs(gitDiffDir, {gitDiffDir.size()})) return err;
  }
  if (!isOwnDir(gitDiffDir)) return Error(gitDiffDir + " is not a directory owned by this user");
  for (const std::string* dir : {&tmpDir, &gitDiffDir}) {
    if (::chmod(dir->c_str(), kPrivateDirMode) != 0) return sysError("chmod", *dir);
  }
  return Error();
}

Error cleanupOldGitDiffFiles(const std::string& gitDiffDir, int64_t nowSeconds, const CleanupPauses& pauses) {
  Result<UniqueFd> dirFd = openFd(gitDiffDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dirFd) return dirFd.error();
  // Removal happens only under the exclusive lock, taken without waiting. Then no copyFile holds
  // the shared one, none can take it until the directory is closed, and one that gave up waiting
  // for it never names an existing entry; so what this cleanup finds old right before removing it
  // is named in no link. Without the lock (a git command staging now, another cleanup, a file
  // system without such locks) the old copies are left to the next git command's cleanup.
  if (Error err = lockFile(dirFd->get())) return sysError("lock", gitDiffDir, err.sysErrno());
  if (pauses.afterLock) pauses.afterLock();
  DIR* dir = ::fdopendir(dirFd->get());
  if (dir == nullptr) return sysError("open", gitDiffDir);
  dirFd->release();  // owned by dir from here on; closedir drops the lock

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
  if (pauses.afterList) pauses.afterList();

  std::string name;
  for (const Entry& e : entries) {
    name.assign(nameOf(e));
    struct stat st;
    if (e.type == DT_DIR) continue;
    if (e.type == DT_UNKNOWN) {
      if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) continue;
    }
    // The time is read right before the removal, not when the names were listed.
    if (::fstatat(fd, name.c_str(), &st, 0) != 0) continue;
    if (!isOld(st, nowSeconds)) continue;
    if (pauses.afterAgeTest) pauses.afterAgeTest(name);
    // A failed removal is not reported; the debug line follows every attempt.
    ::unlinkat(fd, name.c_str(), 0);
    logDebug("Deleted old file: %s", name);
    if (pauses.afterRemove) pauses.afterRemove(name);
  }
  ::closedir(dir);
  return Error();
}

Error cleanupOldGitDiffFiles(const std::string& gitDiffDir) {
  return cleanupOldGitDiffFiles(gitDiffDir, static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace px::pxgit
