// Document OCR preprocessing: the global view's fit and grey canvas, the tile grid, the
// normalisation and the refusal of malformed pages.

#include <gtest/gtest.h>

#include <cmath>

#include "array/half.h"
#include "core/multimodal/unlimited_ocr_inputs.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/ocr/unlimited_ocr_preprocess.h"

namespace zo::model::ocr {
namespace {

// A page whose every pixel is (x mod 251, y mod 241, 200): never the canvas grey in red or green.
std::vector<std::uint8_t> ocr_test_page(std::uint32_t w, std::uint32_t h) {
  std::vector<std::uint8_t> p(std::size_t{w} * h * 3);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      std::uint8_t* px = p.data() + (std::size_t{y} * w + x) * 3;
      // Red follows the column and green the row, so swapped axes or a shifted copy show up in the
      // values.
      px[0] = static_cast<std::uint8_t>(x % 251);
      px[1] = static_cast<std::uint8_t>(y % 241);
      // Blue stays at 200, and content_box skips a pixel only when its three channels are all 127,
      // so a page pixel counts as content even where red or green equals 127.
      px[2] = 200;
    }
  }
  return p;
}

// The bounding box of the pixels that are not the canvas grey.
struct Box {
  // Starts inverted so that the first content pixel sets all four sides; an image of pure canvas
  // grey leaves it inverted, which matches none of the expected boxes.
  std::uint32_t left = UINT32_MAX, top = UINT32_MAX, right = 0, bottom = 0;
};
// Scans the whole image instead of stopping at the first edge, so stray content outside the
// expected area widens the box and fails the test.
Box content_box(const core::RgbImage& img) {
  Box b;
  for (std::uint32_t y = 0; y < img.height; ++y) {
    for (std::uint32_t x = 0; x < img.width; ++x) {
      const std::uint8_t* px = img.pixels.data() + (std::size_t{y} * img.width + x) * 3;
      if (px[0] == kOcrCanvasGrey && px[1] == kOcrCanvasGrey && px[2] == kOcrCanvasGrey) continue;
      b.left = std::min(b.left, x), b.top = std::min(b.top, y);
      // Right and bottom are exclusive, so right - left is the width: 731 - 292 = 439.
      b.right = std::max(b.right, x + 1), b.bottom = std::max(b.bottom, y + 1);
    }
  }
  return b;
}

// Checks size and placement of the fitted page through its content box, with cropping off so that
// the global view is the sole output.
TEST(UnlimitedOcrPreprocess, GlobalViewFitsAndCentres) {
  struct Case {
    std::uint32_t w, h;
    Box box;  // where the fitted page lands on the canvas
  };
  // The cases cover a landscape page, a side that would round to zero, an odd leftover that cannot
  // be split evenly, and a page that fills the canvas.
  const Case cases[] = {
      {2048, 1024, {0, 256, 1024, 768}},  // 1024 x 512 at row 256
      {1, 5000, {511, 0, 512, 1024}},     // width round(1/5000 * 1024) = 0 -> 1, column 511
      {300, 700, {292, 0, 731, 1024}},    // round(300/700 * 1024) = 439 wide, column (1024 - 439) / 2 = 292
      {1024, 1024, {0, 0, 1024, 1024}},   // square: no canvas
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    auto views = document_views(ocr_test_page(c.w, c.h), c.w, c.h, false);
    ASSERT_TRUE(views.ok()) << views.error().to_string();
    EXPECT_EQ(views->global.width, 1024u);
    EXPECT_EQ(views->global.height, 1024u);
    const Box b = content_box(views->global);
    EXPECT_EQ(b.left, c.box.left);
    EXPECT_EQ(b.top, c.box.top);
    EXPECT_EQ(b.right, c.box.right);
    EXPECT_EQ(b.bottom, c.box.bottom);
    EXPECT_TRUE(views->tiles.empty());  // cropping off
    EXPECT_EQ(views->cols, 1u);
    EXPECT_EQ(views->rows, 1u);
  }
  // A page of the target size is copied unchanged.
  const std::vector<std::uint8_t> square = ocr_test_page(1024, 1024);
  EXPECT_EQ(document_views(square, 1024, 1024, false)->global.pixels, square);
}

