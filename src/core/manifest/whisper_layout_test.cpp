// The translation of the transformers Whisper layout into the native one, and a hub checkpoint
// of that layout converted and validated as the first load of a plain hub folder does it.

#include "core/manifest/whisper_layout.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "core/convert/convert.h"
#include "core/convert/convert_test_util.h"
#include "core/manifest/validate.h"

namespace zo::core {
namespace {

namespace json = base::json;
using convert_testing::StTensor;
using convert_testing::TempDir;

// Three outcomes are told apart: a native name, an empty name for a tensor the native layout
// drops, and no value for a name outside the transformers layout. The refused rows include near
// misses: a layer index that is not a number, an empty index, an unknown part (fc3) and an unknown
// suffix (.scales).
TEST(WhisperLayoutTest, TensorNames) {
  struct Case {
    const char* name;
    // An empty string differs from nullopt here: "" expects a result whose native name is empty,
    // nullopt expects no result.
    std::optional<std::string> native;  // none: not a transformers name
    // Rows that leave this out still check the flag, so conv2.bias must come back without the
    // reorder mark although it belongs to a convolution.
    bool conv = false;
  };
  const Case cases[] = {
      {"model.encoder.conv1.weight", "encoder.conv1.weight", true},
      {"model.encoder.conv2.weight", "encoder.conv2.weight", true},
      {"model.encoder.conv2.bias", "encoder.conv2.bias"},
      {"model.encoder.embed_positions.weight", ""},
      {"model.encoder.layer_norm.bias", "encoder.ln_post.bias"},
      {"model.encoder.layers.0.self_attn.q_proj.weight", "encoder.blocks.0.attn.query.weight"},
      {"model.encoder.layers.3.self_attn.k_proj.weight", "encoder.blocks.3.attn.key.weight"},
      {"model.encoder.layers.11.self_attn.v_proj.bias", "encoder.blocks.11.attn.value.bias"},
      {"model.encoder.layers.2.self_attn.out_proj.weight", "encoder.blocks.2.attn.out.weight"},
      {"model.encoder.layers.2.self_attn_layer_norm.weight", "encoder.blocks.2.attn_ln.weight"},
      {"model.encoder.layers.1.fc1.bias", "encoder.blocks.1.mlp1.bias"},
      {"model.encoder.layers.1.fc2.weight", "encoder.blocks.1.mlp2.weight"},
      {"model.encoder.layers.1.final_layer_norm.bias", "encoder.blocks.1.mlp_ln.bias"},
      {"model.decoder.embed_tokens.weight", "decoder.token_embedding.weight"},
      {"model.decoder.embed_positions.weight", "decoder.positional_embedding"},
      {"model.decoder.layer_norm.weight", "decoder.ln.weight"},
      {"model.decoder.layers.0.self_attn.q_proj.bias", "decoder.blocks.0.attn.query.bias"},
      {"model.decoder.layers.0.encoder_attn.k_proj.weight", "decoder.blocks.0.cross_attn.key.weight"},
      {"model.decoder.layers.5.encoder_attn.out_proj.bias", "decoder.blocks.5.cross_attn.out.bias"},
      {"model.decoder.layers.5.encoder_attn_layer_norm.bias", "decoder.blocks.5.cross_attn_ln.bias"},
      {"model.decoder.layers.5.final_layer_norm.weight", "decoder.blocks.5.mlp_ln.weight"},
      {"proj_out.weight", ""},
      // Native names and names of no known place stay as they are.
      {"encoder.conv1.weight", std::nullopt},
      {"decoder.blocks.0.cross_attn.query.weight", std::nullopt},
      {"alignment_heads", std::nullopt},
      {"model.encoder.layers.x.fc1.weight", std::nullopt},
      {"model.encoder.layers.0.fc3.weight", std::nullopt},
      {"model.encoder.layers.0.fc1.scales", std::nullopt},
      {"model.decoder.layers..fc1.weight", std::nullopt},
  };
  for (const Case& c : cases) {
    // All rows share the same assertions, so the traced name is what tells which row failed.
    SCOPED_TRACE(c.name);
    const std::optional<NativeWhisperTensor> got = native_whisper_tensor(c.name);
    // Fatal on purpose of the dereferences below: once both sides agree on having a value, the
    // check on got also covers c.native. A mismatch ends the test, and the later rows do not run.
    ASSERT_EQ(got.has_value(), c.native.has_value());
    if (!got) continue;
    EXPECT_EQ(got->native, *c.native);
    EXPECT_EQ(got->pytorch_conv_order, c.conv);
  }
  // Only the transformers weight swaps its last two axes: (384, 80, 3) in (out, in, kernel) order
  // becomes (384, 3, 80). The same weight under its native name is already in order, and a bias
  // has a single axis, so both keep their shape.
  EXPECT_EQ(native_whisper_shape("model.encoder.conv1.weight", {384, 80, 3}), (std::vector<std::uint64_t>{384, 3, 80}));
  EXPECT_EQ(native_whisper_shape("encoder.conv1.weight", {384, 3, 80}), (std::vector<std::uint64_t>{384, 3, 80}));
  EXPECT_EQ(native_whisper_shape("model.encoder.conv1.bias", {384}), (std::vector<std::uint64_t>{384}));
}

TEST(WhisperLayoutTest, ConfigKeys) {
  // The encoder and decoder counts differ (6 and 3 heads, 4 and 2 layers), so a mapping that mixed
  // up the two sides would fail. The single d_model has to fill both n_audio_state and
  // n_text_state.
  auto hub = json::parse(R"({"model_type": "whisper", "d_model": 384, "num_mel_bins": 80, "max_source_positions": 1500,
    "encoder_attention_heads": 6, "encoder_layers": 4, "vocab_size": 51865, "max_target_positions": 448,
    "decoder_attention_heads": 3, "decoder_layers": 2})");
  ASSERT_TRUE(hub.ok());
  EXPECT_TRUE(is_transformers_whisper_config(*hub));
  const json::Value native = native_whisper_config(*hub);
  const std::pair<const char*, std::uint64_t> want[] = {
      {"n_mels", 80},     {"n_audio_ctx", 1500}, {"n_audio_state", 384}, {"n_audio_head", 6}, {"n_audio_layer", 4},
      {"n_vocab", 51865}, {"n_text_ctx", 448},   {"n_text_state", 384},  {"n_text_head", 3},  {"n_text_layer", 2}};
  for (const auto& [key, value] : want) {
    const json::Value* v = native.find(key);
    // Stops before the dereference below when a key was not added.
    ASSERT_NE(v, nullptr) << key;
    EXPECT_EQ(v->as_u64(), value) << key;
  }
  EXPECT_EQ(native.find("d_model")->as_u64(), 384u);  // the transformers keys stay

