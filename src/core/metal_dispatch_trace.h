// The per-step Metal dispatch trace a runner may report, with the two enumerations whose JSON
// spellings appear in step reports. No runner on this platform dispatches Metal kernels, so no
// trace is ever produced; the record keeps its runtime, workload, KV metadata and kernel parts
// with the labels and counters its report shows.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zo::core {

enum class MetalCommandBufferStatus : std::uint8_t {
  NotEnqueued = 0,
  Enqueued = 1,
  Committed = 2,
  Scheduled = 3,
  Completed = 4,
  Error = 5,
};
// "not_enqueued", ... and the message names "NotEnqueued", ...
std::string_view metal_command_buffer_status_json(MetalCommandBufferStatus status);
std::string_view metal_command_buffer_status_name(MetalCommandBufferStatus status);

enum class MetalBinaryArchiveState : std::uint8_t { Disabled = 0, Created = 1, Loaded = 2, Recreated = 3 };
// "disabled", "created", "loaded", "recreated".
std::string_view metal_binary_archive_state_json(MetalBinaryArchiveState state);

// What the step dispatched for: its requests and the tokens they ran.
struct MetalDispatchWorkload {
  std::uint32_t requests = 0;
  std::uint32_t tokens = 0;
};

// The KV cache the dispatch read: its block size and the blocks it touched.
struct MetalDispatchKvMetadata {
  std::uint32_t block_size_tokens = 0;
  std::uint32_t blocks = 0;
};

struct MetalDispatchKernelTrace {
  std::string kernel_name;
  std::uint64_t threadgroups = 0;
  std::uint64_t threads_per_threadgroup = 0;
};

struct MetalDispatchTrace {
  std::string runtime;
  MetalDispatchWorkload workload;
  MetalDispatchKvMetadata kv;
  MetalCommandBufferStatus command_buffer_status = MetalCommandBufferStatus::NotEnqueued;
  MetalBinaryArchiveState binary_archive_state = MetalBinaryArchiveState::Disabled;
  std::vector<MetalDispatchKernelTrace> kernels;
};

}  // namespace zo::core
