// The array runtime's memory: 64-byte aligned blocks from a size-bucketed reuse cache.
//
// Every array buffer the runtime allocates goes through allocator(); buffers wrapped around
// caller memory (zero-copy creation) do not, and are never counted or reused. Freed blocks go
// to a cache keyed by their size class and are handed out again to requests of the same
// class, so a decode loop that frees and re-creates same-sized temporaries stops calling
// malloc after the first step.
//
// Counters: active = bytes of blocks in use (by size class), peak = highest active since the
// last reset, cache = bytes of free blocks held for reuse. Limits are soft on this host: the
// memory limit makes an allocation that would exceed it clear the cache first (it never
// fails an allocation by itself); the cache limit bounds the cache; the wired limit is only
// stored. Every setter returns the previous value.
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <vector>

#include "base/mutex.h"

namespace zo::array {

class Allocator {
 public:
  Allocator();
  ~Allocator();
  Allocator(const Allocator&) = delete;
  Allocator& operator=(const Allocator&) = delete;

  // A block of at least `size` bytes, 64-byte aligned; nullptr for size 0.
  // Throws std::bad_alloc when the system cannot provide it.
  void* malloc(size_t size);
  // Returns a block from malloc(size) (same size) to the cache.
  void free(void* ptr, size_t size);
  // Returns a block from malloc(size) to the system at once, past the cache: for a buffer
  // that a larger one has replaced, which would otherwise sit in the cache beside it.
  void release(void* ptr, size_t size);

  // The size class a request of `size` bytes is rounded up to.
  static size_t size_class(size_t size);

  size_t active_memory() const;
  size_t peak_memory() const;
  size_t cache_memory() const;
  void reset_peak_memory();
  // Number of blocks taken from the system (not from the cache) since start; tests use it to
  // prove reuse.
  uint64_t num_system_allocations() const;

  size_t set_memory_limit(size_t limit);
  size_t set_cache_limit(size_t limit);
  size_t set_wired_limit(size_t limit);
  size_t memory_limit() const;
  size_t cache_limit() const;
  size_t wired_limit() const;

  // Returns every cached block to the system.
  void clear_cache();

  // Fault injection: from now on every request of at least `bytes` bytes fails with
  // std::bad_alloc, as when the system refuses a large buffer (SIZE_MAX, the default, never
  // fails). Lets tests prove that such a failure ends only the work that asked for the buffer.
  size_t set_failing_allocation_size(size_t bytes);

 private:
  void trim_cache_locked(size_t target) ZO_REQUIRES(mu_);

  mutable base::Mutex mu_;
  // Free blocks, oldest first (the order the cache is trimmed in), and per size class the
  // positions of its blocks in that list, most recently freed last (reused first). A decode
  // step allocates and frees thousands of blocks: both updates are constant-time.
  using Order = std::list<std::pair<size_t, void*>>;
  Order order_ ZO_GUARDED_BY(mu_);
  std::map<size_t, std::vector<Order::iterator>> cache_ ZO_GUARDED_BY(mu_);  // size class -> free blocks
  size_t active_ ZO_GUARDED_BY(mu_) = 0;
  size_t peak_ ZO_GUARDED_BY(mu_) = 0;
  size_t cached_ ZO_GUARDED_BY(mu_) = 0;
  uint64_t system_allocs_ ZO_GUARDED_BY(mu_) = 0;
  size_t memory_limit_ ZO_GUARDED_BY(mu_);
  size_t cache_limit_ ZO_GUARDED_BY(mu_);
  size_t wired_limit_ ZO_GUARDED_BY(mu_) = 0;
  size_t failing_size_ ZO_GUARDED_BY(mu_) = SIZE_MAX;
};

// The process-wide allocator.
Allocator& allocator();

}  // namespace zo::array
