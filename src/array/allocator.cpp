#include "array/allocator.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <new>
#include <thread>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

#include "array/device.h"
#include "array/switches.h"
#include "base/memory_release.h"

namespace zo::array {
namespace {

constexpr size_t kAlignment = 64;
// The size of a transparent huge page on x86-64.
constexpr size_t kHugePage = size_t{2} << 20;
// Blocks of this size and more are mapped from the system directly (handed back whole when
// freed) rather than taken from malloc: large weights, activations and caches then never sit
// in the C allocator's heap, whichever allocator the program links. They start on a huge-page
// boundary and ask for transparent huge pages: a decode step streams every weight matrix from
// memory once, and with 4 KB pages that stream crosses a page (a TLB miss, and a boundary the
// hardware prefetchers stop at) every 4 KB; a 1.1B model's decode step ran 5-8% faster on 2 MB pages.
constexpr size_t kMapThreshold = kHugePage;
// Blocks from this size up to kMapThreshold are mapped from the system too, on ordinary pages.
// A block the runtime gives back (a trimmed cache entry, a KV buffer that a longer one
// replaced) then leaves the resident set at once; in malloc's heap its pages would stay as free
// spans. A long prompt's KV grows through 512 KB, 1 MB and 1.5 MB buffers per layer on its way
// past 2 MB; with those in the heap a 2048-token prompt on a 1.1B model peaked 12 MB higher.
// Smaller blocks (most of them, and the busiest) stay with malloc, whose free lists suit them.
constexpr size_t kPageMapThreshold = size_t{256} << 10;

// `cls` bytes (a multiple of the page size: every class from kMapThreshold on is) on a 2 MB
// boundary: a larger mapping with its unaligned ends given back.
void* map_huge_aligned(size_t cls) {
  const size_t len = cls + kHugePage;
  void* raw = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) return nullptr;
  const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  const size_t head = aligned - start, tail = len - head - cls;
  if (head != 0) munmap(raw, head);
  if (tail != 0) munmap(reinterpret_cast<void*>(aligned + cls), tail);
  void* p = reinterpret_cast<void*>(aligned);
  // Advice only: where the system has no huge pages to give, the block keeps small pages.
  (void)madvise(p, cls, MADV_HUGEPAGE);
  return p;
}

void* system_alloc(size_t cls) {
  if (cls < kPageMapThreshold) return std::aligned_alloc(kAlignment, cls);
  if (cls < kMapThreshold) {
    void* p = mmap(nullptr, cls, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
  }
  return map_huge_aligned(cls);
}

void system_free(void* p, size_t cls) {
  if (cls < kPageMapThreshold) {
    std::free(p);
  } else {
    munmap(p, cls);
  }
}

size_t physical_memory() {
  const size_t total = host_memory_bytes();
  return total != 0 ? total : size_t{8} << 30;
}

// The release thread looks at the runtime this often, and at the host's free memory every
// kHostCheckPolls looks.
constexpr std::chrono::milliseconds kReleasePoll{250};
constexpr int kHostCheckPolls = 4;

}  // namespace

void* Allocator::FreeBlocks::take(size_t cls) {
  auto it = by_class.find(cls);
  if (it == by_class.end() || it->second.empty()) return nullptr;
  const Order::iterator o = it->second.back();
  it->second.pop_back();
  void* p = o->second;
  order.erase(o);
  bytes -= cls;
  return p;
}

void Allocator::FreeBlocks::put(size_t cls, void* p) {
  order.emplace_back(cls, p);
  by_class[cls].push_back(std::prev(order.end()));
  bytes += cls;
}

bool Allocator::FreeBlocks::pop_oldest(size_t& cls, void*& p) {
  if (order.empty()) return false;
  const Order::iterator o = order.begin();
  cls = o->first;
  p = o->second;
  // The oldest block of its class sits first in the class's list.
  auto& blocks = by_class[cls];
  blocks.erase(std::find(blocks.begin(), blocks.end(), o));
  order.erase(o);
  bytes -= cls;
  return true;
}

void Allocator::FreeBlocks::absorb(FreeBlocks& other) {
  for (auto& [cls, blocks] : other.by_class) {
    auto& mine = by_class[cls];
    mine.insert(mine.end(), blocks.begin(), blocks.end());
  }
  order.splice(order.end(), other.order);
  bytes += other.bytes;
  other.by_class.clear();
  other.bytes = 0;
}

Allocator::Allocator() {
  // Defaults sized from the host: the recommended working set for memory, the host's bound
  // for the cache.
  host_memory_ = physical_memory();
  memory_limit_ = recommended_working_set_for(host_memory_);
  cache_limit_ = host_cache_bound(host_memory_);
}

Allocator::~Allocator() { release_free_blocks(); }

size_t Allocator::host_cache_bound(size_t host_memory) { return host_memory / 4; }

size_t Allocator::retention_headroom(size_t demand_peak) { return demand_peak / 16; }

bool Allocator::host_short_of_memory(size_t available, size_t total) { return available < total / 10; }

size_t Allocator::applied_cache_limit_locked(size_t limit) const {
  return std::min(limit, host_cache_bound(host_memory_));
}

size_t Allocator::size_class(size_t size) {
  if (size == 0) return 0;
  if (size <= 4096) return (size + kAlignment - 1) / kAlignment * kAlignment;
  // Four classes per power of two: at most 25% slack for large blocks.
  size_t top = std::bit_floor(size);
  size_t step = top / 4;
  return (size + step - 1) / step * step;
}

void* Allocator::malloc(size_t size) {
  if (size == 0) return nullptr;
  size_t cls = size_class(size);
  base::MutexLock lock(mu_);
  if (size >= failing_size_) throw std::bad_alloc();
  ++uses_;
  heap_released_ = false;
  void* p = cache_.take(cls);
  if (p == nullptr) p = retained_.take(cls);
  if (p == nullptr) {
    // New memory keeps the retained blocks while the process stays within the retention headroom
    // over the highest demand since the free blocks last went back: requests of two shapes taking
    // turns (prompts of two lengths) then keep both sets mapped instead of each handing back the
    // other's, to be faulted in again the next turn. Beyond it, a retained block of another class
    // is remapped to this one (its pages kept), or retained blocks no request of theirs has come
    // back for make room, oldest first.
    const size_t bound = demand_peak_ + headroom_for_testing_.value_or(retention_headroom(demand_peak_));
    const size_t held = active_ + cache_.bytes + retained_.bytes + cls;
    if (held > bound) p = resize_retained_locked(cls);
    if (p == nullptr && held > bound) give_back_retained_locked(held - bound);
  }
  if (p == nullptr) {
    if (active_ + cache_.bytes + retained_.bytes + cls > memory_limit_) trim_free_locked(0);
    p = system_alloc(cls);
    if (p == nullptr) {
      trim_free_locked(0);
      p = system_alloc(cls);
      if (p == nullptr) throw std::bad_alloc();
    }
    ++system_allocs_;
  }
  active_ += cls;
  peak_ = std::max(peak_, active_);
  demand_peak_ = std::max(demand_peak_, active_);
  return p;
}

void Allocator::free(void* ptr, size_t size) {
  if (ptr == nullptr) return;
  size_t cls = size_class(size);
  base::MutexLock lock(mu_);
  active_ -= cls;
  if (cls > cache_limit_) {
    system_free(ptr, cls);
    return;
  }
  cache_.put(cls, ptr);
  if (cache_.bytes + retained_.bytes > cache_limit_) trim_free_locked(cache_limit_);
  if (!release_thread_started_) start_release_thread();
}

void Allocator::release(void* ptr, size_t size) {
  if (ptr == nullptr) return;
  const size_t cls = size_class(size);
  {
    base::MutexLock lock(mu_);
    active_ -= cls;
  }
  system_free(ptr, cls);
}

void Allocator::trim_free_locked(size_t target) {
  size_t cls = 0;
  void* p = nullptr;
  while (cache_.bytes + retained_.bytes > target && retained_.pop_oldest(cls, p)) system_free(p, cls);
  while (cache_.bytes + retained_.bytes > target && cache_.pop_oldest(cls, p)) system_free(p, cls);
}

void* Allocator::resize_retained_locked(size_t cls) {
  if (cls < kPageMapThreshold || cls >= kMapThreshold) return nullptr;
  // The smallest mapped block at least as large (shrunk, none of its pages faults again), else
  // the largest smaller one (grown, its pages are kept and only the rest is new).
  const auto& classes = retained_.by_class;
  size_t from = 0;
  for (auto it = classes.lower_bound(cls); it != classes.end() && it->first < kMapThreshold; ++it) {
    if (!it->second.empty()) {
      from = it->first;
      break;
    }
  }
  for (auto it = classes.lower_bound(cls); from == 0 && it != classes.begin();) {
    --it;
    if (it->first < kPageMapThreshold) break;
    if (!it->second.empty()) from = it->first;
  }
  if (from == 0) return nullptr;
  void* old = retained_.take(from);
  void* p = mremap(old, from, cls, MREMAP_MAYMOVE);
  if (p == MAP_FAILED) {
    munmap(old, from);
    return nullptr;
  }
  // Only called beyond the retention headroom: the growth is made room for as new memory is.
  if (cls > from) give_back_retained_locked(cls - from);
  ++resized_blocks_;
  return p;
}

void Allocator::give_back_retained_locked(size_t bytes) {
  size_t cls = 0, given = 0;
  void* p = nullptr;
  while (given < bytes && retained_.pop_oldest(cls, p)) {
    system_free(p, cls);
    given += cls;
  }
}

void Allocator::count_mapped(size_t bytes) {
  base::MutexLock lock(mu_);
  active_ += bytes;
  peak_ = std::max(peak_, active_);
  demand_peak_ = std::max(demand_peak_, active_);
}

void Allocator::uncount_mapped(size_t bytes) {
  base::MutexLock lock(mu_);
  active_ -= std::min(active_, bytes);
}

size_t Allocator::active_memory() const {
  base::MutexLock lock(mu_);
  return active_;
}
size_t Allocator::peak_memory() const {
  base::MutexLock lock(mu_);
  return peak_;
}
size_t Allocator::cache_memory() const {
  base::MutexLock lock(mu_);
  return cache_.bytes;
}
size_t Allocator::retained_memory() const {
  base::MutexLock lock(mu_);
  return retained_.bytes;
}
uint64_t Allocator::num_resized_blocks() const {
  base::MutexLock lock(mu_);
  return resized_blocks_;
}

uint64_t Allocator::free_block_releases() const {
  base::MutexLock lock(mu_);
  return releases_;
}
void Allocator::reset_peak_memory() {
  base::MutexLock lock(mu_);
  peak_ = active_;
}
uint64_t Allocator::num_system_allocations() const {
  base::MutexLock lock(mu_);
  return system_allocs_;
}

size_t Allocator::set_failing_allocation_size(size_t bytes) {
  base::MutexLock lock(mu_);
  return std::exchange(failing_size_, bytes);
}

size_t Allocator::set_memory_limit(size_t limit) {
  base::MutexLock lock(mu_);
  return std::exchange(memory_limit_, limit);
}
size_t Allocator::set_cache_limit(size_t limit) {
  base::MutexLock lock(mu_);
  size_t prev = std::exchange(cache_limit_, applied_cache_limit_locked(limit));
  if (cache_.bytes + retained_.bytes > cache_limit_) trim_free_locked(cache_limit_);
  return prev;
}
void Allocator::set_host_memory_for_testing(size_t bytes) {
  base::MutexLock lock(mu_);
  host_memory_ = bytes;
}
void Allocator::set_retention_headroom_for_testing(std::optional<size_t> bytes) {
  base::MutexLock lock(mu_);
  headroom_for_testing_ = bytes;
}
double Allocator::set_idle_release_seconds(double seconds) {
  base::MutexLock lock(mu_);
  idle_release_chosen_ = true;
  return std::exchange(idle_release_seconds_, std::isfinite(seconds) && seconds > 0 ? seconds : 0.0);
}
double Allocator::idle_release_seconds() const {
  base::MutexLock lock(mu_);
  return idle_release_seconds_;
}
size_t Allocator::set_wired_limit(size_t limit) {
  base::MutexLock lock(mu_);
  return std::exchange(wired_limit_, limit);
}
size_t Allocator::memory_limit() const {
  base::MutexLock lock(mu_);
  return memory_limit_;
}
size_t Allocator::cache_limit() const {
  base::MutexLock lock(mu_);
  return cache_limit_;
}
size_t Allocator::wired_limit() const {
  base::MutexLock lock(mu_);
  return wired_limit_;
}

void Allocator::clear_cache() {
  base::MutexLock lock(mu_);
  retained_.absorb(cache_);
  if (!release_thread_started_) start_release_thread();
}

size_t Allocator::release_free_blocks() {
  size_t given = 0;
  {
    base::MutexLock lock(mu_);
    given = cache_.bytes + retained_.bytes;
    trim_free_locked(0);
    demand_peak_ = active_;
    heap_released_ = true;
    ++releases_;
  }
  // The C allocator's free pages (small runtime blocks, the graphs' and requests' own memory).
  base::release_free_memory();
  return given;
}

void Allocator::start_release_thread() {
  release_thread_started_ = true;
  // Read here rather than at construction: the allocator may be built before the environment
  // registry is usable.
  if (!idle_release_chosen_) {
    const double idle = idle_release_switch_seconds();
    idle_release_seconds_ = std::isfinite(idle) && idle >= 0 ? idle : kDefaultIdleReleaseSeconds;
  }
  // The allocator is never destroyed (see allocator()), so the thread may run until exit.
  std::thread([this] { release_loop(); }).detach();
}

void Allocator::release_loop() {
  uint64_t seen = 0;
  auto quiet_since = std::chrono::steady_clock::now();
  for (int poll = 1;; ++poll) {
    std::this_thread::sleep_for(kReleasePoll);
    const auto now = std::chrono::steady_clock::now();
    bool release = false;
    size_t host = 0;
    {
      base::MutexLock lock(mu_);
      const bool held = cache_.bytes + retained_.bytes != 0 || !heap_released_;
      if (uses_ != seen) {
        seen = uses_;
        quiet_since = now;
      } else if (held && idle_release_seconds_ > 0 &&
                 std::chrono::duration<double>(now - quiet_since).count() >= idle_release_seconds_) {
        release = true;
      }
      if (held && poll % kHostCheckPolls == 0) host = host_memory_;
    }
    if (!release && host != 0) {
      const std::optional<size_t> available = host_available_bytes();
      release = available && host_short_of_memory(*available, host);
    }
    if (release) release_free_blocks();
  }
}

Allocator& allocator() {
  // Never destroyed: arrays in static storage may release blocks during exit.
  static Allocator* a = new Allocator();
  return *a;
}

}  // namespace zo::array
