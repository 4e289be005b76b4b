/*
 * Loads a trunk from a model directory, settling what is streamed before any weight is read.
 * load_with_schedule_admission picks a paging plan or none, checks it against manifest and index,
 * and builds the pager from it. load_resident_tensors then reads the remaining tensors into a
 * table by name, and assemble_trunk sanitizes that table once before the take and build helpers
 * draw the layers from it. PagingContract ties the two halves together: its modes bind the pager,
 * and its streamed_layers decide which layers receive it. Failures travel as LoadResult values,
 * and the first one ends the load.
 */
#include "model/families/qwen4_exp/load.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <new>
#include <system_error>

#include "base/env.h"
#include "base/file.h"
#include "base/json.h"
#include "base/text.h"
#include "mlx_sys/io.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/expert_stream/expert_stack_pager.h"
#include "model/expert_stream/stream_decision.h"
#include "model/families/qwen4_exp/builders.h"
#include "model/families/qwen4_exp/internal.h"

namespace zo::model::qwen4_exp {
namespace {

namespace fs = std::filesystem;
using core::NativeModelManifest;
using core::NativeTensorSpec;
using mlx_sys::MlxDtype;

using detail::layout_error;
using detail::same_path;

base::Err<WeightLoadError> paging_error(const std::string& detail) {
  return layout_error("qwen4_exp expert paging: " + detail);
}
// Wraps the text as an expert-stream error, which keeps the refusals of build_pager apart from the
// layout errors that paging_error makes for contract mismatches.
base::Err<WeightLoadError> stream_error(std::string detail) {
  return base::err(WeightLoadError::from_expert_stream(ExpertStreamError::invalid_manifest(std::move(detail))));
}

// An empty result also serves as the test for "not an expert tensor":
// validate_expert_paging_contract uses it to pick the manifest rows that a plan may stream.
std::optional<ExpertProj> expert_proj_of(Role r) {
  switch (r) {
    case Role::FfnGateUpExpsPacked: return ExpertProj::GateUp;
    case Role::FfnGateExps: return ExpertProj::Gate;
    case Role::FfnUpExps: return ExpertProj::Up;
    case Role::FfnDownExps: return ExpertProj::Down;
    default: return std::nullopt;
  }
}

bool is_sidecar_row(const std::string& name) { return name.ends_with(".scales") || name.ends_with(".biases"); }

// The pager's own checks of the plan against the bound modes, then the pager.
LoadResult<std::shared_ptr<ExpertStackPager>> build_pager(const fs::path& root, size_t layer_budget,
                                                          const ProjectionModes& modes, ExpertStreamManifest plan) {
  auto bindings = std::make_shared<ExpertQuantizationBindings>();
  for (const auto& [name, mode] : modes) (*bindings)[name] = mode;
  std::set<std::string> plan_names;
  for (const ExpertStreamTensor& t : plan.tensors) plan_names.insert(t.name);
  std::set<std::string> counted;
  // Sidecar and bias rows are passed over, so counted ends up with each projection once. Their
  // names stay in plan_names, where the MXFP4 branch looks for forbidden biases.
  for (const ExpertStreamTensor& t : plan.tensors) {
    if (t.name.ends_with(".scales") || t.name.ends_with(".biases") || t.name.ends_with(".bias")) continue;
    auto mode = quantization::mode_for(bindings.get(), t.name);
    if (!mode.ok()) return stream_error(mode.error());
    if (!counted.insert(t.name).second) return stream_error("duplicate expert projection");
    if (*mode == mlx_sys::QuantMode::Mxfp4) {
      if (t.bits != 4 || t.group_size != 32) return stream_error("MXFP4 requires bits=4/group32");
      const std::string base = base_tensor_name(t.name);
      if (plan_names.contains(base + ".biases") || plan_names.contains(base + ".bias")) {
        return stream_error("MXFP4 expert bias is unsupported");
      }
    }
  }
  // With duplicates refused above, comparing sizes is enough to notice a bound mode that has no
  // projection row. Modes for two projections and a plan row for one of them give 1 against 2.
  if (counted.size() != modes.size()) return stream_error("quantization map has unknown projections");
  // The plan is moved only here, after the loops that read it. A layer budget of 0 is raised to 1.
  return std::make_shared<ExpertStackPager>(root, std::make_shared<const ExpertStreamManifest>(std::move(plan)),
                                            std::max<size_t>(layer_budget, 1), std::move(bindings));
}

// ---- Trunk assembly ----

bool shifted_norm(Role r) {
  // A role absent from this list keeps its stored values. For a norm saved as gain - 1 that would
  // turn a gain of 1.0 into a factor of 0.0.
  switch (r) {
    case Role::AttentionQNorm:
    case Role::AttentionKNorm:
    case Role::Qwen4ExpAttnHcNorm:
    case Role::Qwen4ExpMlpHcNorm:
    case Role::Qwen4ExpHcMixerNorm:
    case Role::Qwen4ExpPleNormQuery:
    case Role::Qwen4ExpPleNormKey:
    case Role::Qwen4ExpPleNormConv:
    case Role::Qwen4ExpIndexerQNorm:
    case Role::Qwen4ExpIndexerKNorm: return true;
    default: return false;
  }
}

// Checkpoint norms are stored as (gain - 1): the loader adds 1.0 in float32. With hf_to_mlx the
// convolutions also move from [channels, 1, kernel] to [channels, kernel, 1].
base::Result<void, WeightLoadError> sanitize_norms_and_convs(core::WeightSanitize mode, TensorSpecs specs,
                                                             LoadedTensors& tensors) {
  // None leaves every tensor as loaded. The shift must run once per load: a stored 0.25 becomes
  // 1.25 after one pass and 2.25 after a second.
  if (mode == core::WeightSanitize::None) return {};
  const std::vector<float> one_value{1.0f};
  const MlxArray one = MlxArray::from_f32_slice(one_value);
  for (const NativeTensorSpec& s : specs) {
    auto it = tensors.find(s.name);
    // Streamed projections and non-resident roles have specs but no entry in the table, so a
    // missing name is no error at this point.
    if (it == tensors.end()) continue;
    if (shifted_norm(s.role)) {
      // The cast comes before the addition. In half precision the spacing just above 1.0 is about
      // 0.00098, so adding a stored 0.0003 there would round back to exactly 1.0 and lose the
      // learned offset.
      it->second = mlx_sys::ops::add(mlx_sys::ops::astype(it->second, MlxDtype::Float32), one);
    } else if (mode == core::WeightSanitize::HfToMlx &&
               (s.role == Role::LinearAttentionConv1d || s.role == Role::Qwen4ExpPleConv1d)) {
      // Swapping the last two axes turns a shape of [64, 1, 4] into [64, 4, 1]; contiguous then
      // lays the permuted values out in row order.
      it->second = mlx_sys::ops::contiguous(mlx_sys::ops::transpose(it->second, {0, 2, 1}));
    }
  }
  // MLX builds array operations lazily. Evaluating the whole table here makes a failure surface as
  // a load error instead of during a later forward pass.
  if (tensors.empty()) return {};
  std::vector<const MlxArray*> all;
  all.reserve(tensors.size());
  for (const auto& [name, a] : tensors) all.push_back(&a);
  if (auto r = mlx_sys::try_eval(all); !r.ok()) return layout_error("qwen4_exp sanitation evaluation: " + r.error());
  return {};
}

// Turns an absent manifest field into an error that carries its label, so ZO_TRY at the call site
// stops at the first gap and names it.
template <class T>
LoadResult<T> require_value(const std::optional<T>& v, std::string_view label) {
  if (!v) return layout_error("qwen4_exp manifest is missing " + std::string(label));
  return *v;
}

// A float manifest value that must be present.
LoadResult<float> require_f32(const std::optional<float>& v, std::string_view label) { return require_value(v, label); }

// Sizes shared by all ple layers, filled once in assemble_trunk. eos keeps its 0 when
// ple_layer_ids is empty; no bundle is built then, so the placeholder is not used as a token id.
struct PleDims {
  uint64_t vocab_size = 0;
  float eps = 0.0f;
  uint32_t eos = 0;
  uint32_t hc_count = 0;
  uint32_t hidden = 0;
  uint32_t embed_dim = 0;
  uint32_t conv_kernel = 0;
  uint32_t ngram_size = 0;
  uint32_t heads_per_ngram = 0;
};

// Expects tensors that have already been through sanitize_norms_and_convs, since the three norms
// and conv1d are taken as they stand in the table. Errors from create are plain text and gain the
// layer number here.
LoadResult<Qwen4ExpPle> build_ple_operator(TensorSpecs specs, LoadedTensors& tensors, uint32_t layer,
                                           const PleDims& d) {
  Qwen4ExpPleWeights w;
  ZO_TRY(w.norm_key, take_plain_required(specs, tensors, Role::Qwen4ExpPleNormKey, layer, "ple_norm_key"));
  ZO_TRY(w.norm_query, take_plain_required(specs, tensors, Role::Qwen4ExpPleNormQuery, layer, "ple_norm_query"));
  ZO_TRY(w.norm_conv, take_plain_required(specs, tensors, Role::Qwen4ExpPleNormConv, layer, "ple_norm_conv"));
  ZO_TRY(w.key_proj, take_weight(specs, tensors, Role::Qwen4ExpPleKeyProj, layer, "ple_key_proj"));
  ZO_TRY(w.value_proj, take_weight(specs, tensors, Role::Qwen4ExpPleValueProj, layer, "ple_value_proj"));
  ZO_TRY(w.conv1d, take_plain_required(specs, tensors, Role::Qwen4ExpPleConv1d, layer, "ple_conv1d"));
  auto built = Qwen4ExpPle::create(d.hc_count, d.hidden, d.embed_dim, d.conv_kernel, d.ngram_size, std::move(w), d.eps);
  if (!built.ok()) return layout_error("qwen4_exp layer " + std::to_string(layer) + " ple: " + built.error());
  return std::move(*built);
}

// Builds the parts in order of dependence: the head count fixes the row width of the n-gram table,
// the opened table supplies the row total that NgramLayout::create needs, and the operator comes
// last. A failure at any stage drops what was built before it.
LoadResult<Qwen4ExpPleBundle> build_ple_bundle(const fs::path& root, TensorSpecs specs, LoadedTensors& tensors,
                                               uint32_t layer, const PleDims& d) {
  const std::string where = "qwen4_exp layer " + std::to_string(layer);
  // Guards the subtraction below: an ngram_size of 1 would give no heads, and 0 would wrap around
  // to 4294967295.
  if (d.ngram_size < 2) return layout_error(where + ": ngram_size must be >= 2");
  // One group of heads for each n-gram length from 2 upward. With ngram_size 3 and heads_per_ngram
  // 4 this is 4 * 2 = 8 heads, and an embed_dim of 256 then gives a head_width of 32. The product
  // is formed in 64 bits so that the overflow test sees its true value.
  const uint64_t heads = static_cast<uint64_t>(d.heads_per_ngram) * (d.ngram_size - 1);
  if (heads >= (uint64_t{1} << 32)) return layout_error(where + ": ple head count overflow");
  // The zero test must stand first, because heads_per_ngram may be 0 and the remainder would then
  // divide by zero.
  if (heads == 0 || d.embed_dim % heads != 0) {
    return layout_error(where + ": ple_embed_dim " + std::to_string(d.embed_dim) + " is not divisible by head count " +
                        std::to_string(heads));
  }
  const uint64_t head_width = d.embed_dim / heads;
  uint64_t shards = 0;
  for (const NativeTensorSpec& s : specs) {
    // Comparing with an engaged optional means that a spec without a layer index does not count
    // towards any layer.
    shards += s.role == Role::NgramEmbedding && s.layer_index == std::optional<uint32_t>(layer) ? 1 : 0;
  }
  auto table = ngram_table::NgramTable::open_inner(root, specs, layer, shards, head_width);
  if (!table.ok()) return layout_error(where + " ngram table: " + table.error());
  ZO_TRY(MlxArray mult, take_plain_required(specs, tensors, Role::Qwen4ExpPleMultipliers, layer, "ple_multipliers"));
  ZO_TRY(std::vector<uint64_t> multipliers, read_nonneg_i64_vec(mult, "ple_multipliers"));
  ZO_TRY(MlxArray offs, take_plain_required(specs, tensors, Role::Qwen4ExpPleHeadOffsets, layer, "ple_head_offsets"));
  ZO_TRY(std::vector<uint64_t> offsets, read_nonneg_i64_vec(offs, "ple_head_offsets"));
  ZO_TRY(MlxArray vocs,
         take_plain_required(specs, tensors, Role::Qwen4ExpPleHeadVocabSizes, layer, "ple_head_vocab_sizes"));
  ZO_TRY(std::vector<uint64_t> vocab_sizes, read_nonneg_i64_vec(vocs, "ple_head_vocab_sizes"));
  auto layout = NgramLayout::create(d.vocab_size, d.eos, std::move(multipliers), d.heads_per_ngram,
                                    std::move(vocab_sizes), std::move(offsets), table->total_rows());
  if (!layout.ok()) return layout_error(where + " ngram layout: " + layout.error());
  ZO_TRY(Qwen4ExpPle ple, build_ple_operator(specs, tensors, layer, d));
  // The table becomes shared and immutable from here on; its row total was read for the layout
  // before this move.
  return Qwen4ExpPleBundle{std::move(ple), std::make_shared<const ngram_table::NgramTable>(std::move(*table)),
                           std::move(*layout), d.embed_dim};
}

}  // namespace

// Scales the head width by the rotary factor and drops the fraction: 0.5 * 63 = 31.5 gives 31. The
// negated comparison sends NaN to 0 together with zero and negative products, and large products
// are held at UINT32_MAX. Both bounds are tested before the cast because converting an
// out-of-range float to an integer is undefined.
LoadResult<uint32_t> rotary_dims_of(const NativeModelManifest& m) {
  ZO_TRY(const float factor, require_f32(m.partial_rotary_factor, "partial_rotary_factor"));
  const float product = factor * static_cast<float>(m.attention_head_dim);
  return !(product > 0.0f) ? 0u : product >= 4294967295.0f ? UINT32_MAX : static_cast<uint32_t>(product);
}

namespace {

// Works in three stages: sanitize the table, turn manifest fields into checked configurations,
// then take tensors role by role into the result. The configurations come before the takes, so a
// bad manifest is refused before any layer is built. The table is owned by this call, and the
// finished weights are its only product.
LoadResult<Qwen4ExpWeights> assemble_trunk(const fs::path& root, const NativeModelManifest& m, LoadedTensors tensors,
                                           std::shared_ptr<ExpertStackPager> pager,
                                           const std::set<uint32_t>& streamed_layers, TargetSchedule schedule) {
  const TensorSpecs specs = m.tensors;
  const core::NativeQwen4ExpConfig& x = m.qwen4_exp;
  const core::NativeLinearAttentionConfig& la = m.linear_attention;
  ZO_RETURN_IF_ERROR(sanitize_norms_and_convs(m.weight_sanitize, specs, tensors));
  // These two fields have fallbacks, 1e-6 and 10000, unlike the ones fetched through
  // require_value, whose absence ends the load.
  const float eps = m.rms_norm_eps.value_or(1e-6f);
  const float theta = m.rope_theta ? static_cast<float>(*m.rope_theta) : 10000.0f;
  ZO_TRY(const uint32_t rotary_dim, rotary_dims_of(m));
  auto activation = GdnGateActivation::from_name(x.output_gate_type);
  if (!activation.ok()) return layout_error(activation.error());

  ZO_TRY(const uint32_t hc_count, require_value(x.hc_count, "hc_count"));
  ZO_TRY(const uint32_t hc_lowrank, require_value(x.hc_lowrank, "hc_lowrank"));
  // The stream layout is checked before the geometry is formed, since the casts to int32_t and the
  // product there do no range check of their own. An hc_count of 4 and a hidden_size of 2048 give
  // a combined width of 8192.
  if (auto layout = qwen4_exp_check_stream_layout(hc_count, m.hidden_size); !layout.ok()) {
    return layout_error("qwen4_exp stream layout: " + layout.error());
  }
  const Qwen4ExpStreamGeometry geometry{static_cast<int32_t>(hc_count), static_cast<int32_t>(m.hidden_size),
                                        static_cast<int32_t>(hc_count * m.hidden_size)};
  ZO_TRY(const uint32_t budget, require_value(x.indexer_budget, "indexer_budget"));
  ZO_TRY(const uint32_t ratio, require_value(x.indexer_compress_ratio, "indexer_compress_ratio"));
  ZO_TRY(const uint32_t idx_dim, require_value(x.indexer_head_dim, "indexer_head_dim"));
  ZO_TRY(const uint32_t idx_heads, require_value(x.indexer_n_heads, "indexer_n_heads"));
  ZO_TRY(const uint32_t idx_kv, require_value(x.indexer_kv_heads, "indexer_kv_heads"));
  auto qsa = QsaConfig::create(idx_heads, idx_kv, idx_dim, rotary_dim, ratio, budget, m.hidden_size, eps, theta);
  if (!qsa.ok()) return layout_error("qwen4_exp qsa config: " + qsa.error());
  auto attention = Qwen4ExpAttentionConfig::create(m.hidden_size, m.attention_head_count, m.kv_head_count,
                                                   m.attention_head_dim, rotary_dim, theta, eps);
  if (!attention.ok()) return layout_error("qwen4_exp attention config: " + attention.error());
  Qwen4ExpGdnGeometry gdn;
  ZO_TRY(gdn.key_head_dim, require_value(la.key_head_dim, "linear_attention.key_head_dim"));
  // key_head_dim to the power -1/2 in 32-bit float: 1 / sqrt rounds twice and differs by one
  // unit in the last place for some widths (96, 112, ...).
  gdn.key_scale = std::pow(static_cast<float>(gdn.key_head_dim), -0.5f);
  // Squares the float that was already rounded, so the result matches applying key_scale twice and
  // may differ in the last place from 1 / key_head_dim.
  gdn.key_scale_sq = gdn.key_scale * gdn.key_scale;
  ZO_TRY(gdn.full_attention_interval, require_value(la.resolved_full_attention_interval(m.model_family),
                                                    "linear_attention.full_attention_interval"));
  ZO_TRY(gdn.value_heads, require_value(la.num_value_heads, "linear_attention.num_value_heads"));
  ZO_TRY(gdn.key_heads, require_value(la.num_key_heads, "linear_attention.num_key_heads"));
  ZO_TRY(gdn.value_head_dim, require_value(la.value_head_dim, "linear_attention.value_head_dim"));
  ZO_TRY(gdn.conv_kernel, require_value(la.conv_kernel_dim, "linear_attention.conv_kernel_dim"));
  ZO_TRY(const uint32_t expert_count, require_value(m.moe.expert_count, "moe.expert_count"));
  ZO_TRY(const uint32_t experts_per_token, require_value(m.moe.experts_per_token, "moe.experts_per_token"));
  ZO_TRY(const uint32_t intermediate, require_value(m.moe.expert_intermediate_size, "moe.expert_intermediate_size"));
  PleDims ple;
  ple.vocab_size = m.vocab_size;
  ple.eps = eps;
  ple.hc_count = hc_count;
  ple.hidden = m.hidden_size;
  // The token lookup opens config.json and can fail on its contents, so it is skipped for a model
  // without ple layers. The sizes that follow are required in either case.
  if (!x.ple_layer_ids.empty()) {
    ZO_TRY(ple.eos, resolve_eos_token(root, m.vocab_size));
  }
  ZO_TRY(ple.embed_dim, require_value(x.ple_embed_dim, "ple_embed_dim"));
  ZO_TRY(ple.conv_kernel, require_value(x.ple_conv_kernel_size, "ple_conv_kernel_size"));
  ZO_TRY(ple.ngram_size, require_value(x.ngram_size, "ngram_size"));
  ZO_TRY(ple.heads_per_ngram, require_value(x.heads_per_ngram, "heads_per_ngram"));

  Qwen4ExpWeights w;
  ZO_TRY(w.embedding, take_weight(specs, tensors, Role::TokenEmbedding, std::nullopt, "token_embedding"));
  // A stored head takes precedence over tying. The tied branch needs both no LmHead row and
  // tie_word_embeddings set; with neither a row nor tying, the request still goes to take_weight.
  if (has_role(specs, Role::LmHead, std::nullopt) || !m.tie_word_embeddings) {
    ZO_TRY(w.lm_head, take_weight(specs, tensors, Role::LmHead, std::nullopt, "lm_head"));
  } else {
    // A quantized array is meaningless without its parameters, so the head takes over the
    // embedding's scales, biases, mode, bits and group size along with the weight.
    w.lm_head.weight = w.embedding.weight;
    w.lm_head.scales = w.embedding.scales;
    w.lm_head.biases = w.embedding.biases;
    w.lm_head.mode = w.embedding.mode;
    w.lm_head.bits = w.embedding.bits;
    w.lm_head.group_size = w.embedding.group_size;
  }
  ZO_TRY(w.hc_mixer, take_gated_residual(specs, tensors, std::nullopt, geometry, hc_lowrank, eps, kMixerRoles));
  w.layers.reserve(m.layer_count);
  // Every step of this loop can end the load through ZO_TRY, so a layer is appended only once all
  // of its parts exist, and w.layers stays in layer order.
  for (uint32_t i = 0; i < m.layer_count; ++i) {
    ZO_TRY(Qwen4ExpGatedResidual attn_hc,
           take_gated_residual(specs, tensors, i, geometry, hc_lowrank, eps, kAttnRoles));
    ZO_TRY(Qwen4ExpGatedResidual mlp_hc, take_gated_residual(specs, tensors, i, geometry, hc_lowrank, eps, kMlpRoles));
    ZO_TRY(const Qwen4ExpLayerKind kind, layer_kind(m.layer_types, i));
    // Starts empty because the two kinds produce different types. Each branch fills it or returns,
    // which is why it can be dereferenced below without a test.
    std::optional<Qwen4ExpAttentionBranch> mixer;
    if (kind == Qwen4ExpLayerKind::LinearAttention) {
      ZO_TRY(Qwen4ExpGdn g, build_gdn(specs, tensors, i, m.hidden_size, gdn, *activation, eps));
      mixer.emplace(std::move(g));
    } else {
      ZO_TRY(Qwen4ExpAttention a, build_qsa_attention(specs, tensors, i, *attention, *qsa));
      mixer.emplace(std::move(a));
    }
    // Only layers named in streamed_layers get the pager. The others pass a null pointer, and
    // their expert tensors are in the table because load_resident_tensors did not skip them.
    ZO_TRY(Qwen4ExpMoe moe, build_moe(specs, tensors, i, m.hidden_size, expert_count, intermediate, experts_per_token,
                                      m.moe_norm_topk_prob, streamed_layers.contains(i) ? pager : nullptr));
    std::optional<Qwen4ExpPleBundle> bundle;
    // ple_layer_ids counts layers from 1 while i counts from 0, so id 1 selects the first layer.
    // An id of 0, or one above layer_count, matches no layer.
    if (std::find(x.ple_layer_ids.begin(), x.ple_layer_ids.end(), i + 1) != x.ple_layer_ids.end()) {
      ZO_TRY(Qwen4ExpPleBundle b, build_ple_bundle(root, specs, tensors, i, ple));
      bundle.emplace(std::move(b));
    }
    w.layers.push_back(Qwen4ExpLayerWeights{std::move(attn_hc), std::move(mlp_hc), std::move(*mixer), std::move(moe),
                                            std::move(bundle)});
  }
  w.target_schedule = std::move(schedule);
  // Moved after the loop, because each streamed layer was handed its own shared reference to the
  // same pager.
  w.expert_pager = std::move(pager);
  w.stream_geometry = geometry;
  return w;
}

}  // namespace

// Checks in both directions. The first pass goes from plan rows to the manifest: each row must
// belong to a declared expert projection and agree with its geometry, quantization and file. The
// second goes from the manifest's experts back to the plan: a layer with any streamed row must
// have all its projections there. A layer that no row mentions stays resident. The result lists
// the streamed layers and the mode of each streamed projection.
LoadResult<PagingContract> validate_expert_paging_contract(const fs::path& root, const fs::path& canonical_root,
                                                           const std::optional<WeightIndex>& index,
                                                           const NativeModelManifest& m,
                                                           const ExpertStreamManifest& plan) {
  const uint32_t experts_per_token = m.moe.experts_per_token.value_or(1);
  if (plan.tensors.empty() || plan.experts_per_tok != experts_per_token) {
    return paging_error("empty plan or experts_per_tok disagrees with model");
  }
  std::unordered_map<std::string, const NativeTensorSpec*> experts;
  std::set<std::string> manifest_names;
  for (const NativeTensorSpec& s : m.tensors) {
    // All names are kept, not just those of experts, because the second pass searches them for
    // bias tensors that have no expert role.
    manifest_names.insert(s.name);
    if (expert_proj_of(s.role)) experts[s.name] = &s;
  }
  std::set<std::string> plan_names;
  for (const ExpertStreamTensor& t : plan.tensors) plan_names.insert(t.name);
  // Answers false when there is no index at all, so a true result also makes index->at valid for
  // that name.
  auto in_index = [&](const std::string& name) { return index && index->contains(name); };
  PagingContract out;
  std::set<std::string> seen;
  for (const ExpertStreamTensor& t : plan.tensors) {
    if (!seen.insert(t.name).second) return paging_error("duplicate tensor " + t.name);
    const NativeTensorSpec* e = nullptr;
    if (auto it = experts.find(t.name); it != experts.end()) e = it->second;
    const bool sidecar = is_sidecar_row(t.name);
    if (e == nullptr && sidecar) {
      // Both sidecar suffixes are 7 characters long. For "a.b.scales" the stem is "a.b", which is
      // tried as "a.b.weight" first and then by itself, so a sidecar row inherits the checks of
      // the projection it belongs to.
      const std::string stem = t.name.substr(0, t.name.size() - 7);
      if (auto it = experts.find(stem + ".weight"); it != experts.end()) {
        e = it->second;
      } else if (auto it2 = experts.find(stem); it2 != experts.end()) {
        e = it2->second;
      }
    }
    if (e == nullptr) return paging_error(t.name + " is not a declared expert projection or quantization sidecar");
    // The parsed value wins over the text. If neither yields a projection the comparison below
    // fails, because e is known to have an expert role.
    const std::optional<ExpertProj> proj = t.parsed_proj ? t.parsed_proj : expert_proj_from_text(t.proj);
    // Experts must lie along axis 0, with one count shared by row, plan and manifest shape. The
    // empty-shape test stands before shape[0], and an expert without a layer index cannot equal
    // the row's layer.
    if (e->layer_index != std::optional<uint32_t>(t.layer) || t.expert_axis != 0 || e->shape.empty() ||
        e->shape[0] != t.num_experts || t.num_experts != plan.num_experts || proj != expert_proj_of(e->role)) {
      return paging_error(t.name + " disagrees with native layer/projection/expert geometry");
    }
    // A dense projection keeps these values, so its plan row has to state 4 bits and a group size
    // of 64 even though the tensor itself is not quantized.
    mlx_sys::QuantMode mode = mlx_sys::QuantMode::Affine;
    uint32_t bits = 4;
    uint32_t group = 64;
    if (!e->quantization) {
      const bool dense = e->dtype == core::NativeTensorDataType::F16 || e->dtype == core::NativeTensorDataType::Bf16 ||
                         e->dtype == core::NativeTensorDataType::F32;
      if (!dense || e->source_quantized)
        return paging_error(e->name + " lacks a supported dense or quantized contract");
    } else if (e->quantization->mode == "mxfp4" && e->quantization->bits == 4 && e->quantization->group_size == 32 &&
               e->dtype == core::NativeTensorDataType::U32) {
      mode = mlx_sys::QuantMode::Mxfp4;
      bits = 4;
      group = 32;
    } else if (e->quantization->mode == "affine") {
      bits = e->quantization->bits;
      group = e->quantization->group_size;
    } else {
      // Also reached by mxfp4 with another bit width, group size or data type; the message then
      // names mxfp4 as the unsupported mode.
      return paging_error(e->name + " uses unsupported paging quantization " + e->quantization->mode);
    }
    // Keyed by the projection, not by the row, so a sidecar row writes the same entry again
    // instead of adding one. build_pager counts on that when it compares sizes.
    out.modes[e->name] = mode;
    if (t.bits != bits || t.group_size != group) return paging_error(t.name + " disagrees with native bits/group_size");
    ZO_TRY(const fs::path entry_file, resolve_in_root(root, canonical_root, e->file));
    ZO_TRY(const fs::path plan_file, resolve_in_root(root, canonical_root, t.file));
    // The index decides where a row lives, with the projection's own file as the fallback. A
    // sidecar may therefore sit in another file than its weight: if the index puts x.scales in b
    // and x.weight in a, a row placing x.scales in b passes. A weight row has to match the
    // manifest's file as well.
    const fs::path reference = in_index(t.name) ? index->at(t.name) : entry_file;
    if (!same_path(plan_file, reference) || (!sidecar && !same_path(plan_file, entry_file))) {
      return paging_error(t.name + " disagrees with native file/index");
    }
    out.streamed_layers.insert(t.layer);
  }
  for (const auto& [name, e] : experts) {
    // Layers outside the plan are left alone. For a streamed layer the next test rules out a mix
    // of paged and resident projections.
    if (!e->layer_index || !out.streamed_layers.contains(*e->layer_index)) continue;
    if (!plan_names.contains(name)) return paging_error("streamed layer is missing expert projection " + name);
    const std::string base = base_tensor_name(name);
    // Both sources are searched, since a bias may be listed in the index without having a manifest
    // row.
    if (in_index(base + ".bias") || manifest_names.contains(base + ".bias")) {
      return paging_error("unsupported dense expert bias " + base + ".bias");
    }
    const std::string biases = base + ".biases";
    auto mode = out.modes.find(name);
    if (mode != out.modes.end() && mode->second == mlx_sys::QuantMode::Mxfp4 &&
        (plan_names.contains(biases) || in_index(biases) || manifest_names.contains(biases))) {
      return paging_error("MXFP4 must not declare group bias " + biases);
    }
    if (e->quantization) {
      ZO_TRY(const fs::path entry_file, resolve_in_root(root, canonical_root, e->file));
      for (const std::string& side : {base + ".scales", biases}) {
        // A sidecar stored beside its weight needs no row of its own. One that the index puts in
        // another file must be in the plan, where the first pass has already compared its file
        // with the index.
        if (in_index(side) && !same_path(index->at(side), entry_file) && !plan_names.contains(side)) {
          return paging_error("cross-file sidecar " + side + " is missing from the paging plan");
        }
      }
    }
  }
  return out;
}

// Plans all reads before doing any: names are grouped by resolved file, so each file is loaded
// once with an exact list of names. Names in skip are left out because the pager serves them.
LoadResult<LoadedTensors> load_resident_tensors(const fs::path& root, const fs::path& canonical_root,
                                                const std::optional<WeightIndex>& index, TensorSpecs specs,
                                                const std::unordered_set<std::string>& skip) {
  std::map<fs::path, std::set<std::string>> requests;
  std::set<std::string> planned;
  for (const NativeTensorSpec& s : specs) {
    if (!is_resident_role(s.role) || skip.contains(s.name)) continue;
    if (!planned.insert(s.name).second) return layout_error("duplicate qwen4_exp tensor " + s.name);
    ZO_TRY(fs::path file, resolve_in_root(root, canonical_root, s.file));
    if (index) {
      // A tensor that the index does not list is accepted on the manifest's word; one listed under
      // a different file is refused, so neither source silently wins.
      if (auto it = index->find(s.name); it != index->end() && !same_path(it->second, file)) {
        return layout_error("qwen4_exp tensor " + s.name + " conflicts with its file index");
      }
    }
    requests[file].insert(s.name);
    if (s.name.ends_with(".weight")) {
      const std::string base = base_tensor_name(s.name);
      // Companion tensors may lack manifest rows, so their names are derived from the weight. Each
      // is requested from the file the index gives for it, or else from the weight's file. These
      // are requests only: nothing here demands that a companion exists.
      for (const std::string& companion : {base + ".scales", base + ".biases", base + ".bias"}) {
        auto it = index ? index->find(companion) : WeightIndex::const_iterator{};
        requests[index && it != index->end() ? it->second : file].insert(companion);
      }
    }
  }
  LoadedTensors out;
  for (const auto& [file, names] : requests) {
    ZO_TRY_WITH(auto read,
                mlx_sys::io::load_safetensors_mmap_filtered(file.string(), mlx_sys::io::SafetensorsFilter::Only, names),
                WeightLoadError::weight_file_missing);
    std::vector<const MlxArray*> arrays;
    arrays.reserve(read.size());
    for (const auto& [name, a] : read) arrays.push_back(&a);
    // Evaluates one file's arrays before going on to the next, so a failed lazy read is reported
    // here and not from a later use of the array.
    if (auto r = mlx_sys::try_eval(arrays); !r.ok()) return layout_error("qwen4_exp weight evaluation: " + r.error());
    for (auto& [name, a] : read) {
      // One name can be requested from two files: without an index entry x.scales follows
      // x.weight, while a manifest row of its own may point elsewhere. If both files hold it, the
      // load stops instead of picking a copy.
      if (!out.emplace(name, std::move(a)).second) {
        return layout_error("qwen4_exp tensor " + name + " appears in multiple files");
      }
    }
  }
  return out;
}

// Accepts a plain number or a list with one number under text_config and returns it as an id below
// vocab_size. There is no default: a missing file, section or field is an error.
LoadResult<uint32_t> resolve_eos_token(const fs::path& root, uint64_t vocab_size) {
  const fs::path path = root / "config.json";
  auto text = base::read_file(path.string());
  if (!text.ok()) {
    return base::err(
        WeightLoadError::weight_file_missing("cannot read " + path.string() + ": " + text.error().message));
  }
  auto doc = base::json::parse(*text);
  if (!doc.ok()) return layout_error("cannot parse " + path.string() + ": " + doc.error().to_string());
  const base::json::Value* tc = doc->is_object() ? doc->find("text_config") : nullptr;
  if (tc == nullptr) return layout_error(path.string() + " is missing text_config");
  // A text_config that is present but not an object ends up with the same message as a missing
  // eos_token_id.
  const base::json::Value* eos = tc->is_object() ? tc->find("eos_token_id") : nullptr;
  if (eos == nullptr) return layout_error("qwen4_exp config.json text_config.eos_token_id is required");
  const base::json::Value* value = eos;
  // [7] is read as 7, while [] and [7, 8] are refused, because the n-gram layout takes a single
  // id.
  if (eos->is_array()) {
    if (eos->size() != 1)
      return layout_error("qwen4_exp eos_token_id list must have exactly one entry, got " +
                          std::to_string(eos->size()));
    value = &eos->items()[0];
  }
  const std::optional<uint64_t> n = value->is_u64() ? value->as_u64() : std::nullopt;
  if (!n) return layout_error("qwen4_exp eos_token_id must be a nonnegative integer or a single-element list");
  if (*n >= (uint64_t{1} << 32)) return layout_error("qwen4_exp eos_token_id " + std::to_string(*n) + " exceeds u32");
  // Ids run from 0 to vocab_size - 1: with a vocabulary of 100, 99 passes and 100 does not.
  // Together with the 32-bit test above, this lets the final cast keep the value.
  if (*n >= vocab_size) {
    return layout_error("qwen4_exp eos_token_id " + std::to_string(*n) + " exceeds vocab_size " +
                        std::to_string(vocab_size));
  }
  return static_cast<uint32_t>(*n);
}

// Copies a small metadata tensor into host integers. The array is made contiguous and evaluated
// first so that the span lists its elements in logical order, and the type is checked before the
// data is viewed as int64.
LoadResult<std::vector<uint64_t>> read_nonneg_i64_vec(const MlxArray& array, std::string_view label) {
  const MlxArray copy = mlx_sys::ops::contiguous(array);
  if (auto r = mlx_sys::try_eval({&copy}); !r.ok()) return layout_error("qwen4_exp metadata evaluation: " + r.error());
  if (copy.dtype() != MlxDtype::Int64) {
    return layout_error("qwen4_exp " + std::string(label) + ": expected an int64 metadata tensor, got " +
                        mlx_sys::debug_name(copy.dtype()));
  }
  std::vector<uint64_t> out;
  const std::span<const int64_t> values = copy.data_i64();
  // The length comes from the checkpoint, so a failed allocation becomes a load error. Once this
  // succeeds, the push_back calls below need no further memory.
  try {
    out.reserve(values.size());
  } catch (const std::bad_alloc&) {
    return layout_error("qwen4_exp " + std::string(label) + ": cannot allocate " + std::to_string(values.size()) +
                        " entries");
  }
  for (int64_t v : values) {
    if (v < 0) {
      return layout_error("qwen4_exp " + std::string(label) + ": value " + std::to_string(v) +
                          " is negative or unrepresentable");
    }
    out.push_back(static_cast<uint64_t>(v));
  }
  return out;
}

// Runs the whole load. The order matters: the plan must be final before its contract is checked,
// the contract before the pager is built, and the skip list before the resident tensors are read.
LoadResult<Qwen4ExpWeights> load_with_schedule_admission(const fs::path& root, const NativeModelManifest& m,
                                                         const LoadOptions& options) {
  if (m.model_family != "qwen4_exp") {
    return layout_error("qwen4_exp loader requires model_family qwen4_exp, got " + base::debug_quote(m.model_family));
  }
  if (m.weight_sanitize == core::WeightSanitize::HfLayerNormsOnly) {
    return base::err(
        WeightLoadError::unsanitized_weights("qwen4_exp does not support weight_sanitize=HfLayerNormsOnly"));
  }
  auto wrap = [](ExpertStreamError e) { return WeightLoadError::from_expert_stream(std::move(e)); };
  StreamExpertsMode mode = StreamExpertsMode::Off;
  // An explicit option wins, and the checked lookup is not even run then, so its failure cannot
  // stop a load whose mode was given.
  if (options.stream_mode) {
    mode = *options.stream_mode;
  } else {
    ZO_TRY_WITH(mode, stream_experts_mode_checked(), wrap);
  }
  // Read before the mode is weighed: a plan file that gives an error ends the load even when the
  // mode is Off.
  ZO_TRY_WITH(std::optional<ExpertStreamManifest> file_plan, ExpertStreamManifest::read_from_dir(root), wrap);
  const std::optional<uint64_t> memory = options.memory_bytes ? *options.memory_bytes : unified_memory_bytes();
  ZO_TRY_WITH(std::optional<ExpertStreamManifest> plan,
              decide_stream_plan(mode, std::move(file_plan), memory, m.tensors, m.moe.experts_per_token.value_or(1)),
              wrap);
  // The 48 GiB headroom is a unified-memory Mac's; on any other host the residency rule sized
  // from the host's own memory decides, as for every other pack, and logs its decision.
  drop_plan_when_resident_fits(mode, plan, options.resident_fits);
  std::error_code ec;
  const fs::path canonical = fs::canonical(root, ec);
  if (ec) {
    return base::err(WeightLoadError::weight_file_missing("cannot resolve root " + root.string() + ": " +
                                                          base::os_error_text(ec.value())));
  }
  ZO_TRY(std::optional<WeightIndex> index, read_weight_index(root, canonical));
  PagingContract contract;
  std::unordered_set<std::string> skip;
  std::shared_ptr<ExpertStackPager> pager;
  // Without a plan the contract and the skip list stay empty and the pager null, which makes every
  // later step treat all layers as resident.
  if (plan) {
    ZO_TRY(contract, validate_expert_paging_contract(root, canonical, index, m, *plan));
    // The names are collected before the next statement moves the plan into the pager.
    skip = streamed_skip_names(plan->tensors);
    ZO_TRY(pager,
           build_pager(root, options.layer_budget.value_or(expert_layer_budget()), contract.modes, std::move(*plan)));
  }
  ZO_TRY(LoadedTensors tensors, load_resident_tensors(root, canonical, index, m.tensors, skip));

  // A separate table for the schedule steps, empty when the directory has no index, so they need
  // no case for its absence.
  WeightIndex schedule_index = index ? *index : WeightIndex{};
  TargetSchedule schedule;
  if (auto admitted = admit_implicit_affine_sidecars(root, canonical, m.tensors, contract.streamed_layers,
                                                     contract.modes, schedule_index);
      !admitted.ok()) {
    // A failure here does not end the load. The reason is kept in the schedule as unavailable, and
    // the trunk is still assembled.
    schedule = TargetSchedule::unavailable(admitted.error());
  } else {
    // Has to run before the final call, which moves the tensors away and sanitizes them; the
    // classification sees them as they were read.
    auto classified = classify_target_schedule(options.audited_mxfp4, m.tensors, tensors, contract.streamed_layers,
                                               contract.modes, schedule_index);
    auto selected = parse_mtp_verifier_selection(base::env_var_now("ZO_FLASH_NEXT_MTP_VERIFIER"));
    schedule = select_target_schedule(classified, selected);
  }
  return assemble_trunk(root, m, std::move(tensors), std::move(pager), contract.streamed_layers, std::move(schedule));
}

}  // namespace zo::model::qwen4_exp
