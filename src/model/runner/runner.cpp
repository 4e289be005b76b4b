// Runner construction, in the fixed order of its phases. Every phase that can only log does so
// and continues; the refusals before anything is allocated, a failed weight load and a request
// for machinery that is not built yet are the only ways construction fails.
#include "model/runner/runner.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <limits>

#include "base/env.h"
#include "base/log.h"
#include "model/execution/batched_decode.h"
#include "model/execution/mlx_execution_runner.h"
#include "model/execution/step_telemetry.h"
#include "model/families/gemma4/gemma4_assistant_attach.h"
#include "model/fastpath/inert_switches.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/hooks/family_hooks.h"
#include "model/ocr/unlimited_ocr_weights.h"
#include "model/profile/forward_profile.h"
#include "model/runner/artifact_identity.h"
#include "model/runner/family_modules.h"
#include "model/runner/load_weights.h"
#include "model/runner/manifest_checks.h"
#include "model/runner/session_residency.h"
#include "model/weights/glm_mtp_weights.h"
#include "model/weights/linear_attention_weights.h"
#include "model/weights/mtp_weights.h"

namespace zo::model {
namespace {

constexpr const char* kRunnerLogTarget = "vi_vazare_rur::runner";
constexpr const char* kKvPoolTarget = "vi_vazare_rur::kv_pool";

std::uint32_t sat_inc(std::uint32_t v) { return v == std::numeric_limits<std::uint32_t>::max() ? v : v + 1; }

bool fresh_flag(const char* name) {
  auto v = fresh_env(name);
  return v && base::parse_flag(*v);
}

// What the batched decode session asks of the model: its kinds of layers and whether every
// attention layer has its projections (models without per-layer rows share the model-wide
// window). A structure the batched decode forward does not run sets the flag that names it, so
// such a model loads and decodes its requests one at a time: Gemma 4's dual-path experts count
// as an unsupported kind of mixture of experts, and the layers of a family with a layer graph
// of its own do not count as attention layers of the batched forward.
BatchedDecodeCapabilities batched_decode_capabilities_of(const ModelConfig& c, const ModelWeights& weights) {
  BatchedDecodeCapabilities caps;
  caps.is_diffusion = c.diffusion.has_value();
  caps.has_moe = c.expert_count > 0;
  caps.uses_mla = c.mla.has_value();
  caps.uses_layer_gating = c.hidden_size_per_layer_input > 0;
  caps.has_linear_attention = has_gated_delta_layers(c);
  LayerConfig model_row;
  model_row.sliding_window = c.sliding_window;
  for (std::size_t il = 0; il < c.layer_count; ++il) {
    const LayerConfig& row = il < c.layers.size() ? c.layers[il] : model_row;
    caps.has_kv_shared_layers = caps.has_kv_shared_layers || row.kv_shared_source.has_value();
    (row.sliding_window ? caps.has_sliding_attention : caps.has_full_attention) = true;
    // Gated-delta layers have no attention projections; they step from the linear state. Latent
    // attention layers have projections of their own (and name their own reason).
    if (il < weights.layers.size() && !weights.layers[il].linear_attention && weights.layers[il].mla == nullptr) {
      const LayerWeights& lw = weights.layers[il];
      const bool projections =
          (lw.qkv_proj.has_value() || (lw.q_proj && lw.k_proj && lw.v_proj)) && lw.o_proj.has_value();
      caps.all_attention_projections = caps.all_attention_projections && projections;
    }
  }
  using Gap = BatchedForwardGap;
  const Gap gap = batched_decode_forward_gap(c, weights);
  caps.moe_batched_supported = gap != Gap::Moe;
  caps.has_moe = caps.has_moe || gap == Gap::Moe;
  caps.is_diffusion = caps.is_diffusion || gap == Gap::Diffusion;
  caps.uses_mla = caps.uses_mla || gap == Gap::Mla;
  caps.uses_layer_gating = caps.uses_layer_gating || gap == Gap::LayerGating;
  caps.has_kv_shared_layers = caps.has_kv_shared_layers || gap == Gap::KvSharedLayers;
  if (gap == Gap::NoAttention) caps.has_full_attention = caps.has_sliding_attention = caps.has_linear_attention = false;
  if (gap == Gap::MissingAttentionProjection) caps.all_attention_projections = false;
  return caps;
}

// The weight facts the KV block pool's eligibility reads.
PoolWeightFacts pool_weight_facts_of(const ModelWeights& weights) {
  PoolWeightFacts facts;
  facts.has_vision_encoder = family_weights_as<UnlimitedOcrModelWeights>(weights).vision != nullptr;
  for (const families::FamilyModule* f : families::family_modules()) {
    if (f->encoder.holds_pool_encoder != nullptr && f->encoder.holds_pool_encoder(weights)) {
      facts.has_vision_encoder = true;
    }
  }
  for (const LayerWeights& layer : weights.layers) {
    facts.any_attention_sink = facts.any_attention_sink || layer.attn_sink.has_value();
    facts.any_linear_attention_weights = facts.any_linear_attention_weights || layer.linear_attention != nullptr;
    facts.any_mla_weights = facts.any_mla_weights || layer.mla != nullptr;
  }
  return facts;
}

// The layers of `w` in each packing form, in the order of TelemetryFacts::weight_layout: dense
// feed-forward gate-up packed and split (layers with a router count in neither), dense attention
// q/k/v packed and split (linear-attention layers count in neither), linear-attention qkvz/ba
// packed and split.
std::array<std::uint32_t, 6> weight_layout_counts(const ModelWeights& w) {
  std::array<std::uint32_t, 6> n{};
  auto count = [&n](std::size_t i) { n[i] = n[i] == UINT32_MAX ? n[i] : n[i] + 1; };
  for (const LayerWeights& l : w.layers) {
    if (!l.router_proj && l.gate_up_proj) {
      count(0);
    } else if (!l.router_proj && l.gate_proj && l.up_proj) {
      count(1);
    }
    if (const LinearAttentionWeights* la = l.linear_attention.get()) {
      if (la->in_proj_qkvz && la->in_proj_ba) {
        count(4);
      } else if (la->in_proj_qkv || la->in_proj_z || la->in_proj_a || la->in_proj_b) {
        count(5);
      }
    } else if (l.qkv_proj) {
      count(2);
    } else if (l.q_proj && l.k_proj) {
      count(3);
    }
  }
  return n;
}

}  // namespace

MlxRunnerError MlxRunnerError::unsupported(std::string message) {
  return MlxRunnerError{Kind::UnsupportedFeature, std::move(message), std::nullopt};
}

MlxRunnerError MlxRunnerError::weight_load(WeightLoadError error) {
  return MlxRunnerError{Kind::WeightLoad, {}, std::move(error)};
}

std::string MlxRunnerError::to_string() const {
  if (kind == Kind::WeightLoad && weight) return weight->to_string();
  return "MLX model feature is not supported: " + message;
}

std::shared_ptr<const ModelWeights> SharedWeightsCell::get() const {
  base::MutexLock lock(mu_);
  return weights_;
}

bool SharedWeightsCell::offer(std::shared_ptr<const ModelWeights> weights) {
  base::MutexLock lock(mu_);
  if (weights_) return false;
  weights_ = std::move(weights);
  return true;
}

LoadResult<std::shared_ptr<const ModelWeights>> SharedWeightsCell::get_or_load(
    const std::function<LoadResult<ModelWeights>()>& load, bool* reused) {
  base::MutexLock loading(load_mu_);
  if (std::shared_ptr<const ModelWeights> held = get()) {
    *reused = true;
    return held;
  }
  *reused = false;
  ZO_TRY(ModelWeights weights, load());
  auto shared = std::make_shared<const ModelWeights>(std::move(weights));
  offer(shared);
  return shared;
}

core::NativeModelBindingSummary binding_summary_of(const core::NativeModelManifest& m) {
  core::NativeModelBindingSummary s;
  for (const auto& t : m.tensors) {
    s.buffer_bytes = t.length_bytes > std::numeric_limits<std::uint64_t>::max() - s.buffer_bytes
                         ? std::numeric_limits<std::uint64_t>::max()
                         : s.buffer_bytes + t.length_bytes;
    s.buffer_count = sat_inc(s.buffer_count);
    if (!t.source_quantized) continue;
    s.source_quantized_binding_count = sat_inc(s.source_quantized_binding_count);
    const std::string type = t.source_tensor_type.value_or("");
    if (type == "q4_k") s.source_q4_k_binding_count = sat_inc(s.source_q4_k_binding_count);
    if (type == "q5_k") s.source_q5_k_binding_count = sat_inc(s.source_q5_k_binding_count);
    if (type == "q6_k") s.source_q6_k_binding_count = sat_inc(s.source_q6_k_binding_count);
    if (type == "q8_0") s.source_q8_0_binding_count = sat_inc(s.source_q8_0_binding_count);
  }
  s.bindings_prepared = true;
  s.buffers_bound = true;
  return s;
}

AffineQuantStats affine_quant_stats_of(const core::NativeModelManifest& m) {
  AffineQuantStats s;
  for (const auto& t : m.tensors) {
    if (!t.quantization || t.quantization->mode != "affine") continue;
    const std::uint32_t bits = t.quantization->bits;
    s.tensor_count = sat_inc(s.tensor_count);
    s.min_bits = s.min_bits ? std::min(*s.min_bits, bits) : bits;
    s.max_bits = s.max_bits ? std::max(*s.max_bits, bits) : bits;
    switch (bits) {
      case 2: s.bits2 = sat_inc(s.bits2); break;
      case 3: s.bits3 = sat_inc(s.bits3); break;
      case 4: s.bits4 = sat_inc(s.bits4); break;
      case 5: s.bits5 = sat_inc(s.bits5); break;
      case 6: s.bits6 = sat_inc(s.bits6); break;
      case 8: s.bits8 = sat_inc(s.bits8); break;
      default: break;
    }
  }
  return s;
}

std::string MlxRunner::prefix_cache_layer_layout() const {
  std::string out = "layers=" + std::to_string(config_->layer_count) + ";ordered-prefix-v2;";
  return fingerprint_ ? out + "art=" + *fingerprint_ : out + "root=" + model_root_;
}

MlxRunner::~MlxRunner() = default;

bool MlxRunner::generation_warmups_apply() const { return !weights_reused_ && weights_->expert_pager == nullptr; }

base::Result<std::unique_ptr<MlxRunner>, MlxRunnerError> MlxRunner::from_artifacts_inner(
    const core::NativeModelArtifacts& artifacts, MlxRunnerOptions options) {
  const core::NativeModelManifest& manifest = artifacts.manifest;
  // Admission and structure: nothing process-wide has changed when these refuse.
  if (auto checked = check_runner_manifest(manifest); !checked.ok()) {
    return base::err(MlxRunnerError::unsupported(checked.error()));
  }
  std::unique_ptr<MlxRunner> r(new MlxRunner());
  // Switches tuned for Metal that nothing here reads are named once, not ignored in silence.
  fastpath::warn_inert_switches_once();
  // Speculation switches.
  r->disable_ngram_ = options.disable_ngram_acceleration || fastpath::ngram_acceleration_disabled();
  r->ngram_stacking_disabled_ = options.ngram_stacking_disabled;
  r->assistant_coalesce_allowed_ = options.assistant_coalesce_allowed;

  // The family's facts, found once: the caps decision and the configuration read them.
  FamilyFacts family = FamilyFacts::resolve(manifest.model_family);

  // Process-wide array-library set-up and this thread's stream.
  maybe_raise_metal_buffer_caps(artifacts, family);
  mlx_sys::transforms::enable_compile();
  r->stream_ = std::make_unique<mlx_sys::MlxStream>(mlx_sys::MlxStream::new_gpu());
  mlx_sys::MlxStream::set_as_default(*r->stream_);

  // Memory limits (the wired hold is released with the runner, also on a later failure).
  const MemoryLimitEnv memory_env = MemoryLimitEnv::from_process();
  r->memory_ = apply_memory_limits(mlx_sys::max_recommended_working_set_size(), memory_env);

  // Configuration and terminal tokens. The configuration refuses values that would break every
  // forward (a sliding window of 0 hides every key; a latent-attention manifest without its
  // rotary width has no rotation to build): those refuse the model instead of failing each step.
  ZO_TRY_WITH(ModelConfig config, ModelConfig::from_manifest(manifest, std::move(family)), MlxRunnerError::unsupported);
  r->config_ = std::make_shared<const ModelConfig>(std::move(config));
  r->terminal_tokens_ = collect_terminal_tokens(artifacts.root_dir, manifest.vocab_size, r->config_->traits());

  // Small derived settings.
  r->rotating_sliding_decode_ = r->disable_ngram_ && fastpath::rotating_sliding_decode_enabled();
  r->clear_cache_cadence_ = zo::model::direct_clear_cache_cadence(memory_env.direct_clear_cache_cadence);

  ZO_RETURN_IF_ERROR_WITH(r->load_or_share_weights(artifacts, options), MlxRunnerError::weight_load);
  const ModelWeights& weights = *r->weights_;

  // Post-load wired residency policy.
  r->no_wire_ =
      maybe_clear_wired_residency(artifacts.root_dir, weights.expert_pager != nullptr, r->holds_wired_residency());

  const DrafterPresence drafters = r->admit_drafters(artifacts);
  // The warm-ups below run in the verify profile just admitted; the thread's own scope is back
  // when construction ends, whether it succeeds or not.
  std::optional<fastpath::ScopedQwenLinearMtpExact> exact_scope;
  if (auto exact = construction_exact_scope(r->mtp_)) {
    exact_scope.emplace(*exact);
  }

  // Reporting summaries and the experimental low-bit gates.
  r->binding_ = binding_summary_of(manifest);
  r->gate_3bit_ = fresh_flag("ZO_ENGINE_3BIT_EXPERIMENTAL");
  r->gate_2bit_ = fresh_flag("ZO_ENGINE_2BIT_EXPERIMENTAL");
  r->affine_ = affine_quant_stats_of(manifest);

  // Prefill chunks.
  r->prefill_chunks_ = decide_prefill_chunks(*r->config_, std::max<std::uint64_t>(options.prefill_chunk, 1));

  r->run_construction_warmups();

  // Prefix cache store.
  r->prefix_store_ =
      options.prefix_cache_store ? std::move(*options.prefix_cache_store) : MlxPrefixCacheStore::from_env();
  r->prefix_budgets_ = r->prefix_store_.dense_budgets();

  log_mtp_direct_decode_fallbacks(manifest.model_family, r->mtp_, fastpath::ngram_acceleration_disabled());
  r->decide_batched_decode(artifacts, drafters);
  r->log_mtp_admission(manifest.model_family);
  r->set_up_fa_pool(manifest.model_family);

  // The pack's identity.
  r->model_root_ = artifacts.root_dir.string();
  r->fingerprint_ = artifact_fingerprint_sha256_with_domain(artifacts, kPrefixCacheArtifactDomain);

  return r;
}

LoadResult<void> MlxRunner::load_or_share_weights(const core::NativeModelArtifacts& artifacts,
                                                  const MlxRunnerOptions& options) {
  const auto load = [&]() -> LoadResult<ModelWeights> {
    const auto resident_fits = [](const core::NativeModelArtifacts& a, std::uint64_t kv_tokens, std::uint64_t chunk,
                                  std::uint64_t bytes, bool required) {
      return session_auto_resident_fits(a, kv_tokens, chunk, bytes, required) ||
             host_memory_resident_fits(a, kv_tokens, bytes, required);
    };
    return load_weights_with_session_budget(artifacts, config_->family_facts, options.session_memory_budget,
                                            resident_fits);
  };
  if (options.shared_weights) {
    ZO_TRY(weights_, options.shared_weights->get_or_load(load, &weights_reused_));
  } else {
    ZO_TRY(ModelWeights weights, load());
    weights_ = std::make_shared<const ModelWeights>(std::move(weights));
  }
  return {};
}

DrafterPresence MlxRunner::admit_drafters(const core::NativeModelArtifacts& artifacts) {
  const ModelWeights& weights = *weights_;
  DrafterPresence drafters;
  drafters.qwen_mtp_depth = weights.mtp ? static_cast<std::uint32_t>(weights.mtp->max_depth) : 0;
  const GlmMtpWeights* glm = glm_mtp_head(weights);
  drafters.glm_mtp_depth = glm != nullptr ? static_cast<std::uint32_t>(glm->max_depth) : 0;
  const families::FamilyModuleTable& modules = families::family_module_table();
  drafters.deepseek_v4_nextn = modules.draft_head(weights) != nullptr;
  drafters.deraz_ariz_draft = modules.cursor_head_present(weights);
  const core::FamilyTraits& loaded_as = config_->family_facts.traits_for(artifacts.manifest.model_family);
  if (const std::optional<Gemma4AssistantMtpStatus> pairing =
          gemma4_assistant_pairing(weights, artifacts, loaded_as, whole_model_loader(loaded_as) != nullptr)) {
    attach_gemma4_assistant_drafter(*pairing);
  }
  if (assistant_) drafters.attached_drafter_depth = assistant_->status.depth;
  mtp_ = decide_mtp_admission(artifacts.manifest, config_->traits(), has_gated_delta_layers(*config_), drafters,
                              read_mtp_runtime_metadata(artifacts.root_dir), fastpath::ngram_acceleration_disabled());
  mtp_.deraz_ariz_sidecar_unattached =
      deraz_ariz_sidecar_unattached(config_->traits(), artifacts.root_dir, drafters.deraz_ariz_draft);
  if (mtp_.deraz_ariz_sidecar_unattached) {
    ZO_ERROR(kRunnerLogTarget,
             "Deraz Ariz MTP sidecar is present but not attached; no MTP drafter is advertised and "
             "MlxMtpPolicy::Required sessions will fail model_family={}",
             artifacts.manifest.model_family);
  }
  return drafters;
}

// The decode, prefill, pipeline and MTP warm-ups are not run here: they drive the per-step
// execution model (its forwards, chunk sizes and pool), which is built from the finished runner,
// so they run as soon as that exists and before any request (MlxExecutionRunner::create, in the
// verify profile chosen here). Run here they would have no model to drive.
void MlxRunner::run_construction_warmups() {
  // The linear-attention kernels run once on zeros; this also runs on shared weights, whose
  // earlier runner may have been built on another thread.
  linear_attention_warmup_ = warm_up_linear_attention_kernels(*config_);
  // The profile records are reset so the first request's profile leaves the warm-ups out.
  discard_profile_records(&families::family_module_table());
}

void MlxRunner::decide_batched_decode(const core::NativeModelArtifacts& artifacts, const DrafterPresence& drafters) {
  const std::optional<std::string> fingerprint =
      artifact_fingerprint_sha256_with_domain(artifacts, kBatchedDecodeArtifactDomain);
  const std::vector<std::pair<std::string, std::string>> environment = process_environment();
  certification_ = validate_batched_decode_certification(artifacts, fingerprint, environment);
  BatchedDecodeCapabilities caps = batched_decode_capabilities_of(*config_, *weights_);
  caps.certification_state = static_cast<std::uint8_t>(certification_);
  batched_rejections_ = caps.rejection_reasons(base::env_flag("ZO_MLX_BATCHED_DECODE_ALLOW_UNCERTIFIED"));
  if (drafters.deraz_ariz_draft) batched_rejections_.emplace_back("flash_next_request_state");
  batched_row_limit_ = zo::model::batched_decode_row_limit(fresh_env("ZO_MLX_BATCHED_DECODE_MAX"));
  base::MutexLock lock(batched_mu_);  // not shared yet; taken for the lock analysis
  batched_session_ = std::make_unique<BatchedDecodeSession>(config_->layer_count, batched_row_limit_);
}

void MlxRunner::log_mtp_admission(const std::string& model_family) const {
  ZO_INFO(kRunnerLogTarget,
          "MTP admission at runner construction model_family={} mtp_depth={} throughput_default={} "
          "certified_default_on={} route_safe={} disable_ngram={} mtp_requested={} linear_candidate={} "
          "linear_direct_fallback={}",
          model_family, mtp_.depth, mtp_.throughput_default, mtp_.runtime.certified_default_on(), mtp_.route_safe,
          disable_ngram_, mtp_.requested, mtp_policy_qwen_linear(mtp_.policy()),
          mtp_.policy() == MtpPolicyCode::QwenLinearDirectFallback);
}

void MlxRunner::set_up_fa_pool(const std::string& model_family) {
  fa_pool_ = fa_pool_config_from_env();
  pool_eligibility_ = decide_pool_eligibility(*config_, mtp_.policy_code, pool_weight_facts_of(*weights_));
  const bool native_asked = fa_native_paged_attention_enabled();
  if (native_asked && pool_eligibility_.sharing && !pool_eligibility_.native) {
    ZO_WARN(kKvPoolTarget,
            "native paged attention is structurally ineligible; retaining page sharing with dense attention "
            "model_family={}",
            model_family);
  }
  if (fa_pool_ && pool_eligibility_.sharing && fa_kv_block_sharing_enabled()) {
    const bool native = native_asked && pool_eligibility_.native;
    auto pool = native ? SharedFaBlockPool::new_with_native_slab_storage(fa_pool_->pool_config())
                       : SharedFaBlockPool::new_with_slab_storage(fa_pool_->pool_config());
    if (!pool.ok()) {
      ZO_FATAL_TEXT(native ? "default native FA slab pool config must be valid"
                           : "default FA slab pool config must be valid");
    }
    shared_fa_pool_ = std::move(pool).value();
  }
}

}  // namespace zo::model

