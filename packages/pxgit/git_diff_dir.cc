#include "packages/pxgit/git_diff_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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
// umask, and adds each one it made to made. One that another process makes meanwhile (or a link to
// a directory) is accepted.
Error makeDirs(const std::string& path, const std::vector<size_t>& lengths, std::vector<size_t>& made) {
  Prefixes prefixes(path);
  for (size_t len : lengths) {
    const int err = prefixes.at(len, [](const char* p) {
      if (::mkdir(p, kPrivateDirMode) == 0) return 0;
      const int e = errno;
      struct stat st;
      return ::stat(p, &st) == 0 && S_ISDIR(st.st_mode) ? -1 : e;
    });
    if (err > 0) return sysError("mkdir", path.substr(0, len), err);
    if (err == 0) made.push_back(len);
  }
  return Error();
}

// Removes again, deepest first, the (still empty) directories that makeDirs made.
void removeMade(const std::string& path, const std::vector<size_t>& made) {
  Prefixes prefixes(path);
  for (auto len = made.rbegin(); len != made.rend(); ++len) {
    prefixes.at(*len, [](const char* p) { return ::rmdir(p); });
  }
}

// Trailing "/" and "/." are dropped: with them the system would follow a final link.
std::string withoutTrailingSlash(const std::string& path) {
  std::string_view p = path;
  for (;;) {
    if (p.size() > 1 && p.back() == '/') {
      p.remove_suffix(1);
    } else if (p.size() > 2 && p.ends_with("/.")) {
      p.remove_suffix(2);
    } else {
      return std::string(p);
    }
  }
}

