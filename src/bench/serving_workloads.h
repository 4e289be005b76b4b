// The serving-stress workloads and what they share: the context the command builds, the session
// and request conventions, label tokens, stream polling helpers and time measurement.
//
// Every workload runs on the calling thread and interleaves its requests on one session by
// polling their streams in turn; each poll may step the shared engine. Every loop is bounded by
// a wall-clock budget and a poll cap.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/inference_args.h"
#include "bench/workload_report.h"
#include "sdk/generate.h"
#include "sdk/session.h"

namespace zo::bench {

struct WorkloadContext {
  std::optional<std::filesystem::path> artifacts_dir;
  std::uint64_t seed = 0;
};

class Workload {
 public:
  virtual ~Workload() = default;
  virtual WorkloadOutcome run(const WorkloadContext& ctx) = 0;
};

// Flags a workload may take over (the serving-stress command's numeric flags).
struct WorkloadFlags {
  std::optional<std::string> model_id;
  std::optional<std::uint32_t> prefill_tokens;
  std::optional<std::uint32_t> decode_tokens;
  std::optional<std::uint32_t> concurrent_short_requests;
  std::optional<std::uint32_t> short_prefix_tokens;
};

// The six workload names, in the order the usage message lists them.
const std::vector<std::string_view>& workload_names();
// The named workload with its defaults and the flags of its row applied; null for an unknown name.
std::unique_ptr<Workload> make_workload(std::string_view name, const WorkloadFlags& flags);

namespace workload_detail {

using Clock = std::chrono::steady_clock;

// Microseconds between two instants (0 when `to` is earlier), saturating.
std::uint64_t micros_between(Clock::time_point from, Clock::time_point to);
// Rust-style duration text: "600.000125s", "2s".
std::string duration_secs_text(Clock::duration d);

// n tokens h + 131 k + i + 1 (wrapping) where h is the 32-bit FNV-1a hash of `label`.
std::vector<std::uint32_t> label_tokens(std::string_view label, std::uint32_t n, std::uint32_t k = 0);
// The seeded synthetic prompt of manifest runs: a shared prefix seeded by the prefix group, the
// rest by the body group or the prompt ref and ordinal.
std::vector<std::uint32_t> synthetic_prompt_tokens(std::uint32_t total_len,
                                                   const std::optional<std::string>& prompt_ref,
                                                   const std::optional<std::string>& prefix_group,
                                                   std::uint32_t prefix_len,
                                                   const std::optional<std::string>& body_group, std::uint32_t ordinal);

// The session of a workload: native MLX on the context's directory.
struct WorkloadSession {
  sdk::EngineSession session;
  // Synthetic ids are hashes; a model refuses ids outside its vocabulary, so requests take them
  // modulo the vocabulary size (when the model reports one).
  std::optional<std::uint64_t> vocab_size;

  sdk::GenerateRequest request(const std::string& model_id, std::vector<std::uint32_t> tokens, std::string metadata,
                               std::uint32_t max_output_tokens) const;
};
// The inference arguments of a workload session: the flag parser's starting values with the
// model id, the artifacts directory and native MLX set.
InferenceArgs workload_inference_args(const std::string& model_id, const std::filesystem::path& dir);
// The session, or the error text (the CliError's debug form) to wrap in the workload's message.
base::Result<WorkloadSession, std::string> build_workload_session(const std::string& model_id,
                                                                  const std::filesystem::path& dir);

// "VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR not set; {} requires a valid MLX model artifact directory".
WorkloadSkipped skip_without_directory(std::string_view workload);

bool is_output_event(const sdk::GenerateStreamEvent& e);
bool is_response_event(const sdk::GenerateStreamEvent& e);
bool is_request_event(const sdk::GenerateStreamEvent& e);
// The values of a response's route decisions, when present.
std::optional<std::uint64_t> route_decision(const sdk::GenerateStreamEvent& e, const std::string& key);

}  // namespace workload_detail

}  // namespace zo::bench

namespace zo::bench::workload_detail {

// The workloads of each family, with their defaults and the flags of their rows.
std::unique_ptr<Workload> make_partial_prefix_hit(const WorkloadFlags& flags);
std::unique_ptr<Workload> make_long_prefill_vs_decode(const WorkloadFlags& flags);
std::unique_ptr<Workload> make_tool_output_repetition(const WorkloadFlags& flags);
std::unique_ptr<Workload> make_concurrent_short_inserts(const WorkloadFlags& flags);
std::unique_ptr<Workload> make_cancellation_during_prefill(const WorkloadFlags& flags);
std::unique_ptr<Workload> make_post_restart_cache_safety(const WorkloadFlags& flags);

// post_restart_cache_safety's fixtures: the token ids i x 0x9E3779B1 (wrapping) for i < n; the
// canonical disk-cache key of a model id, the token hash (as 64 hex digits), a policy and a
// layout, with the 32-bit fields 3, the block size and the token count; and the inversion of a
// file's last byte ("read for flip: {}", "payload to corrupt is empty", "write flipped: {}").
std::vector<std::uint32_t> tokens_for(std::uint32_t n);
namespace post_restart_cache_safety {
base::Result<std::vector<std::uint8_t>> workload_key(const std::string& model_id, const std::string& policy,
                                                     const std::string& layout, std::uint32_t block_size,
                                                     std::uint32_t token_count, std::uint64_t token_hash,
                                                     const std::vector<std::uint32_t>& tokens);
}  // namespace post_restart_cache_safety
base::Status flip_last_byte(const std::string& path);

}  // namespace zo::bench::workload_detail
