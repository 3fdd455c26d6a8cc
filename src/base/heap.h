// Readying the heap for one large burst of small allocations.
#pragma once

#include <cstddef>

namespace velmic {

// Grows the main heap once by about `bytes` and asks the kernel to back the
// new part with transparent huge pages, so that filling it costs a fault per
// 2 MiB instead of one per 4 KiB page.  Reading an archive allocates about
// as much in records and strings as the file is long, and on virtual
// machines the page faults were the larger half of the time.  Memory that is
// never used is never touched and costs nothing but address space.
//
// Only an advice: where the C library or the kernel does not take it (a
// sanitizer's allocator, huge pages switched off), allocation proceeds as
// before.  Call it from the main thread before the burst; freed memory of the
// main heap is kept from then on instead of being handed back to the system.
void PrepareHeap(size_t bytes);

}  // namespace velmic
