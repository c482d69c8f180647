// Memory the process gives back to the system: the allocator's tuning for large messages, freed
// heap memory, and the unused part of a thread's stack.
#pragma once

#include <cstddef>

namespace Memory {

// A large message (a print job of megabytes) is parsed into a few blocks of its size: freed
// memory is kept for the next one instead of being handed back and faulted in again, and an
// idle connection trims it. One arena, as only the main arena's free top can be trimmed, and
// an idle connection then holds no arena of its own; the service serves one client at a time.
// Call first thing in main.
void TuneForLargeMessages();

// Hands freed heap memory back to the system.
void TrimHeap();

// Gives back the pages of the calling thread's stack below the current frame, keeping margin
// bytes: deep calls leave them dirty, and an idle thread does not need them.
void ReleaseUnusedStack(std::size_t margin);

}  // namespace Memory
