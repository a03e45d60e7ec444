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

// glibc gives threads arenas of their own, up to eight per core, and an
// arena other than the main one never gives back the top of its heap: after a
// load of 1,000 connections every one of up to 120 arenas keeps its pages.
// Sixteen keep 16 workers building thread pages from waiting on an arena
// lock for their big buffers (with two, the 16-connection rate fell by a
// third), and bound what a load leaves behind.
static constexpr int kArenas = 16;

void TuneAllocator() {
    (void)mallopt(M_MMAP_THRESHOLD, kMapAbove);
    (void)mallopt(M_TRIM_THRESHOLD, kTrimAbove);
    (void)mallopt(M_ARENA_MAX, kArenas);
}

void ReleaseFreeMemory() { (void)malloc_trim(0); }
