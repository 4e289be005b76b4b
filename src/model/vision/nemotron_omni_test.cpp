// The Nemotron H Nano Omni media encoders against the float64 references of tools/test_pack: the
// log-mel front end (against a direct transform on random and sine inputs), the RADIO image
// features over square and oblong grids, the Conformer sound encoder with its projection, the
// encoded length rule, the loader's configuration refusals and the prefill splice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <tuple>
#include <utility>

#include "base/file.h"
#include "base/json.h"
#include "mlx_sys/io.h"
#include "mlx_sys/ops.h"
#include "model/vision/nemotron_omni.h"
#include "model/vision/vision_test_util.h"
#include "test_pack/reference_nemotron_omni.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using nemotron_omni::FrontEndSettings;
using nemotron_omni::NemotronOmniAudioConfig;
using nemotron_omni::NemotronOmniFeatureExtractor;

// The generator is seeded by the caller, so a failing input can be produced again from the same n,
// seed and range.
std::vector<float> omni_random(std::size_t n, std::uint32_t seed, float lo, float hi) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(lo, hi);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// The frequency is a fraction of the sampling rate, so no rate is needed here: 440.0 / 16000 is a
// 440 Hz tone at 16 kHz.
std::vector<float> omni_sine(std::size_t n, double cycles_per_sample) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>(0.6 * std::sin(2 * M_PI * cycles_per_sample * i));
  return v;
}

// Both sides work in double on the same unwindowed frame, which is why the bound can be as tight
// as 1e-12. Only n_fft matters to power_spectrum; the other settings just have to be valid for the
// constructor.
TEST(NemotronOmniFrontEnd, TransformMatchesTheDirectDft) {
  // Powers of two and other lengths alike.
  for (const std::size_t n : {512u, 32u, 400u}) {
    // The window and hop follow n so that win_length stays within n_fft: n = 32 gives a window of
    // 24 and a hop of 8.
    const NemotronOmniFeatureExtractor fx(FrontEndSettings{16, n, n * 3 / 4, n / 4, 16000, 0.97f});
    for (int kind = 0; kind < 2; ++kind) {
      // The random frame puts energy in all bins, while the sine concentrates it: 0.07 cycles per
      // sample over 512 samples is 35.84 cycles, which falls between two bins.
      const std::vector<float> f = kind == 0 ? omni_random(n, 5, -1, 1) : omni_sine(n, 0.07);
      const std::vector<double> frame(f.begin(), f.end());
      const std::vector<double> got = fx.power_spectrum(frame), want = tools::reference_direct_power(frame);
      EXPECT_LT(testing::vision_rel_error(got, want), 1e-12) << n << " " << kind;
    }
  }
}

// Checks the default tables at hand-computed positions, then whole clips against the reference,
// then the two inputs whose variance is zero.
TEST(NemotronOmniFrontEnd, FeaturesMatchReferenceAndTheDefaults) {
  const FrontEndSettings defaults;
  const NemotronOmniFeatureExtractor fx(defaults);
  // The window occupies 56 .. 455 of the 512-sample frame, zero at both ends.
  EXPECT_EQ(fx.window()[55], 0.0f);
  // The window starts at (512 - 400) / 2 = 56, and its own first sample is 0.5 - 0.5 * cos(0) = 0,
  // so the first positive weight is at 57.
  EXPECT_EQ(fx.window()[56], 0.0f);
  EXPECT_GT(fx.window()[57], 0.0f);
  // This is i = 399, where i / (win - 1) = 1 brings the cosine back to 1. Dividing by win instead
  // would leave a small positive value here, so the line pins the symmetric form.
  EXPECT_EQ(fx.window()[455], 0.0f);
  EXPECT_EQ(fx.window()[456], 0.0f);
  EXPECT_EQ(fx.mel_filters().size(), 128u * 257u);
  // The first band: only bin 1 (31.25 Hz) has weight.
  EXPECT_EQ(fx.mel_filters()[0], 0.0f);
  // 8000 Hz is about 45.25 mel, and a 129th of that is 0.351 mel or 23.4 Hz. The band therefore
  // spans 0 to 46.8 Hz with its peak at 23.4: bin 1 lies on the falling side and bin 2, at 62.5
  // Hz, is outside.
  EXPECT_GT(fx.mel_filters()[1], 0.0f);
  EXPECT_EQ(fx.mel_filters()[2], 0.0f);
  const tools::RefOmniAudioSettings ref{128, 512, 400, 160, 16000, 0.97f};
  struct Case {
    std::vector<float> samples;
    std::size_t frames;
  };
  // The counts are n / 160 + 1 with integer division: 16000 gives 100 + 1 and 3210 gives 20 + 1.
  const Case cases[] = {{omni_random(16000, 1, -0.5f, 0.5f), 101}, {omni_sine(3210, 440.0 / 16000), 21}};
  for (const Case& c : cases) {
    const auto [got, frames] = fx.extract(c.samples);
    ASSERT_EQ(frames, c.frames);
    const tools::RefMatrix want =
        tools::reference_omni_log_mel(ref, std::vector<double>(c.samples.begin(), c.samples.end()));
    // The bound is looser than the transform's because extract stores the log values and
    // normalises them in float.
    EXPECT_LT(testing::vision_rel_error(std::vector<double>(got.begin(), got.end()), want.data), 1e-4);
  }
  // Shorter than one hop: one frame, normalised to zeros; silence is zero everywhere.
  const auto [one, one_frames] = fx.extract(omni_random(100, 2, -1, 1));
  // 100 / 160 is 0, plus one frame. With a single frame the mean is the value itself, so the
  // difference is exactly zero.
  EXPECT_EQ(one_frames, 1u);
  EXPECT_TRUE(std::all_of(one.begin(), one.end(), [](float v) { return v == 0.0f; }));
  // Six equal frames hold log(2^-24) in every band; the variance is zero and the 1e-5 in the
  // divisor keeps the result at 0 instead of NaN.
  const auto [quiet, quiet_frames] = fx.extract(std::vector<float>(800, 0.0f));
  EXPECT_EQ(quiet_frames, 6u);
  EXPECT_TRUE(std::all_of(quiet.begin(), quiet.end(), [](float v) { return v == 0.0f; }));
}

