/*
 * Binds the draft head's arrays into one record and derives its attention geometry. load_mtp runs
 * as a fixed sequence: attention and norm arrays, feed-forward part, norm check and shift, head
 * counts, then the LM head used for drafting. Two orders matter: per-expert names are tried only
 * after the stacked names, and the layer norms are copied into the feed-forward record only after
 * a possible shift. The norm statistics and a requantised LM head are evaluated here, while the
 * other arrays are bound as handles.
 */
#include "model/weights/mtp_weights.h"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "base/log.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/switches.h"
#include "model/weights/mtp_take.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

namespace {

constexpr const char* kMtpLayerPrefix = "mtp.layers.0";
// Separates norm weights stored near one from deltas stored near zero: a mean absolute value of
// 0.03 counts as a delta, 0.98 does not.
constexpr float kRawDeltaStatisticLimit = 0.15f;

std::string layer_name(std::string_view suffix) { return std::string(kMtpLayerPrefix) + std::string(suffix); }

// The mean absolute value of a norm weight in float32; none below 8 elements.
std::optional<float> mtp_norm_mean_abs(const MlxArray& w) {
  std::size_t n = 1;
  // A negative dimension counts as zero, so it cannot wrap to a huge size; a rank-0 array counts
  // as one element.
  for (int32_t d : w.shape()) n *= static_cast<std::size_t>(std::max(d, 0));
  // Too few elements say little about the layout, and this exit also keeps the division below away
  // from zero.
  if (n < 8) return std::nullopt;
  // The values are read straight from the buffer, so the array must first be float32, laid out
  // without gaps and evaluated.
  MlxArray f = ops::contiguous(ops::astype(w, MlxDtype::Float32));
  mlx_sys::eval({&f});
  double sum = 0.0;
  for (float v : f.data_f32()) sum += std::fabs(v);
  return static_cast<float>(sum / static_cast<double>(n));
}

// The head's feed-forward part from the taken entries; none when it is incomplete.
struct MtpFfnEntries {
  // The router decides how the rest is read. Without it, gate, up and down are dense matrices;
  // with it, they are expert stacks, and gate_up may stand in for gate and up.
  std::optional<QuantizedWeight> router, shared_gate, shared_gate_proj, shared_up, shared_down;
  std::optional<QuantizedWeight> gate, up, down, gate_up;
};

std::optional<LayerWeights> assemble_mtp_ffn(LoadedTensors& tensors, MtpFfnEntries e,
                                             std::optional<std::uint32_t> bits_hint) {
  LayerWeights mlp;
  mlp.shared_expert_gate = std::move(e.shared_gate);
  mlp.shared_gate_proj = std::move(e.shared_gate_proj);
  mlp.shared_up_proj = std::move(e.shared_up);
  mlp.shared_down_proj = std::move(e.shared_down);
  // The dense form needs all three matrices; a joined gate_up cannot replace two of them here.
  if (!e.router) {
    if (!e.gate || !e.up || !e.down) return std::nullopt;
    mlp.gate_proj = std::move(e.gate);
    mlp.up_proj = std::move(e.up);
    mlp.down_proj = std::move(e.down);
    return mlp;
  }
  // Stacked names take precedence. Only when they do not form a full set are the numbered
  // per-expert entries tried, and if that fails too, the completeness test below refuses the head.
  if (!e.down || (!e.gate_up && (!e.gate || !e.up))) {
    std::optional<std::uint64_t> expected;
    // The router has one output row per expert, and packing changes columns only, so 64 rows mean
    // 64 experts even when the router is quantised.
    if (e.router->weight.ndim() > 0) expected = static_cast<std::uint64_t>(e.router->weight.shape()[0]);
    if (auto packed = mtp_take_per_expert_qwen_moe(tensors, layer_name(".mlp"), bits_hint, expected)) {
      e.gate_up = std::move(packed->first);
      e.down = std::move(packed->second);
      // A lone gate or up stack found earlier is dropped, so the layer never carries both the
      // joined and the split form.
      e.gate.reset();
      e.up.reset();
    }
  }
  // The three shared-expert projections are required along with the stacks; shared_expert_gate may
  // be absent.
  const bool stacks = e.down && (e.gate_up || (e.gate && e.up));
  if (!stacks || !mlp.shared_gate_proj || !mlp.shared_up_proj || !mlp.shared_down_proj) return std::nullopt;
  mlp.router_proj = std::move(e.router);
  mlp.gate_up_exps = std::move(e.gate_up);
  mlp.gate_exps = std::move(e.gate);
  mlp.up_exps = std::move(e.up);
  mlp.down_exps = std::move(e.down);
  return mlp;
}

// The head width when q_norm does not give it: the first of 256, 128, 64, 96 dividing q_rows / 2.
std::optional<std::size_t> head_dim_from_query_rows(std::size_t q_rows) {
  const std::size_t half = q_rows / 2;
  // The order settles ties. 3840 query rows give half = 1920, which 256 does not divide but 128
  // does, so the width is 128. With 8192 rows, 256 wins although 128 would divide as well.
  for (std::size_t d : {256u, 128u, 64u, 96u}) {
    if (half % d == 0) return d;
  }
  return std::nullopt;
}

}  // namespace