  // A native config, one with both keys, and values that are not objects pass unchanged.
  for (const char* text : {R"({"n_audio_state": 8, "n_mels": 80})", R"({"n_audio_state": 8, "d_model": 16})", "[1]"}) {
    auto doc = json::parse(text);
    ASSERT_TRUE(doc.ok());
    // In the second text n_audio_state wins over d_model, so the config counts as native. The
    // third is an array and has no keys at all.
    EXPECT_FALSE(is_transformers_whisper_config(*doc)) << text;
    EXPECT_EQ(native_whisper_config(*doc), *doc) << text;
  }
  // A transformers config missing a count leaves that native key out, for the reader to name.
  auto partial = json::parse(R"({"d_model": 8, "encoder_layers": 1})");
  // d_model without n_audio_state makes this a transformers config. encoder_layers then yields
  // n_audio_layer, while the absent num_mel_bins must not produce an n_mels with a made-up value.
  const json::Value some = native_whisper_config(*partial);
  EXPECT_NE(some.find("n_audio_layer"), nullptr);
  EXPECT_EQ(some.find("n_mels"), nullptr);
}

// A hub folder of the transformers layout: config.json as the hub serves it and the tensors of
// a two-layer model (zero data), with the stored encoder table and no key biases.
void write_hub_whisper(const TempDir& dir, std::uint64_t conv_in_axis) {
  // These sizes have to agree with the config text written at the end: s with d_model (8) and ffn
  // with encoder_ffn_dim and decoder_ffn_dim (32). conv_in_axis becomes the second axis of
  // conv2.weight, which is the input width in the transformers order, so 8 gives a matching
  // checkpoint and another value a wrong one.
  const std::uint64_t s = 8, mels = 80, vocab = 51865, ctx = 448, ffn = 4 * s;
  std::vector<StTensor> t = {
      {"model.encoder.conv1.weight", "F32", {s, mels, 3}},
      {"model.encoder.conv1.bias", "F32", {s}},
      {"model.encoder.conv2.weight", "F32", {s, conv_in_axis, 3}},
      {"model.encoder.conv2.bias", "F32", {s}},
      {"model.encoder.embed_positions.weight", "F32", {1500, s}},
      {"model.encoder.layer_norm.weight", "F32", {s}},
      {"model.encoder.layer_norm.bias", "F32", {s}},
      {"model.decoder.embed_tokens.weight", "F32", {vocab, s}},
      {"model.decoder.embed_positions.weight", "F32", {ctx, s}},
      {"model.decoder.layer_norm.weight", "F32", {s}},
      {"model.decoder.layer_norm.bias", "F32", {s}},
  };
  // Appends the tensors of one layer under the prefix p, which must end in a dot. With cross set,
  // the layer also gets the encoder_attn projections and their layer norm, as decoder layers have
  // them.
  auto layer = [&](const std::string& p, bool cross) {
    for (const char* attn : {"self_attn", "encoder_attn"}) {
      if (!cross && std::string(attn) == "encoder_attn") continue;
      for (const char* proj : {"q_proj", "k_proj", "v_proj", "out_proj"}) {
        t.push_back({p + attn + "." + proj + ".weight", "F32", {s, s}});
        // The key projection gets a weight but no bias, so validation has to accept a checkpoint
        // without that tensor.
        if (std::string(proj) != "k_proj") t.push_back({p + attn + "." + proj + ".bias", "F32", {s}});
      }
      for (const char* part : {".weight", ".bias"}) t.push_back({p + attn + "_layer_norm" + part, "F32", {s}});
    }
    // Linear weights are stored (out, in): fc1 widens 8 to 32 and is {32, 8}, fc2 narrows it back
    // and is {8, 32}.
    t.push_back({p + "fc1.weight", "F32", {ffn, s}});
    t.push_back({p + "fc1.bias", "F32", {ffn}});
    t.push_back({p + "fc2.weight", "F32", {s, ffn}});
    t.push_back({p + "fc2.bias", "F32", {s}});
    for (const char* part : {".weight", ".bias"}) t.push_back({p + "final_layer_norm" + part, "F32", {s}});
  };
  // One encoder layer and two decoder layers, the same counts as encoder_layers and decoder_layers
  // in the config below.
  layer("model.encoder.layers.0.", false);
  layer("model.decoder.layers.0.", true);
  layer("model.decoder.layers.1.", true);
  convert_testing::write_safetensors(dir.path() / "model.safetensors", t);
  const std::string config = R"({"model_type": "whisper", "architectures": ["WhisperForConditionalGeneration"],
    "d_model": 8, "num_mel_bins": 80, "max_source_positions": 1500, "encoder_attention_heads": 2, "encoder_layers": 1,
    "encoder_ffn_dim": 32, "decoder_attention_heads": 2, "decoder_layers": 2, "decoder_ffn_dim": 32,
    "vocab_size": 51865, "max_target_positions": 448, "num_hidden_layers": 1})";
  dir.write("config.json", config);
}