// Front-end settings off the defaults: an odd transform length (256 bins, 255 samples of
// padding), a window filling the frame or reduced to a single 1, no pre-emphasis, another
// rate, and the frame count at one hop either side.
TEST(NemotronOmniFrontEnd, EdgeSettingsMatchReference) {
  struct Case {
    const char* name;
    FrontEndSettings s;
    std::size_t samples, frames;
  };
  // The frame counts by hand: 2000 / 160 + 1 = 13, 300 / 16 + 1 = 19, 1234 / 100 + 1 = 13, 31 / 32
  // + 1 = 1 and 32 / 32 + 1 = 2.
  const Case cases[] = {
      {"odd n_fft", {40, 511, 400, 160, 16000, 0.97f}, 2000, 13},
      {"window fills the frame", {40, 512, 512, 160, 16000, 0.97f}, 2000, 13},
      {"single-sample window", {20, 64, 1, 16, 16000, 0.5f}, 300, 19},
      {"no pre-emphasis", {32, 256, 200, 100, 8000, 0.0f}, 1234, 13},
      {"one hop less", {16, 64, 48, 32, 16000, 0.97f}, 31, 1},
      {"exactly one hop", {16, 64, 48, 32, 16000, 0.97f}, 32, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NemotronOmniFeatureExtractor fx(c.s);
    // For the odd length 511 the integer half is 255, so the bank has 256 bins in each of its 40
    // rows.
    EXPECT_EQ(fx.mel_filters().size(), c.s.num_mel_bins * (c.s.n_fft / 2 + 1));
    const std::vector<float> x = omni_random(c.samples, 9, -0.7f, 0.7f);
    // With n_fft 511 and 2000 samples the last frame starts at 1920 and runs well past the clip
    // into the padding.
    const auto [got, frames] = fx.extract(x);
    ASSERT_EQ(frames, c.frames);
    ASSERT_EQ(got.size(), c.frames * c.s.num_mel_bins);
    const tools::RefOmniAudioSettings ref{c.s.num_mel_bins, c.s.n_fft,         c.s.win_length,
                                          c.s.hop_length,   c.s.sampling_rate, c.s.preemphasis};
    const tools::RefMatrix want = tools::reference_omni_log_mel(ref, std::vector<double>(x.begin(), x.end()));
    EXPECT_LT(testing::vision_rel_error(std::vector<double>(got.begin(), got.end()), want.data), 1e-4);
  }
  // The single-sample window sits at (64 - 1) / 2 = 31; the full one starts and ends at 0.
  const NemotronOmniFeatureExtractor one(FrontEndSettings{20, 64, 1, 16, 16000, 0.5f});
  for (std::size_t i = 0; i < 64; ++i) EXPECT_EQ(one.window()[i], i == 31 ? 1.0f : 0.0f) << i;
  const NemotronOmniFeatureExtractor full(FrontEndSettings{40, 512, 512, 160, 16000, 0.97f});
  EXPECT_EQ(full.window()[0], 0.0f);
  EXPECT_EQ(full.window()[511], 0.0f);
  // The centre of 512 symmetric samples is 255.5, between two indices, so the largest weights sit
  // just below 1 and the check is a bound, not an equality.
  EXPECT_GT(full.window()[255], 0.99f);
}

// The expected lengths agree with three halvings that round up, one for each factor of two in the
// subsampling of 8: 101 -> 51 -> 26 -> 13, 201 -> 101 -> 51 -> 26, 3001 -> 1501 -> 751 -> 376, and
// 1 stays 1.
TEST(NemotronOmniFrontEnd, EncodedLengthsAndConfiguration) {
  const NemotronOmniAudioConfig d;
  EXPECT_EQ(nemotron_omni::encoded_audio_length(101, d), 13u);
  EXPECT_EQ(nemotron_omni::encoded_audio_length(201, d), 26u);
  EXPECT_EQ(nemotron_omni::encoded_audio_length(3001, d), 376u);
  EXPECT_EQ(nemotron_omni::encoded_audio_length(1, d), 1u);
  struct Case {
    const char* sound;
    const char* want;  // "ok" or the start of the error
  };
  // One setting is moved off its default in most rows. 513 is one more than the default n_fft,
  // 1e400 is beyond the double range and so not finite, and 1023 with a single head divides
  // evenly, so its refusal is not about the head count. The last row holds values of the wrong
  // range or type, which are ignored, not refused.
  const Case cases[] = {
      {"null", "ok"},
      {R"({"subsampling_factor": 6})",
       "invalid Nemotron Omni sound_config: NemotronOmniAudioConfig { hidden_size: 1024"},
      {R"({"win_length": 513})", "invalid Nemotron Omni sound_config"},
      {R"({"win_length": 0})", "invalid Nemotron Omni sound_config"},
      {R"({"sampling_rate": 0})", "invalid Nemotron Omni sound_config"},
      {R"({"preemphasis": 1e400})", "invalid Nemotron Omni sound_config"},
      {R"({"preemphasis": -1e400})", "invalid Nemotron Omni sound_config"},
      {R"({"hidden_size": 1023, "num_attention_heads": 1})", "invalid Nemotron Omni sound_config"},
      {R"({"sampling_rate": 4294967296, "convolution_bias": "true"})", "ok"},
  };
  for (const Case& c : cases) {
    auto r = NemotronOmniAudioConfig::from_sound_config(base::json::parse(c.sound).value());
    const std::string got = r.ok() ? "ok" : r.error();
    // rfind with position 0 can match only at the start, so this is a prefix test and the long
    // configuration dump need not be repeated in each row.
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.sound << ": " << got;
    if (r.ok()) {
      // For the last row this shows the fallback: 4294967296 is 2^32, one more than a 32-bit rate
      // can hold, and the string "true" is not a boolean, so both fields keep their defaults.
      EXPECT_EQ(r->sampling_rate, 16000u);
      EXPECT_FALSE(r->convolution_bias);
    }
  }
  // This text is embedded in the refusal message, as the first refused row above shows, so field
  // order, spacing and the short form 0.97 are pinned exactly.
  EXPECT_EQ(NemotronOmniAudioConfig{}.debug_string(),
            "NemotronOmniAudioConfig { hidden_size: 1024, num_attention_heads: 8, num_hidden_layers: 24, "
            "conv_kernel_size: 9, convolution_bias: false, subsampling_factor: 8, subsampling_conv_channels: 256, "
            "num_mel_bins: 128, subsampling_conv_kernel_size: 3, subsampling_conv_stride: 2, sampling_rate: 16000, "
            "hop_length: 160, n_fft: 512, win_length: 400, preemphasis: 0.97 }");
}

// Pairs the weights loaded by the engine with the reference's own copy, so a test can run one
// input through both.
struct OmniPack : testing::VisionPack {
  tools::RefOmniPack ref;
};

// The pack is loaded once for the suite and shared through a static pointer. Tests must treat it
// as read-only, or the outcome of one would depend on which ran before it; those that need altered
// weights work on copies.
class NemotronOmniTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pack_ = new OmniPack;
    testing::load_vision_pack(tools::TestPackVision::NemotronOmni, *pack_);
    // The reference reads the same directory as the engine, so a mismatch points to the
    // computation and not to different weights.
    auto ref = tools::load_reference_omni(pack_->dir.path());
    ASSERT_TRUE(ref.ok()) << ref.error();
    pack_->ref = std::move(ref).value();
  }
  static void TearDownTestSuite() {
    delete pack_;
    pack_ = nullptr;
  }
  static OmniPack* pack_;
};
OmniPack* NemotronOmniTest::pack_ = nullptr;

