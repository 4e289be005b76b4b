/*
 * Checks the cell grid, the value arithmetic, the resize filter and the error texts, using small
 * synthetic pictures. Most cases go through patchify_rgb with the shared kVision settings, which
 * give cells of 16 * 3 = 48 pixels and a budget of 280. The resize test calls resize_catmull_rom
 * directly, and the last test also covers the stacking of video frames.
 */
#include "server/multimodal/patchify.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zo::server::multimodal {
namespace {

RgbImage solid_image(std::uint32_t w, std::uint32_t h, std::uint8_t v) {
  return RgbImage{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3, v)};
}

const core::Gemma4UnifiedVisionProcessor kVision{16, 48, 3, 280};

TEST(Patchify, GridsAndCounts) {
  struct Case {
    std::uint32_t w, h, cells;
  };
  // 640x480 becomes 19 x 14 = 266 cells, a square 16 x 16 = 256, and the 4000x10 strip a single
  // row of 280. The 48x48 picture shows that small input is scaled up to fill the budget.
  for (const Case& c : std::vector<Case>{{640, 480, 266}, {1024, 1024, 256}, {48, 48, 256}, {4000, 10, 280}}) {
    auto p = patchify_rgb(solid_image(c.w, c.h, 10), kVision, ImageNormalization{});
    ASSERT_TRUE(p.ok()) << c.w << "x" << c.h;
    EXPECT_EQ(p->pixel_position_ids.size(), c.cells) << c.w << "x" << c.h;
    EXPECT_EQ(p->pixel_values.size(), std::size_t{c.cells} * 48 * 48 * 3) << c.w << "x" << c.h;
    // The count computed from the dimensions alone must agree with the number of cells really
    // produced.
    EXPECT_EQ(kVision.compute_soft_tokens(c.w, c.h).value(), c.cells);
  }
  auto p = patchify_rgb(solid_image(640, 480, 10), kVision, ImageNormalization{}).value();
  EXPECT_EQ(p.pixel_position_ids[1], (std::array<std::int32_t, 2>{1, 0}));
  // With 19 columns, cell 19 is the first of the second row; positions are (column, row).
  EXPECT_EQ(p.pixel_position_ids[19], (std::array<std::int32_t, 2>{0, 1}));
  auto wide = patchify_rgb(solid_image(4000, 10, 10), kVision, ImageNormalization{}).value();
  EXPECT_EQ(wide.pixel_position_ids.back(), (std::array<std::int32_t, 2>{279, 0}));
}

TEST(Patchify, ValuesAndNormalisation) {
  // 768 x 768 is already the target size: no resampling, values exactly factor x byte.
  RgbImage img = solid_image(768, 768, 0);
  // The first pixel gets a different byte per channel, so a mix-up of channel order or of mean and
  // deviation would show.
  img.pixels[0] = 255, img.pixels[1] = 51, img.pixels[2] = 0;
  ImageNormalization n;
  auto plain = patchify_rgb(img, kVision, n).value();
  EXPECT_FLOAT_EQ(plain.pixel_values[0], 1.0f);
  EXPECT_FLOAT_EQ(plain.pixel_values[1], n.rescale_factor * 51.0f);
  n.do_rescale = false;
  EXPECT_FLOAT_EQ(patchify_rgb(img, kVision, n).value().pixel_values[0], 255.0f);
  n.do_rescale = true;
  n.do_normalize = true;
  n.image_mean = {0.5f, 0.25f, 0.0f};
  n.image_std = {0.5f, 0.5f, 2.0f};
  auto normed = patchify_rgb(img, kVision, n).value();
  EXPECT_FLOAT_EQ(normed.pixel_values[0], 1.0f);
  // Green: 51 rescales to 0.2, and (0.2 - 0.25) / 0.5 gives -0.1.
  EXPECT_FLOAT_EQ(normed.pixel_values[1], (n.rescale_factor * 51.0f - 0.25f) / 0.5f);
  // A solid picture stays solid through the resize.
  auto resized = patchify_rgb(solid_image(640, 480, 200), kVision, ImageNormalization{}).value();
  // This holds only if the filter weights sum to one at the borders as well as inside.
  for (float v : resized.pixel_values) ASSERT_FLOAT_EQ(v, 200.0f / 255.0f);
}

TEST(Patchify, ResizeIsCatmullRom) {
  // Upscaling a two-pixel ramp: the midpoints of a symmetric cubic pass through the ends.
  RgbImage ramp{2, 1, {0, 0, 0, 255, 255, 255}};
  RgbImage up = resize_catmull_rom(ramp, 4, 1);
  ASSERT_EQ(up.pixels.size(), 12u);
  // Indexes 0, 3, 6 and 9 are the red bytes of the four output pixels.
  EXPECT_LT(up.pixels[0], up.pixels[3]);
  EXPECT_LT(up.pixels[3], up.pixels[6]);
  EXPECT_LT(up.pixels[6], up.pixels[9]);
  EXPECT_EQ(int(up.pixels[3]) + int(up.pixels[6]), 255);  // symmetric about the centre
  // Down by 2: each output averages its pair with the cubic's (widened) weights.
  RgbImage steps{4, 1, {0, 0, 0, 0, 0, 0, 255, 255, 255, 255, 255, 255}};
  RgbImage down = resize_catmull_rom(steps, 2, 1);
  // The bounds leave room for the wide kernel to pull a little of the far side into each output.
  EXPECT_LT(down.pixels[0], 40);
  EXPECT_GT(down.pixels[3], 215);
}

TEST(Patchify, Refusals) {
  ImageNormalization n;
  EXPECT_EQ(patchify_rgb(RgbImage{}, kVision, n).error().message, "image has zero width or height");
  EXPECT_EQ(patchify_rgb(solid_image(2, 2, 0), {16, 48, 3, 0}, n).error().message,
            "vision processor has zero patch_size, pooling_kernel_size, or max_soft_tokens");
  // 65536 * 65536 is 2^32, one more than a 32-bit unsigned value can hold.
  EXPECT_EQ(patchify_rgb(solid_image(2, 2, 0), {65536, 0, 65536, 1}, n).error().message,
            "vision processor patch_size * pooling_kernel_size overflows u32");
  // A budget of four billion tokens asks for a picture above the memory limit, so this must fail
  // before allocating.
  EXPECT_EQ(patchify_rgb(solid_image(2, 2, 0), {16, 48, 3, 4000000000u}, n).error().kind, MediaError::Kind::Config);

  // Different sizes with the same 4:3 shape both give 266 cells, so they are accepted and stack to
  // 532 positions.
  std::vector<VideoFrame> same = {{solid_image(640, 480, 1), 0.0f}, {solid_image(320, 240, 2), 0.5f}};
  auto video = preprocess_video_frames(same, kVision, n);
  ASSERT_TRUE(video.ok());
  EXPECT_EQ(video->frame_count, 2u);
  EXPECT_EQ(video->soft_tokens_per_frame, 266u);
  EXPECT_EQ(video->pixel_position_ids.size(), 532u);
  // Here the counts are 266 and 256, so the second frame is refused.
  std::vector<VideoFrame> differ = {{solid_image(640, 480, 1), 0.0f}, {solid_image(1024, 1024, 2), 0.5f}};
  EXPECT_EQ(preprocess_video_frames(differ, kVision, n).error().message,
            "video frames must share dimensions so every frame yields the same soft-token count");
  EXPECT_EQ(preprocess_video_frames({}, kVision, n).error().message, "video has no frames");
}

}  // namespace
}  // namespace zo::server::multimodal
