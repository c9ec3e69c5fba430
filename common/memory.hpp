#pragma once
// The process's heap given back to the system.

namespace trv::common {

// Returns the heap's free pages to the system. The allocator keeps what a
// finished piece of work freed (a run, a document replaced) for reuse, so
// the resident memory stays at that work's peak; called once it is over.
void return_free_memory() noexcept;

}  // namespace trv::common