// Compares the whole image path with the reference on several grid shapes, then checks the two
// refusals for a grid that does not fit.
TEST_F(NemotronOmniTest, ImageFeaturesMatchReference) {
  const NemotronOmniWeights& w = *family_weights_as<NemotronOmniModelWeights>(*pack_->weights).media;
  EXPECT_EQ(w.pos_grid_side, 4u);
  EXPECT_EQ(w.projector.downsample_scale, 2u);
  struct Grid {
    std::size_t gh, gw;
  };
  // 4 x 4 uses the table as stored, 4 x 2 crops it; 2 x 2 and 6 x 6 resample it; 2 x 6, 6 x 4
  // and 2 x 24 resample and crop.
  std::uint32_t seed = 10;
  // The sides are even because the projector merges 2 x 2 patches; an odd side is the refusal
  // tested below.
  for (const Grid g : {Grid{4, 4}, Grid{4, 2}, Grid{2, 2}, Grid{6, 6}, Grid{2, 6}, Grid{6, 4}, Grid{2, 24}}) {
    // A patch is 4 x 4 pixels in 3 channels, hence 48 values per cell: grid 4 x 2 takes 384 values
    // as a 16 x 8 image. The seed moves on so that no two grids share their pixels.
    const std::vector<float> px = omni_random(3 * 16 * g.gh * g.gw, seed++, -1, 1);
    const MlxArray pixels = MlxArray::from_f32_slice(px);
    auto got = w.image_features(
        ops::reshape(pixels, {1, 3, static_cast<int32_t>(4 * g.gh), static_cast<int32_t>(4 * g.gw)}), g.gh, g.gw);
    ASSERT_TRUE(got.ok()) << got.error();
    const tools::RefMatrix want =
        tools::reference_omni_image(pack_->ref, std::vector<double>(px.begin(), px.end()), g.gh, g.gw);
    // Axis 1 holds the merged rows. The count is checked apart from the values, so a wrong merge
    // is reported as such.
    EXPECT_EQ(got->shape()[1], static_cast<int32_t>(want.rows));
    EXPECT_LT(testing::vision_rel_error(testing::vision_doubles(*got), want.data), 2e-4) << g.gh << "x" << g.gw;
  }
  // 12 x 16 pixels are a grid of 3 x 4, and 3 cannot be split into pairs.
  const MlxArray odd = ops::reshape(MlxArray::from_f32_slice(omni_random(3 * 12 * 16, 1, 0, 1)), {1, 3, 12, 16});
  auto refused = w.image_features(odd, 3, 4);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "RADIO patch grid 3x4 is not divisible by 2");
  // The same tensor with a claimed grid of 4 x 4 passes the divisibility check and reaches the
  // shape check, which expects 4 * 4 = 16 pixels a side.
  auto shape = w.image_features(odd, 4, 4);
  ASSERT_FALSE(shape.ok());
  EXPECT_EQ(shape.error(), "pixel tensor [1, 3, 12, 16], expected [1, 3, 16, 16]");
}

