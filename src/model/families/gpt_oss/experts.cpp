// The OpenAI-style MXFP4 expert loader: the interleaved gate/up blocks split into the gate and up
// stacks (even and odd rows), their biases split the same way, and the down stack as written.
#include "model/families/gpt_oss/experts.h"
#include "model/weights/tensor_taking.h"

#include <optional>
#include <vector>

#include "base/text.h"
#include "mlx_sys/error.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace zo::model::families {

namespace {

namespace ops = mlx_sys::ops;

// The search resumes after the inserted text, so a replacement that itself contains the pattern is
// not matched again. Text without the pattern comes back unchanged.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

// Both specs are looked up before either tensor is taken, so a missing role leaves the map as it
// was. Each tensor is then moved out and its entry erased, so the caller owns the only result; a
// later failure leaves the map already partly consumed.
LoadResult<std::pair<MlxArray, MlxArray>> load_mxfp4_blocks_scales(TensorSpecs specs, LoadedTensors& tensors,
                                                                   LayerSelector layer, Role blocks_role,
                                                                   Role scales_role, const std::string& label) {
  const std::string lt = layer_text(layer);
  const core::NativeTensorSpec* blocks_spec = find_entry(specs, blocks_role, layer);
  if (!blocks_spec) return base::err(WeightLoadError::required_role_missing(label + "_blocks[" + lt + "]"));
  const core::NativeTensorSpec* scales_spec = find_entry(specs, scales_role, layer);
  if (!scales_spec) return base::err(WeightLoadError::required_role_missing(label + "_scales[" + lt + "]"));
  auto blocks_it = tensors.find(blocks_spec->name);
  if (blocks_it == tensors.end()) return base::err(WeightLoadError::tensor_not_found(blocks_spec->name));
  MlxArray blocks = std::move(blocks_it->second);
  tensors.erase(blocks_it);
  auto scales_it = tensors.find(scales_spec->name);
  if (scales_it == tensors.end()) return base::err(WeightLoadError::tensor_not_found(scales_spec->name));
  MlxArray scales = std::move(scales_it->second);
  tensors.erase(scales_it);

  // Four bytes make one u32 word, hence the multiple of 4. Zero would pass the remainder test, so
  // it is refused separately, and the flatten below needs two axes to join.
  std::vector<int32_t> shape = blocks.shape();
  if (blocks.dtype() != mlx_sys::MlxDtype::Uint8 || shape.size() < 2 || shape.back() <= 0 || shape.back() % 4 != 0) {
    return base::err(WeightLoadError::invalid_layer_layout(
        label + "_blocks[" + lt + "] must be a u8 tensor of rank >= 2 whose last dim is a multiple of 4, got " +
        mlx_sys::debug_name(blocks.dtype()) + " " + base::shape_text(shape)));
  }
  // The view turns the last axis from bytes into u32 words, then the group and word axes become
  // one: [2, 6, 3, 16] bytes become [2, 6, 3, 4] words and then [2, 6, 12].
  int32_t r = static_cast<int32_t>(shape.size());
  MlxArray words = ops::flatten(ops::view(blocks), r - 2, r - 1);
  return std::pair{std::move(words), std::move(scales)};
}

// Only the start differs between the halves: for [2, 6, 12], even takes rows 0, 2, 4 and odd takes
// 1, 3, 5, each giving [2, 3, 12]. Too low a rank is fatal here, not a returned error.
MlxArray slice_even_odd_out_rows(const MlxArray& array, bool even) {
  std::vector<int32_t> shape = array.shape();
  if (shape.size() < 2)
    mlx_sys::fatal("gpt-oss expert tensor must be at least 2D, got " + std::to_string(shape.size()));
  std::vector<int32_t> lo(shape.size(), 0), step(shape.size(), 1);
  lo[shape.size() - 2] = even ? 0 : 1;
  step[shape.size() - 2] = 2;
  return ops::slice(array, lo, shape, step);
}

// A bias holds one value per output row and no column axis, so its rows lie on the last axis: [2,
// 6] splits into two [2, 3] arrays.
MlxArray slice_even_odd_last_axis(const MlxArray& array, bool even) {
  std::vector<int32_t> shape = array.shape();
  if (shape.empty()) mlx_sys::fatal("assertion failed: ndim >= 1");
  std::vector<int32_t> lo(shape.size(), 0), step(shape.size(), 1);
  lo.back() = even ? 0 : 1;
  step.back() = 2;
  return ops::slice(array, lo, shape, step);
}

LoadResult<std::tuple<QuantizedWeight, QuantizedWeight, QuantizedWeight>> load_gpt_oss_openai_mxfp4_split_experts(
    TensorSpecs specs, LoadedTensors& tensors, LayerSelector layer) {
  ZO_TRY(auto gate_up, load_mxfp4_blocks_scales(specs, tensors, layer, Role::FfnGateUpExpsMxfp4Blocks,
                                                Role::FfnGateUpExpsMxfp4Scales, "gate_up_exps"));
  ZO_TRY(auto down, load_mxfp4_blocks_scales(specs, tensors, layer, Role::FfnDownExpsMxfp4Blocks,
                                             Role::FfnDownExpsMxfp4Scales, "down_exps"));
  // A strided slice can share the interleaved buffer, so each half is made row contiguous. Scales
  // keep their rows on the same axis as the words, which lets one helper split both.
  MlxArray gate_w = ops::contiguous(slice_even_odd_out_rows(gate_up.first, true));
  MlxArray up_w = ops::contiguous(slice_even_odd_out_rows(gate_up.first, false));
  MlxArray gate_s = ops::contiguous(slice_even_odd_out_rows(gate_up.second, true));
  MlxArray up_s = ops::contiguous(slice_even_odd_out_rows(gate_up.second, false));

  std::optional<MlxArray> gate_b, up_b, down_b;
  // These lookups can be dereferenced because the loads above succeed only when the same entries
  // exist.
  const std::string gate_up_blocks = find_entry(specs, Role::FfnGateUpExpsMxfp4Blocks, layer)->name;
  const std::string down_blocks = find_entry(specs, Role::FfnDownExpsMxfp4Blocks, layer)->name;
  // Biases have no role of their own and are found by name: "l.0.experts.gate_up_proj_blocks"
  // gives "l.0.experts.gate_up_proj_bias". An absent one leaves both halves without a bias.
  if (auto b = take_present(tensors, replace_all(gate_up_blocks, "gate_up_proj_blocks", "gate_up_proj_bias"))) {
    gate_b = ops::contiguous(slice_even_odd_last_axis(*b, true));
    up_b = ops::contiguous(slice_even_odd_last_axis(*b, false));
  }
  down_b = take_present(tensors, replace_all(down_blocks, "down_proj_blocks", "down_proj_bias"));

  // MLX is lazy, so the splits are computed here, while loading, and not in the first forward
  // pass. Optional biases are evaluated one by one because any of them may be empty.
  mlx_sys::eval({&gate_w, &up_w, &down.first, &gate_s, &up_s, &down.second});
  for (auto* b : {&gate_b, &up_b, &down_b}) {
    if (*b) mlx_sys::eval({&**b});
  }
  // Groups of 32 values at 4 bits take 16 bytes, the last axis of the blocks in a [2, 6, 3, 16]
  // tensor, with one scale for each group.
  core::NativeTensorQuantization mxfp4{"mxfp4", 32, 4};
  QuantizedWeight gate = QuantizedWeight::with_quantization(std::move(gate_w), std::move(gate_s), std::nullopt, &mxfp4);
  QuantizedWeight up = QuantizedWeight::with_quantization(std::move(up_w), std::move(up_s), std::nullopt, &mxfp4);
  QuantizedWeight dn =
      QuantizedWeight::with_quantization(std::move(down.first), std::move(down.second), std::nullopt, &mxfp4);
  gate.bias = std::move(gate_b);
  up.bias = std::move(up_b);
  dn.bias = std::move(down_b);
  return std::tuple{std::move(gate), std::move(up), std::move(dn)};
}

}  // namespace zo::model::families