// An element of -0.02 becomes 0.98. Adding in float32 leaves the rounding to the final cast back.
MlxArray shift_mtp_norm(MlxArray x) {
  const MlxDtype dtype = x.dtype();
  MlxArray one = MlxArray::from_f32(1.0f);
  MlxArray shifted = ops::add(ops::astype(x, MlxDtype::Float32), one);
  return ops::astype(shifted, dtype);
}

std::optional<QuantizedWeight> build_draft_lm_head(const QuantizedWeight& lm_head,
                                                   std::optional<DraftLmHeadSpec> spec) {
  // Without a spec, only a dense 2-D head whose width is a multiple of 64 is requantised, and only
  // while the switch is on. In the other cases the result is empty and drafting uses the target
  // head.
  if (!spec) {
    const bool eligible = !lm_head.is_quantized() && fastpath::mtp_dense_head_draft_q4_enabled() &&
                          lm_head.weight.ndim() == 2 && lm_head.weight.shape()[1] % 64 == 0;
    if (!eligible) return std::nullopt;
    spec = DraftLmHeadSpec{fastpath::mtp_dense_head_draft_bits(), 64};
  }
  const int32_t bits = spec->bits, group = spec->group_size;
  // Other widths and group sizes are refused here, before they can reach ops::quantize.
  if (bits != 2 && bits != 3 && bits != 4 && bits != 5 && bits != 6 && bits != 8) return std::nullopt;
  if (group != 32 && group != 64 && group != 128) return std::nullopt;
  // A head that already has the requested width and group size is cloned, which saves a dequantise
  // and requantise round trip and its extra rounding.
  if (lm_head.is_quantized() && lm_head.bits == bits && lm_head.group_size == group) return lm_head.clone();
  MlxArray matrix;
  if (lm_head.is_quantized()) {
    const mlx_sys::QuantMode mode = lm_head.mlx_quantization_mode();
    // Offsets belong to the affine mode; for other modes a null pointer is passed even if the
    // record holds some.
    const MlxArray* biases = mode == mlx_sys::QuantMode::Affine && lm_head.biases ? &*lm_head.biases : nullptr;
    matrix = ops::dequantize_with_mode(lm_head.weight, *lm_head.scales, biases, lm_head.group_size, lm_head.bits, mode,
                                       MlxDtype::Bfloat16);
  } else {
    matrix = lm_head.weight;
  }
  const std::vector<int32_t> shape = matrix.shape();
  // Each row must split into whole groups: with a group of 64, 4096 columns pass and 4100 leave 4
  // over.
  if (shape.size() != 2 || shape[0] < 1 || shape[1] < 1 || shape[1] % group != 0) return std::nullopt;
  MlxArray bf16 = ops::astype(matrix, MlxDtype::Bfloat16);
  mlx_sys::eval({&bf16});
  std::vector<MlxArray> q = ops::quantize(bf16, group, bits);
  // The three results are unpacked by position as weight, scales and offsets, so another count
  // cannot be used.
  if (q.size() != 3) return std::nullopt;
  mlx_sys::eval({&q[0], &q[1], &q[2]});
  QuantizedWeight head;
  head.weight = std::move(q[0]);
  head.scales = std::move(q[1]);
  head.biases = std::move(q[2]);
  head.mode = "affine";
  head.group_size = group;
  head.bits = bits;
  return head;
}