// The position rows of a long thin grid: the cells of the max(gh, gw)-square resample that the
// crop keeps, computed alone (2 x 40000 cells, where the whole square would hold 1.6e9), each
// the bilinear blend of four table rows with half-pixel centres.
TEST_F(NemotronOmniTest, PositionGridOfALongThinImageHoldsOnlyItsCells) {
  const NemotronOmniWeights& w = *family_weights_as<NemotronOmniModelWeights>(*pack_->weights).media;
  const std::uint64_t side = w.pos_grid_side,
                      c = family_weights_as<NemotronOmniModelWeights>(*pack_->weights).media->config.hidden_size;
  const std::vector<double> table = testing::vision_doubles(w.pos_embed);
  ASSERT_EQ(table.size(), side * side * c);
  // A wide, a tall and a small grid: swapped rows and columns would show in the first two, and 3 x
  // 5 has both sides different and short enough to follow by hand.
  for (const auto& [gh, gw] : {std::pair<std::uint64_t, std::uint64_t>{2, 40000}, {40000, 2}, {3, 5}}) {
    // Both axes are scaled by the longer side. For 3 x 5 the table is resampled as if to 5 x 5 and
    // the first 3 rows are kept, so the row positions depend on gw as well.
    const std::uint64_t m = std::max(gh, gw);
    const std::vector<double> got = testing::vision_doubles(w.position_grid(gh, gw));
    // The size shows that just the kept cells come back: 2 * 40000 * c values.
    ASSERT_EQ(got.size(), gh * gw * c) << gh << "x" << gw;
    // Returns the two table indices around a target position and the weight of the second. For
    // side 4 and m = 5, i = 2 maps to 0.8 * 2.5 - 0.5 = 1.5 and gives 1, 2 and 0.5. At i = 0 the
    // source is -0.1 and both indices clamp to 0; the weight is then -0.1, which does no harm
    // because both taps read the same value and the weights still sum to 1.
    auto taps = [&](std::uint64_t i) {
      const double src = static_cast<double>(side) / static_cast<double>(m) * (static_cast<double>(i) + 0.5) - 0.5;
      const auto f = static_cast<std::int64_t>(std::floor(src));
      const auto last = static_cast<std::int64_t>(side) - 1;
      const std::int64_t lo = std::clamp<std::int64_t>(f, 0, last), hi = std::clamp<std::int64_t>(f + 1, 0, last);
      return std::tuple{static_cast<std::uint64_t>(lo), static_cast<std::uint64_t>(hi), src - static_cast<double>(lo)};
    };
    std::vector<double> want;
    want.reserve(got.size());
    for (std::uint64_t r = 0; r < gh; ++r) {
      const auto [r0, r1, fr] = taps(r);
      for (std::uint64_t col = 0; col < gw; ++col) {
        const auto [c0, c1, fc] = taps(col);
        // Channels vary fastest, then columns, then rows, which matches the order of the table and
        // of the flattened result.
        for (std::uint64_t k = 0; k < c; ++k) {
          want.push_back(table[(r0 * side + c0) * c + k] * (1 - fr) * (1 - fc) +
                         table[(r0 * side + c1) * c + k] * (1 - fr) * fc +
                         table[(r1 * side + c0) * c + k] * fr * (1 - fc) + table[(r1 * side + c1) * c + k] * fr * fc);
        }
      }
    }
    EXPECT_LT(testing::vision_rel_error(got, want), 1e-5) << gh << "x" << gw;
  }
}

