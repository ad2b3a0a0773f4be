#include "packages/pxgit/staging.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "common/fd_unix.h"
#include "common/path.h"
#include "packages/pxgit/copy_unix.h"
#include "packages/pxgit/lock_unix.h"
#include "packages/pxgit/sha1.h"

namespace px::pxgit {

namespace {

// git's object name for "no object yet", in SHA-1 and in SHA-256 repositories.
bool isWorkTreeHash(std::string_view hash) {
  return (hash.size() == 40 || hash.size() == 64) && hash.find_first_not_of('0') == std::string_view::npos;
}

// Copies larger than this are replaced without first comparing them.
constexpr off_t kCompareLimit = off_t{1} << 20;

// Reads up to size bytes at offset, leaving the file offset alone; fewer only at end of file. -1 on
// an error.
ssize_t readUpTo(int fd, char* buf, size_t size, off_t offset) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = retryOnEintr(
        [&] { return ::pread(fd, buf + got, size - got, offset + static_cast<off_t>(got)); });
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// True when destination is already our private staged copy holding exactly the bytes of src, in
// which case its modification time is set to now (the age cleanup counts from there) and it is
// kept. Replacing it would free its blocks and allocate new ones for the same bytes, which costs
// more than the whole rest of a call; and equal bytes are the common case, since an object hash
// always names the same content and a work-tree file is often diffed again unchanged. Reads with
// pread, so src stays at its start for the copy. Any doubt answers false: the copy is made.
bool keepIdenticalCopy(int src, const std::string& destination, const CopyPauses& pauses) {
  struct stat srcStat;
  if (::fstat(src, &srcStat) != 0 || !S_ISREG(srcStat.st_mode) || srcStat.st_size > kCompareLimit) {
    return false;
  }
  Result<UniqueFd> dst = openFd(destination, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!dst) return false;
  struct stat dstStat;
  if (::fstat(dst->get(), &dstStat) != 0 || !S_ISREG(dstStat.st_mode) || dstStat.st_uid != ::getuid() ||
      (dstStat.st_mode & 07777) != 0600 || dstStat.st_size != srcStat.st_size) {
    return false;
  }
  constexpr size_t kChunk = 64 * 1024;
  std::unique_ptr<char[]> a(new char[kChunk]), b(new char[kChunk]);
  for (off_t offset = 0;; offset += static_cast<off_t>(kChunk)) {
    ssize_t n = readUpTo(src, a.get(), kChunk, offset);
    ssize_t m = readUpTo(dst->get(), b.get(), kChunk, offset);
    if (n < 0 || n != m || std::memcmp(a.get(), b.get(), static_cast<size_t>(n)) != 0) return false;
    if (static_cast<size_t>(n) < kChunk) break;
  }
  if (pauses.beforeRefresh) pauses.beforeRefresh();
  if (::futimens(dst->get(), nullptr) != 0) return false;
  // No cleanup removes it meanwhile (one removes only under the exclusive lock), but someone else
  // may have removed or replaced it since it was opened: keep it only if the name still leads to it.
  struct stat named;
  return ::lstat(destination.c_str(), &named) == 0 && named.st_dev == dstStat.st_dev &&
         named.st_ino == dstStat.st_ino;
}

void removeKeepingErrno(const std::string& path) {
  const int saved = errno;
  ::unlink(path.c_str());
  errno = saved;
}

enum class StagingLock {
  held,         // no cleanup runs until it is released
  contended,    // a cleanup has held the directory all the while (running, stopped or stuck)
  unsupported,  // the file system has no such locks, so no cleanup can hold one either
};

// Asks for the shared lock on the directory until deadline, after pauses that grow from 1 ms to
// 50 ms (at least once); it never waits inside the system, where a stopped holder would keep it
// for good.
StagingLock takeStagingLock(int dirFd, LockDeadline deadline) {
  using Clock = std::chrono::steady_clock;
  for (std::chrono::milliseconds pause{1};; pause = std::min(pause * 2, std::chrono::milliseconds{50})) {
    Error err = tryLockFileShared(dirFd);
    if (!err) return StagingLock::held;
    // Running out of lock records is a passing shortage; other errors mean no locks on this file
    // system.
    if (err.sysErrno() != EWOULDBLOCK && err.sysErrno() != ENOLCK) return StagingLock::unsupported;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return StagingLock::contended;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
  }
}

// Writes the copy to a new private file "NAME-XXXXXX" and returns its name. The cleanup that holds
// the directory may have found what name holds old and be about to remove it, whatever is renamed
// there or refreshed meanwhile; a name that did not exist a moment ago it has not found old, and
// it reads each time right before removing.
Result<std::string> stageUnderNewName(int src, const std::string& source, const std::string& gitDiffDir,
                                      const std::string& name) {
  const std::string destination = gitDiffDir + "/" + name;
  std::string path = destination + "-XXXXXX";
  UniqueFd out(::mkostemp(path.data(), O_CLOEXEC));
  if (!out) return sysError("open", destination);
  Error err = copyFileContents(src, out.get(), source, destination);
  out.reset();
  if (err) {
    removeKeepingErrno(path);
    return err;
  }
  return path.substr(gitDiffDir.size() + 1);
}

}  // namespace

bool isEmpty(std::string_view hash) { return hash == "."; }

bool isStagedName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

std::string getTempFileIdentifier(std::string_view file, std::string_view hash,
                                  const std::optional<std::string>& workingDir) {
  if (!isWorkTreeHash(hash)) return std::string(hash);
  if (!file.empty() && file.front() != '/' && workingDir) {
    return sha1Hex(joinPath({*workingDir, file}));
  }
  return sha1Hex(file);
}

Result<std::string> copyFile(const std::string& source, const std::string& gitDiffDir, const std::string& name) {
  return copyFile(source, gitDiffDir, name, std::chrono::steady_clock::now() + kStagingLockWait);
}

Result<std::string> copyFile(const std::string& source, const std::string& gitDiffDir, const std::string& name,
                             LockDeadline lockDeadline, const CopyPauses& pauses) {
  // A name from a hash argument such as "../x" would lead out of the directory.
  if (!isStagedName(name)) return sysError("open", gitDiffDir + "/" + name, EINVAL);
  const std::string destination = gitDiffDir + "/" + name;
  Result<UniqueFd> dirFd = openFd(gitDiffDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dirFd) return sysError("open", destination, dirFd.error().sysErrno());
  const StagingLock lock = takeStagingLock(dirFd->get(), lockDeadline);  // released when dirFd closes
  Result<UniqueFd> in = openFd(source, O_RDONLY);
  if (!in) return in.error();
  if (lock == StagingLock::contended) return stageUnderNewName(in->get(), source, gitDiffDir, name);
  if (keepIdenticalCopy(in->get(), destination, pauses)) return name;

  // The leading dot and the suffix keep the name apart from object hashes and digests. A leftover
  // (after a crash) is fresh now and old in a day, when the age cleanup removes it like any copy.
  std::string tempPath = gitDiffDir + "/." + name + ".tmp-XXXXXX";
  UniqueFd out(::mkostemp(tempPath.data(), O_CLOEXEC));
  if (!out) return sysError("open", destination);

  Error err = copyFileContents(in->get(), out.get(), source, destination);
  out.reset();
  if (!err && ::rename(tempPath.c_str(), destination.c_str()) != 0) err = sysError("rename", destination);
  if (err) {
    removeKeepingErrno(tempPath);
    return err;
  }
  return name;
}

}  // namespace px::pxgit
