// Document OCR preprocessing: one page of 8-bit RGB becomes the encoder's two inputs, the
// global view (the page fitted into 1024 x 1024, centred on a 127-grey canvas) and, for large
// pages when the request asks for cropping, 640 x 640 tiles of the page resized to its crop grid.
// Pixels are normalised to x / 255 * 2 - 1 in bfloat16, channels last.
//
//   ZO_TRY(PreprocessedDocument doc, preprocess_document_rgb_u8(bytes, w, h, cropping));
//   // doc.global_view [1, 1024, 1024, 3]; doc.local_tiles [cols * rows, 640, 640, 3] or none
//
// Runs on the calling thread; the arrays are evaluated before they are returned.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "core/multimodal/rgb_image.h"
#include "mlx_sys/array.h"
#include "model/ocr/unlimited_ocr_error.h"

namespace zo::model::ocr {

inline constexpr std::uint32_t kOcrGlobalSide = 1024;
inline constexpr std::uint32_t kOcrTileSide = 640;
inline constexpr std::uint8_t kOcrCanvasGrey = 127;

// The host-side views before normalisation: the 1024 x 1024 global view and the tiles in
// row-major order (top tile row first).
struct DocumentViews {
  core::RgbImage global;
  std::vector<core::RgbImage> tiles;
  std::uint32_t cols = 1;
  std::uint32_t rows = 1;
};

struct PreprocessedDocument {
  mlx_sys::MlxArray global_view;                 // [1, 1024, 1024, 3] bfloat16
  std::optional<mlx_sys::MlxArray> local_tiles;  // [T, 640, 640, 3] bfloat16
  std::uint32_t cols = 1;
  std::uint32_t rows = 1;
};

// Fails with the pixel-values error when a side is zero or the byte count is not width x
// height x 3.
base::Result<DocumentViews, UnlimitedOcrError> document_views(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                              std::uint32_t height, bool cropping);
// [n, h, w, 3] bfloat16; the pixel-values error when the images differ in size or there are none.
base::Result<mlx_sys::MlxArray, UnlimitedOcrError> normalized_image_batch(std::span<const core::RgbImage> images);
base::Result<PreprocessedDocument, UnlimitedOcrError> preprocess_document_rgb_u8(std::span<const std::uint8_t> rgb,
                                                                                 std::uint32_t width,
                                                                                 std::uint32_t height, bool cropping);

}  // namespace zo::model::ocr
