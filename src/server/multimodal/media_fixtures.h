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
// pixel, each shown for `delay_cs` hundredths of a second.
std::vector<std::uint8_t> make_gif(int frames, int delay_cs, int screen_w = 1, int screen_h = 1);

// A PCM WAV file (8, 16 or 24 bits, or 32-bit float when `float32`).
std::vector<std::uint8_t> make_wav(const std::vector<double>& interleaved, int channels, int rate, int bits,
                                   bool float32 = false);

// The bytes ffmpeg writes for `args` (inputs and options, then the output format) to a file
// of `suffix`, or nullopt when ffmpeg is not on PATH or fails.
std::optional<std::vector<std::uint8_t>> ffmpeg_make(const std::vector<std::string>& args, const std::string& suffix);

}  // namespace zo::server::multimodal::testing
