#include "array/allocator.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <iterator>
#include <new>
#include <utility>

#include <sys/mman.h>
#include <unistd.h>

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
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page <= 0) return size_t{8} << 30;
  return static_cast<size_t>(pages) * static_cast<size_t>(page);
}

}  // namespace

Allocator::Allocator() {
  // Defaults in the library's spirit: 1.5x the recommended working set for memory, the memory
  // limit for the cache.
  memory_limit_ = physical_memory() / 2 * 3;
  cache_limit_ = memory_limit_;
}

Allocator::~Allocator() { clear_cache(); }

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
  auto it = cache_.find(cls);
  void* p = nullptr;
  if (it != cache_.end() && !it->second.empty()) {
    const Order::iterator o = it->second.back();
    it->second.pop_back();
    p = o->second;
    order_.erase(o);
    cached_ -= cls;
  } else {
    if (active_ + cached_ + cls > memory_limit_) trim_cache_locked(0);
    p = system_alloc(cls);
    if (p == nullptr) {
      trim_cache_locked(0);
      p = system_alloc(cls);
      if (p == nullptr) throw std::bad_alloc();
    }
    ++system_allocs_;
  }
  active_ += cls;
  peak_ = std::max(peak_, active_);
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
  order_.emplace_back(cls, ptr);
  cache_[cls].push_back(std::prev(order_.end()));
  cached_ += cls;
  if (cached_ > cache_limit_) trim_cache_locked(cache_limit_);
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

void Allocator::trim_cache_locked(size_t target) {
  while (cached_ > target && !order_.empty()) {
    const Order::iterator o = order_.begin();
    const auto [cls, p] = *o;
    // The oldest block of its class sits first in the class's list.
    auto& blocks = cache_[cls];
    blocks.erase(std::find(blocks.begin(), blocks.end(), o));
    order_.erase(o);
    system_free(p, cls);
    cached_ -= cls;
  }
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
  return cached_;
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
  size_t prev = std::exchange(cache_limit_, limit);
  if (cached_ > cache_limit_) trim_cache_locked(cache_limit_);
  return prev;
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
  trim_cache_locked(0);
}

Allocator& allocator() {
  // Never destroyed: arrays in static storage may release blocks during exit.
  static Allocator* a = new Allocator();
  return *a;
}

}  // namespace zo::array
