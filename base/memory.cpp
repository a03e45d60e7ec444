// Allocator settings; see memory.h.
#include "base/memory.h"

#include <malloc.h>

// A thread page of 1,000 res is about a megabyte, and every request builds
// one or two buffers of that size. With the defaults, glibc maps each one
// afresh (or trims its heap after the free), and the next request pays a page
// fault for every 4 KiB it writes. Buffers up to kMapAbove come from the
// arenas, and an arena keeps up to kTrimAbove free at its top for the next
// request; more is given back at once. (malloc_trim gives back free memory
// inside every arena but the top of the main one only, so the threshold is
// what bounds what a busy worker's arena keeps.)
static constexpr int kMapAbove = 64 << 20;
static constexpr int kTrimAbove = 4 << 20;

void TuneAllocator() {
    (void)mallopt(M_MMAP_THRESHOLD, kMapAbove);
    (void)mallopt(M_TRIM_THRESHOLD, kTrimAbove);
}

void ReleaseFreeMemory() { (void)malloc_trim(0); }