std::optional<MtpWeights> load_mtp(LoadedTensors& tensors, const QuantizedWeight& lm_head, std::size_t depth,
                                   const core::SamplingSettings& draft_sampling, std::optional<std::uint32_t> bits_hint,
                                   std::optional<DraftLmHeadSpec> draft_lm_head_spec, MtpNormLayout norm_layout) {
  // Returns before the first take, so the map stays untouched and a bound head has a depth of at
  // least 1.
  if (depth == 0) return std::nullopt;
  MtpWeights h;
  // Both helpers report whether the entry was found and usable, and leave `out` as it was if not.
  auto plain = [&](std::string_view name, MlxArray& out) {
    std::optional<MlxArray> a = mtp_take_plain(tensors, name);
    if (a) out = std::move(*a);
    return a.has_value();
  };
  auto weight = [&](std::string_view name, QuantizedWeight& out) {
    std::optional<QuantizedWeight> w = mtp_take_weight(tensors, name, bits_hint);
    if (w) out = std::move(*w);
    return w.has_value();
  };
  if (!plain("mtp.pre_fc_norm_embedding.weight", h.pre_fc_norm_embedding)) return std::nullopt;
  if (!plain("mtp.pre_fc_norm_hidden.weight", h.pre_fc_norm_hidden)) return std::nullopt;
  if (!plain("mtp.norm.weight", h.norm)) return std::nullopt;
  if (!weight("mtp.fc", h.fc)) return std::nullopt;
  if (!plain(layer_name(".input_layernorm.weight"), h.input_layernorm)) return std::nullopt;
  if (!plain(layer_name(".post_attention_layernorm.weight"), h.post_attention_layernorm)) return std::nullopt;
  // These two norms are optional; q_norm also supplies the head width further down.
  h.q_norm = mtp_take_plain(tensors, layer_name(".self_attn.q_norm.weight"));
  h.k_norm = mtp_take_plain(tensors, layer_name(".self_attn.k_norm.weight"));
  if (!weight(layer_name(".self_attn.q_proj"), h.q_proj)) return std::nullopt;
  if (!weight(layer_name(".self_attn.k_proj"), h.k_proj)) return std::nullopt;
  if (!weight(layer_name(".self_attn.v_proj"), h.v_proj)) return std::nullopt;
  if (!weight(layer_name(".self_attn.o_proj"), h.o_proj)) return std::nullopt;

  MtpFfnEntries e;
  // With any hint the router is read as 8-bit, whatever the hint says. The width matters: 512
  // packed columns with 32 scale columns give group size 64 at 8 bits, but 128 at 4 bits.
  e.router = mtp_take_weight(tensors, layer_name(".mlp.gate"), bits_hint ? std::optional<std::uint32_t>(8) : 4u);
  e.shared_gate = mtp_take_weight(tensors, layer_name(".mlp.shared_expert_gate"), bits_hint);
  e.shared_gate_proj = mtp_take_weight(tensors, layer_name(".mlp.shared_expert.gate_proj"), bits_hint);
  e.shared_up = mtp_take_weight(tensors, layer_name(".mlp.shared_expert.up_proj"), bits_hint);
  e.shared_down = mtp_take_weight(tensors, layer_name(".mlp.shared_expert.down_proj"), bits_hint);
  e.gate = mtp_take_weight(tensors, layer_name(".mlp.gate_proj"), bits_hint);
  e.up = mtp_take_weight(tensors, layer_name(".mlp.up_proj"), bits_hint);
  e.down = mtp_take_weight(tensors, layer_name(".mlp.down_proj"), bits_hint);
  // The names under ".experts" are fallbacks, and the joined gate-up stack is looked up only if
  // neither split half was found.
  if (!e.down) e.down = mtp_take_weight(tensors, layer_name(".mlp.experts.down_proj"), bits_hint);
  if (!e.gate && !e.up) e.gate_up = mtp_take_weight(tensors, layer_name(".mlp.experts.gate_up_proj"), bits_hint);
  std::optional<LayerWeights> mlp = assemble_mtp_ffn(tensors, std::move(e), bits_hint);
  if (!mlp) return std::nullopt;
  h.mlp = std::move(*mlp);

  // Norm layout: statistics always, then the +1.0 shift by the declared or detected layout.
  std::vector<MlxArray*> norms = {&h.pre_fc_norm_embedding, &h.pre_fc_norm_hidden, &h.norm, &h.input_layernorm,
                                  &h.post_attention_layernorm};
  // The list points into `h`, so the shift below rewrites the record itself.
  if (h.q_norm) norms.push_back(&*h.q_norm);
  if (h.k_norm) norms.push_back(&*h.k_norm);
  bool low_statistic = false;
  for (MlxArray* n : norms) {
    std::optional<float> s = mtp_norm_mean_abs(*n);
    // One low norm is enough to mark the sidecar. A NaN mean or a norm too small to judge has no
    // vote.
    if (s && !std::isnan(*s) && *s < kRawDeltaStatisticLimit) low_statistic = true;
  }
  // A declared layout overrides the statistic, which decides only when the layout is undeclared.
  bool shift = norm_layout == MtpNormLayout::RawHfDelta;
  if (norm_layout == MtpNormLayout::Undeclared && low_statistic) {
    ZO_WARN("zo_mlx::weights",
            "MTP sidecar norms detected as raw HF deltas; applying the +1.0 shift to all norm tensors. "
            "Declare `mtp_norm_layout` in korve_runtime.json or regenerate the sidecar with "
            "scripts/prepare_mtp_sidecar to make this explicit.");
    std::fputs(
        "[zo_mlx::weights] MTP sidecar norms auto-corrected (+1.0 shift applied to all norm tensors). Declare "
        "`mtp_norm_layout` in korve_runtime.json or regenerate the sidecar with scripts/prepare_mtp_sidecar to make "
        "this explicit.\n",
        stderr);
    shift = true;
  }
  if (shift) {
    // All norms shift together, including those with a high mean, because the layout is treated as
    // a property of the whole sidecar.
    for (MlxArray* n : norms) *n = shift_mtp_norm(std::move(*n));
  }
  // Copied after the shift, since the shift puts new arrays into `h`; earlier copies would keep
  // the unshifted values.
  h.mlp.attn_norm = h.input_layernorm;
  h.mlp.ffn_norm = h.post_attention_layernorm;

  // Attention geometry.
  if (h.q_proj.weight.ndim() == 0 || h.k_proj.weight.ndim() == 0) return std::nullopt;
  const std::size_t q_rows = static_cast<std::size_t>(h.q_proj.weight.shape()[0]);
  const std::size_t k_rows = static_cast<std::size_t>(h.k_proj.weight.shape()[0]);
  std::optional<std::size_t> head_dim;
  if (h.q_norm && h.q_norm->ndim() >= 1) {
    head_dim = static_cast<std::size_t>(h.q_norm->shape()[0]);
  } else {
    head_dim = head_dim_from_query_rows(q_rows);
  }
  // A zero-width q_norm cannot divide the head counts: no head.
  if (!head_dim || *head_dim == 0) return std::nullopt;
  h.head_dim = *head_dim;
  // Each query head owns 2 * head_dim rows, the query and its gate, while a key head owns
  // head_dim. With head_dim 128, 8192 query rows give 32 heads and 1024 key rows give 8.
  h.num_heads = q_rows / (2 * h.head_dim);
  h.num_kv_heads = k_rows / h.head_dim;

  // An empty result here is not a refusal; the head is still returned.
  h.draft_lm_head = build_draft_lm_head(lm_head, draft_lm_head_spec);
  h.draft_sampling = draft_sampling;
  h.max_depth = depth;
  return h;
}

}  // namespace zo::model
