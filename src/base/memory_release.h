// Returning freed heap memory to the operating system.
//
// After a burst of large temporary allocations (tokenising a long prompt, parsing a large
// request) the allocator keeps the freed pages for reuse, so the process stays at its peak
// resident size. release_free_memory() hands them back: through tcmalloc when the program is
// linked with it, otherwise through the C library's malloc_trim. It costs a pass over the
// allocator's free lists and later page faults on reuse, so call it after rare large bursts,
// not per request. Thread-safe.
#pragma once

namespace zo::base {

void release_free_memory();

}  // namespace zo::base
