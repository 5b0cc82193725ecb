#include "platform/hugemem.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform {

void* MapHuge(size_t bytes, size_t& mapped) {
  size_t size = (bytes + kHugePage - 1) & ~(kHugePage - 1);
  void* map = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) return nullptr;
  // Aligned to a huge page, so that every whole 2 MiB can be one; the ends are given back.
  char* raw = static_cast<char*>(map);
  char* base = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1));
  if (base > raw) munmap(raw, size_t(base - raw));
  if (base + size < raw + size + kHugePage) munmap(base + size, size_t(raw + size + kHugePage - (base + size)));
  madvise(base, size, MADV_HUGEPAGE);  // a hint; without it this is ordinary memory
  mapped = size;
  return base;
}

void UnmapHuge(void* base, size_t mapped) {
  if (base) munmap(base, mapped);
}

}  // namespace platform