// The expected grid and pixels come from the same core functions the code calls, so this tests how
// tiles are cut and ordered, not the resampling or the choice of grid.
TEST(UnlimitedOcrPreprocess, TilesFollowTheCropGrid) {
  struct Case {
    std::uint32_t w, h;
    bool cropping;
  };
  // The last case repeats the first page with cropping off, so the flag alone accounts for a
  // difference between them.
  const Case cases[] = {{1800, 1300, true}, {1300, 2500, true}, {640, 640, true}, {1800, 1300, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::vector<std::uint8_t> page = ocr_test_page(c.w, c.h);
    auto views = document_views(page, c.w, c.h, c.cropping);
    ASSERT_TRUE(views.ok());
    const auto [cols, rows] = core::unlimited_ocr_crop_grid(c.w, c.h, c.cropping);
    EXPECT_EQ(views->cols, cols);
    EXPECT_EQ(views->rows, rows);
    // A 1 x 1 grid must produce no tile at all, not one resized copy of the page.
    if (cols == 1 && rows == 1) {
      EXPECT_TRUE(views->tiles.empty());
      continue;
    }
    // Fatal on mismatch, because the loops below index tiles by r * cols + col.
    ASSERT_EQ(views->tiles.size(), std::size_t{cols} * rows);
    // Tile (r, c) is the matching 640 x 640 block of the page resized to the whole grid.
    const core::RgbImage grid =
        core::resize_catmull_rom(core::RgbImage{c.w, c.h, page}, cols * kOcrTileSide, rows * kOcrTileSide);
    for (std::uint32_t r = 0; r < rows; ++r) {
      for (std::uint32_t col = 0; col < cols; ++col) {
        const core::RgbImage& tile = views->tiles[std::size_t{r} * cols + col];
        ASSERT_EQ(tile.width, kOcrTileSide);
        // Rows and columns 0 and 639 catch a tile that starts or ends one pixel off; the inner
        // points catch a wrong row stride.
        for (std::uint32_t y : {0u, 317u, 639u}) {
          for (std::uint32_t x : {0u, 411u, 639u}) {
            // On a grid 1280 wide, tile (1, 1) at y = 317, x = 411 reads row 957, column 1051.
            const std::size_t gi = ((std::size_t{r} * kOcrTileSide + y) * grid.width + col * kOcrTileSide + x) * 3;
            const std::size_t ti = (std::size_t{y} * kOcrTileSide + x) * 3;
            // Red and green are compared because they vary with position; blue is constant in the
            // source page and would reveal no shift.
            EXPECT_EQ(tile.pixels[ti], grid.pixels[gi]);
            EXPECT_EQ(tile.pixels[ti + 1], grid.pixels[gi + 1]);
          }
        }
      }
    }
  }
}

TEST(UnlimitedOcrPreprocess, NormalisedArraysAndRefusals) {
  auto doc = preprocess_document_rgb_u8(ocr_test_page(1800, 1300), 1800, 1300, true);
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  EXPECT_EQ(doc->global_view.shape(), (std::vector<int32_t>{1, 1024, 1024, 3}));
  EXPECT_EQ(doc->global_view.dtype(), mlx_sys::MlxDtype::Bfloat16);
  ASSERT_TRUE(doc->local_tiles.has_value());
  EXPECT_EQ(doc->local_tiles->shape(),
            (std::vector<int32_t>{static_cast<int32_t>(doc->cols * doc->rows), 640, 640, 3}));

  // 0 -> -1, 255 -> 1, the grey 127 -> 127/255*2-1, each as bfloat16.
  const std::vector<core::RgbImage> pair = {{1, 1, {0, 255, 127}}, {1, 1, {127, 0, 255}}};
  // The two one-pixel images hold different values, so the flat result also proves the stacking
  // order: image first, then channel.
  auto batch = normalized_image_batch(pair);
  ASSERT_TRUE(batch.ok());
  // Widened to Float32 to be read through data_f32; each bfloat16 value has an exact float32
  // equivalent, so equality can be tested.
  mlx_sys::MlxArray f = mlx_sys::ops::astype(*batch, mlx_sys::MlxDtype::Float32);
  mlx_sys::eval({&f});
  // The grey is about -0.00392, which bfloat16 cannot hold exactly, so the expected value takes
  // the same rounding; -1 and 1 are exact.
  const float grey = array::bf16_bits_to_float(array::float_to_bf16_bits(127.0f / 255.0f * 2.0f - 1.0f));
  const std::vector<float> want = {-1.0f, 1.0f, grey, grey, -1.0f, 1.0f};
  EXPECT_EQ(std::vector<float>(f.data_f32().begin(), f.data_f32().end()), want);

  // The literal is split after each \x97 because a hex escape absorbs the hex digits that follow
  // it, here those of 1024.
  const std::string message =
      "Unlimited-OCR pixel_values empty or not divisible by 3\xC3\x97"
      "1024\xC3\x97"
      "1024";
  // A 20 x 10 page needs 600 bytes; this one has 599.
  std::vector<std::uint8_t> short_page = ocr_test_page(20, 10);
  short_page.pop_back();
  EXPECT_EQ(preprocess_document_rgb_u8(short_page, 20, 10, false).error().to_string(), message);
  // Zero width with an empty buffer satisfies the byte count, so this reaches the zero-side test.
  EXPECT_EQ(preprocess_document_rgb_u8({}, 0, 10, false).error().to_string(), message);
  // Each image is consistent by itself, with 3 and 6 bytes; the refusal comes from the second
  // differing in width from the first.
  const std::vector<core::RgbImage> mixed = {{1, 1, {0, 0, 0}}, {2, 1, {0, 0, 0, 0, 0, 0}}};
  EXPECT_EQ(normalized_image_batch(mixed).error().to_string(), message);
}

}  // namespace
}  // namespace zo::model::ocr
