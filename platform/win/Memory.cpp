// The CRT heap gives freed memory back with _heapmin; its tuning and the stack are left to Windows
// (a thread's stack below its guard page must stay as the system set it up).
#include "platform/Memory.h"

#include <malloc.h>

namespace Memory {

void TuneForLargeMessages() {}

void TrimHeap() { _heapmin(); }

void ReleaseUnusedStack(std::size_t) {}

}  // namespace Memory