// Runs samples through the front end, the encoder and the projection, and compares after the front
// end and again at the end so that a failure can be placed.
TEST_F(NemotronOmniTest, SoundEncoderMatchesReference) {
  const nemotron_omni::NemotronOmniAudioWeights& a =
      *family_weights_as<NemotronOmniModelWeights>(*pack_->weights).media->audio;
  // The 150-sample clip in the splice test yields 16 frames, which means a hop of 10. These
  // lengths therefore give 10 and 41 frames, and two halvings that round up take them to 3 and 11
  // rows, so odd lengths are covered on the way.
  for (const std::size_t n : {95u, 400u}) {
    const std::vector<float> samples = n == 95 ? omni_sine(n, 0.11) : omni_random(n, 4, -0.4f, 0.4f);
    const auto [features, frames] = a.feature_extractor.extract(samples);
    const tools::RefMatrix ref_features =
        tools::reference_omni_log_mel(pack_->ref.audio, std::vector<double>(samples.begin(), samples.end()));
    EXPECT_LT(testing::vision_rel_error(std::vector<double>(features.begin(), features.end()), ref_features.data),
              1e-4);
    // The features are already frame-major, so a reshape to [1, T, F] is enough and no transpose
    // is needed.
    const MlxArray x = ops::reshape(MlxArray::from_f32_slice(features),
                                    {1, static_cast<int32_t>(frames), static_cast<int32_t>(a.config.num_mel_bins)});
    // The valid count equals the tensor's length, so the clip contains no padding frames.
    const MlxArray got = a.projection.forward(a.encoder.forward(x, frames));
    // Both sides start from the engine's features, so the encoder alone is compared.
    tools::RefMatrix engine_features{frames, a.config.num_mel_bins,
                                     std::vector<double>(features.begin(), features.end())};
    const tools::RefMatrix want = tools::reference_omni_sound(pack_->ref, engine_features);
    // The length rule must agree with what the encoder really produces, since the rows have to
    // match the placeholders reserved for them.
    EXPECT_EQ(static_cast<std::uint64_t>(got.shape()[1]), nemotron_omni::encoded_audio_length(frames, a.config));
    EXPECT_EQ(static_cast<std::size_t>(got.shape()[1]), want.rows);
    EXPECT_LT(testing::vision_rel_error(testing::vision_doubles(got), want.data), 2e-4) << n;
  }
}

// The sound tensors of the pack, straight from its safetensors files.
LoadedTensors omni_sound_tensors(const std::filesystem::path& dir) {
  LoadedTensors out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // The pack directory also holds config.json and may hold other files, which are not tensor
    // archives.
    if (entry.path().extension() != ".safetensors") continue;
    auto file = mlx_sys::io::load_safetensors(entry.path().string());
    EXPECT_TRUE(file.ok()) << entry.path();
    // EXPECT has recorded the failure; the loop goes on so that further unreadable files are
    // reported too.
    if (!file.ok()) continue;
    for (auto& [name, array] : *file) {
      // Only the sound prefixes are kept. The loader test relies on this when it requires the map
      // to be empty after loading.
      if (name.starts_with("sound_encoder.") || name.starts_with("sound_projection.")) out.emplace(name, array);
    }
  }
  return out;
}

