#include "server/multimodal/image_decode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/process.h"
#include "base/temp_dir.h"
#include "server/multimodal/media_fixtures.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace zo::server::multimodal::testing {

namespace {
void append_to_vector(void* ctx, void* data, int size) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(ctx);
  out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}
std::vector<std::uint8_t> gradient(int w, int h) {
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      p[0] = static_cast<std::uint8_t>(x * 255 / std::max(w - 1, 1));
      p[1] = static_cast<std::uint8_t>(y * 255 / std::max(h - 1, 1));
      p[2] = 128;
    }
  }
  return px;
}
void put_le16(std::vector<std::uint8_t>& v, int x) {
  v.push_back(static_cast<std::uint8_t>(x & 0xFF));
  v.push_back(static_cast<std::uint8_t>((x >> 8) & 0xFF));
}
void put_le32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
}
}  // namespace

std::vector<std::uint8_t> make_png(int width, int height) {
  std::vector<std::uint8_t> out;
  const auto px = gradient(width, height);
  stbi_write_png_to_func(append_to_vector, &out, width, height, 3, px.data(), width * 3);
  return out;
}

std::vector<std::uint8_t> make_jpeg(int width, int height) {
  std::vector<std::uint8_t> out;
  const auto px = gradient(width, height);
  stbi_write_jpg_to_func(append_to_vector, &out, width, height, 3, px.data(), 90);
  return out;
}

