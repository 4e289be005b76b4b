/*
 * Each upload views the span's elements as bytes and passes them to MlxArray::from_raw_data with
 * the shape and element type; the byte length comes from the span alone and is not compared with
 * the shape here.
 */
#include "model/vision/vision_upload.h"

namespace zo::model {

mlx_sys::MlxArray upload_f32(std::span<const float> values, const std::vector<int32_t>& shape) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
  return mlx_sys::MlxArray::from_raw_data({bytes, values.size() * sizeof(float)}, shape, mlx_sys::MlxDtype::Float32);
}

mlx_sys::MlxArray upload_u32(std::span<const std::uint32_t> values, const std::vector<int32_t>& shape) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(values.data());
  return mlx_sys::MlxArray::from_raw_data({bytes, values.size() * sizeof(std::uint32_t)}, shape,
                                          mlx_sys::MlxDtype::Uint32);
}

}  // namespace zo::model
