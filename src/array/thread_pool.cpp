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
#include <mutex>
#include <thread>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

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

// A decode step runs hundreds of small jobs back to back, so workers spin on the job word for
// a while after a job (a hand-off then costs well under a microsecond) and only then sleep on
// a futex (a wake-up costs tens of microseconds).
// While waiting, a thread first spins (256 pause instructions, a few microseconds), then yields the CPU
// between checks so that on a machine with more runnable threads than cores it does not keep
// the thread it waits for off the CPU.
constexpr auto kSpinTime = std::chrono::microseconds(300);
constexpr int kYieldAfterSpins = 256;

// One job at a time. The caller publishes it by moving `gen_` from odd ("being written") to
// the next even value; the rows are handed out in chunks from `next_` to whichever thread asks
// first (the caller included), so a worker that is descheduled on a busy machine does not hold
// up the others. Every row's result depends only on the row (kernels are written that way), so
// which thread runs a chunk never changes a result.
//
// Workers announce themselves in `inside_` before reading `gen_`, and the caller waits for
// `inside_` to drop to zero before rewriting the job's fields: a late worker therefore sees a
// complete job (finding no rows left) or a job being written (and stays out).
class Pool {
 public:
  explicit Pool(int size) : size_(size), active_(size) {
    for (int i = 1; i < size; ++i) std::thread([this, i] { run(i); }).detach();
  }
  // Workers live for the whole program (the pool is never destroyed).

  int size() const { return size_; }
  int active() const { return active_.load(); }
  int set_active(int n) { return active_.exchange(std::clamp(n, 1, size_)); }

  void run_job(int64_t n, int64_t chunk, const std::function<void(int64_t, int64_t)>& fn, int nth) {
    std::lock_guard<std::mutex> job_lock(job_mu_);  // one job at a time
    const uint32_t g = gen_.load(std::memory_order_relaxed);
    gen_.store(g + 1, std::memory_order_seq_cst);  // odd: fields being written
    while (inside_.load(std::memory_order_seq_cst) != 0) cpu_relax();
    fn_ = &fn;
    n_ = n;
    chunk_ = chunk;
    nth_ = nth;
    error_ = nullptr;
    next_.store(0, std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    gen_.store(g + 2, std::memory_order_seq_cst);  // published
    if (sleepers_.load(std::memory_order_seq_cst) > 0) futex_wake_all(&gen_);

    t_in_worker = true;  // nested parallel_for calls from the caller's chunks run inline
    work();
    t_in_worker = false;
    // Rows still running on other threads: spin briefly, then give the CPU away between
    // checks (on a busy machine the thread we wait for may need this core).
    for (int spins = 0; done_.load(std::memory_order_acquire) < n; ++spins) {
      if (spins < kYieldAfterSpins) {
        cpu_relax();
      } else {
        sched_yield();
      }
    }
    fn_ = nullptr;
    if (error_) std::rethrow_exception(error_);
  }

 private:
  // Runs chunks of the current job until none is left.
  void work() {
    for (;;) {
      const int64_t b = next_.fetch_add(chunk_, std::memory_order_relaxed);
      if (b >= n_) return;
      const int64_t e = std::min(n_, b + chunk_);
      try {
        (*fn_)(b, e);
      } catch (...) {
        std::lock_guard<std::mutex> lock(error_mu_);
        if (!error_) error_ = std::current_exception();
      }
      done_.fetch_add(e - b, std::memory_order_release);
    }
  }

  void run(int ith) {
    t_in_worker = true;
    uint32_t seen = 0;
    auto idle_since = std::chrono::steady_clock::now();
    for (int spins = 0;; ++spins) {
      const uint32_t g = gen_.load(std::memory_order_acquire);
      if (g != seen && (g & 1u) == 0) {
        inside_.fetch_add(1, std::memory_order_seq_cst);
        if (gen_.load(std::memory_order_seq_cst) == g) {
          seen = g;
          if (ith < nth_) work();
        }
        inside_.fetch_sub(1, std::memory_order_release);
        idle_since = std::chrono::steady_clock::now();
        spins = 0;
        continue;
      }
      if (spins < kYieldAfterSpins) {
        cpu_relax();
      } else {
        sched_yield();
      }
      if ((spins & 15) == 15 && std::chrono::steady_clock::now() - idle_since > kSpinTime) {
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        const uint32_t now_g = gen_.load(std::memory_order_seq_cst);
        if (now_g == seen || (now_g & 1u) != 0) futex_wait(&gen_, now_g);
        sleepers_.fetch_sub(1, std::memory_order_relaxed);
        idle_since = std::chrono::steady_clock::now();
      }
    }
  }

  const int size_;
  std::atomic<int> active_;
  std::mutex job_mu_;
  alignas(64) std::atomic<uint32_t> gen_{0};
  std::atomic<int> sleepers_{0};
  alignas(64) std::atomic<int> inside_{0};
  alignas(64) std::atomic<int64_t> next_{0};
  alignas(64) std::atomic<int64_t> done_{0};
  alignas(64) const std::function<void(int64_t, int64_t)>* fn_ = nullptr;
  int64_t n_ = 0;
  int64_t chunk_ = 1;
  int nth_ = 1;
  std::mutex error_mu_;
  std::exception_ptr error_;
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
int set_num_threads(int n) { return pool().set_active(n); }

void parallel_for(int64_t n, int64_t cost_per_row, const std::function<void(int64_t, int64_t)>& fn) {
  if (n <= 0) return;
  int nth = t_in_worker ? 1 : pool().active();
  int64_t total = n * std::max<int64_t>(cost_per_row, 1);
  nth = static_cast<int>(std::min<int64_t>({nth, n, std::max<int64_t>(1, total / kMinParallelBytes)}));
  if (nth <= 1) {
    fn(0, n);
    return;
  }
  // A few chunks per thread balance the load when some threads start late; each chunk stays
  // large enough that fetching it costs nothing next to running it.
  const int64_t min_chunk_rows = std::max<int64_t>(1, (kMinParallelBytes / 4) / std::max<int64_t>(cost_per_row, 1));
  int64_t chunks = std::min<int64_t>(int64_t(nth) * 4, std::max<int64_t>(nth, n / min_chunk_rows));
  chunks = std::min(chunks, n);
  const int64_t chunk = (n + chunks - 1) / chunks;
  pool().run_job(n, chunk, fn, nth);
}

}  // namespace zo::array