// Kernels stored channels-first (the exporting framework's layout, detected from a depthwise
// kernel [d, 1, K]) load as the same channels-last kernels; the checkpoint's own front-end
// tensors and batch-norm counters are dropped; a kernel of another rank is refused.
TEST_F(NemotronOmniTest, SoundLoaderLayoutFlagAndCleanup) {
  auto config = base::read_file((pack_->dir.path() / "config.json").string());
  ASSERT_TRUE(config.ok());
  const base::json::Value cfg = base::json::parse(*config).value();
  LoadedTensors last = omni_sound_tensors(pack_->dir.path());
  LoadedTensors first;
  for (const auto& [name, array] : last) {
    // The rank test separates kernels from the linear and norm weights, whose names end the same
    // way but which have no layout to change.
    const bool kernel = name.starts_with("sound_encoder.encoder.") && name.ends_with(".weight") && array.ndim() >= 3;
    if (!kernel) {
      first.emplace(name, array);
    } else {
      // Turns [out, k, in] into [out, in, k] and [out, k, k, in] into [out, in, k, k]. A transpose
      // in MLX may be only a strided view, so contiguous lays the values out in the new order, as
      // a file would hold them.
      first.emplace(name, ops::contiguous(array.ndim() == 3 ? ops::transpose(array, {0, 2, 1})
                                                            : ops::transpose(array, {0, 3, 1, 2})));
    }
  }
  // These two entries carry nothing the encoder computes with. They are added so that the
  // emptiness check below also proves that the loader drops them.
  first.emplace("sound_encoder.encoder.feature_extractor.featurizer.window",
                MlxArray::from_f32_slice(std::vector<float>{1.0f, 2.0f}));
  first.emplace("sound_encoder.encoder.layers.0.conv.norm.num_batches_tracked",
                MlxArray::from_f32_slice(std::vector<float>{3.0f}));
  // Copied before the loads, because loading removes tensors from the map it is given.
  LoadedTensors refused = first;

  auto want = nemotron_omni::NemotronOmniAudioWeights::load(last, cfg);
  ASSERT_TRUE(want.ok()) << want.error().to_string();
  auto got = nemotron_omni::NemotronOmniAudioWeights::load(first, cfg);
  ASSERT_TRUE(got.ok()) << got.error().to_string();
  // An empty map means that no sound tensor was left unread. The name after << is evaluated only
  // when the check fails, so begin() is not dereferenced on an empty map.
  EXPECT_TRUE(first.empty()) << first.begin()->first;
  // Equality is exact: changing the layout only moves values, so there is no rounding to allow
  // for.
  auto same = [](const MlxArray& a, const MlxArray& b) {
    EXPECT_EQ(a.shape(), b.shape());
    EXPECT_EQ(testing::vision_doubles(a), testing::vision_doubles(b));
  };
  const auto& gs = got->encoder.subsampling.convs;
  const auto& ws = want->encoder.subsampling.convs;
  // Fatal on purpose, since the loop below indexes both lists by the size of one.
  ASSERT_EQ(gs.size(), ws.size());
  for (std::size_t i = 0; i < gs.size(); ++i) same(gs[i].weight, ws[i].weight);
  ASSERT_EQ(got->encoder.blocks.size(), want->encoder.blocks.size());
  for (std::size_t l = 0; l < got->encoder.blocks.size(); ++l) {
    const auto& g = got->encoder.blocks[l].conv;
    const auto& w = want->encoder.blocks[l].conv;
    same(g.pointwise_conv1.weight, w.pointwise_conv1.weight);
    same(g.depthwise_conv.weight, w.depthwise_conv.weight);
    same(g.pointwise_conv2.weight, w.pointwise_conv2.weight);
  }

  const std::string name = "sound_encoder.encoder.subsampling.layers.0.weight";
  // The name is already in the map, so emplace would keep the old kernel; insert_or_assign
  // replaces it. A 2 x 2 tensor has neither the rank of a 1-D convolution kernel (3) nor that of a
  // 2-D one (4).
  refused.insert_or_assign(name,
                           ops::reshape(MlxArray::from_f32_slice(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}), {2, 2}));
  auto bad = nemotron_omni::NemotronOmniAudioWeights::load(refused, cfg);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "invalid layer tensor layout: Nemotron Omni audio conv " + name + " has rank 2");
}

