#pragma once
// Handing freed heap memory back to the system after a burst of allocations.

namespace agent::runtime {

// Returns the pages of freed heap blocks to the system (all malloc arenas). The C library only
// gives back free space at the top of an arena by itself; a burst of many small blocks (a large
// payload built as a tree) leaves its pages with the process after they are freed. Costs a walk
// over the arenas: call it after such a burst, not on a timer. False where the C library has no
// such call or gave nothing back.
bool ReleaseFreedMemory();

// Holds glibc's trim and mmap thresholds at their defaults (128 KiB) for the whole process. By
// default glibc raises both after freeing a large mapped block (to its size and twice that),
// after which a thread arena's freed top of a few megabytes is never given back, not even by
// ReleaseFreedMemory. Call once at start, before other threads run. False where the C library
// has no such setting or the environment (MALLOC_TRIM_THRESHOLD_, MALLOC_MMAP_THRESHOLD_,
// GLIBC_TUNABLES) decides.
bool FixMallocThresholds();

}  // namespace agent::runtime
