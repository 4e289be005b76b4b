// A Whisper checkpoint in the transformers layout the model hub serves loads into the same model
// as the native layout: the same weights written both ways give the same encoder output, logits,
// vocabulary and transcription, whatever the stored encoder table holds.

#include <gtest/gtest.h>

#include <random>

#include "base/temp_dir.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/whisper/whisper_model.h"
#include "model/whisper/whisper_transcribe.h"
#include "test_pack/whisper_pack.h"

namespace zo::model::whisper {
namespace {

using tools::WhisperPackLayout;
using tools::WhisperPackOptions;

// Reads an array of whichever float type as 32-bit floats so results can be compared element by
// element. MLX is lazy, so the cast must be evaluated before its data is read.
std::vector<float> values(const MlxArray& a) {
  MlxArray f = mlx_sys::ops::astype(a, MlxDtype::Float32);
  mlx_sys::eval({&f});
  return {f.data_f32().begin(), f.data_f32().end()};
}

// Writes one checkpoint and loads it back. The options come by value, so setting the layout does
// not leak into the caller's copy, and a write failure is turned into a WhisperError so that the
// caller checks a single result.
WhisperResult<WhisperModel> write_and_load(const std::filesystem::path& dir, WhisperPackOptions o,
                                           WhisperPackLayout layout) {
  o.layout = layout;
  if (auto written = tools::write_whisper_pack(dir, o); !written.ok()) {
    return base::err(WhisperError::weights(written.error()));
  }
  const std::string files[] = {"model.safetensors"};
  return WhisperModel::load(dir, files);
}

class WhisperHubLayoutTest : public ::testing::TestWithParam<tools::TestPackFloat> {};

TEST_P(WhisperHubLayoutTest, LoadsTheSameModelAsTheNativeLayout) {
  base::TempDir dir("zo-whisper-layout");
  // Both packs are written from these same options, seed included; only the layout differs, so any
  // difference found below comes from the renaming and reordering at load time.
  WhisperPackOptions o;
  o.dtype = GetParam();
  o.seed = 5;
  auto native = write_and_load(dir.path() / "native", o, WhisperPackLayout::Native);
  auto hub = write_and_load(dir.path() / "hub", o, WhisperPackLayout::Transformers);
  ASSERT_TRUE(native.ok()) << native.error().to_string();
  ASSERT_TRUE(hub.ok()) << hub.error().to_string();
  // The hub directory holds no vocabulary file, so the equal token bytes below show that loading
  // does not depend on one.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "hub" / "multilingual.tiktoken"));
  EXPECT_EQ(hub->compute_type, native->compute_type);
  EXPECT_EQ(hub->dims.debug_string(), native->dims.debug_string());
  EXPECT_EQ(hub->tokenizer.bytes(), native->tokenizer.bytes());
  EXPECT_EQ(hub->tokenizer.suppress_tokens(), native->tokenizer.suppress_tokens());
  // The load treats a missing bias as normal, so this confirms that the cross-attention key really
  // has none.
  EXPECT_FALSE(hub->decoder.blocks[0].cross_attn->key.bias.has_value());

  std::mt19937 rng(11);
  std::uniform_real_distribution<float> uni(-1.5f, 1.5f);
  std::vector<float> mel(3000 * o.n_mels);
  for (float& x : mel) x = uni(rng);
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(mel.data()), mel.size() * 4);
  // The shape spells out 80 mel bins, while the buffer is sized from o.n_mels; the two must stay
  // equal.
  const MlxArray x = MlxArray::from_raw_data(bytes, {1, 3000, 80}, MlxDtype::Float32);
  const MlxArray xa_native = encoder_forward(native->encoder, x);
  const MlxArray xa_hub = encoder_forward(hub->encoder, x);
  // Exact equality, with no tolerance: identical weights run through identical operations should
  // give identical floats, and a swapped or misordered tensor would show up.
  EXPECT_EQ(values(xa_hub), values(xa_native));

  // Start, English, transcribe and no-timestamps, with the ids of the 51865-entry vocabulary; in
  // the 51866 one the last two are each one higher.
  const std::uint32_t prompt[] = {50258, 50259, 50359, 50363};
  const std::span<const std::uint8_t> ids(reinterpret_cast<const std::uint8_t*>(prompt), sizeof prompt);
  const MlxArray tokens = MlxArray::from_raw_data(ids, {1, 4}, MlxDtype::Uint32);
  // Each model has its own self- and cross-attention caches, so neither pass can pick up state
  // left by the other.
  KvCaches self_n(2), cross_n(2), self_h(2), cross_h(2);
  EXPECT_EQ(values(decoder_forward(hub->decoder, tokens, xa_hub, 0, self_h, cross_h)),
            values(decoder_forward(native->decoder, tokens, xa_native, 0, self_n, cross_n)));

  std::vector<float> signal(24000);
  for (std::size_t i = 0; i < signal.size(); ++i) signal[i] = 0.3f * std::sin(0.01f * static_cast<float>(i * (i % 5)));
  auto said_native = transcribe_speech(*native, signal, "en", false);
  auto said_hub = transcribe_speech(*hub, signal, "en", false);
  ASSERT_TRUE(said_native.ok() && said_hub.ok());
  // Without this check, two empty transcripts would satisfy the comparisons below.
  EXPECT_FALSE(said_native->tokens.empty());
  EXPECT_EQ(said_hub->tokens, said_native->tokens);
  EXPECT_EQ(said_hub->text, said_native->text);
}

// The F16 run also covers the branch of the encoder load that casts the computed position table,
// which F32 skips.
INSTANTIATE_TEST_SUITE_P(Dtypes, WhisperHubLayoutTest,
                         ::testing::Values(tools::TestPackFloat::F32, tools::TestPackFloat::F16),
                         [](const ::testing::TestParamInfo<tools::TestPackFloat>& info) {
                           return info.param == tools::TestPackFloat::F32 ? "F32" : "F16";
                         });

}  // namespace
}  // namespace zo::model::whisper
