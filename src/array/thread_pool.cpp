#include "array/thread_pool.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <exception>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "base/mutex.h"

namespace zo::array {
namespace {

thread_local bool t_in_worker = false;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<uint32_t>* word) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// A decode step runs hundreds of small jobs back to back, a few to a few tens of microseconds
// apart. An idle worker first spins on the job word with pause instructions (a new job is
// picked up within a fraction of a microsecond), then yields the CPU between checks: with more
// runnable threads than cores a spinning worker would take CPU time from the thread that
// publishes the jobs (and from whatever else runs on the machine). After kSpinTime without a
// job it sleeps on a futex, and the caller pays one wake-up call for the next job.
constexpr auto kSpinTime = std::chrono::microseconds(300);
// Pause instructions before a waiting thread starts yielding (a few microseconds).
constexpr int kYieldAfterSpins = 256;
// Clock reads are spaced out so that a spinning thread mostly executes pause instructions.
constexpr int kSpinsPerClockRead = 16;

// Spins, then yields: the wait step of every loop below.
inline void wait_step(int spins) {
  if (spins < kYieldAfterSpins) {
    cpu_relax();
  } else {
    sched_yield();
  }
}

// Ticket words hold a job's generation in the high 32 bits and a chunk count in the low 32.
constexpr uint64_t ticket(uint32_t gen, uint32_t count) { return (uint64_t(gen) << 32) | count; }
constexpr uint32_t ticket_gen(uint64_t t) { return uint32_t(t >> 32); }
constexpr uint32_t ticket_count(uint64_t t) { return uint32_t(t); }
// Low half of `next_` while a job's fields are being written: no chunk can be claimed.
constexpr uint32_t kClosed = UINT32_MAX;
// A claim takes 1 / (kClaimShare * threads) of the granules left. Whole shares (one), each
// thread's first claim one long run of rows, made the short products of a dense decode step
// a few percent faster but a mixture-of-experts step about as much slower on four threads.
constexpr int kClaimShare = 2;

// One job at a time, handed out in chunks to whichever thread asks first (the caller
// included), so a worker that is descheduled on a busy machine holds up no more than the
// chunk it has taken. Chunks shrink as the job drains: a claim takes a share of what is left
// (at least one granule of rows), so early claims are large (few claims on the shared word)
// and the last ones small (threads finish close together, which matters most for the short
// products of a decode step). Every row's result depends only on the row (kernels are written
// that way), so which thread runs a chunk never changes a result. Publishing a job allocates
// nothing and waits for no worker.
//
// `next_` holds the job's generation and the next granule to hand out; a thread claims a chunk
// with a compare-and-swap on the whole word, so a thread that read the fields of an older job
// (it was descheduled while the caller moved on) fails the claim. The caller closes `next_`
// before rewriting the fields and the fields are written with release stores, so a thread that
// saw a rewritten field also sees the closed word. `done_` counts finished granules of the
// current generation in the same layout.
class Pool {
 public:
  explicit Pool(int size) : size_(size), active_(size) {
    for (int i = 1; i < size; ++i) std::thread([this, i] { run(i); }).detach();
  }
  // Workers live for the whole program (the pool is never destroyed).

  int size() const { return size_; }
  int active() const { return active_.load(); }
  int set_active(int n) {
    const int prev = active_.exchange(std::clamp(n, 1, size_));
    // Workers beyond the old count are parked: let them look at the new one.
    park_word_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake_all(&park_word_);
    return prev;
  }

  // Wakes the workers that sleep: they find no job and spin for kSpinTime, ready for one.
  void wake() {
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    wake_word_.fetch_add(1, std::memory_order_seq_cst);
    futex_wake_all(&wake_word_);
  }

