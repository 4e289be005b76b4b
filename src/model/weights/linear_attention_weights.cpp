/*
 * Builds the weight record of one gated-delta layer from the loaded tensor map. Input projections
 * are taken by role; when a layer arrives split and its parts agree, a row plan lists which source
 * row goes where, and the same plan is gathered over weights, scales and biases so that they stay
 * aligned row for row. Each plan becomes a few slices and one concatenation along axis 0. The
 * loader then takes the convolution, its bias and the other tensors, and derives the prefill
 * copies last, because they are made from the packed projections already stored in the record.
 */
#include "model/weights/linear_attention_weights.h"

#include <limits>

#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/switches.h"
#include "model/weights/projection_fusion.h"

namespace zo::model {

namespace ops = mlx_sys::ops;

namespace {

using Kind = LinearAttentionProjectionRowKind;

const char* row_kind_text(Kind k) {
  switch (k) {
    case Kind::Qkv: return "Qkv";
    case Kind::Z: return "Z";
    case Kind::B: return "B";
    case Kind::A: return "A";
  }
  return "?";
}

WeightLoadError layout_error(std::string text) { return WeightLoadError::invalid_layer_layout(std::move(text)); }

// The same gather over one member of every present source (weight, scales or biases).
template <class Member>
LoadResult<MlxArray> gather_member(const std::string& name, const LinearAttentionRowPlan& plan,
                                   const QuantizedWeight* qkv, const QuantizedWeight* z, const QuantizedWeight* b,
                                   const QuantizedWeight* a, Member member) {
  // An absent source stays null here, so a plan that names it ends in the gather's "missing ...
  // source projection" error instead of a null dereference.
  auto pick = [&](const QuantizedWeight* w) -> const MlxArray* { return w ? member(*w) : nullptr; };
  return gather_linear_attention_projection_arrays(name, plan, pick(qkv), pick(z), pick(b), pick(a));
}

// Gathers one packed record. The first present source, tried in the order qkv, z, b, a, is the
// reference: it decides whether scales and biases are gathered, and lends its mode, group size and
// bits to the result. The compatibility check must come first, since only equal metadata lets one
// source speak for all.
LoadResult<QuantizedWeight> pack_linear_attention_projection_rows(const std::string& name,
                                                                  const LinearAttentionRowPlan& plan,
                                                                  const QuantizedWeight* qkv, const QuantizedWeight* z,
                                                                  const QuantizedWeight* b, const QuantizedWeight* a) {
  const QuantizedWeight* ref = qkv ? qkv : z ? z : b ? b : a;
  if (ref == nullptr) return base::err(layout_error("cannot pack " + name + " without source projections"));
  ZO_RETURN_IF_ERROR(validate_linear_attention_pack_compatibility(name, {qkv, z, b, a}));
  QuantizedWeight out;
  // Scales and biases are tested separately, so sources with biases but no scales keep their
  // biases. Both use the weight's plan: row i of each must go on describing row i of the weight.
  if (ref->scales) {
    ZO_TRY(out.scales, gather_member(name, plan, qkv, z, b, a,
                                     [](const QuantizedWeight& w) { return w.scales ? &*w.scales : nullptr; }));
  }
  if (ref->biases) {
    ZO_TRY(out.biases, gather_member(name, plan, qkv, z, b, a,
                                     [](const QuantizedWeight& w) { return w.biases ? &*w.biases : nullptr; }));
  }
  ZO_TRY(out.weight, gather_member(name, plan, qkv, z, b, a, [](const QuantizedWeight& w) { return &w.weight; }));
  out.mode = ref->mode;
  out.group_size = ref->group_size;
  out.bits = ref->bits;
  return out;
}

}  // namespace

base::Result<void, WeightLoadError> validate_linear_attention_pack_compatibility(
    const std::string& name, std::initializer_list<const QuantizedWeight*> sources) {
  // Every later source is compared with the first present one, which is enough because equality
  // carries over. Null entries are skipped, so callers can pass all four slots whatever the layer
  // has.
  const QuantizedWeight* ref = nullptr;
  for (const QuantizedWeight* s : sources) {
    if (s == nullptr) continue;
    if (ref == nullptr) {
      ref = s;
      continue;
    }
    const std::string pre = "cannot pack " + name + " projections ";
    // The checks run in a fixed order, group size, bits, scales, biases, mode, and the first
    // difference is the one reported when sources differ in several ways.
    if (s->group_size != ref->group_size) {
      return base::err(layout_error(pre + "with different group sizes: " + std::to_string(ref->group_size) + " vs " +
                                    std::to_string(s->group_size)));
    }
    if (s->bits != ref->bits) {
      return base::err(layout_error(pre + "with different bit widths: " + std::to_string(ref->bits) + " vs " +
                                    std::to_string(s->bits)));
    }
    if (s->scales.has_value() != ref->scales.has_value()) {
      return base::err(layout_error(pre + "where only one has quantization scales"));
    }
    if (s->biases.has_value() != ref->biases.has_value()) {
      return base::err(layout_error(pre + "where only one has quantization biases"));
    }
    if (s->mode != ref->mode) {
      return base::err(layout_error(pre + "with different quantization modes: " + ref->mode + " vs " + s->mode));
    }
  }
  // Reached with no reference only if the list was empty or all null.
  if (ref == nullptr) return base::err(layout_error("cannot pack " + name + " without source projections"));
  return {};
}

LoadResult<MlxArray> gather_linear_attention_projection_arrays(const std::string& name,
                                                               const LinearAttentionRowPlan& plan, const MlxArray* qkv,
                                                               const MlxArray* z, const MlxArray* b,
                                                               const MlxArray* a) {
  // An empty plan would leave no slices to concatenate.
  if (plan.empty()) return base::err(layout_error("cannot pack " + name + " with empty row sources"));
  std::vector<MlxArray> slices;
  size_t start = 0;
  while (start < plan.size()) {
    size_t end = start + 1;
    // Extends the run while the source stays the same and the row number grows by one. With one
    // key head, the q, k and v rows of a qkvz plan follow each other without a gap, so all of qkv
    // is a single slice; with two heads of two rows, qkv rows 0, 1, 4, 5 give the slices [0, 2)
    // and [4, 6).
    while (end < plan.size() && plan[end].first == plan[start].first && plan[end].second == plan[end - 1].second + 1) {
      ++end;
    }
    const Kind kind = plan[start].first;
    const MlxArray* src = kind == Kind::Qkv ? qkv : kind == Kind::Z ? z : kind == Kind::B ? b : a;
    if (src == nullptr) {
      return base::err(layout_error("cannot pack " + name + "; missing " + row_kind_text(kind) + " source projection"));
    }
    const std::vector<int32_t> shape = src->shape();
    if (shape.empty())
      return base::err(layout_error("cannot pack " + name + "; source projection has no row dimension"));
    // Must precede the unsigned comparison below: a negative count cast to uint64_t would become
    // huge and let any row pass.
    if (shape[0] < 0)
      return base::err(layout_error("cannot pack " + name + "; source projection row count is negative"));
    // The range is half open. Row 2 of a two-row source gives first = 2 and last = 3, and 3 > 2 is
    // refused.
    const uint64_t first = plan[start].second, last = plan[end - 1].second + 1;
    if (last > static_cast<uint64_t>(shape[0])) {
      return base::err(layout_error("cannot pack " + name + "; row source exceeded input rows"));
    }
    if (first > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      return base::err(layout_error("cannot pack " + name + "; row slice start does not fit i32"));
    }
    // Only axis 0 is narrowed and the other axes keep their full extent, so the same gather serves
    // weights and scales with different column counts.
    std::vector<int32_t> lo(shape.size(), 0), hi = shape, step(shape.size(), 1);
    lo[0] = static_cast<int32_t>(first);
    hi[0] = static_cast<int32_t>(last);
    slices.push_back(ops::slice(*src, lo, hi, step));
    start = end;
  }
  // Pointers are taken only once `slices` is complete, because a growing vector may move its
  // elements and leave earlier pointers dangling.
  std::vector<const MlxArray*> parts;
  for (const MlxArray& s : slices) parts.push_back(&s);
  return ops::concatenate(parts, 0);
}

// Turns the four split projections into the packed pair by writing out two row plans, one key-head
// group after another. The parameters come in the order a, b, while the packed ba rows start with
// b.
LoadResult<std::pair<QuantizedWeight, QuantizedWeight>> pack_split_linear_attention_projections(
    const core::NativeLinearAttentionConfig& c, const QuantizedWeight& qkv, const QuantizedWeight& z,
    const QuantizedWeight& a, const QuantizedWeight& b) {
  const std::string pre = "linear attention projection pack ";
  if (!c.num_key_heads) return base::err(layout_error(pre + "requires num_key_heads"));
  if (!c.key_head_dim) return base::err(layout_error(pre + "requires key_head_dim"));
  if (!c.num_value_heads) return base::err(layout_error(pre + "requires num_value_heads"));
  if (!c.value_head_dim) return base::err(layout_error(pre + "requires value_head_dim"));
  const uint64_t nk = *c.num_key_heads, dk = *c.key_head_dim, nv = *c.num_value_heads, dv = *c.value_head_dim;
  if (nk == 0 || dk == 0 || nv == 0 || dv == 0) return base::err(layout_error(pre + "dimensions must be non-zero"));
  // Each key head owns the same whole number of value heads; 3 value heads over 2 key heads cannot
  // be grouped.
  if (nv % nk != 0) {
    return base::err(layout_error(pre + "requires value heads divisible by key heads: " + std::to_string(nv) + " vs " +
                                  std::to_string(nk)));
  }
  // With 4 value heads of size 1 over 2 key heads, r = 2 and j_rows = 2.
  const uint64_t r = nv / nk, j_rows = r * dv;
  LinearAttentionRowPlan qkvz_plan, ba_plan;
  // Each group adds 2·dk + 2·r·dv rows to the qkvz plan and 2·r to the ba plan; over nk groups,
  // with r·nk = nv, that is exactly the reserved sizes.
  qkvz_plan.reserve(2 * nk * dk + 2 * nv * dv);
  ba_plan.reserve(2 * nv);
  // In the qkv source all q rows come first, then all k rows from nk·dk, then all v rows from
  // 2·nk·dk. For nk = 2, dk = 2 and j_rows = 2, group 1 takes q rows 2 and 3, k rows 6 and 7, v
  // rows 10 and 11, then z rows 2 and 3.
  for (uint64_t g = 0; g < nk; ++g) {
    for (uint64_t j = 0; j < dk; ++j) qkvz_plan.emplace_back(Kind::Qkv, g * dk + j);
    for (uint64_t j = 0; j < dk; ++j) qkvz_plan.emplace_back(Kind::Qkv, nk * dk + g * dk + j);
    for (uint64_t j = 0; j < j_rows; ++j) qkvz_plan.emplace_back(Kind::Qkv, 2 * nk * dk + g * j_rows + j);
    for (uint64_t j = 0; j < j_rows; ++j) qkvz_plan.emplace_back(Kind::Z, g * j_rows + j);
    for (uint64_t j = 0; j < r; ++j) ba_plan.emplace_back(Kind::B, g * r + j);
    for (uint64_t j = 0; j < r; ++j) ba_plan.emplace_back(Kind::A, g * r + j);
  }
  ZO_TRY(QuantizedWeight qkvz,
         pack_linear_attention_projection_rows("linear_attention_in_proj_qkvz", qkvz_plan, &qkv, &z, nullptr, nullptr));
  ZO_TRY(QuantizedWeight ba,
         pack_linear_attention_projection_rows("linear_attention_in_proj_ba", ba_plan, nullptr, nullptr, &b, &a));
  // Lists each array that is present in both records, so that one evaluation computes them
  // together and the caller receives finished arrays.
  std::vector<const MlxArray*> all;
  for (const QuantizedWeight* w : {&qkvz, &ba}) {
    all.push_back(&w->weight);
    if (w->scales) all.push_back(&*w->scales);
    if (w->biases) all.push_back(&*w->biases);
  }
  mlx_sys::eval(all);
  return std::pair{std::move(qkvz), std::move(ba)};
}

void LinearAttentionWeights::prepare_fused_qkvz_ba_prefill() {
  // Needs both packed projections, so a layer left in split form never gets a fused copy. A second
  // call returns at once.
  if (fused_qkvz_ba_prefill || !in_proj_qkvz || !in_proj_ba) return;
  std::optional<QuantizedWeight> joined = in_proj_qkvz->concat_output_rows(*in_proj_ba);
  // An empty join is not an error: the field stays unset and the two packed records remain usable.
  if (!joined) return;
  eval_packed_projection(*joined);
  fused_qkvz_ba_prefill = std::move(joined);
}

void LinearAttentionWeights::prepare_prefill_q2_projections() {
  // One existing copy is enough to skip the call. Otherwise each projection is requantised by
  // itself, so one copy may be set without the other.
  if (prefill_q2_qkvz || prefill_q2_ba) return;
  if (in_proj_qkvz) prefill_q2_qkvz = requant_affine_to_prefill_q2(*in_proj_qkvz);
  if (in_proj_ba) prefill_q2_ba = requant_affine_to_prefill_q2(*in_proj_ba);
}

LoadResult<LinearAttentionWeights> load_linear_attention_weights(TensorSpecs specs, LoadedTensors& tensors,
                                                                 LayerSelector layer,
                                                                 const core::NativeLinearAttentionConfig& config) {
  // All six forms are optional, as a pack stores either the split or the packed projections.
  auto opt = [&](Role r) { return try_take_weight(specs, tensors, r, layer); };
  ZO_TRY(std::optional<QuantizedWeight> qkv, opt(Role::LinearAttentionInProjQkv));
  ZO_TRY(std::optional<QuantizedWeight> z, opt(Role::LinearAttentionInProjZ));
  ZO_TRY(std::optional<QuantizedWeight> a, opt(Role::LinearAttentionInProjA));
  ZO_TRY(std::optional<QuantizedWeight> b, opt(Role::LinearAttentionInProjB));
  ZO_TRY(std::optional<QuantizedWeight> qkvz, opt(Role::LinearAttentionInProjQkvz));
  ZO_TRY(std::optional<QuantizedWeight> ba, opt(Role::LinearAttentionInProjBa));

  // Packing is tried only on a complete split layer with no packed tensor. Sources that differ in
  // their quantisation are not an error here: the checks fail and the layer stays split. Once they
  // pass, a packing error, such as a missing head count in the config, does fail the load.
  if (fastpath::linear_attention_projection_packing_enabled() && !qkvz && !ba && qkv && z && a && b &&
      validate_linear_attention_pack_compatibility("linear_attention_in_proj_qkvz", {&*qkv, &*z}).ok() &&
      validate_linear_attention_pack_compatibility("linear_attention_in_proj_ba", {&*b, &*a}).ok()) {
    ZO_TRY(auto packed, pack_split_linear_attention_projections(config, *qkv, *z, *a, *b));
    qkvz = std::move(packed.first);
    ba = std::move(packed.second);
    // The split records are dropped so that the layer carries one form only.
    qkv.reset();
    z.reset();
    a.reset();
    b.reset();
  }

  const core::NativeTensorSpec* conv_spec = find_entry(specs, Role::LinearAttentionConv1d, layer);
  if (conv_spec == nullptr) {
    return base::err(WeightLoadError::required_role_missing("linear_attention_conv1d[" + layer_text(layer) + "]"));
  }
  ZO_TRY(QuantizedWeight conv, take_weight_spec(tensors, *conv_spec));
  LinearAttentionWeights w;
  // A quantised convolution is expanded to bfloat16, so the record holds a plain array in either
  // case. Quantisation biases are passed on only in affine mode.
  if (conv.scales) {
    const bool affine = conv.mlx_quantization_mode() == mlx_sys::QuantMode::Affine;
    w.conv1d_weight = ops::dequantize_with_mode(conv.weight, *conv.scales,
                                                affine && conv.biases ? &*conv.biases : nullptr, conv.group_size,
                                                conv.bits, conv.mlx_quantization_mode(), mlx_sys::MlxDtype::Bfloat16);
  } else {
    w.conv1d_weight = std::move(conv.weight);
  }
  // A bias taken with the weight wins. Otherwise two checkpoint names are looked up directly in
  // the tensor map, without a manifest entry, and the first hit is moved out and erased. Without a
  // layer number no name can be formed and the bias stays unset.
  if (conv.bias) {
    w.conv1d_bias = std::move(conv.bias);
  } else if (layer) {
    for (const std::string& name : {"backbone.layers." + std::to_string(*layer) + ".mixer.conv1d.bias",
                                    "model.layers." + std::to_string(*layer) + ".linear_attn.conv1d.bias"}) {
      auto it = tensors.find(name);
      if (it == tensors.end()) continue;
      w.conv1d_bias = std::move(it->second);
      tensors.erase(it);
      break;
    }
  }
  ZO_TRY(std::optional<MlxArray> scalar, try_take_plain(specs, tensors, Role::LayerScalar, layer));
  if (scalar) w.layer_scalar = ops::astype(*scalar, mlx_sys::MlxDtype::Float32);
  // From here on a failed take ends the load, unlike the optional takes above.
  auto take = [&](Role r, const char* label) { return take_weight(specs, tensors, r, layer, label); };
  ZO_TRY(QuantizedWeight dt, take(Role::LinearAttentionDtBias, "linear_attention_dt_bias"));
  w.dt_bias = ops::astype(dt.weight, mlx_sys::MlxDtype::Float32);
  ZO_TRY(QuantizedWeight alog, take(Role::LinearAttentionALog, "linear_attention_a_log"));
  w.a_log = ops::astype(alog.weight, mlx_sys::MlxDtype::Float32);
  ZO_TRY(QuantizedWeight norm, take(Role::LinearAttentionNorm, "linear_attention_norm"));
  w.norm = std::move(norm.weight);
  ZO_TRY(w.out_proj, take(Role::LinearAttentionOutProj, "linear_attention_out_proj"));
  w.in_proj_qkv = std::move(qkv);
  w.in_proj_z = std::move(z);
  w.in_proj_a = std::move(a);
  w.in_proj_b = std::move(b);
  w.in_proj_qkvz = std::move(qkvz);
  w.in_proj_ba = std::move(ba);
  // Both calls read the packed members of `w`, so they must follow the moves above; any earlier
  // they would find nothing and return without effect.
  w.prepare_fused_qkvz_ba_prefill();
  w.prepare_prefill_q2_projections();
  return w;
}

}  // namespace zo::model