namespace zo::model {

bool MlxRunner::realign_fa_pool(FaPoolConfig config) {
  if (!shared_fa_pool_) {
    fa_pool_ = config;
    return true;
  }
  // Request caches or prefix snapshots hold blocks of the current pool, or its slabs hold their
  // rows: replacing it would orphan them.
  const bool request_state_exists = shared_fa_pool_->holds_allocated_blocks();
  const bool native_state_exists = shared_fa_pool_->slab_storage_holds_rows();
  if (request_state_exists || native_state_exists) {
    ZO_ERROR(
        kKvPoolTarget,
        "refusing to realign shared FA pool after ownership became live request_state_exists={} native_state_exists={}",
        request_state_exists, native_state_exists);
    return false;
  }
  fa_pool_ = config;
  const bool native = shared_fa_pool_->native_layout();
  auto pool = native ? SharedFaBlockPool::new_with_native_slab_storage(fa_pool_->pool_config())
                     : SharedFaBlockPool::new_with_slab_storage(fa_pool_->pool_config());
  ZO_CHECK_MSG(pool.ok(), native ? "aligned native FA slab pool config must remain valid"
                                 : "aligned FA slab pool config must remain valid");
  shared_fa_pool_ = std::move(pool).value();
  return true;
}

void MlxRunner::attach_gemma4_assistant_drafter(const Gemma4AssistantMtpStatus& status) {
  const Gemma4AssistantSwitches& switches = Gemma4AssistantSwitches::from_env();
  // The assistant's pack loads through the whole-model loader, without a session budget.
  const Gemma4AssistantPackLoader load = [](const core::NativeModelArtifacts& art) {
    return load_weights_with_session_budget(art, std::nullopt);
  };
  Gemma4AssistantAttachment attached = gemma4_assistant_attachment(status, *config_, load, switches);
  if (attached.failure && switches.debug) {
    std::fprintf(stderr, "Gemma4 Assistant MTP attach failed: %s\n", attached.failure->c_str());
  }
  assistant_ = std::move(attached.runtime);
  assistant_status_ = attached.status;
}

MlxKVCache MlxRunner::new_request_cache() const {
  const size_t layers = config_ ? config_->layer_count : 0;
  if (shared_fa_pool_) return MlxKVCache::new_with_fa_pool(layers, shared_fa_pool_);
  if (fa_pool_) return MlxKVCache::new_with_fa_block_pool(layers, fa_pool_->pool_config());
  return MlxKVCache(layers);
}

TelemetryFacts MlxRunner::model_telemetry_facts() const {
  TelemetryFacts facts;
  facts.affine_tensor_count = affine_.tensor_count;
  facts.affine_min_bits = affine_.min_bits.value_or(0);
  facts.affine_max_bits = affine_.max_bits.value_or(0);
  facts.affine_bit_counts = {affine_.bits2, affine_.bits3, affine_.bits4, affine_.bits5, affine_.bits6, affine_.bits8};
  facts.experimental_3bit_gate = gate_3bit_ ? 1 : 0;
  facts.experimental_2bit_gate = gate_2bit_ ? 1 : 0;
  if (weights_) facts.weight_layout = weight_layout_counts(*weights_);
  facts.drafter_status = gemma4_assistant_status_fields(assistant_status_);
  facts.family_modules = &families::family_module_table();
  return facts;
}

// Request execution holds the runner as its ExecutionHost; the runner's own callers get it back
// as the runner.
const MlxRunner& MlxExecutionRunner::runner() const { return static_cast<const MlxRunner&>(*runner_); }

}  // namespace zo::model