// Opens name in dirFd (AT_FDCWD: a path) as a directory without following a final link, and keeps
// it only when it is a directory of the real user's. What is not (a link, a file, a stranger's
// directory, nothing at all) is "PATH is not a directory owned by this user"; one that is there but
// cannot be opened gives the open error.
Result<UniqueFd> openOwnDir(int dirFd, const std::string& name, const std::string& path) {
  Result<UniqueFd> fd = openFdAt(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK, 0, path);
  struct stat st;
  if (fd && ::fstat(fd->get(), &st) == 0 && S_ISDIR(st.st_mode) && isOwnedByCurrentUser(st)) return fd;
  const int err = fd ? 0 : fd.error().sysErrno();
  if (err != 0 && err != ENOENT && err != ELOOP && err != ENOTDIR) return fd.error();
  return Error(path + " is not a directory owned by this user");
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
  struct stat st;
  if (::lstat(withoutTrailingSlash(path).c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) return false;
  return isOwnedByCurrentUser(st);
}

Result<GitDiffDirs> prepareGitDiffDir(const std::string& tmpDir, const std::string& gitDiffDir) {
  Result<std::vector<size_t>> missing = missingDirs(gitDiffDir);
  if (!missing) return missing.error();
  // The product directory is found or made (with its missing ancestors, as on a first run) and
  // checked before anything is made inside it: a planted link or a stranger's directory, in a
  // shared temporary folder, is left exactly as it was.
  std::vector<size_t> outer = *missing;
  if (!outer.empty() && outer.back() == gitDiffDir.size()) outer.pop_back();
  std::vector<size_t> made;
  bool madeGitDiff = false;
  GitDiffDirs dirs;
  Error err = [&]() -> Error {
    if (Error e = makeDirs(gitDiffDir, outer, made)) return e;
    Result<UniqueFd> product = openOwnDir(AT_FDCWD, withoutTrailingSlash(tmpDir), tmpDir);
    if (!product) return product.error();
    dirs.product = std::move(*product);
    // Before anything is made in it: made under a umask such as 0222 it could not be written into.
    if (::fchmod(dirs.product.get(), kPrivateDirMode) != 0) return sysError("chmod", tmpDir);
    if (::mkdirat(dirs.product.get(), "git-diff", kPrivateDirMode) == 0) {
      madeGitDiff = true;
    } else if (errno != EEXIST) {
      return sysError("mkdir", gitDiffDir);
    }
    Result<UniqueFd> gitDiff = openOwnDir(dirs.product.get(), "git-diff", gitDiffDir);
    if (!gitDiff) return gitDiff.error();
    dirs.gitDiff = std::move(*gitDiff);
    if (::fchmod(dirs.gitDiff.get(), kPrivateDirMode) != 0) return sysError("chmod", gitDiffDir);
    return Error();
  }();
  if (!err) return dirs;
  // Refused: what this run made goes again, the git diff directory through the checked product
  // directory.
  dirs.gitDiff.reset();
  if (madeGitDiff) ::unlinkat(dirs.product.get(), "git-diff", AT_REMOVEDIR);
  dirs.product.reset();
  removeMade(gitDiffDir, made);
  return err;
}

bool isWriteOnceName(std::string_view name) {
  constexpr size_t kSuffix = 7;  // "-XXXXXX"
  // A leading dot is a temporary file's, written under the directory's lock.
  if (name.size() <= kSuffix || name.front() == '.' || name[name.size() - kSuffix] != '-') return false;
  for (char c : name.substr(name.size() - kSuffix + 1)) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

namespace {

// Removes the write-once copy name of dirFd, found old, when the cleanup gets its exclusive lock
// and it is still old then, and still the file of that name; the run that wrote it holds the shared
// one until its time counts from its hand-over. Where lock calls fail there is no telling, and it
// goes once it is still old: only its own run ever sets its time, so an old one was left behind by
// a run that ended (or that has been stopped for a day in the middle of its hand-over). False when
// it was left alone.
bool removeWriteOnceCopy(int dirFd, const std::string& name, int64_t nowSeconds, bool mayRemoveShared) {
  Result<UniqueFd> fd = openFdAt(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0, name);
  if (!fd) {
    // A link of that name is no copy of a run's: it goes with the shared names.
    if (fd.error().sysErrno() != ELOOP || !mayRemoveShared) return false;
    ::unlinkat(dirFd, name.c_str(), 0);
    return true;
  }
  if (lockAnswer(lockFile(fd->get())) == LockAnswer::kHeld) return false;
  // Read again now that it is locked (or could not be): its run may have handed it over meanwhile.
  struct stat opened, named;
  if (::fstat(fd->get(), &opened) != 0 || !isOld(opened, nowSeconds) ||
      ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != opened.st_dev ||
      named.st_ino != opened.st_ino) {
    return false;
  }
  ::unlinkat(dirFd, name.c_str(), 0);
  return true;  // the lock goes with fd, after the removal
}

}  // namespace

Error cleanupOldGitDiffFiles(int dirFd, const std::string& gitDiffDir, int64_t nowSeconds,
                             const CleanupPauses& pauses) {
  // A description of its own: the lock belongs to it, and closedir ends both.
  Result<UniqueFd> own = openFdAt(dirFd, ".", O_RDONLY | O_DIRECTORY, 0, gitDiffDir);
  if (!own) return own.error();
  // Copies under shared names are removed only under the exclusive lock, taken without waiting.
  // Then no run holds the shared one, none can take it until the directory is closed, and one that
  // could not get it never names a shared name; so what this cleanup finds old right before
  // removing it is named in no link handed over within a day. While a run stages (or another
  // cleanup runs) everything is left to the next git command's cleanup. Where lock calls fail,
  // only the write-once copies can go.
  const Error lockError = lockFile(own->get());
  const LockAnswer answer = lockAnswer(lockError);
  if (answer == LockAnswer::kHeld) return sysError("lock", gitDiffDir, lockError.sysErrno());
  const bool mayRemoveShared = answer == LockAnswer::kLocked;
  if (pauses.afterLock) pauses.afterLock();
  DIR* dir = ::fdopendir(own->get());
  if (dir == nullptr) return sysError("open", gitDiffDir);
  own->release();  // owned by dir from here on; closedir drops the lock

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
    const bool writeOnce = isWriteOnceName(name);
    if (!mayRemoveShared && !writeOnce) continue;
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
    if (writeOnce) {
      if (!removeWriteOnceCopy(fd, name, nowSeconds, mayRemoveShared)) continue;
    } else {
      ::unlinkat(fd, name.c_str(), 0);
    }
    logDebug("Deleted old file: %s", name);
    if (pauses.afterRemove) pauses.afterRemove(name);
  }
  ::closedir(dir);
  return Error();
}

Error cleanupOldGitDiffFiles(int dirFd, const std::string& gitDiffDir) {
  return cleanupOldGitDiffFiles(dirFd, gitDiffDir, static_cast<int64_t>(std::time(nullptr)));
}

}  // namespace px::pxgit
