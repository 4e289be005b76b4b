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
// Retained blocks. clear_cache() empties the cache, but the blocks stay mapped: the model code
// clears the cache at the start and end of every prefill and after decode steps, and a block
// handed back to the system there would be faulted in again, page by page, by the very next
// request of the same shape. The emptied blocks are retained instead: requests of their size
// class take them before the system is asked. A request that needs new memory keeps them while
// the process would hold at most the highest demand (active bytes) since the free blocks last
// went back plus a sixteenth of it (retention_headroom): the sets of requests of two shapes taking
// turns (prompts of two lengths) both stay mapped. Beyond that, a request of a class mapped on
// ordinary pages (256 KB to 2 MB: a KV buffer of another prompt length) takes a retained block
// of such a class remapped to its size, keeping its pages (the smallest larger one, else the
// largest); otherwise it first hands back retained blocks of other classes (oldest first) as far
// as the process goes over. Retention so grows the process by at most that sixteenth beyond what
// its requests needed at once, and all of them (with the cache and the C allocator's
// free pages) go back to the system once the runtime has been idle for idle_release_seconds()
// or when the host runs short of memory. Cache and retained blocks together stay within the
// cache limit, which is itself bounded by a share of the host's memory (host_cache_bound).
//
// Thread safety: all functions may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <optional>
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

  // A buffer that maps a file in place (weights read as stored) counts as active while it is
  // held, as the copy it stands for would: reports, limits and the retention headroom see the
  // same figures whether a tensor was mapped or copied. Nothing is allocated or cached for it.
  void count_mapped(size_t bytes);
  void uncount_mapped(size_t bytes);
  size_t active_memory() const;
  size_t peak_memory() const;
  size_t cache_memory() const;
  void reset_peak_memory();
  // Number of blocks taken from the system (not from the cache) since start; tests use it to
  // prove reuse.
  uint64_t num_system_allocations() const;
  // Number of retained blocks remapped to another size class for a request (see above).
  uint64_t num_resized_blocks() const;

  size_t set_memory_limit(size_t limit);
  // The cache limit applied is min(limit, host_cache_bound); the value returned (and read by
  // cache_limit()) is the limit applied.
  size_t set_cache_limit(size_t limit);
  size_t set_wired_limit(size_t limit);
  size_t memory_limit() const;
  size_t cache_limit() const;
  size_t wired_limit() const;

  // Empties the cache into the retained blocks (see above); nothing leaves the resident set.
  void clear_cache();
  // Bytes of the blocks clear_cache() emptied out of the cache and that are still mapped.
  size_t retained_memory() const;
  // Hands every free block, cached and retained, back to the system, and then the C
  // allocator's free pages; returns the runtime's bytes handed back.
  size_t release_free_blocks();
  // Times release_free_blocks ran since start, on its own (idle or short host) or called.
  uint64_t free_block_releases() const;

  // How long the runtime must go without an allocation before its free blocks go back to the
  // system on their own; 0 never (a host short of memory still makes them go). The default is
  // ZO_MLX_IDLE_RELEASE_SECS, else kDefaultIdleReleaseSeconds. Returns the previous value.
  static constexpr double kDefaultIdleReleaseSeconds = 10.0;
  double set_idle_release_seconds(double seconds);
  double idle_release_seconds() const;

  // The largest cache limit this host allows: a quarter of its memory. A larger limit (the
  // library's default of 1.5x the working set, or a variable's value) is applied as this bound.
  static size_t host_cache_bound(size_t host_memory);
  // Whether a host with `available` of `total` bytes free is short of memory: less than a
  // tenth left. The runtime's free blocks then go back at once.
  static bool host_short_of_memory(size_t available, size_t total);
  // How far free blocks may make the process exceed the highest demand (active bytes) since
  // the free blocks last went back: a sixteenth of that demand.
  static size_t retention_headroom(size_t demand_peak);

  // Sets the host memory the bound and the pressure test use (tests; the default is the host's).
  void set_host_memory_for_testing(size_t bytes);
  // Sets the retention headroom in bytes in place of retention_headroom's share (tests; nullopt
  // gives the share back).
  void set_retention_headroom_for_testing(std::optional<size_t> bytes);

  // Fault injection: from now on every request of at least `bytes` bytes fails with
  // std::bad_alloc, as when the system refuses a large buffer (SIZE_MAX, the default, never
  // fails). Lets tests prove that such a failure ends only the work that asked for the buffer.
  size_t set_failing_allocation_size(size_t bytes);

 private:
  // Free blocks, oldest first (the order they are trimmed in), and per size class the positions
  // of its blocks in that list, most recently freed last (reused first). A decode step
  // allocates and frees thousands of blocks: every update is constant-time.
  struct FreeBlocks {
    using Order = std::list<std::pair<size_t, void*>>;
    Order order;
    std::map<size_t, std::vector<Order::iterator>> by_class;
    size_t bytes = 0;
    void* take(size_t cls);
    void put(size_t cls, void* p);
    // Removes the oldest block; false when there is none.
    bool pop_oldest(size_t& cls, void*& p);
    // Moves every block of `other` after this one's, `other` left empty.
    void absorb(FreeBlocks& other);
  };

  // Hands blocks back to the system, retained ones first, each set oldest first, until the
  // cache and the retained blocks hold at most `target` bytes together.
  void trim_free_locked(size_t target) ZO_REQUIRES(mu_);
  // Hands retained blocks back, oldest first, until `bytes` have gone or none is left.
  void give_back_retained_locked(size_t bytes) ZO_REQUIRES(mu_);
  // For a class mapped on ordinary pages: a retained block of another such class remapped to
  // `cls` bytes (its pages kept), or nullptr when there is none.
  void* resize_retained_locked(size_t cls) ZO_REQUIRES(mu_);
  size_t applied_cache_limit_locked(size_t limit) const ZO_REQUIRES(mu_);
  // The thread that hands free blocks back after an idle period or when the host runs short.
  void start_release_thread() ZO_REQUIRES(mu_);
  void release_loop();

  mutable base::Mutex mu_;
  FreeBlocks cache_ ZO_GUARDED_BY(mu_);
  FreeBlocks retained_ ZO_GUARDED_BY(mu_);
  size_t active_ ZO_GUARDED_BY(mu_) = 0;
  size_t peak_ ZO_GUARDED_BY(mu_) = 0;
  // Highest active bytes since the free blocks last went back (release_free_blocks); unlike
  // peak_ it is not reset by callers.
  size_t demand_peak_ ZO_GUARDED_BY(mu_) = 0;
  std::optional<size_t> headroom_for_testing_ ZO_GUARDED_BY(mu_);
  size_t host_memory_ ZO_GUARDED_BY(mu_) = 0;
  // Allocations since start: the release thread's sign of activity.
  uint64_t uses_ ZO_GUARDED_BY(mu_) = 0;
  uint64_t releases_ ZO_GUARDED_BY(mu_) = 0;
  // Whether the C allocator's free pages went back since the last allocation.
  bool heap_released_ ZO_GUARDED_BY(mu_) = true;
  double idle_release_seconds_ ZO_GUARDED_BY(mu_) = kDefaultIdleReleaseSeconds;
  bool idle_release_chosen_ ZO_GUARDED_BY(mu_) = false;  // set_idle_release_seconds called
  bool release_thread_started_ ZO_GUARDED_BY(mu_) = false;
  uint64_t system_allocs_ ZO_GUARDED_BY(mu_) = 0;
  uint64_t resized_blocks_ ZO_GUARDED_BY(mu_) = 0;
  size_t memory_limit_ ZO_GUARDED_BY(mu_);
  size_t cache_limit_ ZO_GUARDED_BY(mu_);  // as applied: within host_cache_bound
  size_t wired_limit_ ZO_GUARDED_BY(mu_) = 0;
  size_t failing_size_ ZO_GUARDED_BY(mu_) = SIZE_MAX;
};

// The process-wide allocator.
Allocator& allocator();

}  // namespace zo::array
