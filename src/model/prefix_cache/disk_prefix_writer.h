// DiskPrefixCacheWriter: the background thread "zo-mlx-disk-prefix-writer" that writes disk
// prefix-cache entries off the model's worker thread, fed by a small bounded queue.
//
//   auto writer = DiskPrefixCacheWriter::spawn(disk, policy);
//   if (!writer->try_offer(std::move(job))) ...   // full queue or gone thread: the store is dropped
//   DiskWriterCounters c = writer->take_counters(); // read and reset, for the step's telemetry
//
// Offering never waits: at most `write_queue_depth` jobs (payloads shared with the dense
// snapshots) wait for the disk. The thread measures the disk once at start and keeps the cost
// model up to date from its own writes. Destroying the writer lets the thread finish the queued
// jobs within the policy's drain budget, then detaches it (the next start removes what a
// detached write leaves behind).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/mutex.h"
#include "base/result.h"
#include "model/prefix_cache/disk_prefix_cache.h"
#include "model/prefix_cache/disk_prefix_policy.h"
#include "model/prefix_cache/snapshot_payload.h"

namespace zo::model {

// The bytes a job writes: one contiguous buffer, or a dense snapshot's chunked payload, which the
// writer thread gathers into one buffer (off the thread that stored the snapshot).
struct DiskWritePayload {
  DiskWritePayload(SharedBytes bytes) : contiguous(std::move(bytes)) {}        // NOLINT(google-explicit-constructor)
  DiskWritePayload(SnapshotPayloadPtr pieces) : chunked(std::move(pieces)) {}  // NOLINT(google-explicit-constructor)
  SharedBytes contiguous;
  SnapshotPayloadPtr chunked;
};

struct DiskPrefixWriteJob {
  std::vector<std::uint8_t> key_bytes;
  std::optional<std::uint32_t> sampled_token;
  DiskWritePayload payload;
  std::uint64_t prefill_us = 0;
  std::uint64_t serialize_us = 0;
};

struct DiskWriterCounters {
  std::uint32_t evictions = 0;
  std::uint32_t committed = 0;
  std::uint64_t committed_bytes = 0;
  std::uint32_t failed = 0;
};

class DiskPrefixCacheWriter {
 public:
  // Starts the thread; the error text when it cannot be started.
  static base::Result<std::shared_ptr<DiskPrefixCacheWriter>, std::string> spawn(std::shared_ptr<DiskPrefixCache> disk,
                                                                                 const DiskPrefixCachePolicy& policy);
  ~DiskPrefixCacheWriter();
  DiskPrefixCacheWriter(const DiskPrefixCacheWriter&) = delete;
  DiskPrefixCacheWriter& operator=(const DiskPrefixCacheWriter&) = delete;

  // Closed: the thread has gone; NoSender: the writer's own sending end is already dropped.
  enum class Offer : std::uint8_t { Accepted, Full, Closed, NoSender };
  // Queues the job without waiting; on Full or Closed the job is dropped.
  Offer try_offer(DiskPrefixWriteJob job);
  // The counters since the last call, reset to 0 in one exchange each.
  DiskWriterCounters take_counters();
  std::shared_ptr<DiskCostModelCell> cost_model() const { return shared_->cost; }

  struct Shared {
    std::atomic<std::uint32_t> evictions{0};
    std::atomic<std::uint32_t> committed{0};
    std::atomic<std::uint64_t> committed_bytes{0};
    std::atomic<std::uint32_t> failed{0};
    std::atomic<bool> finished{false};
    std::shared_ptr<DiskCostModelCell> cost = std::make_shared<DiskCostModelCell>();
  };

 private:
  DiskPrefixCacheWriter() = default;

  std::optional<base::Sender<DiskPrefixWriteJob>> sender_;
  std::uint64_t drain_budget_ms_ = 0;
  std::shared_ptr<Shared> shared_;
  std::thread handle_;
};

// One measurement of the disk: writes, syncs, reads back and hashes a probe file of
// max(io_chunk_bytes, 64 KiB) in the cache directory; calibrates an uncalibrated model.
void calibrate_disk_throughput(const std::string& dir, std::size_t io_chunk_bytes, DiskCostModelCell& cost);

}  // namespace zo::model
