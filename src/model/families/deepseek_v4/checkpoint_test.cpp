// A DeepSeek V4 checkpoint in its own layout (FP8 projections with 128-block E8M0 scales, FP4
// experts one tensor per expert with E8M0 scales per 32 values, its own tensor names) converts
// into a manifest, loads and generates, without a hand-written manifest.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "core/convert/convert.h"
#include "core/convert/convert_test_util.h"
#include "core/manifest/artifacts.h"
#include "core/manifest/validate.h"
#include "model/expert_stream/stream_mode.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"
#include "test_pack/reference_pack.h"

namespace zo::model::forward {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

using CkptTensor = core::convert_testing::StTensorBytes;

// The nearest code of `value` among the 256 (FP8 E4M3) or 16 (FP4 E2M1) codes.
std::uint8_t nearest_code(float value, bool fp4) {
  // Indexed by the low three bits of the code; bit 3 is the sign, so codes 8 to 15 mirror 0 to 7.
  static constexpr float kE2m1[8] = {0.0f, 0.5f, 1.0f, 1.5f, 2.0f, 3.0f, 4.0f, 6.0f};
  std::uint8_t best = 0;
  float best_err = INFINITY;
  // Tries every code and replaces the best one only on a strictly smaller error, so a tie keeps
  // the lower code. Zero therefore becomes code 0 and not negative zero, and FP4 2.5, midway
  // between 2 and 3, becomes code 4 (2.0).
  for (int c = 0; c < (fp4 ? 16 : 256); ++c) {
    float v;
    if (fp4) {
      v = (c & 8 ? -1.0f : 1.0f) * kE2m1[c & 7];
    } else {
      const int e = (c >> 3) & 0xF, m = c & 7;
      // Exponent 15 with mantissa 7 is NaN in E4M3. Skipping it leaves 1.75 x 2^8 = 448 as the
      // largest magnitude, the limit to_fp8 scales its blocks to.
      if (e == 15 && m == 7) continue;
      // Exponent 0 holds the subnormals m x 2^-9; the others are (1 + m/8) x 2^(e - 7). Code 0x38
      // has e = 7 and m = 0, which gives 1.0.
      v = (c & 0x80 ? -1.0f : 1.0f) * (e == 0 ? std::ldexp(float(m), -9) : std::ldexp(1.0f + m / 8.0f, e - 7));
    }
    if (std::fabs(v - value) < best_err) {
      best_err = std::fabs(v - value);
      best = static_cast<std::uint8_t>(c);
    }
  }
  return best;
}

// E8M0 exponent byte of a block whose largest magnitude must fit `limit`.
std::uint8_t block_scale(float max_abs, float limit) {
  // Rounding the exponent up gives the smallest power of two that brings the block within the
  // limit. For a maximum of 10 and a limit of 6, log2(1.67) rounds up to 1, so the values are
  // halved and 10 becomes 5. An all-zero block takes exponent 0, since log2(0) has no finite value
  // to cast.
  int e = max_abs > 0 ? static_cast<int>(std::ceil(std::log2(max_abs / limit))) : 0;
  // The byte is the exponent plus a bias of 127, so 127 means a scale of 1. Byte 255 is NaN in
  // E8M0 and must not be produced.
  return static_cast<std::uint8_t>(std::clamp(e + 127, 1, 254));
}

// [rows, cols] floats as FP8 E4M3 with a [ceil(rows/128), ceil(cols/128)] E8M0 grid.
std::pair<CkptTensor, CkptTensor> to_fp8(const std::string& base, const std::vector<double>& v, std::uint64_t rows,
                                         std::uint64_t cols) {
  // Rounds up so that a partial block at the edge gets its own scale: 200 rows make two row
  // blocks, the second covering 72 rows. The std::min bounds in the loops below clip such blocks.
  const std::uint64_t rb = (rows + 127) / 128, cb = (cols + 127) / 128;
  std::string scales(rb * cb, '\0'), bytes(rows * cols, '\0');
  for (std::uint64_t br = 0; br < rb; ++br) {
    for (std::uint64_t bc = 0; bc < cb; ++bc) {
      float mx = 0;
      for (std::uint64_t r = br * 128; r < std::min(rows, br * 128 + 128); ++r)
        for (std::uint64_t c = bc * 128; c < std::min(cols, bc * 128 + 128); ++c)
          mx = std::max(mx, static_cast<float>(std::fabs(v[r * cols + c])));
      const std::uint8_t s = block_scale(mx, 448.0f);
      scales[br * cb + bc] = static_cast<char>(s);
      // The reciprocal of the stored scale 2^(s - 127). Codes are chosen for value x inv, so a
      // reader gets the value back as code x scale.
      const float inv = std::ldexp(1.0f, 127 - s);
      for (std::uint64_t r = br * 128; r < std::min(rows, br * 128 + 128); ++r)
        for (std::uint64_t c = bc * 128; c < std::min(cols, bc * 128 + 128); ++c)
          bytes[r * cols + c] = static_cast<char>(nearest_code(static_cast<float>(v[r * cols + c]) * inv, false));
    }
  }
  return {{base + ".weight", "F8_E4M3", {rows, cols}, bytes}, {base + ".scale", "F8_E8M0", {rb, cb}, scales}};
}

// One expert's [rows, cols] floats as packed FP4 ("U8" [rows, cols/2], even elements in the low
// nibble) with one E8M0 scale per 32 values.
std::pair<CkptTensor, CkptTensor> to_fp4(const std::string& base, const double* v, std::uint64_t rows,
                                         std::uint64_t cols) {
  // Requires cols to be a multiple of 32, because the loops visit whole groups only. The bytes
  // start at zero since the two codes sharing a byte are ORed into it.
  std::string bytes(rows * cols / 2, '\0'), scales(rows * cols / 32, '\0');
  for (std::uint64_t r = 0; r < rows; ++r) {
    for (std::uint64_t g = 0; g < cols / 32; ++g) {
      float mx = 0;
      for (std::uint64_t c = g * 32; c < g * 32 + 32; ++c)
        mx = std::max(mx, static_cast<float>(std::fabs(v[r * cols + c])));
      // 6 is the largest E2M1 magnitude.
      const std::uint8_t s = block_scale(mx, 6.0f);
      scales[r * (cols / 32) + g] = static_cast<char>(s);
      const float inv = std::ldexp(1.0f, 127 - s);
      for (std::uint64_t c = g * 32; c < g * 32 + 32; ++c) {
        const std::uint8_t code = nearest_code(static_cast<float>(v[r * cols + c]) * inv, true);
        // An odd element shifts its code by four bits: codes 3 and 9 in columns 0 and 1 give the
        // byte 0x93.
        bytes[(r * cols + c) / 2] = static_cast<char>(bytes[(r * cols + c) / 2] | (code << (4 * (c % 2))));
      }
    }
  }
  return {{base + ".weight", "U8", {rows, cols / 2}, bytes}, {base + ".scale", "F8_E8M0", {rows, cols / 32}, scales}};
}

// The hub name of a pack tensor, and whether it is a projection stored in FP8.
std::pair<std::string, bool> hub_name(std::string name) {
  // Replaces the first occurrence only and leaves the name alone when the text is absent, so every
  // rule can be tried on every tensor.
  auto replace = [&](std::string_view from, std::string_view to) {
    if (const std::size_t at = name.find(from); at != std::string::npos) name.replace(at, from.size(), to);
  };
  replace("model.layers.", "layers.");
  replace("model.embed_tokens.", "embed.");
  replace("model.norm.", "norm.");
  replace("model.hc_head_", "hc_head_");
  replace("input_layernorm.", "attn_norm.");
  replace("post_attention_layernorm.", "ffn_norm.");
  replace("compressor.kv.", "compressor.wkv.");
  replace("compressor.gate.", "compressor.wgate.");
  replace("shared_experts.gate_proj.", "shared_experts.w1.");
  replace("shared_experts.down_proj.", "shared_experts.w2.");
  replace("shared_experts.up_proj.", "shared_experts.w3.");
  // Has to follow the replacements, because it looks for the new spellings such as "compressor.w"
  // and "shared_experts.w".
  const bool fp8 = name.find(".attn.w") != std::string::npos || name.find("compressor.w") != std::string::npos ||
                   name.find("indexer.w") != std::string::npos || name.find("shared_experts.w") != std::string::npos;
  return {name, fp8};
}

// Writes a small pack, rewrites its tensors in the checkpoint's layout in a second directory, then
// takes that directory through conversion, validation, loading and eight greedy steps. It checks
// that the logits are finite and not that they match the pack, since re-encoding in FP8 and FP4
// rounds the weights.
TEST(DeepseekV4Checkpoint, ConvertsLoadsAndGenerates) {
  testing::ForwardTempDir pack_dir, hub_dir;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::DeepseekV4;
  o.bits = 16;
  o.layers = 3;
  o.head_dim = 32;
  o.experts = 8;
  o.experts_per_token = 2;
  ASSERT_TRUE(tools::write_test_pack(pack_dir.path(), o).ok());
  tools::ref_pack::RawTensors raw;
  ASSERT_TRUE(tools::ref_pack::read_safetensors(pack_dir.path() / "model.safetensors", raw).ok());
  std::vector<CkptTensor> out;
  for (const auto& [name, t] : raw) {
    std::vector<std::uint64_t> shape(t.shape.begin(), t.shape.end());
    // These tensors stack all experts along axis 0 as [experts, rows, cols]; the loop below cuts
    // them into one weight and one scale tensor per expert.
    if (name.find("switch_mlp.") != std::string::npos) {
      const std::vector<double> v = tools::ref_pack::float_values(t);
      const char* w = name.find("gate_proj") != std::string::npos   ? "w1"
                      : name.find("down_proj") != std::string::npos ? "w2"
                                                                    : "w3";
      // Keeps only the part before ".ffn.", so a name that starts with "model.layers.2.ffn."
      // yields "layers.2".
      const std::string layer = hub_name(name).first.substr(0, hub_name(name).first.find(".ffn."));
      for (std::uint64_t e = 0; e < shape[0]; ++e) {
        // Expert e starts e x rows x cols values into the stack: with experts of 64 x 32, expert 3
        // starts at value 6144.
        auto [wt, sc] = to_fp4(layer + ".ffn.experts." + std::to_string(e) + "." + w,
                               v.data() + e * shape[1] * shape[2], shape[1], shape[2]);
        out.push_back(std::move(wt));
        out.push_back(std::move(sc));
      }
      continue;
    }
    const auto [hub, fp8] = hub_name(name);
    // The name test alone is not enough: to_fp8 needs rows and columns, so a matching tensor of
    // another rank is copied as it is.
    if (fp8 && shape.size() == 2) {
      // Drops the seven characters of ".weight", because to_fp8 adds ".weight" and ".scale" to the
      // base name itself.
      auto [wt, sc] = to_fp8(hub.substr(0, hub.size() - 7), tools::ref_pack::float_values(t), shape[0], shape[1]);
      out.push_back(std::move(wt));
      out.push_back(std::move(sc));
    } else {
      out.push_back({hub, t.dtype, shape, t.bytes});
    }
  }
  core::convert_testing::write_safetensors_bytes(hub_dir.path() / "model.safetensors", out);
  for (const char* f : {"config.json", "tokenizer.json", "tokenizer_config.json"}) {
    fs::copy_file(pack_dir.path() / f, hub_dir.path() / f);
  }

  auto converted = core::convert_hf_model_dir(hub_dir.path());
  ASSERT_TRUE(converted.ok()) << converted.error().message();
  auto valid = core::validate_native_model_manifest(hub_dir.path(), converted.value());
  ASSERT_TRUE(valid.ok()) << valid.error().to_string();
  // The manifest must be on disk before from_dir, which is given nothing but the directory.
  ASSERT_TRUE(core::write_manifest(hub_dir.path(), converted.value()).ok());
  // The test wrote only model.safetensors here, so this second file has to come from the
  // conversion.
  EXPECT_TRUE(fs::exists(hub_dir.path() / "model-deepseek-v4-zo.safetensors"));
  auto art = core::NativeModelArtifacts::from_dir(hub_dir.path());
  ASSERT_TRUE(art.ok()) << art.error().to_string();
  auto config = ModelConfig::from_manifest(art.value().manifest);
  ASSERT_TRUE(config.ok()) << config.error();
  // Streaming is off for the load because streamed layers do not carry the expert stacks checked
  // below. The override is cleared before the next assertion, so a failed load cannot leave it set
  // for later tests.
  set_stream_experts_override(StreamExpertsMode::Off);
  auto weights = load_weights_with_session_budget(art.value(), std::nullopt);
  set_stream_experts_override(std::nullopt);
  ASSERT_TRUE(weights.ok()) << weights.error().to_string();
  // The gate stack may be held on its own or joined with the up stack; either form shows that the
  // experts were loaded.
  ASSERT_TRUE(weights.value().layers.at(0).gate_exps || weights.value().layers.at(0).gate_up_exps);

  // Greedy generation runs and stays finite.
  std::vector<uint32_t> tokens = testing::prompt_ids(11, 3);
  MlxKVCache cache(weights.value().layers.size());
  std::vector<uint32_t> chunk = tokens;
  for (int step = 0; step < 8; ++step) {
    // The first pass runs the whole prompt at offset 0, later passes a single token. The cache
    // position moves only through the advance call below, which must match the chunk just run or
    // the next offset would be wrong.
    const std::vector<double> logits = testing::to_doubles(
        forward_and_logits_mode(config.value(), weights.value(), chunk, cache, cache.seq_len(), kLogitsModeSampling));
    cache.advance(chunk.size());
    // Checked before the arg-max, which means nothing once a NaN is among the logits.
    ASSERT_TRUE(std::all_of(logits.begin(), logits.end(), [](double v) { return std::isfinite(v); })) << step;
    chunk = {static_cast<uint32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin())};
    tokens.push_back(chunk[0]);
  }
  // 11 prompt tokens plus 8 generated ones.
  EXPECT_EQ(tokens.size(), 19u);
}

}  // namespace
}  // namespace zo::model::forward
