// The DeepSeek V4 MTP sidecar: "mtp.safetensors" beside a DeepSeek V4 model, read when the
// checkpoint's own next-token block is incomplete (families/deepseek_v4/nextn.h), and the conversions of
// its block-scaled tensors.
//
// The sidecar stores its dense projections as FP8 E4M3 bytes with one E8M0 power-of-two scale
// per rectangular block (P.weight with P.scale), which become dense bfloat16 matrices, and its
// routed experts per expert as MXFP4 bytes with one E8M0 scale per 32 elements, which are viewed
// as the packed 32-bit words of the array library's mxfp4 layout and stacked. Nothing is
// requantised and nothing is evaluated but the loaded file itself.
//
//   std::optional<DeepseekV4NextnWeights> side = load_deepseek_v4_mtp_sidecar(dir, tensors, manifest);
//
// The sidecar is all or nothing and never fails a load: an unreadable file or a missing
// namespace gives nothing silently, a missing required tensor gives nothing with the warning
// "DeepSeek V4 MTP sidecar is incomplete — skipping nextn block", and a partial hc_head is left
// out with "DeepSeek V4 MTP sidecar hc_head_* is incomplete — draft will fall back to the target
// head" (target "zo_mlx::weights"). Loading thread only.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/manifest/manifest.h"
#include "model/families/deepseek_v4/nextn.h"

namespace zo::model {

// 256 float32 values: entry i is 2^(i - 127) for i < 255, entry 255 a quiet NaN.
std::vector<float> mtp_e8m0_lut();

// P + ".weight" (FP8 E4M3 bytes [R, C]) with P + ".scale" (E8M0 bytes [r, c]) as a dense
// bfloat16 matrix, W[i, j] = e4m3(Wq[i, j]) * 2^(S[i / (R / r), j / (C / c)] - 127). Absent, map
// unchanged, without either tensor or with a weight that is not uint8. Absent with both tensors
// consumed when the shapes do not form blocks (not rank 2, an empty scale axis, R not divisible
// by r or C by c) or the scale is not uint8. Lazy.
std::optional<QuantizedWeight> mtp_take_fp8_blockscaled(LoadedTensors& tensors, std::string_view prefix);

// MXFP4 bytes viewed as little-endian 32-bit words (last axis / 4), a rank-3 result with its
// last two axes merged. Absent for rank 0 or a last axis that is 0 or not a multiple of 4.
std::optional<MlxArray> mxfp4_bytes_to_packed_u32(const MlxArray& bytes);

// The block from the sidecar in `dir`, whose tensors are first merged into `tensors`. Nothing
// unless the manifest's deepseek_v4 block is enabled.
std::optional<DeepseekV4NextnWeights> load_deepseek_v4_mtp_sidecar(const std::filesystem::path& dir,
                                                                   LoadedTensors& tensors,
                                                                   const core::NativeModelManifest& manifest);

}  // namespace zo::model
