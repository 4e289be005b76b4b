// The process-wide worker pool that kernels split their work over.
//
// Work is split along output rows only: parallel_for hands out contiguous blocks of row
// indices (large first, smaller as the job drains) and every row is computed by exactly one
// worker in a fixed order, so a row's result never depends on the thread count or on which
// other rows are computed with it.
//
//   parallel_for(n_rows, bytes_per_row, [&](int64_t begin, int64_t end) { ... rows ... });
//
// Small jobs (fewer than kMinParallelBytes in total) run on the calling thread. Nested calls
// from inside a worker run inline. The pool is sized from the CPUs this process may use
// (sched_getaffinity); set_num_threads changes how many take part (tests compare 1 vs all).
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace zo::array {

inline constexpr int64_t kMinParallelBytes = 64 * 1024;

// Runs fn(begin, end) over blocks covering [0, n). `cost_per_row` is an estimate of the bytes
// touched per row, used only to decide whether splitting is worth it.
void parallel_for(int64_t n, int64_t cost_per_row, const std::function<void(int64_t, int64_t)>& fn);

// As parallel_for, with [0, n) cut into stages at `stage_ends` (ascending; ends of 0, at or past
// n, or not above the one before are ignored): a claim never crosses a stage end and takes a
// share of what is left of its stage, so the threads finish each stage close together. For
// jobs whose items wait on the items of earlier stages (a decode block's down products on its
// gate and up products): with one share schedule over the whole job, the last claims of a
// stage would be large, and the threads done with it would wait for them. Rows are handed out
// in order, so an item's wait is only on items already claimed. At most kMaxStages stages.
inline constexpr int kMaxStages = 8;
void parallel_for_stages(int64_t n, int64_t cost_per_row, std::span<const int64_t> stage_ends,
                         const std::function<void(int64_t, int64_t)>& fn);

// Wakes the workers that have gone to sleep after a pause without jobs, so that they are
// spinning, ready, when the next job is published (a sleeping worker takes tens of
// microseconds to wake, more on a busy machine). Cheap when none sleeps; never needed for
// correctness.
void wake_workers();

// Counts of pool jobs, kept while counting is on (benchmarks turn it on; it costs one atomic
// add per thread and job). A long job is one with at least four granules per thread it was
// offered to; a short-handed one is a long job that fewer threads than offered took part in.
// On a machine whose CPUs are shared (a virtual machine on a busy host), a thread that is
// descheduled by the host misses the jobs until it runs again, and the others do its share:
// short-handed jobs are the mark of that, not of the work.
struct PoolStats {
  int64_t jobs = 0;
  int64_t long_jobs = 0;
  int64_t short_handed = 0;
};
void set_pool_counting(bool on);
PoolStats pool_stats();

// Threads taking part in parallel_for (including the caller).
int num_threads();
// Sets the number of threads taking part (clamped to [1, the pool's size]); returns the
// previous value.
int set_num_threads(int n);
// The CPUs this process may run on.
int available_cpus();

}  // namespace zo::array
