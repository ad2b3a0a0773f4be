#include "pendrix-infer/memory_unix.h"

#if !defined(__APPLE__)
#include <malloc.h>
#endif

namespace px::infer {

void keepLargeBlocksForReuse() {
#ifdef __APPLE__
  // The system allocator keeps large freed regions in its own magazines; nothing to set.
#else
  // Each snapshot line is as long as the whole answer so far. With glibc's defaults every such
  // block is mapped or the heap trimmed after each line, so every line pays for fresh zeroed pages
  // (several times the cost of writing it). Blocks up to 32 MiB come from the heap and up to
  // 64 MiB of free memory stays there; larger blocks are mapped as usual.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
}

}  // namespace px::infer
