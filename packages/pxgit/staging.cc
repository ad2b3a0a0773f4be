#include "packages/pxgit/staging.h"

#include <fcntl.h>
#include <sys/random.h>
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

// True when name in dirFd (not followed) is the file whose status is opened, and still linked.
bool sameFile(int dirFd, const std::string& name, const struct stat& opened) {
  struct stat named;
  return ::fstatat(dirFd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == opened.st_dev &&
         named.st_ino == opened.st_ino;
}

// True when name in dirFd is already our private staged copy holding exactly the bytes of src, in
// which case its modification time is set to now (the age cleanup counts from there) and it is
// kept. Replacing it would free its blocks and allocate new ones for the same bytes, which costs
// more than the whole rest of a call; and equal bytes are the common case, since an object hash
// always names the same content and a work-tree file is often diffed again unchanged. Reads with
// pread, so src stays at its start for the copy. Any doubt answers false: the copy is made.
bool keepIdenticalCopy(int src, int dirFd, const std::string& name, const CopyPauses& pauses) {
  struct stat srcStat;
  if (::fstat(src, &srcStat) != 0 || !S_ISREG(srcStat.st_mode) || srcStat.st_size > kCompareLimit) {
    return false;
  }
  Result<UniqueFd> dst = openFdAt(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK, 0, name);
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
  return sameFile(dirFd, name, dstStat);
}

struct NewFile {
  UniqueFd fd;
  std::string name;
};

// A new private (0600) file in dirFd named prefix and six random letters or digits; "open DEST:
// reason" on failure.
Result<NewFile> createNewFile(int dirFd, const std::string& prefix, const std::string& destination) {
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  uint64_t bits = 0;
  if (::getentropy(&bits, sizeof bits) != 0) {
    bits = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<uint64_t>(::getpid()) << 32);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) {
      name.push_back(kLetters[bits % (sizeof kLetters - 1)]);
      bits /= sizeof kLetters - 1;
    }
    int fd = retryOnEintr([&] {
      return ::openat(dirFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    });
    if (fd >= 0) return NewFile{UniqueFd(fd), std::move(name)};
    if (errno != EEXIST) return sysError("open", destination);
    // Another name: stir what is left with the attempt, as a linear congruential step.
    bits = bits * 6364136223846793005u + 1442695040888963407u + static_cast<uint64_t>(attempt);
  }
  return sysError("open", destination, EEXIST);
}

void removeKeepingErrno(int dirFd, const std::string& name) {
  const int saved = errno;
  ::unlinkat(dirFd, name.c_str(), 0);
  errno = saved;
}

