#include "packages/pxgit/copy_unix.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "common/fd_unix.h"

namespace px::pxgit {

namespace {

Error readWriteLoop(int src, int dst, std::string_view srcName, std::string_view dstName) {
  constexpr size_t kBufferSize = 1 << 17;
  std::unique_ptr<char[]> buf(new char[kBufferSize]);
  for (;;) {
    ssize_t n = retryOnEintr([&] { return ::read(src, buf.get(), kBufferSize); });
    if (n < 0) return sysError("read", srcName);
    if (n == 0) return Error();
    if (Error err = writeAll(dst, std::string_view(buf.get(), static_cast<size_t>(n)), dstName)) return err;
  }
}

#ifndef __APPLE__
// Errors of copy_file_range that mean "not between these two files", not a failed copy.
bool needsFallback(int err) {
  return err == EXDEV || err == ENOSYS || err == EINVAL || err == EOPNOTSUPP || err == EBADF ||
         err == ETXTBSY || err == EPERM || err == ENOTSUP;
}

// Errors that belong to the destination side.
bool isWriteSideError(int err) { return err == ENOSPC || err == EDQUOT || err == EFBIG || err == EROFS; }
#endif

}  // namespace

Error copyFileContents(int src, int dst, std::string_view srcName, std::string_view dstName) {
#ifdef __APPLE__
  return readWriteLoop(src, dst, srcName, dstName);
#else
  // In-kernel copy (reflinks or server-side copy where the file system has them); the offsets of
  // both files advance, so the fallback continues where it stopped.
  constexpr size_t kChunk = size_t{1} << 30;
  for (bool first = true;; first = false) {
    ssize_t n = retryOnEintr([&] { return ::copy_file_range(src, nullptr, dst, nullptr, kChunk, 0); });
    // Some pseudo files report a size of 0 yet have bytes to read: confirm an empty first answer.
    if (n == 0) return first ? readWriteLoop(src, dst, srcName, dstName) : Error();
    if (n > 0) continue;
    const int err = errno;
    if (needsFallback(err)) return readWriteLoop(src, dst, srcName, dstName);
    if (isWriteSideError(err)) return sysError("write", dstName, err);
    return sysError("read", srcName, err);
  }
#endif
}

}  // namespace px::pxgit
