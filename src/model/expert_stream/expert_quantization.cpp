/*
 * Picks the quantisation mode for a stack name and checks the shapes of an MXFP4 pair, reporting a
 * failure as a returned value.
 */
#include "model/expert_stream/expert_quantization.h"

#include "base/text.h"

namespace zo::model::quantization {

base::Result<ExpertQuantizationMode, std::string> mode_for(const ExpertQuantizationBindings* bindings,
                                                           const std::string& name) {
  // A null table and an empty one differ: with null any name is affine, with an empty table any
  // name fails the lookup below.
  if (bindings == nullptr) return mlx_sys::QuantMode::Affine;
  auto it = bindings->find(name);
  if (it == bindings->end()) return base::err("expert quantization is not bound for " + name);
  return it->second;
}

std::optional<std::string> validate_mxfp4_pair(const std::vector<int32_t>& weight_shape, mlx_sys::MlxDtype weight_type,
                                               const std::vector<int32_t>& scales_shape, mlx_sys::MlxDtype scales_type,
                                               uint32_t experts) {
  bool ok = weight_type == mlx_sys::MlxDtype::Uint32 && scales_type == mlx_sys::MlxDtype::Uint8 &&
            weight_shape.size() == 3 && scales_shape.size() == 3;
  // The rank test above comes first, since a false ok stops the loop before it indexes a short
  // shape.
  for (std::size_t i = 0; ok && i < 3; ++i) ok = weight_shape[i] > 0 && scales_shape[i] > 0;
  // For 8 experts, weight [8, 64, 16] with scales [8, 64, 4] passes, as 16 == 4 * 4. The product
  // is taken in 64 bits so a large scales dimension cannot overflow.
  ok = ok && weight_shape[0] == scales_shape[0] && static_cast<uint32_t>(weight_shape[0]) == experts &&
       static_cast<int64_t>(weight_shape[2]) == 4 * static_cast<int64_t>(scales_shape[2]);
  if (ok) return std::nullopt;
  return "incompatible MXFP4 expert weight/scale pair: " + std::string(mlx_sys::debug_name(weight_type)) + " " +
         base::shape_text(weight_shape) + ", " + mlx_sys::debug_name(scales_type) + " " +
         base::shape_text(scales_shape);
}

}  // namespace zo::model::quantization
