/*
 * Moves snapshot writes off the caller's thread: jobs offered to a bounded channel are taken one
 * at a time by a background loop that inserts them into the disk cache. The loop measures the disk
 * before its first job, then refines the same cost model from its own inserts. Caller and thread
 * share the counters, the finished flag and the cost model through one shared block. Shutdown
 * depends on order: the sending end is dropped first, which ends the loop once the queue is empty,
 * and the finished flag tells the destructor it may join.
 */
#include "model/prefix_cache/disk_prefix_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>

#include "base/hash.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/saturating.h"
#include "base/thread_name.h"

namespace zo::model {

namespace {

constexpr const char* kWriterTarget = "vi_vazare_rur::prefix_cache";
std::atomic<std::uint64_t> g_probe_sequence{0};

// Adds without wrapping: a failed exchange reloads `cur`, so the capped sum is computed again from
// the value another thread left, such as the 0 stored by take_counters.
void writer_add_saturating(std::atomic<std::uint32_t>& counter, std::uint64_t v) {
  std::uint32_t cur = counter.load();
  while (!counter.compare_exchange_weak(cur, base::sat_add32(cur, v))) {
  }
}

// Holds its own shared pointers to the disk cache and the shared block, so it can outlive the
// writer object after a detach.
void writer_loop(base::Receiver<DiskPrefixWriteJob> rx, std::shared_ptr<DiskPrefixCache> disk,
                 std::shared_ptr<DiskPrefixCacheWriter::Shared> shared, std::size_t io_chunk_bytes) {
  base::set_current_thread_name("zo-mlx-disk-prefix-writer");
  // Jobs offered during the measurement wait in the queue, so a full queue can refuse offers
  // before the first insert.
  calibrate_disk_throughput(disk->dir(), io_chunk_bytes, *shared->cost);
  while (std::optional<DiskPrefixWriteJob> job = rx.recv()) {
    // The entry writer takes one contiguous buffer: a chunked payload is gathered here, off the
    // thread that stored the snapshot, and before the clock starts, so that the cost model
    // learns the disk's write time and nothing else.
    DiskWritePayload& bytes = job->payload;
    if (bytes.contiguous == nullptr) {
      bytes.contiguous = std::make_shared<const std::vector<std::uint8_t>>(bytes.chunked ? bytes.chunked->to_vector()
                                                                                         : std::vector<std::uint8_t>{});
      bytes.chunked.reset();
    }
    const std::vector<std::uint8_t>& payload = *bytes.contiguous;
    const std::uint64_t t0 = steady_ns();
    auto r = disk->insert_parts(job->key_bytes, payload, job->sampled_token, job->prefill_us, job->serialize_us);
    if (r.ok()) {
      const std::uint64_t micros = elapsed_micros(t0, steady_ns());
      // An empty payload or a time under one microsecond gives no usable rate and is kept out of
      // the averages.
      if (!payload.empty() && micros >= 1) {
        base::MutexLock lock(shared->cost->mu);
        shared->cost->model.record_write(payload.size(), micros);
      }
      writer_add_saturating(shared->evictions, r.value());
      writer_add_saturating(shared->committed, 1);
      std::uint64_t cur = shared->committed_bytes.load();
      while (!shared->committed_bytes.compare_exchange_weak(cur, base::sat_add(cur, payload.size()))) {
      }
    } else {
      // A failure costs just this entry; the loop goes on with the next job.
      writer_add_saturating(shared->failed, 1);
      ZO_WARN(kWriterTarget, "background disk prefix-cache insert failed; entry skipped error=\"{}\"",
              r.error().to_string());
    }
  }
  // Set last, after the queue is drained, so a destructor that sees it waits in join() for little
  // more than the thread's return.
  shared->finished.store(true);
}

}  // namespace

void calibrate_disk_throughput(const std::string& dir, std::size_t io_chunk_bytes, DiskCostModelCell& cost) {
  // The process id and sequence number keep probes of several processes or stores in one directory
  // apart.
  const std::string probe =
      dir + "/.calib.tmp." + std::to_string(::getpid()) + "." + std::to_string(g_probe_sequence.fetch_add(1));
  const std::vector<std::uint8_t> buf(std::max<std::size_t>(io_chunk_bytes, 65536), 0xA5);
  std::uint64_t t0 = steady_ns();
  {
    // Always a new file of our own: a symbolic or hard link planted under the probe's
    // predictable name in a directory others can write would otherwise make the probe truncate
    // and overwrite the file it leads to. Whatever stands under the name is unlinked (which
    // never touches a link's target) and the probe is created exclusively; losing that race
    // skips the measurement.
    (void)::unlink(probe.c_str());
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return;
    Fd owned(fd);
    // The fsync puts the cost of reaching the disk into the write time, not just the copy into the
    // page cache.
    if (!write_all_fd(fd, buf).ok() || ::fsync(fd) != 0) {
      ::unlink(probe.c_str());
      return;
    }
  }
  const std::uint64_t write_us = elapsed_micros(t0, steady_ns());
  t0 = steady_ns();
  bool read_ok = false;
  if (auto fd = open_read(probe); fd.ok()) {
    // Hashing is timed together with the reads, so the restore estimate covers both.
    base::Sha256 h;
    std::vector<std::uint8_t> chunk(262144);
    read_ok = true;
    for (;;) {
      auto n = read_some_fd(fd.value().get(), chunk);
      if (!n.ok()) {
        read_ok = false;
        break;
      }
      if (n.value() == 0) break;
      h.update(chunk.data(), n.value());
    }
    (void)h.finish();
  }
  const std::uint64_t read_us = elapsed_micros(t0, steady_ns());
  ::unlink(probe.c_str());
  // The time checks also keep the divisions below from dividing by zero.
  if (!read_ok || write_us < 1 || read_us < 1) return;
  // A 4194304-byte probe written in 2000 microseconds gives about 2097 bytes per microsecond.
  const double w = static_cast<double>(buf.size()) / static_cast<double>(write_us);
  const double r = static_cast<double>(buf.size()) / static_cast<double>(read_us);
  {
    base::MutexLock lock(cost.mu);
    cost.model.calibrate(w, r);
  }
  ZO_DEBUG(kWriterTarget, "disk prefix-cache throughput calibrated write_bytes_per_us={} restore_bytes_per_us={}", w,
           r);
}

base::Result<std::shared_ptr<DiskPrefixCacheWriter>, std::string> DiskPrefixCacheWriter::spawn(
    std::shared_ptr<DiskPrefixCache> disk, const DiskPrefixCachePolicy& policy) {
  std::shared_ptr<DiskPrefixCacheWriter> w(new DiskPrefixCacheWriter());
  w->shared_ = std::make_shared<Shared>();
  w->drain_budget_ms_ = policy.shutdown_drain_ms;
  auto [tx, rx] = base::bounded_channel<DiskPrefixWriteJob>(policy.write_queue_depth);
  // std::thread reports a failed start by throwing; it becomes an error result here, and the
  // half-built writer is destroyed with no thread to join.
  try {
    w->handle_ = std::thread(writer_loop, std::move(rx), std::move(disk), w->shared_, policy.io_chunk_bytes);
  } catch (const std::system_error& e) {
    return base::err(std::string(e.what()));
  }
  // The local `tx` keeps the channel open until this point, so the new thread can't mistake it for
  // closed.
  w->sender_.emplace(std::move(tx));
  return w;
}

DiskPrefixCacheWriter::Offer DiskPrefixCacheWriter::try_offer(DiskPrefixWriteJob job) {
  if (!sender_.has_value()) return Offer::NoSender;
  auto r = sender_->try_send(std::move(job));
  if (r.ok()) return Offer::Accepted;
  return r.error() == base::SendError::kFull ? Offer::Full : Offer::Closed;
}

// Each exchange is atomic but the four together are not: a commit landing between them can show up
// as committed = 1 with its bytes reported by the next call.
DiskWriterCounters DiskPrefixCacheWriter::take_counters() {
  DiskWriterCounters c;
  c.evictions = shared_->evictions.exchange(0);
  c.committed = shared_->committed.exchange(0);
  c.committed_bytes = shared_->committed_bytes.exchange(0);
  c.failed = shared_->failed.exchange(0);
  return c;
}

DiskPrefixCacheWriter::~DiskPrefixCacheWriter() {
  sender_.reset();  // the thread drains the queue, then sees it closed
  if (!handle_.joinable()) return;
  // std::thread has no timed join, so the flag is polled; the wait can overrun the budget by about
  // one 10 ms sleep.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(drain_budget_ms_);
  for (;;) {
    if (shared_->finished.load()) {
      handle_.join();
      return;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ZO_WARN(kWriterTarget,
              "disk prefix-cache writer did not drain within the shutdown budget; detaching background write");
      // A std::thread destroyed while joinable would terminate the process.
      handle_.detach();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace zo::model
