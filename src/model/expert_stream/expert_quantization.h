// The quantisation modes of paged expert stacks. A pager without bindings treats every stack as
// affine; a loader whose packs hold MXFP4 stacks binds their weight names to MXFP4, and the
// pager then checks each MXFP4 weight/scales pair before building it.
//
//   ZO_TRY(mlx_sys::QuantMode m, quantization::mode_for(bindings, "model.layers.3.mlp.experts.up_proj.weight"));
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "mlx_sys/array.h"
#include "mlx_sys/quantized.h"

namespace zo::model {

// The quantisation mode of a paged expert stack: affine or MXFP4.
using ExpertQuantizationMode = mlx_sys::QuantMode;

// Weight tensor name -> mode.
using ExpertQuantizationBindings = std::map<std::string, ExpertQuantizationMode>;

namespace quantization {

// Affine without a table; the bound mode of a name in the table; otherwise the error "expert
// quantization is not bound for {name}" (an empty table binds nothing).
base::Result<ExpertQuantizationMode, std::string> mode_for(const ExpertQuantizationBindings* bindings,
                                                           const std::string& name);

// Accepts a 3-D uint32 weight and 3-D uint8 scales, every dimension positive, both leading
// dimensions equal to `experts`, the weight's last dimension four times the scales' (eight 4-bit
// values per word, one scale per 32 values). Otherwise the text "incompatible MXFP4 expert
// weight/scale pair: Uint32 [32, 5760, 720], Uint8 [32, 5760, 181]".
std::optional<std::string> validate_mxfp4_pair(const std::vector<int32_t>& weight_shape, mlx_sys::MlxDtype weight_type,
                                               const std::vector<int32_t>& scales_shape, mlx_sys::MlxDtype scales_type,
                                               uint32_t experts);

}  // namespace quantization
}  // namespace zo::model
