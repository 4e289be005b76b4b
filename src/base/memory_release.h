// Returning freed heap memory and idle program pages to the operating system.
//
// After a burst of large temporary allocations (tokenising a long prompt, parsing a large
// request) the allocator keeps the freed pages for reuse, so the process stays at its peak
// resident size. release_free_memory() hands them back: through tcmalloc when the program is
// linked with it, otherwise through the C library's malloc_trim. It costs a pass over the
// allocator's free lists and later page faults on reuse, so call it after rare large bursts,
// not per request. Thread-safe.
#pragma once

#include <cstddef>

namespace zo::base {

void release_free_memory();

// Registers `release` to run at the start of every later release_free_memory(): for memory
// that a library keeps aside for reuse (spare buffers) and that should go back with the heap's
// free pages. Registering the same function again adds nothing. Thread-safe.
void add_free_memory_releaser(void (*release)());

// For a long-running server: caps the bytes tcmalloc's per-thread caches (when the program
// links it) hold at kThreadCacheBytes in all (its default is 32 MB). The pages of free spans
// stay with tcmalloc for reuse: handing each back as it is freed made every request fault the
// same pages in again (a prompt's prefix snapshots are serialised into fresh heap memory), and
// the array runtime's idle release hands them back once the server is quiet. Returns false
// (and changes nothing) without tcmalloc. Call once at start.
inline constexpr size_t kThreadCacheBytes = size_t{4} << 20;
bool limit_thread_caches();

// The process's resident bytes now (/proc/self/statm); 0 where that is unreadable.
size_t resident_bytes();

// Drops this process's resident pages of mapped program code (the executable's and the shared
// libraries' text), so that the code only start-up ran (option parsing, the model load, the
// warm-ups) stops counting in the resident set; the code that runs afterwards faults its pages
// back from the page cache. Only mappings that are read-only, executable, backed by a file and
// hold no private copy of a page are dropped, so nothing is lost. Returns the resident bytes of
// the mappings dropped (0 where /proc is unreadable). Call after start-up, not per request.
size_t drop_code_pages();

}  // namespace zo::base