std::vector<std::uint8_t> make_wav(const std::vector<double>& s, int channels, int rate, int bits, bool float32) {
  const int width = float32 ? 4 : bits / 8;
  std::vector<std::uint8_t> data;
  for (double v : s) {
    if (float32) {
      const float f = static_cast<float>(v);
      std::uint32_t u = 0;
      std::memcpy(&u, &f, 4);
      put_le32(data, u);
    } else if (bits == 8) {
      data.push_back(static_cast<std::uint8_t>(std::lround(v * 128.0) + 128));
    } else {
      const auto q = static_cast<std::int32_t>(std::lround(v * std::ldexp(1.0, bits - 1)));
      for (int b = 0; b < width; ++b)
        data.push_back(static_cast<std::uint8_t>(static_cast<std::uint32_t>(q) >> (8 * b)));
    }
  }
  std::vector<std::uint8_t> w = {'R', 'I', 'F', 'F'};
  put_le32(w, static_cast<std::uint32_t>(36 + data.size()));
  w.insert(w.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put_le32(w, 16);
  put_le16(w, float32 ? 3 : 1);
  put_le16(w, channels);
  put_le32(w, static_cast<std::uint32_t>(rate));
  put_le32(w, static_cast<std::uint32_t>(rate * channels * width));
  put_le16(w, channels * width);
  put_le16(w, float32 ? 32 : bits);
  w.insert(w.end(), {'d', 'a', 't', 'a'});
  put_le32(w, static_cast<std::uint32_t>(data.size()));
  w.insert(w.end(), data.begin(), data.end());
  return w;
}

std::optional<std::vector<std::uint8_t>> ffmpeg_make(const std::vector<std::string>& args, const std::string& suffix) {
  base::TempDir dir("zo-media-ffmpeg");
  const std::string out = (dir.path() / ("clip" + suffix)).string();
  std::vector<std::string> argv = {"ffmpeg", "-hide_banner", "-nostdin", "-v", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out);
  auto r = base::run(argv, {}, std::chrono::seconds(60));
  if (!r.ok() || !r->status.success()) return std::nullopt;
  std::ifstream in(out, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zo::server::multimodal::testing

namespace zo::server::multimodal {
namespace {

using testing::make_gif;
using testing::make_jpeg;
using testing::make_png;

TEST(ImageDecode, DecodesPngJpegAndGif) {
  for (const auto& [name, bytes, format] :
       {std::tuple{"png", make_png(7, 5), ImageFormat::Png}, std::tuple{"jpeg", make_jpeg(7, 5), ImageFormat::Jpeg},
        std::tuple{"gif", make_gif(1, 0), ImageFormat::Gif}}) {
    EXPECT_EQ(sniff_image_format(bytes), format) << name;
    auto img = decode_rgb(bytes);
    ASSERT_TRUE(img.ok()) << name << ": " << img.error();
    EXPECT_EQ(img->pixels.size(), std::size_t{img->width} * img->height * 3) << name;
  }
  auto png = decode_rgb(make_png(7, 5)).value();
  EXPECT_EQ(png.width, 7u);
  EXPECT_EQ(png.height, 5u);
  EXPECT_EQ(png.pixels[0], 0);
  EXPECT_EQ(png.pixels[(4 * 7 + 6) * 3], 255);  // the last pixel's red
}

// Hostile and broken files fail with a message; none may crash or allocate without bound.
TEST(ImageDecode, HostileInputsFail) {
  std::vector<std::vector<std::uint8_t>> bad;
  const auto png = make_png(16, 16);
  const auto jpeg = make_jpeg(16, 16);
  for (std::size_t cut : {std::size_t{8}, std::size_t{20}, png.size() / 2, png.size() - 1}) {
    bad.emplace_back(png.begin(), png.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  for (std::size_t cut : {std::size_t{3}, std::size_t{40}, jpeg.size() / 3}) {
    bad.emplace_back(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(cut));
  }
  auto corrupt = png;
  for (std::size_t i = 40; i < corrupt.size() - 12; i += 3) corrupt[i] ^= 0x5A;
  bad.push_back(corrupt);
  // A PNG whose header declares 50,000 x 50,000 pixels (its header CRC is not checked).
  auto bomb = png;
  for (int i = 0; i < 2; ++i) {
    const std::uint32_t side = 50000;
    for (int b = 0; b < 4; ++b) bomb[16 + 4 * i + b] = static_cast<std::uint8_t>(side >> (24 - 8 * b));
  }
  bad.push_back(bomb);
  bad.push_back({});
  bad.push_back({'G', 'I', 'F', '8', '9', 'a'});
  for (std::size_t i = 0; i < bad.size(); ++i) {
    auto r = decode_rgb(bad[i]);
    if (r.ok()) {
      // A truncated file may still decode to its full size with missing rows filled.
      EXPECT_EQ(r->pixels.size(), std::size_t{r->width} * r->height * 3) << i;
    } else {
      EXPECT_FALSE(r.error().empty()) << i;
    }
  }
  EXPECT_FALSE(decode_rgb(bomb).ok());
  EXPECT_EQ(decode_rgb(std::vector<std::uint8_t>{1, 2, 3}).error(), "The image format could not be determined");
}

// A scan that names a Huffman table slot no DHT segment filled is refused before decoding (the
// decoder would read the slot's uninitialised memory); the same file with its own slots decodes.
TEST(ImageDecode, JpegScanWithAnUndefinedHuffmanTableIsRefused) {
  const auto jpeg = make_jpeg(16, 16);
  ASSERT_TRUE(decode_rgb(jpeg).ok());
  std::size_t sos = 0;
  for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xDA) {
      sos = i;
      break;
    }
  }
  ASSERT_GT(sos, 0u);
  ASSERT_GE(jpeg[sos + 4], 2) << "a colour scan with several components";
  for (const std::uint8_t selectors : {std::uint8_t{0x20}, std::uint8_t{0x02}, std::uint8_t{0x33}}) {
    auto bad = jpeg;
    bad[sos + 4 + 2 * 2] = selectors;  // the second component's DC/AC table slots
    auto r = decode_rgb(bad);
    ASSERT_FALSE(r.ok()) << int{selectors};
    EXPECT_EQ(r.error(), "JPEG scan uses an undefined Huffman table");
  }
}

// The decoder works through every scan it meets over the whole picture, so a few bytes of
// empty scans after a header that declares 8,192 x 8,192 pixels would keep a media job busy for
// minutes. Files with more scans than their mode needs are refused before decoding.
TEST(ImageDecode, JpegWithTooManyScansIsRefused) {
  const auto jpeg = make_jpeg(16, 16);
  auto find_marker = [&](std::uint8_t m) {
    for (std::size_t i = 2; i + 1 < jpeg.size(); ++i) {
      if (jpeg[i] == 0xFF && jpeg[i + 1] == m) return i;
    }
    return std::size_t{0};
  };
  const std::size_t sof = find_marker(0xC0), sos = find_marker(0xDA);
  ASSERT_GT(sof, 0u);
  ASSERT_GT(sos, 0u);
  const std::size_t sos_len = std::size_t{jpeg[sos + 2]} << 8 | jpeg[sos + 3];
  const std::vector<std::uint8_t> sos_segment(jpeg.begin() + static_cast<std::ptrdiff_t>(sos),
                                              jpeg.begin() + static_cast<std::ptrdiff_t>(sos + 2 + sos_len));
  // The file's header, `scans` scan headers without data, then the end-of-image marker.
  auto with_scans = [&](std::size_t scans, std::uint8_t sof_marker, int side) {
    std::vector<std::uint8_t> out(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(sos));
    out[sof + 1] = sof_marker;
    for (std::size_t k : {sof + 5, sof + 7}) {
      out[k] = static_cast<std::uint8_t>(side >> 8);
      out[k + 1] = static_cast<std::uint8_t>(side & 0xFF);
    }
    for (std::size_t i = 0; i < scans; ++i) out.insert(out.end(), sos_segment.begin(), sos_segment.end());
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
  };
  struct Case {
    std::size_t scans;
    std::uint8_t sof_marker;
    int side;
    std::string refusal;  // empty: not refused for its scan count
  };
  const std::vector<Case> cases = {
      {1, 0xC0, 16, ""},
      {4, 0xC0, 16, ""},
      {5, 0xC0, 16, "JPEG has more than 4 scans"},
      {200, 0xC0, 8192, "JPEG has more than 4 scans"},
      {100, 0xC2, 16, ""},
      {101, 0xC2, 16, "JPEG has more than 100 scans"},
      {2000, 0xC2, 8192, "JPEG has more than 100 scans"},
  };
  for (const Case& c : cases) {
    auto r = decode_rgb(with_scans(c.scans, c.sof_marker, c.side));
    const std::string what = std::to_string(c.scans) + " scans, marker " + std::to_string(c.sof_marker);
    if (c.refusal.empty()) {
      if (!r.ok()) {
        EXPECT_EQ(r.error().find("scans"), std::string::npos) << what << ": " << r.error();
      }
    } else {
      ASSERT_FALSE(r.ok()) << what;
      EXPECT_EQ(r.error(), c.refusal) << what;
    }
  }
  // The whole file with its scan repeated within the limit still decodes.
  std::vector<std::uint8_t> twice = jpeg;
  twice.insert(twice.end() - 2, sos_segment.begin(), sos_segment.end());
  EXPECT_TRUE(decode_rgb(twice).ok());
}

TEST(ImageDecode, GifFramesAndLimits) {
  int calls = 0;
  GifDecode many = decode_gif_frames(make_gif(3000, 2), [&] {
    ++calls;
    return std::string();
  });
  ASSERT_EQ(many.outcome, GifOutcome::Ok) << many.error;
  EXPECT_EQ(many.frames.size(), 3000u);
  EXPECT_EQ(calls, 3000);
  EXPECT_FLOAT_EQ(many.frames[0].delay_seconds, 0.02f);
  // The caller's check stops the decode.
  GifDecode stopped = decode_gif_frames(make_gif(10, 0), [] { return std::string("stop"); });
  EXPECT_EQ(stopped.error, "stop");
  EXPECT_TRUE(stopped.frames.empty());
  EXPECT_EQ(decode_gif_frames(make_gif(1, 0, 9000, 10), {}).outcome, GifOutcome::TooLarge);
  EXPECT_EQ(decode_gif_frames(std::vector<std::uint8_t>{'G', 'I', 'F'}, {}).outcome, GifOutcome::NotGif);
  auto truncated = make_gif(4, 0);
  truncated.resize(truncated.size() - 9);
  GifDecode cut = decode_gif_frames(truncated, {});
  EXPECT_TRUE(cut.outcome == GifOutcome::FrameError || cut.frames.size() <= 4u);
}

}  // namespace
}  // namespace zo::server::multimodal
