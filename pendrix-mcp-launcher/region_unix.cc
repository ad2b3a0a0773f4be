// The launcher's memory: one region, handed out front to back and never given back.
//
// pendrix-mcp allocates only while it reads and parses the registration, then ends in execve or
// exit; nothing it frees would be used again before that. So operator new takes the next bytes
// of one reserved region and operator delete returns nothing. What that saves is page faults:
// each freshly touched 4 KiB page of ordinary heap costs a fault, several hundred of them for a
// registration of 1 MiB; on Linux the region asks for huge pages, a handful of faults for the
// same bytes. A request that does not fit the region falls back to malloc.
//
// Only the pendrix-mcp executable links this unit: not the tests, and not a sanitizer build,
// whose allocator must see every allocation.
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t kRegionBytes = size_t{64} << 20;  // address space only; pages come on first touch
constexpr size_t kHugePageBytes = size_t{2} << 20;

char* next_ = nullptr;
char* start_ = nullptr;
char* end_ = nullptr;
bool reserved_ = false;

// Asks the kernel to back the range with huge pages where it can; a hint only.
void adviseHugePages(char* start, size_t length) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  ::madvise(start, length, MADV_HUGEPAGE);
#else
  // macOS has no such advice for anonymous memory; the region still spares the allocator's work.
  (void)start;
  (void)length;
#endif
}

void reserveRegion() {
  reserved_ = true;
  void* p = ::mmap(nullptr, kRegionBytes + kHugePageBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  // Huge pages need huge-page alignment.
  auto address = reinterpret_cast<uintptr_t>(p);
  address = (address + kHugePageBytes - 1) & ~(uintptr_t{kHugePageBytes} - 1);
  start_ = next_ = reinterpret_cast<char*>(address);
  end_ = start_ + kRegionBytes;
  adviseHugePages(start_, kRegionBytes);
}

void* allocate(size_t size, size_t alignment) {
  if (!reserved_) reserveRegion();
  if (alignment < alignof(std::max_align_t)) alignment = alignof(std::max_align_t);
  if (next_ != nullptr) {
    auto at = (reinterpret_cast<uintptr_t>(next_) + alignment - 1) & ~(uintptr_t{alignment} - 1);
    auto* p = reinterpret_cast<char*>(at);
    if (p <= end_ && size <= static_cast<size_t>(end_ - p)) {
      next_ = p + size;
      return p;
    }
  }
  size_t rounded = (size + alignment - 1) / alignment * alignment;
  return std::aligned_alloc(alignment, rounded == 0 ? alignment : rounded);
}

void release(void* p) {
  auto* c = static_cast<char*>(p);
  if (c >= start_ && c < end_) return;  // region memory is never reused
  std::free(p);
}

void* allocateOrThrow(size_t size, size_t alignment) {
  void* p = allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t size) { return allocateOrThrow(size, 0); }
void* operator new[](size_t size) { return allocateOrThrow(size, 0); }
void* operator new(size_t size, std::align_val_t a) { return allocateOrThrow(size, static_cast<size_t>(a)); }
void* operator new[](size_t size, std::align_val_t a) { return allocateOrThrow(size, static_cast<size_t>(a)); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return allocate(size, 0); }
void* operator new(size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<size_t>(a));
}
void* operator new[](size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
  return allocate(size, static_cast<size_t>(a));
}
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