// Builds one valid request with an image and a clip, checks where the image rows land, then breaks
// the request in one way at a time and compares the full error text.
TEST_F(NemotronOmniTest, SpliceWritesImageAndSoundRows) {
  const ModelWeights& weights = *pack_->weights;
  const std::uint64_t d = pack_->config.hidden_size;
  const nemotron_omni::NemotronOmniAudioWeights& a = *family_weights_as<NemotronOmniModelWeights>(weights).media->audio;
  std::vector<std::uint32_t> tokens(24, 65);
  core::NemotronOmniRuntimeInputs inputs;
  core::NemotronOmniImageRuntimeInput image;
  image.height = image.width = 16;
  image.patch_size = 4;
  // 16 / 4 gives 4 x 4 patches, and merging them 2 x 2 leaves 4 rows. They fill positions 2 to 5,
  // clear of the clip at 10 to 13 and inside the 24 tokens.
  image.soft_token_count = 4;
  image.placeholder_index = 2;
  image.pixel_values = omni_random(3 * 16 * 16, 21, -1, 1);
  inputs.images.push_back(image);
  core::NemotronOmniAudioRuntimeInput clip;
  clip.sample_rate = a.config.sampling_rate;
  clip.samples = omni_sine(150, 0.05);  // 16 frames -> 8 -> 4 rows
  clip.soft_token_count = 4;
  clip.placeholder_index = 10;
  inputs.audios.push_back(clip);
  auto built = build_omni_prefill_embeddings(d, weights, tokens, inputs);
  ASSERT_TRUE(built.ok()) << built.error().message();
  const MlxArray pixels = ops::reshape(MlxArray::from_f32_slice(image.pixel_values), {1, 3, 16, 16});
  // The expected rows come from calling the encoder directly, so the comparison concerns their
  // placement in the sequence.
  const MlxArray rows = *family_weights_as<NemotronOmniModelWeights>(weights).media->image_features(pixels, 4, 4);
  // Cuts rows at .. at + n - 1 out of a [1, T, d] tensor; the end index is exclusive.
  auto slice_rows = [&](const MlxArray& e, int32_t at, int32_t n) {
    return testing::vision_doubles(ops::slice(e, {0, at, 0}, {1, at + n, static_cast<int32_t>(d)}, {1, 1, 1}));
  };
  EXPECT_LT(testing::vision_rel_error(slice_rows(*built, 2, 4), testing::vision_doubles(rows)), 1e-2);

  struct Case {
    std::function<void(core::NemotronOmniRuntimeInputs&)> edit;
    std::string error;
  };
  // The numbers follow from the valid request: both projectors yield 4 rows of width 64, 3 * 16 *
  // 16 less one value is 767, and a clip of 4 rows placed at 22 would end at 26, beyond the 24
  // tokens.
  const Case cases[] = {
      {[](auto& in) { in.audios[0].sample_rate = 48000; },
       "Nemotron H Nano Omni audio path is unavailable: audio sample_rate 48000 != checkpoint rate 1000"},
      {[](auto& in) { in.audios[0].soft_token_count = 3; },
       "Nemotron H Nano Omni geometry invalid: audio projector produced [4, 64], expected [3, 64]"},
      {[](auto& in) { in.images[0].soft_token_count = 5; },
       "Nemotron H Nano Omni geometry invalid: vision projector produced [4, 64], expected [5, 64]"},
      {[](auto& in) { in.images[0].pixel_values.pop_back(); },
       "Nemotron H Nano Omni geometry invalid: pixel buffer length 767 != 3*H*W (3x16x16)"},
      {[](auto& in) { in.audios[0].placeholder_index = 22; },
       "Nemotron H Nano Omni media scatter failed: qwen visual scatter merge failed: visual position exceeds text "
       "sequence"},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps one edit from leaking into the next, where an earlier error
    // could hide the expected one.
    core::NemotronOmniRuntimeInputs edited = inputs;
    c.edit(edited);
    auto r = build_omni_prefill_embeddings(d, weights, tokens, edited);
    ASSERT_FALSE(r.ok()) << c.error;
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Only the embedding is set, so the text side can work while the media weights are absent.
  ModelWeights bare;
  bare.embedding = weights.embedding;
  EXPECT_EQ(build_omni_prefill_embeddings(d, bare, tokens, inputs).error().message(),
            "Nemotron H Nano Omni media input requires loaded media weights");
  // A checkpoint without the sound graph refuses a clip even though the request's image is valid.
  auto soundless = std::make_shared<NemotronOmniWeights>(*family_weights_as<NemotronOmniModelWeights>(weights).media);
  soundless->audio.reset();
  auto family = std::make_shared<NemotronOmniModelWeights>();
  family->media = soundless;
  ModelWeights no_sound;
  no_sound.embedding = weights.embedding;
  no_sound.family = family;
  EXPECT_EQ(build_omni_prefill_embeddings(d, no_sound, tokens, inputs).error().message(),
            "Nemotron H Nano Omni audio path is unavailable: checkpoint has no sound_encoder/sound_projection graph");
}

TEST(NemotronOmniLoad, DownsampleScale) {
  // The scale agrees with 1 / ratio rounded to the nearest integer: 0.3 gives 3.33 -> 3, 0.6 gives
  // 1.67 -> 2 and 0.8 gives 1.25 -> 1. 0.4f is the delicate case: the quotient is 2.5 in float,
  // rounded up to 3, but just below 2.5 in double, where it would round to 2.
  const std::pair<float, std::uint64_t> cases[] = {{0.5f, 2}, {0.25f, 4}, {1.0f, 1}, {0.4f, 3},
                                                   {0.3f, 3}, {0.8f, 1},  {0.6f, 2}, {0.125f, 8}};
  for (const auto& [ratio, scale] : cases) EXPECT_EQ(nemotron_downsample_scale(ratio), scale) << ratio;
}

TEST(NemotronOmniLoad, ConfigurationRefusals) {
  // Reduces a load to one string: "none" for a configuration of another family, "weights" for a
  // success, otherwise the error. The tensor map is empty, so a configuration error shows that the
  // check does not wait for tensors.
  auto load = [](const std::string& config) {
    LoadedTensors tensors;
    auto r = load_nemotron_omni_weights(base::json::parse(config).value(), tensors);
    return r.ok() ? std::string(r->has_value() ? "weights" : "none") : r.error().to_string();
  };
  EXPECT_EQ(load(R"({"model_type": "qwen3"})"), "none");
  // This name has no underscore between "nemotron" and "h", so it is not recognised, whereas the
  // upper-case spelling in the next check is.
  EXPECT_EQ(load(R"({"model_type": "nemotronh_nano_omni_reasoning_v3"})"), "none");
  EXPECT_EQ(load(R"({"model_type": "NEMOTRON_H_NANO_OMNI", "vision_config": {"num_attention_heads": 0}})"),
            "invalid layer tensor layout: invalid Nemotron RADIO config: VisionConfig { hidden_size: 1280, "
            "num_hidden_layers: 32, num_attention_heads: 0, patch_size: 16 }");
  // 1000 / 16 = 62.5, so the width cannot be shared evenly among the default 16 heads.
  EXPECT_EQ(load(R"({"model_type": "nemotron_h_nano_omni", "vision_config": {"hidden_size": 1000}})"),
            "invalid layer tensor layout: invalid Nemotron RADIO config: VisionConfig { hidden_size: 1000, "
            "num_hidden_layers: 32, num_attention_heads: 16, patch_size: 16 }");
  // The default configuration is accepted here, and the load goes on until it misses its first
  // tensor.
  EXPECT_EQ(load(R"({"model_type": "nemotron_h_nano_omni"})"),
            "tensor not found: vision_model.radio_model.model.patch_generator.cls_token.token");
  // The downsample ratio is read once the tower is taken: any JSON number as f32 (one past the
  // double range is infinite), 0.5 when absent or not a number.
  const std::string radio = "vision_model.radio_model.model.";
  // Holds the tensors the tower needs for width 4, one block and patch size 1: the embedder maps 3
  // * 1 * 1 inputs to 4, and the position table has a single cell. No biases are given, so this
  // also relies on their being optional.
  auto tower = [&] {
    LoadedTensors t;
    t[radio + "patch_generator.cls_token.token"] = ops::zeros({1, 4}, mlx_sys::MlxDtype::Float32);
    t[radio + "patch_generator.embedder.weight"] = ops::zeros({4, 3}, mlx_sys::MlxDtype::Float32);
    t[radio + "patch_generator.pos_embed"] = ops::zeros({1, 1, 4}, mlx_sys::MlxDtype::Float32);
    for (const char* n : {"norm1", "attn.qkv", "attn.proj", "norm2", "mlp.fc1", "mlp.fc2"}) {
      t[radio + "blocks.0." + n + ".weight"] = ops::zeros({4, 4}, mlx_sys::MlxDtype::Float32);
    }
    return t;
  };
  // The text stops before the closing brace, and each tail below adds its field, if it has one,
  // and closes the object.
  const std::string head =
      R"({"model_type": "nemotron_h_nano_omni", "vision_config": {"hidden_size": 4, "num_hidden_layers": 1,)"
      R"( "num_attention_heads": 1, "patch_size": 1})";
  // An acceptable ratio is recognised by how far the load gets: it passes the ratio check and
  // stops at the projector's first tensor, which tower() leaves out. The quoted "0.25" gets there
  // as well, because a string is not read as a number and the default applies.
  const std::pair<std::string, std::string> ratios[] = {
      {R"(, "downsample_ratio": 1e400})", "invalid layer tensor layout: Nemotron Omni downsample_ratio inf is invalid"},
      {R"(, "downsample_ratio": -1e400})",
       "invalid layer tensor layout: Nemotron Omni downsample_ratio -inf is invalid"},
      {R"(, "downsample_ratio": 1.5})", "invalid layer tensor layout: Nemotron Omni downsample_ratio 1.5 is invalid"},
      {R"(, "downsample_ratio": 0})", "invalid layer tensor layout: Nemotron Omni downsample_ratio 0 is invalid"},
      {R"(, "downsample_ratio": "0.25"})", "tensor not found: mlp1.layers.0.weight"},
      {R"(})", "tensor not found: mlp1.layers.0.weight"},
  };
  for (const auto& [tail, want] : ratios) {
    // Built anew for each case, since a load takes the tower's tensors out of the map before it
    // reaches the ratio.
    LoadedTensors t = tower();
    auto r = load_nemotron_omni_weights(base::json::parse(head + tail).value(), t);
    EXPECT_EQ(r.ok() ? std::string("loaded") : r.error().to_string(), want) << tail;
  }
}

}  // namespace
}  // namespace zo::model
