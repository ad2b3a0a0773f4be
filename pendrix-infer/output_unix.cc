#include "pendrix-infer/output_unix.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace px::infer {

void widenOutputPipe(int fd) {
#if defined(__linux__) && defined(F_SETPIPE_SZ)
  // A snapshot line is as long as the whole answer so far. With the default 64 KiB pipe each such
  // line is handed over in pieces, the reader and we taking turns; a buffer of 1 MiB (the limit an
  // unprivileged process may ask for by default) lets us prepare the next line meanwhile.
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) return;
  (void)::fcntl(fd, F_SETPIPE_SZ, 1 << 20);
#else
  // macOS grows a pipe's buffer by itself while a writer keeps it full; there is nothing to set.
  (void)fd;
#endif
}

}  // namespace px::infer
