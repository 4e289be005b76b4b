/*
 * Joins projections into one matrix by placing their output rows one after another, after checking
 * that their formats and shapes agree. A single helper builds the unevaluated join for all the
 * packers. These differ in when they evaluate it and in how they treat failure: end the process,
 * return an error, or keep the split records. One packer also rewrites its inputs as views of the
 * joined buffers, so parts and join share memory.
 */
#include "model/weights/projection_fusion.h"

#include <span>
#include <vector>

#include "base/text.h"
#include "mlx_sys/error.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace zo::model {

namespace ops = mlx_sys::ops;

namespace {

// Also handed to ZO_TRY_WITH, where it turns the plain string errors of the axis helpers into load
// errors.
WeightLoadError layout(std::string text) { return WeightLoadError::invalid_layer_layout(std::move(text)); }

// Joins optional members present in all parts or in none, in one concatenation; `what` names
// them in the refusal.
base::Result<std::optional<MlxArray>, WeightLoadError> join_optional(std::span<const QuantizedWeight* const> parts,
                                                                     std::optional<MlxArray> QuantizedWeight::*member,
                                                                     const char* what, const char* label,
                                                                     bool bias_axis) {
  // The member pointer lets quantisation offsets and linear biases share this code. `parts` must
  // not be empty.
  const std::optional<MlxArray>& first = parts.front()->*member;
  for (const QuantizedWeight* p : parts.subspan(1)) {
    if (first.has_value() != (p->*member).has_value()) {
      return base::err(layout(std::string("cannot fuse projections where only one has ") + what));
    }
  }
  // Absent from every part is a valid case: success with an empty value.
  if (!first) return std::optional<MlxArray>();
  // Offsets are laid out like the weight, with rows on the second-to-last axis; a linear bias has
  // no column axis, so its rows are on the last.
  ZO_TRY_WITH(const int32_t axis,
              bias_axis ? linear_bias_output_feature_axis(*first) : quantized_out_feature_axis(*first), layout);
  std::vector<const MlxArray*> arrays{&*first};
  for (const QuantizedWeight* p : parts.subspan(1)) {
    ZO_RETURN_IF_ERROR(validate_concat_shapes(label, *first, *(p->*member), axis));
    arrays.push_back(&*(p->*member));
  }
  return std::optional<MlxArray>(ops::concatenate(arrays, axis));
}

// The parts' rows one after another (weight, scales, offsets and linear bias), not evaluated:
// one concatenation per member, so that joining three or more parts copies each of them once
// rather than copying the join of the first ones again for every further part.
LoadResult<QuantizedWeight> concat_rows_of_parts(std::span<const QuantizedWeight* const> parts) {
  const QuantizedWeight& a = *parts.front();
  // The first part fixes the axis for all; the shape check refuses parts of another rank, so the
  // index means the same in each. Joining [4096, 512] and [1024, 512] gives [5120, 512].
  ZO_TRY_WITH(const int32_t axis, quantized_out_feature_axis(a.weight), layout);
  std::vector<const MlxArray*> weights{&a.weight};
  std::vector<const MlxArray*> scales;
  if (a.scales) scales.push_back(&*a.scales);
  int32_t scale_axis = 0;
  for (const QuantizedWeight* p : parts.subspan(1)) {
    const QuantizedWeight& b = *p;
    ZO_RETURN_IF_ERROR(validate_concat_shapes("projection weights", a.weight, b.weight, axis));
    // Modes are compared even for dense parts, since the join keeps only the first part's mode.
    if (a.mode != b.mode) {
      return base::err(layout("cannot fuse projections with different quant modes: " + a.mode + " vs " + b.mode));
    }
    if (a.scales.has_value() != b.scales.has_value()) {
      return base::err(layout("cannot fuse projections where only one has quantization scales"));
    }
    // Group size and bit width describe packed data, so they are compared only when there are
    // scales. Equal shapes would not prove them equal: 512 packed columns can hold 4096 inputs at
    // 4 bits or 2048 at 8.
    if (a.scales) {
      if (a.group_size != b.group_size) {
        return base::err(layout("cannot fuse quantized projections with different group sizes: " +
                                std::to_string(a.group_size) + " vs " + std::to_string(b.group_size)));
      }
      if (a.bits != b.bits) {
        return base::err(layout("cannot fuse quantized projections with different bit widths: " +
                                std::to_string(a.bits) + " vs " + std::to_string(b.bits)));
      }
      // Recomputed from the first part on each pass with the same result, and kept outside the
      // loop for the concatenation below.
      ZO_TRY_WITH(scale_axis, quantized_out_feature_axis(*a.scales), layout);
      ZO_RETURN_IF_ERROR(validate_concat_shapes("quantization scales", *a.scales, *b.scales, scale_axis));
      scales.push_back(&*b.scales);
    }
    weights.push_back(&b.weight);
  }
  QuantizedWeight r;
  // Offsets are joined only along with scales; a linear bias is joined for dense parts too.
  if (a.scales) {
    ZO_TRY(r.biases,
           join_optional(parts, &QuantizedWeight::biases, "quantization biases", "quantization biases", false));
    r.scales = ops::concatenate(scales, scale_axis);
  }
  ZO_TRY(r.bias, join_optional(parts, &QuantizedWeight::bias, "dense linear bias", "dense linear biases", true));
  r.weight = ops::concatenate(weights, axis);
  r.mode = a.mode;
  r.group_size = a.group_size;
  r.bits = a.bits;
  return r;
}

}  // namespace

