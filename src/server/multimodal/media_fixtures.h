// Media the tests make themselves: PNG and JPEG through stb_image_write (compiled in
// image_decode_test.cpp), GIFs of 1 x 1 frames written byte by byte, WAV files, and clips that
// ffmpeg makes from its built-in test sources when it is on PATH.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zo::server::multimodal::testing {

// A width x height RGB gradient encoded as PNG or JPEG.
std::vector<std::uint8_t> make_png(int width, int height);
std::vector<std::uint8_t> make_jpeg(int width, int height);

// A GIF whose logical screen is screen_w x screen_h and which holds `frames` frames of 1 x 1
// pixel, each shown for `delay_cs` hundredths of a second. Written inline so that tests of
// other folders can send inline video without linking the decoder's tests.
inline std::vector<std::uint8_t> make_gif(int frames, int delay_cs, int screen_w = 1, int screen_h = 1) {
  auto le16 = [](std::vector<std::uint8_t>& v, int x) {
    v.push_back(static_cast<std::uint8_t>(x & 0xFF));
    v.push_back(static_cast<std::uint8_t>((x >> 8) & 0xFF));
  };
  std::vector<std::uint8_t> g = {'G', 'I', 'F', '8', '9', 'a'};
  le16(g, screen_w);
  le16(g, screen_h);
  g.insert(g.end(), {0x80, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00});  // two colours
  for (int i = 0; i < frames; ++i) {
    g.insert(g.end(), {0x21, 0xF9, 0x04, 0x00});
    le16(g, delay_cs);
    g.insert(g.end(), {0x00, 0x00});
    g.insert(g.end(), {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00});
  }
  g.push_back(0x3B);
  return g;
}

// A PCM WAV file (8, 16 or 24 bits, or 32-bit float when `float32`).
std::vector<std::uint8_t> make_wav(const std::vector<double>& interleaved, int channels, int rate, int bits,
                                   bool float32 = false);

// The bytes ffmpeg writes for `args` (inputs and options, then the output format) to a file
// of `suffix`, or nullopt when ffmpeg is not on PATH or fails.
std::optional<std::vector<std::uint8_t>> ffmpeg_make(const std::vector<std::string>& args, const std::string& suffix);

}  // namespace zo::server::multimodal::testing