// Runs conversion and then validation on the same folder, first with matching shapes and then with
// one wrong convolution shape. The two steps are asserted separately because the wrong shape must
// pass the first and fail the second.
TEST(WhisperLayoutTest, HubCheckpointConvertsAndValidates) {
  TempDir dir;
  // With 8 as the input axis conv2.weight is stored as {8, 8, 3}, which reads as [8, 3, 8] in the
  // native order.
  write_hub_whisper(dir, 8);
  auto m = convert_hf_model_dir(dir.path());
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->model_family, "whisper");
  EXPECT_EQ(m->hidden_size, 8u);
  // The config has one encoder layer and two decoder layers, so a value of 1 shows that the count
  // was not taken from decoder_layers.
  EXPECT_EQ(m->layer_count, 1u);
  EXPECT_EQ(m->attention_head_count, 2u);
  EXPECT_EQ(m->vocab_size, 51865u);
  // The manifest keeps the checkpoint's names; the loader places them.
  const bool kept = std::any_of(m->tensors.begin(), m->tensors.end(),
                                [](const NativeTensorSpec& s) { return s.name == "model.encoder.conv1.weight"; });
  EXPECT_TRUE(kept);
  auto valid = validate_native_model_manifest(dir.path(), *m);
  EXPECT_TRUE(valid.ok()) << valid.error().to_string();

  // A convolution weight whose axes are not the transformers order is named by its native name.
  TempDir bad;
  write_hub_whisper(bad, 3);
  auto wrong = convert_hf_model_dir(bad.path());
  // Conversion does not refuse the shape; the mismatch only comes out in validation.
  ASSERT_TRUE(wrong.ok()) << wrong.error().message();
  auto refused = validate_native_model_manifest(bad.path(), *wrong);
  ASSERT_FALSE(refused.ok());
  // The stored shape is {8, 3, 3}, and swapping its last two axes leaves [8, 3, 3]. The expected
  // shape is width 8, kernel 3, input width 8. The message must show the native name and the
  // native axis order, not the spelling in the file.
  EXPECT_NE(refused.error().to_string().find("Whisper tensor encoder.conv2.weight shape [8, 3, 3], expected [8, 3, 8]"),
            std::string::npos)
      << refused.error().to_string();
}

}  // namespace
}  // namespace zo::core
