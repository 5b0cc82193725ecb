#pragma once
// Anonymous memory aligned to huge pages and marked for them, for large buffers that are
// filled once: a few faults per 2 MiB instead of one per 4 KiB page.

#include <cstddef>

namespace platform {

constexpr size_t kHugePage = size_t(2) << 20;

// At least `bytes` bytes (rounded up to whole huge pages, the size given back in
// `mapped`), not cleared by the program but zero from the kernel; null when the address
// space is short. Release with UnmapHuge.
void* MapHuge(size_t bytes, size_t& mapped);
void UnmapHuge(void* base, size_t mapped);

}  // namespace platform