// Asks for the shared lock on the directory until deadline, after pauses that grow from 1 ms to
// 50 ms (at least once), but only while another process holds it: any other failure is answered at
// once. It never waits inside the system, where a stopped holder would keep it for good.
LockAnswer takeStagingLock(int dirFd, LockDeadline deadline) {
  using Clock = std::chrono::steady_clock;
  for (std::chrono::milliseconds pause{1};; pause = std::min(pause * 2, std::chrono::milliseconds{50})) {
    const LockAnswer answer = lockAnswer(tryLockFileShared(dirFd));
    if (answer != LockAnswer::kHeld) return answer;
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return answer;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
  }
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

Staging::Staging(int gitDiffDirFd, std::string gitDiffDir, LockDeadline lockDeadline, CopyPauses pauses)
    : dirFd_(gitDiffDirFd), dir_(std::move(gitDiffDir)), lockDeadline_(lockDeadline), pauses_(std::move(pauses)) {}

Result<std::string> Staging::copy(const std::string& source, const std::string& name) {
  const std::string destination = dir_ + "/" + name;
  // A name from a hash argument such as "../x" would lead out of the directory.
  if (!isStagedName(name)) return sysError("open", destination, EINVAL);
  if (lock_ == Lock::kNotYet) {
    // The lock is on a description of its own, so that it is this object's to hold and to drop.
    Result<UniqueFd> own = openFdAt(dirFd_, ".", O_RDONLY | O_DIRECTORY, 0, destination);
    if (!own) return own.error();
    lockFd_ = std::move(*own);
    lock_ = takeStagingLock(lockFd_.get(), lockDeadline_) == LockAnswer::kLocked ? Lock::kShared : Lock::kNone;
    if (lock_ == Lock::kNone) lockFd_.reset();
  }
  Result<UniqueFd> in = openFd(source, O_RDONLY);
  if (!in) return in.error();
  return lock_ == Lock::kShared ? copyUnderLock(in->get(), source, name) : copyUnderNewName(in->get(), source, name);
}

Result<std::string> Staging::copyUnderLock(int src, const std::string& source, const std::string& name) {
  const std::string destination = dir_ + "/" + name;
  if (!keepIdenticalCopy(src, dirFd_, name, pauses_)) {
    // The leading dot and the suffix keep the name apart from object hashes and digests. A leftover
    // (after a crash) is fresh now and old in a day, when the age cleanup removes it like any copy.
    Result<NewFile> out = createNewFile(dirFd_, "." + name + ".tmp-", destination);
    if (!out) return out.error();
    Error err = copyFileContents(src, out->fd.get(), source, destination);
    if (!err && pauses_.beforeRename) pauses_.beforeRename();
    // Written a moment ago, unless this run was stopped meanwhile: whoever named this copy before
    // must not see it turn old under them as it is put in place.
    if (!err) (void)::futimens(out->fd.get(), nullptr);
    if (!err && ::renameat(dirFd_, out->name.c_str(), dirFd_, name.c_str()) != 0) err = sysError("rename", destination);
    if (err) {
      removeKeepingErrno(dirFd_, out->name);
      return err;
    }
  }
  sharedNames_.push_back(name);
  return name;
}

// A cleanup may hold the directory and be about to remove what name holds, whatever is renamed
// there or refreshed meanwhile; a name that did not exist a moment ago it has not found old. The
// file's own shared lock keeps every cleanup off it until handedOver() has made it fresh.
Result<std::string> Staging::copyUnderNewName(int src, const std::string& source, const std::string& name) {
  const std::string destination = dir_ + "/" + name;
  for (int attempt = 0; attempt < 3; ++attempt) {
    Result<NewFile> out = createNewFile(dirFd_, name + "-", destination);
    if (!out) return out.error();
    if (pauses_.beforeLock) pauses_.beforeLock();
    const LockAnswer answer = lockAnswer(tryLockFileShared(out->fd.get()));
    struct stat opened;
    // Held, or gone: this run was stopped between making the file and locking it, long enough for a
    // cleanup to find it old. Then it is that cleanup's, and the copy goes to another new name.
    if (answer == LockAnswer::kHeld ||
        (answer == LockAnswer::kLocked &&
         (::fstat(out->fd.get(), &opened) != 0 || !sameFile(dirFd_, out->name, opened)))) {
      continue;
    }
    if (Error err = copyFileContents(src, out->fd.get(), source, destination)) {
      removeKeepingErrno(dirFd_, out->name);
      return err;
    }
    writeOnce_.push_back({std::move(out->fd), out->name});
    return writeOnce_.back().name;
  }
  return sysError("open", destination, EAGAIN);
}

void Staging::handedOver() {
  for (const std::string& name : sharedNames_) ::utimensat(dirFd_, name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  for (const WriteOnce& copy : writeOnce_) ::futimens(copy.fd.get(), nullptr);
}

Result<std::string> copyFile(const std::string& source, const std::string& gitDiffDir, const std::string& name,
                             LockDeadline lockDeadline, const CopyPauses& pauses) {
  Result<UniqueFd> dir = openFd(gitDiffDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (!dir) return sysError("open", gitDiffDir + "/" + name, dir.error().sysErrno());
  Staging staging(dir->get(), gitDiffDir, lockDeadline, pauses);
  Result<std::string> staged = staging.copy(source, name);
  staging.handedOver();
  return staged;
}

Result<std::string> copyFile(const std::string& source, const std::string& gitDiffDir, const std::string& name) {
  return copyFile(source, gitDiffDir, name, std::chrono::steady_clock::now() + kStagingLockWait);
}

}  // namespace px::pxgit
