/*
 * Builds quantised-weight records, decides which quantisation a record stands for, and derives
 * joined, sliced, copied and requantised records from them. The effective mode comes from the mode
 * text together with the companions present and the geometry, and matching, joining and the
 * cache-key word all rely on that one decision. Derived records are filled field by field, so the
 * cached members stay empty in them. Array operations are lazy; the functions that call eval do so
 * to fix the moment when the work and memory are spent.
 */
#include "model/weights/quantized_weight.h"

#include <bit>
#include <utility>

#include "core/manifest/tensor_spec.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "mlx_sys/stream.h"

namespace zo::model {

namespace ops = mlx_sys::ops;

namespace {

// The match is exact and case-sensitive: "MXFP4", an empty string and unknown text all count as
// not named.
bool is_named_float_mode(const std::string& mode) { return mode == "mxfp4" || mode == "mxfp8" || mode == "nvfp4"; }

}  // namespace

QuantizedWeight QuantizedWeight::with_quantization(MlxArray weight, std::optional<MlxArray> scales,
                                                   std::optional<MlxArray> biases,
                                                   const core::NativeTensorQuantization* quantization) {
  QuantizedWeight w;
  w.weight = std::move(weight);
  w.scales = std::move(scales);
  w.biases = std::move(biases);
  if (quantization != nullptr) {
    // Mode texts are compared literally in matching_affine_quant, so an empty one left as it is
    // would not match "affine".
    w.mode = quantization->mode.empty() ? std::string("affine") : quantization->mode;
    w.group_size = static_cast<int32_t>(quantization->group_size);
    w.bits = static_cast<int32_t>(quantization->bits);
  }
  return w;
}

QuantizedWeight QuantizedWeight::dense(MlxArray weight) {
  return with_quantization(std::move(weight), std::nullopt, std::nullopt, nullptr);
}

// A named mode wins without a look at the geometry. Other text falls through to the companions:
// scales without offsets at 4 bits and group 32 give Mxfp4, while the same record at group 64
// gives Affine.
mlx_sys::QuantMode QuantizedWeight::mlx_quantization_mode() const {
  using mlx_sys::QuantMode;
  if (mode == "mxfp4") return QuantMode::Mxfp4;
  if (mode == "mxfp8") return QuantMode::Mxfp8;
  if (mode == "nvfp4") return QuantMode::Nvfp4;
  if (scales && !biases && bits == 4 && group_size == 32) return QuantMode::Mxfp4;
  return QuantMode::Affine;
}

bool QuantizedWeight::is_fused_qmm_quantized() const {
  if (!scales) return false;
  // Offsets together with a named float mode are refused, although mlx_quantization_mode still
  // reports the named mode for such a record.
  if (biases) return !is_named_float_mode(mode);
  if (mode == "mxfp4") return true;
  if (mode == "mxfp8" || mode == "nvfp4") return false;
  return bits == 4 && group_size == 32;
}

bool QuantizedWeight::matching_mxfp4_quant(const QuantizedWeight& o) const {
  // Resolved modes are compared, not texts, so an unbiased "affine" record at 4 bits and group 32
  // matches one marked "mxfp4".
  return mlx_quantization_mode() == mlx_sys::QuantMode::Mxfp4 &&
         o.mlx_quantization_mode() == mlx_sys::QuantMode::Mxfp4 && bits == o.bits && group_size == o.group_size &&
         scales && o.scales && !biases && !o.biases && group_size > 0 && bits > 0;
}

bool QuantizedWeight::matching_affine_quant(const QuantizedWeight& o) const {
  // Both sides need offsets, whereas the MXFP4 match forbids them, so a pair can satisfy at most
  // one of the two.
  return scales && biases && o.scales && o.biases && !is_named_float_mode(mode) && !is_named_float_mode(o.mode) &&
         mode == o.mode && bits == o.bits && group_size == o.group_size && bits > 0 && group_size > 0;
}

std::optional<QuantizedWeight> QuantizedWeight::concat_output_rows(const QuantizedWeight& o) const {
  // Both matches require scales, so dense weights are not joined here.
  if (!matching_affine_quant(o) && !matching_mxfp4_quant(o)) return std::nullopt;
  // Axis 1 counts packed words. With equal bit widths, equal word counts mean equal input widths:
  // 64 inputs at 4 bits are 8 words, 128 are 16.
  if (weight.ndim() != 2 || o.weight.ndim() != 2 || weight.shape()[1] != o.weight.shape()[1]) return std::nullopt;
  if (!scales || !o.scales) return std::nullopt;
  if (biases.has_value() != o.biases.has_value()) return std::nullopt;
  QuantizedWeight r;
  r.weight = ops::concatenate({&weight, &o.weight}, 0);
  r.scales = ops::concatenate({&*scales, &*o.scales}, 0);
  if (biases) r.biases = ops::concatenate({&*biases, &*o.biases}, 0);
  // In an MXFP4 pair the texts may differ; the left one is kept and the result still resolves to
  // Mxfp4, because it has no offsets.
  r.mode = mode;
  r.group_size = group_size;
  r.bits = bits;
  return r;
}

void QuantizedWeight::prepare_lm_head_for_inference() {
  decode_q2_weight.reset();
  decode_q2_scales.reset();
  decode_q2_biases.reset();
  // An existing weight_t makes a repeated call harmless, and a quantised head gets no transposed
  // copy. The decode members are cleared before this return in either case.
  if (weight_t || scales) return;
  if (weight.ndim() != 2) return;
  std::vector<int32_t> shape = weight.shape();
  if (shape[0] <= 0 || shape[1] <= 0) return;
  MlxArray t = ops::contiguous(ops::transpose(weight, {1, 0}));
  mlx_sys::eval({&t});
  // The weight becomes a transposed view of t, so both orientations share one buffer. A [6, 4]
  // head gives a [4, 6] t, viewed again as [6, 4]; keeping the old array would hold the matrix
  // twice.
  weight = ops::transpose(t, {1, 0});
  weight_t = std::move(t);
}

uint32_t QuantizedWeight::contract_word() const {
  // The masks keep an oversized value from spilling into the next field. For 4 bits, group 64,
  // Affine, scales and offsets the parts are 0x4, 0x4000, 0 and 0x30000000, giving 0x30004004.
  uint32_t w = static_cast<uint32_t>(bits) & 0xffu;
  w |= (static_cast<uint32_t>(group_size) & 0xffffu) << 8;
  w |= (static_cast<uint32_t>(mlx_quantization_mode()) & 0xfu) << 24;
  if (scales) w |= 1u << 28;
  if (biases) w |= 1u << 29;
  if (bias) w |= 1u << 30;
  return w;
}

uint64_t compile_quant_contract_salt(std::span<const QuantizedWeight* const> weights) {
  uint64_t h = 0x9e3779b97f4a7c15ull;
  for (const QuantizedWeight* w : weights) {
    // Xor, rotation and multiplication by an odd constant can each be undone, so lists that differ
    // in a single word cannot share a salt. Mixing step by step makes the position count. An empty
    // list returns the starting value.
    h = std::rotl(h ^ static_cast<uint64_t>(w->contract_word()), 13) * 0xc2b2ae3d27d4eb4full;
  }
  return h;
}

uint64_t compile_quant_contract_salt(std::initializer_list<const QuantizedWeight*> weights) {
  return compile_quant_contract_salt(std::span<const QuantizedWeight* const>(weights.begin(), weights.size()));
}

std::optional<MlxArray> slice_leading_rows(const MlxArray& array, uint32_t start, uint32_t end) {
  if (end <= start) return std::nullopt;
  std::vector<int32_t> shape = array.shape();
  // The comparison is made in 64 bits because a large end would turn negative as int32_t. Past
  // this check start < end <= shape[0], so both casts below fit.
  if (shape.empty() || static_cast<int64_t>(end) > shape[0]) return std::nullopt;
  std::vector<int32_t> lo(shape.size(), 0), hi = shape, step(shape.size(), 1);
  lo[0] = static_cast<int32_t>(start);
  hi[0] = static_cast<int32_t>(end);
  return ops::slice(array, lo, hi, step);
}

// Slices the leading axis, which is the output-row axis for a 2-D weight; on an [experts, rows,
// cols] stack the same range would select experts.
std::optional<QuantizedWeight> slice_quantized_weight_rows(const QuantizedWeight& w, uint32_t start, uint32_t end) {
  QuantizedWeight r;
  auto weight = slice_leading_rows(w.weight, start, end);
  if (!weight) return std::nullopt;
  r.weight = std::move(*weight);
  for (auto [src, dst] : {std::pair{&w.scales, &r.scales}, {&w.biases, &r.biases}, {&w.bias, &r.bias}}) {
    // An absent companion stays absent; one that is present but too short for the range fails the
    // whole slice.
    if (!*src) continue;
    auto s = slice_leading_rows(**src, start, end);
    if (!s) return std::nullopt;
    *dst = std::move(*s);
  }
  r.mode = w.mode;
  r.group_size = w.group_size;
  r.bits = w.bits;
  return r;
}

QuantizedWeight contiguous_affine_weight(const QuantizedWeight& w) {
  QuantizedWeight r;
  r.weight = ops::contiguous(w.weight);
  std::vector<const MlxArray*> all{&r.weight};
  // emplace returns a reference to the array stored in r, so these pointers stay valid for the
  // single eval below, provided r is not moved before it.
  if (w.scales) all.push_back(&r.scales.emplace(ops::contiguous(*w.scales)));
  if (w.biases) all.push_back(&r.biases.emplace(ops::contiguous(*w.biases)));
  mlx_sys::eval(all);
  r.bias = w.bias;
  r.mode = w.mode;
  r.group_size = w.group_size;
  r.bits = w.bits;
  return r;
}

std::optional<QuantizedWeight> requant_affine_to_prefill_q2(const QuantizedWeight& w) {
  // Records of 2 bits or fewer are turned away, since requantising them would save nothing.
  if (!w.scales || w.bits < 3 || w.group_size < 1 || w.mode != "affine") return std::nullopt;
  MlxArray dense = ops::dequantize(w.weight, *w.scales, w.biases ? &*w.biases : nullptr, w.group_size, w.bits);
  std::vector<int32_t> shape = dense.shape();
  // Groups of 32 must fill the row exactly: 4096 columns pass, 48 do not.
  if (shape.empty() || shape.back() <= 0 || shape.back() % 32 != 0) return std::nullopt;
  std::vector<MlxArray> q = ops::quantize(dense, 32, 2);
  if (q.size() < 3) return std::nullopt;
  mlx_sys::eval({&q[0], &q[1], &q[2]});
  QuantizedWeight r;
  r.weight = std::move(q[0]);
  r.scales = std::move(q[1]);
  r.biases = std::move(q[2]);
  r.mode = "affine";
  r.group_size = 32;
  r.bits = 2;
  return r;
}

base::Result<QuantizedWeight, WeightLoadError> requantize_affine_weight(MlxArray array, int32_t group_size,
                                                                        int32_t bits, const std::string& label) {
  std::vector<MlxArray> q = ops::quantize(array, group_size, bits);
  // The count is checked before q[1] and q[2] are touched, and label opens the error text so the
  // caller can tell which tensor failed.
  if (q.size() != 3) {
    return base::err(WeightLoadError::invalid_layer_layout(label + " quantization returned " +
                                                           std::to_string(q.size()) +
                                                           " arrays, expected packed weight, scales, biases"));
  }
  QuantizedWeight r;
  r.weight = std::move(q[0]);
  r.scales = std::move(q[1]);
  r.biases = std::move(q[2]);
  r.mode = "affine";
  r.group_size = group_size;
  r.bits = bits;
  return r;
}

}  // namespace zo::model