  // `stage_ends` in rows (empty: one stage).
  void run_job(int64_t n, int64_t chunk, const std::function<void(int64_t, int64_t)>& fn, int nth,
               std::span<const int64_t> stage_ends = {}) {
    base::MutexLock job_lock(job_mu_);  // one job at a time
    const uint32_t gen = ++gen_;
    const uint32_t chunks = uint32_t((n + chunk - 1) / chunk);
    next_.store(ticket(gen, kClosed), std::memory_order_seq_cst);
    done_.store(ticket(gen, 0), std::memory_order_relaxed);
    // Stage ends in granules; the last is always the job's end.
    int stages = 0;
    for (const int64_t e : stage_ends) {
      if (stages + 1 >= kMaxStages) break;
      const uint32_t g = uint32_t(std::min<int64_t>(chunks, (e + chunk - 1) / chunk));
      if (g == 0 || g >= chunks || (stages > 0 && g <= stage_end_[stages - 1].load(std::memory_order_relaxed)))
        continue;
      stage_end_[stages++].store(g, std::memory_order_release);
    }
    stage_end_[stages++].store(chunks, std::memory_order_release);
    stages_.store(stages, std::memory_order_release);
    fn_.store(&fn, std::memory_order_release);
    n_.store(n, std::memory_order_release);
    chunk_.store(chunk, std::memory_order_release);
    chunks_.store(chunks, std::memory_order_release);
    nth_.store(nth, std::memory_order_release);
    const bool counting = counting_.load(std::memory_order_relaxed);
    if (counting) participants_.store(0, std::memory_order_relaxed);
    {
      base::MutexLock error_lock(error_mu_);
      error_ = nullptr;
    }
    next_.store(ticket(gen, 0), std::memory_order_seq_cst);  // published
    if (sleepers_.load(std::memory_order_seq_cst) > 0) {
      wake_word_.fetch_add(1, std::memory_order_seq_cst);
      futex_wake_all(&wake_word_);
    }

    t_in_worker = true;  // nested parallel_for calls from the caller's chunks run inline
    work(gen);
    t_in_worker = false;
    join(gen, chunks);
    if (counting) count_job(chunks, nth);
    std::exception_ptr error;
    {
      base::MutexLock error_lock(error_mu_);
      error = error_;
    }
    if (error) std::rethrow_exception(error);
  }

  void set_counting(bool on) { counting_.store(on, std::memory_order_relaxed); }
  PoolStats stats() {
    base::MutexLock job_lock(job_mu_);
    return stats_;
  }

 private:
  // Waits until every chunk of job `gen` is done, spinning briefly and then yielding the CPU
  // between checks (on a busy machine the thread we wait for may need this core).
  void join(uint32_t gen, uint32_t chunks) {
    const uint64_t complete = ticket(gen, chunks);
    for (int spins = 0; done_.load(std::memory_order_acquire) != complete; ++spins) wait_step(spins);
  }

  // Adds the job that just ended to the counts. Every thread that took part counted itself
  // before finishing its first chunk, so the count is complete at the join.
  void count_job(uint32_t chunks, int nth) ZO_REQUIRES(job_mu_) {
    ++stats_.jobs;
    if (chunks < uint32_t(4 * nth)) return;
    ++stats_.long_jobs;
    if (participants_.load(std::memory_order_relaxed) < nth) ++stats_.short_handed;
  }

  // Counts `count` granules of the current job as done.
  void finish_granules(uint32_t count) { done_.fetch_add(count, std::memory_order_release); }

