/*
 * Maps workload names to workloads and holds the helpers for running them. build_workload_session
 * opens an MLX session on a model directory and notes its vocabulary size; the token functions
 * make repeatable prompts from hashed labels, and WorkloadSession::request fits tokens to that
 * vocabulary. The event functions tell request, output and response events of a stream apart. The
 * token functions keep no state, so equal arguments give equal tokens.
 */
#include "bench/serving_workloads.h"

#include <cstdio>
#include <limits>
#include <variant>

#include "base/hash.h"
#include "bench/inference_args.h"
#include "core/engine/engine_core.h"

namespace zo::bench {

// A new name must be added both here and in make_workload; the usage message lists the names in
// this order.
const std::vector<std::string_view>& workload_names() {
  static const std::vector<std::string_view> names = {"long_prefill_vs_decode",    "partial_prefix_hit",
                                                      "tool_output_repetition",    "cancellation_during_prefill",
                                                      "post_restart_cache_safety", "concurrent_short_inserts"};
  return names;
}

// Needs an exact match; an unknown name gives null, which the command turns into a usage error.
std::unique_ptr<Workload> make_workload(std::string_view name, const WorkloadFlags& flags) {
  using namespace workload_detail;
  if (name == "partial_prefix_hit") return make_partial_prefix_hit(flags);
  if (name == "long_prefill_vs_decode") return make_long_prefill_vs_decode(flags);
  if (name == "tool_output_repetition") return make_tool_output_repetition(flags);
  if (name == "concurrent_short_inserts") return make_concurrent_short_inserts(flags);
  if (name == "cancellation_during_prefill") return make_cancellation_during_prefill(flags);
  if (name == "post_restart_cache_safety") return make_post_restart_cache_safety(flags);
  return nullptr;
}

namespace workload_detail {

// Rounds down to whole microseconds: 1999 ns gives 1. The order check comes first, since a
// negative span would become a huge unsigned number.
std::uint64_t micros_between(Clock::time_point from, Clock::time_point to) {
  if (to <= from) return 0;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(to - from).count();
  return us < 0 ? 0 : static_cast<std::uint64_t>(us);
}

std::string duration_secs_text(Clock::duration d) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  const auto secs = ns / 1000000000;
  auto frac = ns % 1000000000;
  std::string out = std::to_string(secs);
  if (frac != 0) {
    char digits[16];
    // Nine digits with leading zeros keep the place of the fraction: 1050000000 ns leaves
    // 50000000, written as 050000000 and cut to 05, so the text is 1.05s and not 1.5s.
    std::snprintf(digits, sizeof(digits), "%09lld", static_cast<long long>(frac));
    std::string f = digits;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  return out + "s";
}

// Sums wrap at 32 bits. At the same position, neighbouring values of k give tokens 131 apart, so
// one label yields several distinct sequences.
std::vector<std::uint32_t> label_tokens(std::string_view label, std::uint32_t n, std::uint32_t k) {
  const std::uint32_t h = base::fnv1a32(label);
  std::vector<std::uint32_t> out(n);
  for (std::uint32_t i = 0; i < n; ++i) out[i] = h + 131u * k + i + 1u;
  return out;
}

// Requests with the same prefix_group agree in their first prefix_len tokens; after that the body
// seed takes over while the position runs on. A body_group makes the bodies agree too, whatever
// prompt_ref and ordinal say; without one, each step of the ordinal shifts the body by 131.
std::vector<std::uint32_t> synthetic_prompt_tokens(std::uint32_t total_len,
                                                   const std::optional<std::string>& prompt_ref,
                                                   const std::optional<std::string>& prefix_group,
                                                   std::uint32_t prefix_len,
                                                   const std::optional<std::string>& body_group,
                                                   std::uint32_t ordinal) {
  const std::uint32_t prefix_seed = prefix_group ? base::fnv1a32(*prefix_group) : 17u;
  const std::uint32_t body_seed =
      body_group ? base::fnv1a32(*body_group) : base::fnv1a32(prompt_ref.value_or("prompt")) + ordinal * 131u;
  const std::uint32_t prefix_count = prefix_group ? std::min(prefix_len, total_len) : 0;
  std::vector<std::uint32_t> out(total_len);
  for (std::uint32_t j = 0; j < total_len; ++j) out[j] = (j < prefix_count ? prefix_seed : body_seed) + j + 1u;
  return out;
}

sdk::GenerateRequest WorkloadSession::request(const std::string& model_id, std::vector<std::uint32_t> tokens,
                                              std::string metadata, std::uint32_t max_output_tokens) const {
  // Hash based tokens span 32 bits and can exceed the vocabulary; the remainder brings them into
  // range, so 2654435761 with a size of 1000 becomes 761. Equal tokens stay equal, which keeps
  // shared prefixes shared. An absent size or 0 leaves the tokens as they are and avoids a
  // division by zero.
  if (vocab_size && *vocab_size > 0) {
    for (std::uint32_t& t : tokens) t = static_cast<std::uint32_t>(t % *vocab_size);
  }
  sdk::GenerateRequest r;
  r.model_id = model_id;
  r.input_tokens = std::move(tokens);
  r.metadata = std::move(metadata);
  r.max_output_tokens = max_output_tokens;
  return r;
}

InferenceArgs workload_inference_args(const std::string& model_id, const std::filesystem::path& dir) {
  // The flag parser's starting values, native MLX on the directory; the sampling settings keep
  // `deterministic` absent (the parser's last step does not run here).
  InferenceArgs args;
  args.model_id = model_id;
  args.mlx_model_artifacts_dir = dir.string();
  args.mlx = true;
  return args;
}

base::Result<WorkloadSession, std::string> build_workload_session(const std::string& model_id,
                                                                  const std::filesystem::path& dir) {
  auto session = build_inference_session(workload_inference_args(model_id, dir));
  if (!session.ok()) return base::err(session.error().debug_text());
  WorkloadSession out{std::move(session).value(), std::nullopt};
  // Without a runner the size stays absent, and request() then passes tokens on unreduced.
  if (out.session.core().runner) out.vocab_size = out.session.core().runner->vocab_size();
  return out;
}

WorkloadSkipped skip_without_directory(std::string_view workload) {
  return {"VI_VAZARE_RUR_MODEL_ARTIFACTS_DIR not set; " + std::string(workload) +
          " requires a valid MLX model artifact directory"};
}

// A step that brings neither tokens nor text does not count as output.
bool is_output_event(const sdk::GenerateStreamEvent& e) {
  const auto* step = std::get_if<sdk::GenerateStreamStepEvent>(&e);
  return step != nullptr && (!step->delta_tokens.empty() || (step->delta_text && !step->delta_text->empty()));
}

bool is_response_event(const sdk::GenerateStreamEvent& e) { return std::holds_alternative<sdk::GenerateResponse>(e); }

bool is_request_event(const sdk::GenerateStreamEvent& e) {
  return std::holds_alternative<sdk::GenerateStreamRequestEvent>(e);
}

// Looks at response events only; other events and a missing key give no value, which differs from
// a recorded 0.
std::optional<std::uint64_t> route_decision(const sdk::GenerateStreamEvent& e, const std::string& key) {
  const auto* response = std::get_if<sdk::GenerateResponse>(&e);
  if (response == nullptr) return std::nullopt;
  auto it = response->route.crossover_decisions.find(key);
  if (it == response->route.crossover_decisions.end()) return std::nullopt;
  return it->second;
}

}  // namespace workload_detail

}  // namespace zo::bench