// Counting from the end makes one rule serve plain and stacked matrices: [rows, cols] gives axis 0
// and [experts, rows, cols] gives axis 1.
base::Result<int32_t, std::string> quantized_out_feature_axis(const MlxArray& array) {
  size_t r = array.ndim();
  if (r < 2) return base::err("cannot fuse rank-" + std::to_string(r) + " quantized projection");
  return static_cast<int32_t>(r - 2);
}

// A bias of shape [rows] gives axis 0, and a stacked [experts, rows] gives axis 1.
base::Result<int32_t, std::string> linear_bias_output_feature_axis(const MlxArray& array) {
  size_t r = array.ndim();
  if (r < 1) return base::err(std::string("cannot fuse rank-0 dense linear bias"));
  return static_cast<int32_t>(r - 1);
}

base::Result<void, WeightLoadError> validate_concat_shapes(const std::string& label, const MlxArray& a,
                                                           const MlxArray& b, int32_t axis) {
  std::vector<int32_t> sa = a.shape(), sb = b.shape();
  // Ranks are compared first because the loop below indexes both shapes by the first one's length.
  if (sa.size() != sb.size()) {
    return base::err(layout("cannot fuse " + label + " with ranks " + std::to_string(sa.size()) + " vs " +
                            std::to_string(sb.size())));
  }
  // Negative axes are refused, not counted from the end.
  if (axis < 0 || static_cast<size_t>(axis) >= sa.size()) {
    return base::err(layout("cannot fuse " + label + " on invalid axis " + std::to_string(axis) + " for rank " +
                            std::to_string(sa.size())));
  }
  for (size_t d = 0; d < sa.size(); ++d) {
    // Only the joined axis may differ: on axis 0, [512, 64] and [128, 64] pass, while [512, 64]
    // and [512, 32] fail at dim 1.
    if (static_cast<int32_t>(d) != axis && sa[d] != sb[d]) {
      return base::err(layout("cannot fuse " + label + " with mismatched dim " + std::to_string(d) + ": " +
                              std::to_string(sa[d]) + " vs " + std::to_string(sb[d])));
    }
  }
  return {};
}

LoadResult<QuantizedWeight> concat_quantized_weight_rows(const QuantizedWeight& a, const QuantizedWeight& b) {
  const QuantizedWeight* parts[] = {&a, &b};
  return concat_rows_of_parts(parts);
}

// The quantised matrix only: a joined linear bias stays lazy and is computed with its first use.
base::Result<void, std::string> try_eval_packed_projection(const QuantizedWeight& w) {
  std::vector<const MlxArray*> arrays{&w.weight};
  if (w.scales) arrays.push_back(&*w.scales);
  if (w.biases) arrays.push_back(&*w.biases);
  return mlx_sys::try_eval(arrays);
}

// For callers that cannot carry on without the joined matrix: a failed evaluation ends the
// process.
void eval_packed_projection(const QuantizedWeight& w) {
  auto r = try_eval_packed_projection(w);
  if (!r.ok()) mlx_sys::fatal(r.error());
}

// A layout mismatch comes back as an error, but a failed evaluation is fatal. Neither input record
// is modified.
LoadResult<QuantizedWeight> pack_glm_mla_qa_kva_projection(const QuantizedWeight& first,
                                                           const QuantizedWeight& second) {
  ZO_TRY(QuantizedWeight joined, concat_quantized_weight_rows(first, second));
  eval_packed_projection(joined);
  return joined;
}

