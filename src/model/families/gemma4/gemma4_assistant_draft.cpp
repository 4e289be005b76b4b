#include "model/families/gemma4/gemma4_assistant_draft.h"

#include <cmath>
#include <limits>
#include <variant>

#include "base/env.h"
#include "base/text.h"
#include "core/manifest/architecture_registry.h"
#include "core/manifest/artifacts.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/speculation_switches.h"
#include "model/fastpath/switch_cell.h"
#include "model/fastpath/switches.h"
#include "model/layers/embedding.h"
#include "model/sampling/cpu_sampler.h"

namespace zo::model::families {
const FamilyModule& gemma4_module();
}  // namespace zo::model::families

namespace zo::model {

namespace ops = mlx_sys::ops;
using forward::Gemma4AssistantDraftSession;
using forward::Gemma4AssistantStatus;
using forward::Gemma4AssistantStep;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

namespace {

struct TokenConfidence {
  std::uint32_t token = 0;
  float confidence = 0.0f;
};

// The argmax of a logits row whose leading dimensions are all 1, reshaped to [1, V]; nothing
// for any other shape.
std::optional<MlxArray> logits_row(const MlxArray& logits) {
  const std::vector<int32_t> s = logits.shape();
  if (s.empty() || s.back() <= 0) return std::nullopt;
  for (std::size_t i = 0; i + 1 < s.size(); ++i) {
    if (s[i] != 1) return std::nullopt;
  }
  return ops::reshape(logits, {1, s.back()});
}

// Argmax and its softmax probability, evaluated together with the next hidden state.
TokenConfidence gpu_exact_confidence(const Gemma4AssistantStep& step) {
  std::optional<MlxArray> row = logits_row(step.logits);
  if (!row) return {};
  MlxArray arg = ops::astype(ops::argmax(*row), MlxDtype::Uint32);
  MlxArray prob = ops::astype(ops::take_along_axis(ops::softmax_precise(*row, -1), ops::reshape(arg, {1, 1}), -1),
                              MlxDtype::Float32);
  mlx_sys::eval({&arg, &prob, &step.hidden});
  return {arg.first_u32_unchecked(), prob.data_f32()[0]};
}

// The host computes the first largest value (NaN never wins) and 1 / sum(exp(x - max)).
TokenConfidence exact_cpu_confidence(const Gemma4AssistantStep& step) {
  MlxArray logits = ops::contiguous(step.logits);
  mlx_sys::eval({&logits, &step.hidden});
  std::span<const float> row = logits.data_f32();
  std::size_t best = row.size();
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (!std::isnan(row[i]) && (best == row.size() || row[i] > row[best])) best = i;
  }
  if (best == row.size() || !std::isfinite(row[best])) return {};
  double sum = 0.0;
  for (float x : row) sum += std::exp(static_cast<double>(x) - row[best]);
  const float c = sum > 0.0 && std::isfinite(sum) ? static_cast<float>(1.0 / sum) : 0.0f;
  return {static_cast<std::uint32_t>(best), c};
}

// The draw of a greedy request: the argmax of the row, log-probability 0, and the single
// (argmax, 1.0) distribution that temperature 0 gives (none for an empty row).
LogprobSample greedy_logprob_sample(std::span<const float> row) {
  SamplingParams greedy;
  greedy.temperature = 0.0f;
  LogprobSample s;
  s.token = greedy_pick(row);
  s.distribution = token_distribution(row, greedy);
  return s;
}

MlxArray u32_ids(std::uint32_t token) { return forward::token_ids_array(std::span<const std::uint32_t>(&token, 1)); }

// The target's family is "gemma4" or "gemma4_unified": the two registry rows with this trait.
// Generic code reads the family's capability rather than comparing family names.
bool is_gemma4_target(const ModelConfig& config) { return config.traits().assistant_draft_target; }

// The assistant's model type is "gemma4_assistant": the one registry row whose layers read the
// target model's KV.
bool is_assistant_drafter(const ModelConfig& config) { return config.traits().shares_target_kv; }

}  // namespace

base::Result<std::shared_ptr<const Gemma4AssistantMtpRuntime>, std::string> attach_gemma4_assistant(
    const Gemma4AssistantMtpStatus& status, const ModelConfig& target, Gemma4AssistantPackLoader load,
    const Gemma4AssistantSwitches& switches) {
  if (!status.validated || !status.config) return base::err(std::string("assistant drafter is not validated"));
  auto art = core::NativeModelArtifacts::from_dir(status.config->assistant_path);
  if (!art.ok()) return base::err(art.error().to_string());
  ZO_TRY(auto config, ModelConfig::from_manifest(art->manifest));
  if (!is_assistant_drafter(config)) {
    return base::err(std::string("assistant artifact manifest is not gemma4_assistant"));
  }
  auto weights = load(*art);
  if (!weights.ok()) return base::err(weights.error().to_string());
  auto rt = std::make_shared<Gemma4AssistantMtpRuntime>();
  rt->hooks = &families::gemma4_module().drafter;
  rt->status = status;
  rt->status.enabled = true;
  rt->status.config->max_depth = switches.max_depth_cap;
  rt->status.depth = switches.max_depth_cap;
  rt->config = std::make_shared<const ModelConfig>(std::move(config));
  rt->weights = std::make_shared<const ModelWeights>(std::move(*weights));
  rt->sources = forward::gemma4_assistant_kv_sources(target);
  return std::shared_ptr<const Gemma4AssistantMtpRuntime>(std::move(rt));
}

