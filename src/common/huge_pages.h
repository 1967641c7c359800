// Advice to the kernel to back a large block with huge pages. Touching fresh
// memory costs a page fault per 4 KiB page, and for a volume those faults
// cost more than reading it from the page cache; with transparent huge
// pages in "madvise" mode one fault then serves 2 MiB. Only the 2 MiB-aligned interior of the
// block is advised, so nothing outside it changes, and a kernel that cannot
// or will not follow the advice simply ignores it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/mman.h>

namespace ecatio {

constexpr std::size_t kHugePage = std::size_t(1) << 21;
// Below this a block holds at most one huge page; not worth a system call.
constexpr std::size_t kHugeAdviceFrom = 2 * kHugePage;

inline void advise_huge_pages(void *block, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
    if (block == nullptr || bytes < kHugeAdviceFrom) return;
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (start + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t last = (start + bytes) & ~(kHugePage - 1);
    if (last > first) madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

}  // namespace ecatio