  // Runs chunks of job `gen` until none is left (or the job is no longer current).
  void work(uint32_t gen) {
    bool counted = false;
    uint64_t t = next_.load(std::memory_order_acquire);
    for (;;) {
      if (ticket_gen(t) != gen) return;
      const auto* fn = fn_.load(std::memory_order_acquire);
      const int64_t n = n_.load(std::memory_order_acquire);
      const int64_t chunk = chunk_.load(std::memory_order_acquire);
      const uint32_t chunks = chunks_.load(std::memory_order_acquire);
      const int nth = nth_.load(std::memory_order_acquire);
      const uint32_t c = ticket_count(t);
      if (c >= chunks) return;  // all handed out, or the job is being written
      // A share of the granules left in this claim's stage: never past its end, at least one.
      uint32_t end = chunks;
      const int stages = std::clamp(stages_.load(std::memory_order_acquire), 1, kMaxStages);
      for (int s = 0; s < stages; ++s) {
        const uint32_t e = stage_end_[s].load(std::memory_order_acquire);
        if (c < e) {
          end = std::min(e, chunks);
          break;
        }
      }
      const uint32_t take = std::max<uint32_t>(1, (end - c) / uint32_t(kClaimShare * nth));
      // Claims granules [c, c + take) only if the word still names this job: the fields read
      // above are its.
      if (!next_.compare_exchange_weak(t, t + take, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
      const int64_t b = int64_t(c) * chunk, e = std::min(n, int64_t(c + take) * chunk);
      if (!counted && counting_.load(std::memory_order_relaxed)) {
        participants_.fetch_add(1, std::memory_order_relaxed);
        counted = true;
      }
      try {
        (*fn)(b, e);
      } catch (...) {
        base::MutexLock lock(error_mu_);
        if (!error_) error_ = std::current_exception();
      }
      finish_granules(take);
      t = next_.load(std::memory_order_acquire);
    }
  }

  void run(int ith) {
    t_in_worker = true;
    uint32_t seen = 0;  // the last generation this worker took part in (or skipped)
    auto idle_since = std::chrono::steady_clock::now();
    for (int spins = 1;; ++spins) {
      // A worker beyond the active thread count takes part in no job: it sleeps until the
      // count changes instead of spinning through every job it skips.
      if (ith >= active_.load(std::memory_order_acquire)) {
        const uint32_t w = park_word_.load(std::memory_order_seq_cst);
        if (ith >= active_.load(std::memory_order_seq_cst)) futex_wait(&park_word_, w);
        seen = ticket_gen(next_.load(std::memory_order_acquire));
        idle_since = std::chrono::steady_clock::now();
        spins = 0;
        continue;
      }
      const uint64_t t = next_.load(std::memory_order_acquire);
      const uint32_t g = ticket_gen(t);
      if (g != seen && ticket_count(t) != kClosed) {
        seen = g;
        if (ith < nth_.load(std::memory_order_acquire)) work(g);
        idle_since = std::chrono::steady_clock::now();
        spins = 0;
        continue;
      }
      wait_step(spins);
      if (spins % kSpinsPerClockRead == 0 && std::chrono::steady_clock::now() - idle_since > kSpinTime) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        const uint32_t w = wake_word_.load(std::memory_order_seq_cst);
        const uint64_t now_t = next_.load(std::memory_order_seq_cst);
        if (ticket_gen(now_t) == seen || ticket_count(now_t) == kClosed) futex_wait(&wake_word_, w);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        idle_since = std::chrono::steady_clock::now();
        spins = 0;
      }
    }
  }

  const int size_;
  std::atomic<int> active_;
  base::Mutex job_mu_;
  uint32_t gen_ ZO_GUARDED_BY(job_mu_) = 0;
  alignas(64) std::atomic<uint64_t> next_{0};
  alignas(64) std::atomic<uint64_t> done_{0};
  alignas(64) std::atomic<uint32_t> wake_word_{0};
  std::atomic<uint32_t> park_word_{0};  // changed (and woken) whenever the active count changes
  std::atomic<int> sleepers_{0};
  alignas(64) std::atomic<const std::function<void(int64_t, int64_t)>*> fn_{nullptr};
  std::atomic<int64_t> n_{0};
  std::atomic<int64_t> chunk_{1};
  std::atomic<uint32_t> chunks_{0};
  std::atomic<int> nth_{1};
  std::atomic<int> stages_{1};
  std::atomic<uint32_t> stage_end_[kMaxStages] = {};
  base::Mutex error_mu_;
  std::exception_ptr error_ ZO_GUARDED_BY(error_mu_);
  std::atomic<bool> counting_{false};
  alignas(64) std::atomic<int> participants_{0};  // threads that took part in the current job
  PoolStats stats_ ZO_GUARDED_BY(job_mu_);
};

Pool& pool() {
  // Never destroyed: worker threads wait on the job word until the process exits.
  static Pool* p = new Pool(available_cpus());
  return *p;
}

}  // namespace

int available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

int num_threads() { return pool().active(); }
void wake_workers() {
  if (!t_in_worker && pool().active() > 1) pool().wake();
}
int set_num_threads(int n) { return pool().set_active(n); }
void set_pool_counting(bool on) { pool().set_counting(on); }
PoolStats pool_stats() { return pool().stats(); }

void parallel_for(int64_t n, int64_t cost_per_row, const std::function<void(int64_t, int64_t)>& fn) {
  parallel_for_stages(n, cost_per_row, {}, fn);
}

void parallel_for_stages(int64_t n, int64_t cost_per_row, std::span<const int64_t> stage_ends,
                         const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  int nth = t_in_worker ? 1 : pool().active();
  int64_t total = n * std::max<int64_t>(cost_per_row, 1);
  nth = static_cast<int>(std::min<int64_t>({nth, n, std::max<int64_t>(1, total / kMinParallelBytes)}));
  if (nth <= 1) {
    fn(0, n);
    return;
  }
  // Granules (the smallest chunk) large enough that fetching one costs nothing next to running
  // it; claims take several at first (see Pool). Granule counts stay well inside 32 bits.
  int64_t granule = std::max<int64_t>(1, (kMinParallelBytes / 4) / std::max<int64_t>(cost_per_row, 1));
  granule = std::max(granule, (n + (int64_t(1) << 30) - 1) >> 30);
  pool().run_job(n, granule, fn, nth, stage_ends);
}

}  // namespace zo::array