Gemma4AssistantMtpStatus gemma4_assistant_attach_failed_status(const Gemma4AssistantMtpStatus& before) {
  Gemma4AssistantMtpStatus s = before;
  s.configured = true;
  s.validated = false;
  s.enabled = false;
  s.attach_failed = true;
  s.disable_reason = Gemma4AssistantDisableReason::kAttachFailed;
  return s;
}

Gemma4AssistantMtpConfidenceMode parse_gemma4_assistant_confidence_mode(std::optional<std::string_view> raw) {
  if (!raw) return Gemma4AssistantMtpConfidenceMode::kGpuExact;
  const std::string v = base::ascii_lowercase(base::trim_unicode_white_space(*raw));
  return v == "cpu" || v == "exact-cpu" || v == "exact_cpu" ? Gemma4AssistantMtpConfidenceMode::kExactCpu
                                                            : Gemma4AssistantMtpConfidenceMode::kGpuExact;
}

Gemma4AssistantMtpConfidenceMode gemma4_assistant_confidence_mode() {
  static const Gemma4AssistantMtpConfidenceMode m = [] {
    const std::optional<std::string> raw = base::env_var("ZO_MLX_GEMMA4_ASSISTANT_MTP_CONFIDENCE_MODE");
    return parse_gemma4_assistant_confidence_mode(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
  }();
  return m;
}

std::optional<float> parse_gemma4_assistant_threshold(std::optional<std::string_view> raw) {
  if (!raw) return std::nullopt;
  // Read as an f32 before the range check: text that rounds to 1 ("0.99999999") is refused, a
  // tiny negative that rounds to zero is a valid 0, and text beyond the f32 range gives infinity
  // or zero rather than nothing.
  const std::optional<float> v = parse_f32_env(base::trim_unicode_white_space(*raw));
  if (!v || !std::isfinite(*v) || *v < 0.0f || *v >= 1.0f) return std::nullopt;
  return *v;
}

namespace {
std::optional<float> threshold_switch(const char* name) {
  const std::optional<std::string> raw = base::env_var(name);
  return parse_gemma4_assistant_threshold(raw ? std::optional<std::string_view>(*raw) : std::nullopt);
}

constinit fastpath::SwitchCell<std::optional<float>> g_first_threshold_switch;
constinit fastpath::SwitchCell<std::optional<float>> g_deep_threshold_switch;
}  // namespace

float gemma4_assistant_first_threshold(float temperature) {
  const std::optional<float>& explicit_value =
      g_first_threshold_switch.get([] { return threshold_switch("ZO_MLX_GEMMA4_ASSISTANT_MTP_DRAFT_MIN_CONFIDENCE"); });
  if (explicit_value) return *explicit_value;
  switch (effective_speculation_profile()) {
    case SpeculationProfile::kCoding:
    case SpeculationProfile::kAgentic: return 0.85f;
    case SpeculationProfile::kChatbot: return 0.999f;
    case SpeculationProfile::kAuto: break;
  }
  return std::isfinite(temperature) && temperature >= 0.5f ? 0.999f : 0.85f;
}

float gemma4_assistant_deep_threshold() {
  return g_deep_threshold_switch
      .get([] { return threshold_switch("ZO_MLX_GEMMA4_ASSISTANT_MTP_DEEP_DRAFT_MIN_CONFIDENCE"); })
      .value_or(0.999f);
}

AssistantDraft gemma4_assistant_draft_token(const Gemma4AssistantMtpRuntime& runtime,
                                            const Gemma4AssistantTarget& target,
                                            const Gemma4AssistantDraftRequest& request, std::uint32_t last_token,
                                            const MlxArray& hidden) {
  AssistantDraft out;
  // No attached runtime (no assistant configuration or weights): nothing drafts. A request
  // without a target cache has no keys and values for the assistant to attend over, so it too
  // gets an empty draft rather than a null dereference.
  if (request.cache == nullptr || !runtime.config || !runtime.weights) return out;
  const std::size_t depth =
      static_cast<std::size_t>(std::min<std::uint64_t>(runtime.status.depth, request.chosen_depth));
  if (depth == 0) return out;
  const std::uint64_t committed = request.cache->seq_len();
  if (committed >= 512 && target.config.expert_count != 0 && !fastpath::gemma4_moe_long_mt_enabled()) return out;
  const float temperature = request.params != nullptr ? request.params->temperature : 0.0f;
  const float first = gemma4_assistant_first_threshold(temperature);
  if (!is_assistant_drafter(*runtime.config) || !is_gemma4_target(target.config) ||
      !runtime.weights->assistant_pre_projection || !runtime.weights->assistant_post_projection) {
    return out;
  }
  Gemma4AssistantDraftSession session(runtime.sources, *runtime.config, *runtime.weights, target.config,
                                      target.weights);
  if (session.bind_target_cache(*request.cache) != Gemma4AssistantStatus::kOk) return out;
  const std::int32_t position = static_cast<std::int32_t>(committed);
  const MlxArray h0 = ops::astype(hidden, MlxDtype::Bfloat16);

  // Sampled: one token with its log-probability and distribution, for every request. A greedy
  // request (no sampling settings) takes the argmax with log-probability 0 and the single-entry
  // distribution at temperature 0, without drawing from its generator.
  if (first <= 0.0f) {
    // A sampled draw needs the request's generator; a caller that has none gets no draft rather
    // than a read through a null pointer.
    if (request.params != nullptr && request.rng == nullptr) return out;
    auto step = session.forward_one_from_token_arr(u32_ids(last_token), h0, position);
    if (!std::holds_alternative<Gemma4AssistantStep>(step)) return out;
    MlxArray logits = ops::contiguous(std::get<Gemma4AssistantStep>(step).logits);
    mlx_sys::eval({&logits});
    LogprobSample s = request.params != nullptr ? sample_categorical_with_logprob_and_distribution(
                                                      logits.data_f32(), *request.params, *request.rng)
                                                : greedy_logprob_sample(logits.data_f32());
    out.tokens.push_back(s.token);
    out.log_probs.push_back(s.logprob);
    // A row with no distribution to draw from (sample_categorical_with_logprob_and_distribution
    // then picks greedily) has none to give: the list stays empty rather than misaligned with
    // the tokens.
    if (s.distribution) out.distributions.push_back(std::move(*s.distribution));
    return out;
  }

  // Greedy, confidence-gated.
  const float deep = gemma4_assistant_deep_threshold();
  const Gemma4AssistantMtpConfidenceMode mode = gemma4_assistant_confidence_mode();
  if (depth != 1 && mode == Gemma4AssistantMtpConfidenceMode::kGpuExact &&
      fastpath::gemma4_assistant_lazy_multi_depth_enabled()) {
    return gemma4_assistant_draft_token_lazy_multi_depth(session, last_token, h0, committed, depth, first, deep);
  }
  std::uint32_t t = last_token;
  MlxArray h = h0;
  for (std::size_t i = 0; i < depth; ++i) {
    auto step = session.forward_one_from_token_arr(u32_ids(t), h, position);
    if (!std::holds_alternative<Gemma4AssistantStep>(step)) break;
    const Gemma4AssistantStep& s = std::get<Gemma4AssistantStep>(step);
    const TokenConfidence c =
        mode == Gemma4AssistantMtpConfidenceMode::kGpuExact ? gpu_exact_confidence(s) : exact_cpu_confidence(s);
    const float threshold = i == 0 ? first : deep;
    if (std::isnan(c.confidence) || c.confidence < threshold) break;
    out.tokens.push_back(c.token);
    if (i == 0 && fastpath::gemma4_assistant_deep_needs_first_conf_enabled() && c.confidence < deep) break;
    h = ops::astype(s.hidden, MlxDtype::Bfloat16);
    t = c.token;
  }
  return out;
}

AssistantDraft gemma4_assistant_draft_token_lazy_multi_depth(const Gemma4AssistantDraftSession& session,
                                                             std::uint32_t last_token, const MlxArray& hidden,
                                                             std::uint64_t committed, std::size_t depth,
                                                             float first_threshold, float deep_threshold) {
  AssistantDraft out;
  const std::int32_t position = static_cast<std::int32_t>(committed);
  MlxArray ids = u32_ids(last_token);
  MlxArray h = hidden;
  std::vector<MlxArray> args, probs;
  for (std::size_t i = 0; i < depth; ++i) {
    auto step = session.forward_one_from_token_arr(ids, h, position);
    if (!std::holds_alternative<Gemma4AssistantStep>(step)) break;
    const Gemma4AssistantStep& s = std::get<Gemma4AssistantStep>(step);
    std::optional<MlxArray> row = logits_row(s.logits);
    if (!row) break;
    MlxArray arg = ops::astype(ops::argmax(*row), MlxDtype::Uint32);
    probs.push_back(ops::astype(ops::take_along_axis(ops::softmax_precise(*row, -1), ops::reshape(arg, {1, 1}), -1),
                                MlxDtype::Float32));
    ids = ops::reshape(arg, {1});
    args.push_back(std::move(arg));
    h = ops::astype(s.hidden, MlxDtype::Bfloat16);
  }
  if (args.empty()) return out;
  std::vector<const MlxArray*> refs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    refs.push_back(&args[i]);
    refs.push_back(&probs[i]);
  }
  mlx_sys::eval(refs);
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::span<const float> p = probs[i].data_f32();
    const float c = p.empty() ? 0.0f : p[0];
    if (!(c >= (i == 0 ? first_threshold : deep_threshold))) break;
    out.tokens.push_back(args[i].first_u32_unchecked());
  }
  return out;
}

}  // namespace zo::model