namespace {

// Elements [start, end) of `axis`, a view once evaluated.
MlxArray slice_axis(const MlxArray& array, int32_t axis, int32_t start, int32_t end) {
  std::vector<int32_t> shape = array.shape();
  std::vector<int32_t> lo(shape.size(), 0), step(shape.size(), 1);
  // The copied shape doubles as the end bounds. Rows 4096 to 5120 of a [5120, 512] array give lo =
  // [4096, 0] and end = [5120, 512].
  lo[static_cast<size_t>(axis)] = start;
  shape[static_cast<size_t>(axis)] = end;
  return ops::slice(array, lo, shape, step);
}

// Output rows [start, end) of every array of `joined`.
QuantizedWeight rows_of(const QuantizedWeight& joined, int32_t start, int32_t end) {
  // The same axis as in quantized_out_feature_axis; the join has already refused ranks below 2, so
  // it cannot be negative.
  auto out_rows = [&](const MlxArray& a) { return slice_axis(a, static_cast<int32_t>(a.ndim()) - 2, start, end); };
  // Mode, group size and bits are left at their defaults here, and the caller fills them in from
  // the part.
  QuantizedWeight r;
  r.weight = out_rows(joined.weight);
  if (joined.scales) r.scales = out_rows(*joined.scales);
  if (joined.biases) r.biases = out_rows(*joined.biases);
  if (joined.bias) r.bias = slice_axis(*joined.bias, static_cast<int32_t>(joined.bias->ndim()) - 1, start, end);
  return r;
}

}  // namespace

// The parts are overwritten only after the join and all views exist, so an error return leaves
// them unchanged. The pointers must be valid and distinct, since each record receives its own row
// range.
LoadResult<QuantizedWeight> pack_projection_sharing_rows(std::initializer_list<QuantizedWeight*> parts) {
  if (parts.size() < 2) return base::err(layout("cannot fuse fewer than two projections"));
  const std::vector<const QuantizedWeight*> sources(parts.begin(), parts.end());
  ZO_TRY(QuantizedWeight joined, concat_rows_of_parts(sources));
  eval_packed_projection(joined);
  // The joined matrices are evaluated: each part's rows become views of their buffers, and the
  // parts' former arrays go once the records are replaced (a linear bias with its first use).
  std::vector<QuantizedWeight> views;
  views.reserve(parts.size());
  int32_t start = 0;
  for (QuantizedWeight* p : parts) {
    // Read from the part's old weight, which is still in place. Parts of 4096, 1024 and 1024 rows
    // start at 0, 4096 and 5120.
    const int32_t rows = p->weight.shape()[p->weight.ndim() - 2];
    QuantizedWeight& v = views.emplace_back(rows_of(joined, start, start + rows));
    v.mode = p->mode;
    v.group_size = p->group_size;
    v.bits = p->bits;
    start += rows;
  }
  // The slices are evaluated before they replace the old records, so weights, scales and offsets
  // are not left as pending work.
  for (const QuantizedWeight& v : views) eval_packed_projection(v);
  auto it = parts.begin();
  // `views` was filled in the order of `parts`, so stepping both together returns each range to
  // its owner.
  for (QuantizedWeight& v : views) **it++ = std::move(v);
  return joined;
}

ExpertGateUp fuse_split_moe_experts(ExpertGateUp slots, bool* fused) {
  *fused = false;
  // Slots that are already joined, or that lack one half, pass through unchanged and are not
  // reported as fused.
  if (slots.gate_up || !slots.gate || !slots.up) return slots;
  auto joined = concat_quantized_weight_rows(*slots.gate, *slots.up);
  // The join only borrowed the two stacks, so `slots` is still whole and can be returned.
  if (!joined.ok()) return slots;  // the layer keeps its split stacks
  *fused = true;
  // The split fields are emptied, so the result holds the joined stack alone. It is still
  // unevaluated, and the two callers below take care of that.
  return ExpertGateUp{std::move(joined).value(), std::nullopt, std::nullopt};
}

ExpertGateUp fuse_resident_split_moe_experts(ExpertGateUp slots) {
  // The flag tells a stack joined by this call from one that came in joined; only the former is
  // evaluated here, and a failure is fatal.
  bool fused = false;
  ExpertGateUp out = fuse_split_moe_experts(std::move(slots), &fused);
  if (fused) eval_packed_projection(*out.gate_up);
  return out;
}

// Differs from the resident variant in handing an evaluation failure back to the caller as a
// string. `slots` was moved in, so the split stacks are not returned in that case.
base::Result<ExpertGateUp, std::string> try_fuse_paged_split_moe_experts(ExpertGateUp slots) {
  bool fused = false;
  ExpertGateUp out = fuse_split_moe_experts(std::move(slots), &fused);
  if (fused) {
    ZO_RETURN_IF_ERROR(try_eval_packed_projection(*out.gate_up));
  }
  return out;
}

}  // namespace zo::model
