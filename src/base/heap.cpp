#include "base/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace velmic {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kOwnAllocator = false;  // the sanitizer's allocator ignores mallopt
#else
constexpr bool kOwnAllocator = true;
#endif

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;
constexpr int kDefaultTopPad = 128 * 1024;

}  // namespace

void PrepareHeap(size_t bytes) {
  if (!kOwnAllocator || bytes < 4 * kHugePage || bytes > (size_t{1} << 40)) return;
  // The pad is an int; beyond it the rest of the heap grows as usual.
  size_t pad = bytes > 0x7fff0000u ? 0x7fff0000u : bytes;
  // Freed blocks must not shrink the heap back below the prepared part while
  // it fills.
  mallopt(M_TRIM_THRESHOLD, 0x7fffffff);
  mallopt(M_TOP_PAD, static_cast<int>(pad));
  // The next growth of the heap takes the pad with it: allocate until the
  // break moves (the free top of the heap is usually well under 64 blocks).
  char* before = static_cast<char*>(sbrk(0));
  void* blocks[64];
  int n = 0;
  while (n < 64 && static_cast<char*>(sbrk(0)) == before) {
    blocks[n] = std::malloc(64 * 1024);
    if (!blocks[n]) break;
    ++n;
  }
  char* after = static_cast<char*>(sbrk(0));
  uintptr_t start = (reinterpret_cast<uintptr_t>(before) + kHugePage - 1) & ~(kHugePage - 1);
  uintptr_t end = reinterpret_cast<uintptr_t>(after) & ~(kHugePage - 1);
  if (before != reinterpret_cast<char*>(-1) && end > start) {
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);  // advice only
  }
  for (int i = 0; i < n; ++i) std::free(blocks[i]);
  mallopt(M_TOP_PAD, kDefaultTopPad);
}

}  // namespace velmic
