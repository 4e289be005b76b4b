/*
 * Resizes one RGB page on the host, cuts it into views and stacks those as bfloat16 arrays.
 * document_views does the pixel geometry, normalized_image_batch maps the bytes to floats, and
 * preprocess_document_rgb_u8 chains the two. The global view and the tiles are both resized from
 * the original page, so tile detail does not pass through the 1024 fit. Bad input ends in the
 * pixel-values error in either step, and no state is kept between calls.
 */
#include "model/ocr/unlimited_ocr_preprocess.h"

#include <cmath>
#include <cstring>

#include "core/multimodal/unlimited_ocr_inputs.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace zo::model::ocr {

namespace {

// round(part / whole * 1024), half away from zero, at least 1.
std::uint32_t ocr_fitted_side(std::uint32_t part, std::uint32_t whole) {
  const double v = std::round(static_cast<double>(part) / static_cast<double>(whole) * kOcrGlobalSide);
  // A 1 x 5000 page gives round(0.2048) = 0, which would ask the resize for an image without
  // columns, hence the lower bound of 1.
  return std::max<std::uint32_t>(1, static_cast<std::uint32_t>(v));
}

}  // namespace

base::Result<DocumentViews, UnlimitedOcrError> document_views(std::span<const std::uint8_t> rgb, std::uint32_t width,
                                                              std::uint32_t height, bool cropping) {
  const std::uint64_t expected = std::uint64_t{width} * height * 3;  // cannot overflow 64 bits
  // The sides are tested apart from the byte count because an empty buffer matches an expected
  // count of 0.
  if (width == 0 || height == 0 || rgb.size() != expected) return base::err(UnlimitedOcrError::pixel_values());
  core::RgbImage page{width, height, std::vector<std::uint8_t>(rgb.begin(), rgb.end())};

  DocumentViews views;
  // The longer side becomes 1024 and the shorter keeps the ratio: 2000 x 1000 gives 1024 x 512.
  const std::uint32_t fit_w = width > height ? kOcrGlobalSide : ocr_fitted_side(width, height);
  const std::uint32_t fit_h = height >= width ? kOcrGlobalSide : ocr_fitted_side(height, width);
  core::RgbImage fitted = core::resize_catmull_rom(page, fit_w, fit_h);
  // Near-square pages can land here too: 3000 x 2999 gives 1023.66, which rounds to 1024 and
  // leaves no border to fill.
  if (fit_w == kOcrGlobalSide && fit_h == kOcrGlobalSide) {
    views.global = std::move(fitted);
  } else {
    core::RgbImage canvas{kOcrGlobalSide, kOcrGlobalSide,
                          std::vector<std::uint8_t>(std::size_t{kOcrGlobalSide} * kOcrGlobalSide * 3, kOcrCanvasGrey)};
    // Integer division puts the odd pixel on the right or bottom: a width of 439 leaves 585, split
    // into 292 and 293.
    const std::uint32_t left = (kOcrGlobalSide - fit_w) / 2;
    const std::uint32_t top = (kOcrGlobalSide - fit_h) / 2;
    // Copied row by row because the fitted image and the canvas have different row lengths.
    for (std::uint32_t y = 0; y < fit_h; ++y) {
      std::memcpy(canvas.pixels.data() + (std::size_t{top + y} * kOcrGlobalSide + left) * 3,
                  fitted.pixels.data() + std::size_t{y} * fit_w * 3, std::size_t{fit_w} * 3);
    }
    views.global = std::move(canvas);
  }

  const auto [cols, rows] = core::unlimited_ocr_crop_grid(width, height, cropping);
  views.cols = cols;
  views.rows = rows;
  if (cols > 1 || rows > 1) {
    // The page is stretched to the exact grid size, so tiles neither overlap nor leave a
    // remainder; a 3 x 2 grid is 1920 x 1280.
    const core::RgbImage grid = core::resize_catmull_rom(page, cols * kOcrTileSide, rows * kOcrTileSide);
    const std::size_t grid_row = std::size_t{cols} * kOcrTileSide * 3;
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t c = 0; c < cols; ++c) {
        core::RgbImage tile{kOcrTileSide, kOcrTileSide,
                            std::vector<std::uint8_t>(std::size_t{kOcrTileSide} * kOcrTileSide * 3)};
        for (std::uint32_t y = 0; y < kOcrTileSide; ++y) {
          // For tile (1, 2) and y = 5 the source is grid row 645, starting at byte 2 * 640 * 3 =
          // 3840 of that row.
          std::memcpy(
              tile.pixels.data() + std::size_t{y} * kOcrTileSide * 3,
              grid.pixels.data() + std::size_t{r * kOcrTileSide + y} * grid_row + std::size_t{c} * kOcrTileSide * 3,
              std::size_t{kOcrTileSide} * 3);
        }
        views.tiles.push_back(std::move(tile));
      }
    }
  }
  return views;
}

base::Result<mlx_sys::MlxArray, UnlimitedOcrError> normalized_image_batch(std::span<const core::RgbImage> images) {
  if (images.empty()) return base::err(UnlimitedOcrError::pixel_values());
  const std::uint32_t w = images[0].width, h = images[0].height;
  std::vector<float> values;
  values.reserve(images.size() * std::size_t{w} * h * 3);
  for (const core::RgbImage& img : images) {
    // The buffer length is checked as well as the sides, since the array shape below is built from
    // the sides alone.
    if (img.width != w || img.height != h || img.pixels.size() != std::size_t{w} * h * 3) {
      return base::err(UnlimitedOcrError::pixel_values());
    }
    for (std::uint8_t x : img.pixels) values.push_back(static_cast<float>(x) / 255.0f * 2.0f - 1.0f);
  }
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(values.data()),
                                            values.size() * sizeof(float));
  const mlx_sys::MlxArray f32 = mlx_sys::MlxArray::from_raw_data(
      bytes, {static_cast<int32_t>(images.size()), static_cast<int32_t>(h), static_cast<int32_t>(w), 3},
      mlx_sys::MlxDtype::Float32);
  mlx_sys::MlxArray out = mlx_sys::ops::astype(f32, mlx_sys::MlxDtype::Bfloat16);
  // MLX evaluates lazily, so this runs the cast now, while `values` is still alive.
  mlx_sys::eval({&out});
  return out;
}

base::Result<PreprocessedDocument, UnlimitedOcrError> preprocess_document_rgb_u8(std::span<const std::uint8_t> rgb,
                                                                                 std::uint32_t width,
                                                                                 std::uint32_t height, bool cropping) {
  ZO_TRY(DocumentViews views, document_views(rgb, width, height, cropping));
  PreprocessedDocument doc;
  ZO_TRY(doc.global_view, normalized_image_batch(std::span<const core::RgbImage>(&views.global, 1)));
  // normalized_image_batch refuses an empty batch, so a page without tiles must skip the call and
  // leave local_tiles unset.
  if (!views.tiles.empty()) {
    ZO_TRY(mlx_sys::MlxArray tiles, normalized_image_batch(views.tiles));
    doc.local_tiles = std::move(tiles);
  }
  doc.cols = views.cols;
  doc.rows = views.rows;
  return doc;
}

}  // namespace zo::model::ocr
