// glibc's allocator settings and trimming; stack pages given back with madvise.
#include "Memory.h"

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace Memory {

void TuneForLargeMessages() {
  mallopt(M_ARENA_MAX, 1);
  mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
}

void TrimHeap() { ::malloc_trim(0); }

void ReleaseUnusedStack(std::size_t margin) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* base = nullptr;
  std::size_t size = 0;
  const bool known = pthread_attr_getstack(&attr, &base, &size) == 0;
  pthread_attr_destroy(&attr);
  if (!known) return;
  const char here = 0;
  const auto low = reinterpret_cast<std::uintptr_t>(base);
  const auto current = reinterpret_cast<std::uintptr_t>(&here);
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Leaves when less than margin plus one page lies between the stack's low end and this frame, as
  // then no whole page would be left to give back.
  if (current < low + margin + page) return;
  // Rounds down to a page boundary so that madvise covers whole pages only. With 4096-byte pages,
  // a frame at 0x7f0000a123 and a margin of 0x1000 give 0x7f00009000.
  const std::uintptr_t end = (current - margin) & ~(page - 1);
  ::madvise(reinterpret_cast<void*>(low), end - low, MADV_DONTNEED);
}

}  // namespace Memory
