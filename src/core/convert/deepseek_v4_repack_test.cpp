// The DeepSeek V4 block-scaled repack: element decoding and BF16 rounding, FP8 block
// dequantisation against a plain dequantise reference on random blocks (odd sizes, NaN and
// infinite scales), FP4 expert stacking, the side file's layout, determinism and the refusals.
#include "core/convert/deepseek_v4_repack.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include <unistd.h>

#include "base/file_size_limit.h"
#include "base/json.h"
#include "base/temp_dir.h"
#include "core/convert/convert_test_util.h"

namespace zo::core {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

struct RepackTensor {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::vector<std::uint8_t> bytes;
};

// One safetensors file holding the tensors back to back; returns their header entries.
std::vector<SafetensorEntry> write_repack_checkpoint(const fs::path& dir, const std::vector<RepackTensor>& tensors) {
  std::vector<convert_testing::StTensorBytes> bytes;
  for (const RepackTensor& t : tensors) bytes.push_back({t.name, t.dtype, t.shape, {t.bytes.begin(), t.bytes.end()}});
  return convert_testing::write_safetensors_bytes(dir / "model.safetensors", bytes);
}
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(rng() & 0xFF);
  return out;
}

json::Value repack_config(std::uint64_t experts) {
  json::Value c = json::Value::object();
  c.set("model_type", "deepseek_v4");
  c.set("n_routed_experts", experts);
  return c;
}

TensorMappingProfile repack_profile(const json::Value& doc) { return *tensor_mapping_profile(doc, "deepseek_v4"); }

float bf16_value(std::uint8_t lo, std::uint8_t hi) {
  return std::bit_cast<float>(static_cast<std::uint32_t>(lo | (hi << 8)) << 16);
}

TEST(DeepseekV4Repack, ElementDecoding) {
  EXPECT_TRUE(std::isnan(decode_fp8_e4m3(0x7F)));
  EXPECT_TRUE(std::isnan(decode_fp8_e4m3(0xFF)));
  EXPECT_EQ(decode_fp8_e4m3(0x7E), 448.0f);
  EXPECT_EQ(decode_fp8_e4m3(0x01), std::ldexp(1.0f, -9));
  EXPECT_EQ(decode_fp8_e4m3(0xB8), -1.0f);
  EXPECT_EQ(decode_fp8_e5m2(0x7C), std::numeric_limits<float>::infinity());
  EXPECT_EQ(decode_fp8_e5m2(0xFC), -std::numeric_limits<float>::infinity());
  EXPECT_TRUE(std::isnan(decode_fp8_e5m2(0x7D)));
  EXPECT_EQ(decode_fp8_e5m2(0x3C), 1.0f);
  EXPECT_EQ(decode_e8m0(127), 1.0f);
  EXPECT_EQ(decode_e8m0(255), std::numeric_limits<float>::infinity());
  EXPECT_EQ(decode_e8m0(0), std::ldexp(1.0f, -127));
  // Round to nearest even on the upper half; NaN keeps its upper half with bit 6 set.
  EXPECT_EQ(float_to_bf16_round(std::bit_cast<float>(0x3F808000u)), 0x3F80);
  EXPECT_EQ(float_to_bf16_round(std::bit_cast<float>(0x3F818000u)), 0x3F82);
  EXPECT_EQ(float_to_bf16_round(std::bit_cast<float>(0x3F808001u)), 0x3F81);
  EXPECT_EQ(float_to_bf16_round(std::bit_cast<float>(0x7F800001u)), 0x7FC0);
}

// Random FP8 blocks of odd sizes with random scales (255, an infinite scale, included), against
// a plain per-element decode-multiply-round; both scale encodings, both FP8 formats.
TEST(DeepseekV4Repack, Fp8DequantisationMatchesAPlainReference) {
  struct Case {
    std::uint64_t rows, cols;
    bool e5m2, f32;
  };
  for (const Case& c : {Case{300, 200, false, false}, Case{1, 1, true, false}, Case{129, 257, false, true},
                        Case{128, 128, true, true}, Case{7, 300, false, false}}) {
    const std::uint64_t rb = (c.rows + 127) / 128, cb = (c.cols + 127) / 128;
    const std::vector<std::uint8_t> w = random_bytes(c.rows * c.cols, static_cast<std::uint32_t>(c.rows + c.cols));
    std::vector<std::uint8_t> s = random_bytes(rb * cb, 7);
    s[0] = 255;
    std::vector<float> f32_scales(rb * cb);
    for (std::size_t i = 0; i < f32_scales.size(); ++i) f32_scales[i] = std::ldexp(1.0f, static_cast<int>(s[i]) - 127);
    f32_scales[0] = std::numeric_limits<float>::quiet_NaN();
    std::vector<std::uint8_t> f32_bytes(4 * f32_scales.size());
    std::memcpy(f32_bytes.data(), f32_scales.data(), f32_bytes.size());
    auto out = dequantize_fp8_block_scales(w, c.e5m2, c.rows, c.cols, c.f32 ? f32_bytes : s, c.f32);
    ASSERT_TRUE(out.ok()) << out.error();
    ASSERT_EQ(out.value().size(), 2 * c.rows * c.cols);
    for (std::uint64_t r = 0; r < c.rows; ++r) {
      for (std::uint64_t k = 0; k < c.cols; ++k) {
        const std::uint64_t i = r * c.cols + k, block = (r / 128) * cb + k / 128;
        const float v = c.e5m2 ? decode_fp8_e5m2(w[i]) : decode_fp8_e4m3(w[i]);
        const float want = v * (c.f32 ? f32_scales[block] : std::ldexp(1.0f, static_cast<int>(s[block]) - 127));
        const float got = bf16_value(out.value()[2 * i], out.value()[2 * i + 1]);
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(got)) << r << "," << k;
        } else if (std::isinf(want)) {
          EXPECT_EQ(got, want) << r << "," << k;
        } else {
          ASSERT_EQ(got, bf16_value(float_to_bf16_round(want) & 0xFF, float_to_bf16_round(want) >> 8)) << r << "," << k;
          ASSERT_LE(std::fabs(got - want), std::fabs(want) / 128.0f) << r << "," << k;
        }
      }
    }
  }
  EXPECT_EQ(dequantize_fp8_block_scales(std::vector<std::uint8_t>(5), false, 2, 3, std::vector<std::uint8_t>(1), false)
                .error(),
            "FP8 weight byte length 5 does not match shape [2, 3]");
  EXPECT_EQ(dequantize_fp8_block_scales(std::vector<std::uint8_t>(6), false, 2, 3, {}, false).error(),
            "e8m0 scale buffer too short: need index 0 (grid 1x1)");
  EXPECT_EQ(dequantize_fp8_block_scales(std::vector<std::uint8_t>(6), false, 2, 3, std::vector<std::uint8_t>(3), true)
                .error(),
            "f32 scale buffer too short: need index 0 (grid 1x1)");
}

TEST(DeepseekV4Repack, ExpertNames) {
  EXPECT_EQ(parse_expert_weight_name("layers.5.ffn.experts.12.w3.weight"), std::make_tuple(5u, 12u, '3'));
  EXPECT_EQ(parse_expert_weight_name("layers.+5.ffn.experts.0.w1.weight"), std::make_tuple(5u, 0u, '1'));
  for (const char* bad : {"layers.5.ffn.experts.1.w4.weight", "layers..ffn.experts.1.w1.weight",
                          "layers.5.ffn.experts.-1.w1.weight", "layers.4294967296.ffn.experts.0.w1.weight",
                          "model.layers.5.ffn.experts.1.w1.weight", "layers.5.ffn.experts.1.w1.weight.x"}) {
    EXPECT_FALSE(parse_expert_weight_name(bad)) << bad;
  }
}

// A checkpoint with one FP8 projection (scales per 128 block, a weight without a role left
// alone) and two layers of FP4 experts: the side file holds the BF16 weight, then per layer the
// gate, down and up stacks each followed by its scales; manifest entries skip the scale stacks;
// two conversions write the same bytes.
TEST(DeepseekV4Repack, SideFileLayoutAndDeterminism) {
  base::TempDir tmp("zo-dsv4-repack");
  const fs::path dir = tmp.path();
  std::vector<RepackTensor> t;
  t.push_back({"layers.0.attn.wq_a.weight", "F8_E4M3", {300, 200}, random_bytes(60000, 1)});
  t.push_back({"layers.0.attn.wq_a.scale", "F8_E8M0", {3, 2}, {127, 128, 126, 127, 127, 130}});
  t.push_back({"layers.0.unknown.weight", "F8_E4M3", {2, 2}, random_bytes(4, 2)});
  t.push_back({"layers.0.unknown.scale", "F8_E8M0", {1, 1}, {127}});
  for (std::uint32_t layer : {1u, 0u}) {
    for (char p : {'3', '1', '2'}) {
      for (std::uint32_t e : {1u, 0u}) {
        const std::string base =
            "layers." + std::to_string(layer) + ".ffn.experts." + std::to_string(e) + ".w" + std::string(1, p);
        t.push_back({base + ".weight", "U8", {4, 32}, random_bytes(128, layer * 10 + e + p)});
        t.push_back({base + ".scale", "F8_E8M0", {4, 2}, random_bytes(8, e + p)});
      }
    }
  }
  const std::vector<SafetensorEntry> entries = write_repack_checkpoint(dir, t);
  const json::Value doc = repack_config(2);
  auto first = convert_deepseek_v4_quantized_tensors(dir, "deepseek_v4", doc, repack_profile(doc), entries);
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(first.value());
  const DeepseekV4QuantizedConversion& conv = *first.value();
  std::vector<std::string> names;
  for (const NativeTensorSpec& s : conv.specs) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"layers.0.attn.wq_a.weight", "layers.0.ffn.experts.gate.weight",
                                             "layers.0.ffn.experts.down.weight", "layers.0.ffn.experts.up.weight",
                                             "layers.1.ffn.experts.gate.weight", "layers.1.ffn.experts.down.weight",
                                             "layers.1.ffn.experts.up.weight"}));
  EXPECT_FALSE(conv.replaced_names.contains("layers.0.unknown.weight"));
  EXPECT_TRUE(conv.replaced_names.contains("layers.0.attn.wq_a.scale"));
  EXPECT_TRUE(conv.replaced_names.contains("layers.1.ffn.experts.1.w3.weight"));
  EXPECT_EQ(conv.replaced_names.size(), 2u + 24u);
  const NativeTensorSpec& dense = conv.specs[0];
  EXPECT_EQ(dense.role, NativeTensorRole::AttentionQa);
  EXPECT_EQ(dense.dtype, NativeTensorDataType::Bf16);
  EXPECT_FALSE(dense.source_quantized);
  EXPECT_EQ(dense.shape, (std::vector<std::uint64_t>{300, 200}));
  const NativeTensorSpec& gate = conv.specs[1];
  EXPECT_EQ(gate.role, NativeTensorRole::FfnGateExps);
  EXPECT_EQ(gate.layer_index, 0u);
  EXPECT_EQ(gate.dtype, NativeTensorDataType::U32);
  EXPECT_TRUE(gate.source_quantized);
  EXPECT_EQ(gate.quantization, (NativeTensorQuantization{"mxfp4", 32, 4}));
  EXPECT_EQ(gate.shape, (std::vector<std::uint64_t>{2, 4, 8}));
  EXPECT_EQ(gate.file, "model-deepseek-v4-zo.safetensors");

  // The header: keys in byte order, every generated tensor (scale stacks too); data in order.
  std::ifstream f(dir / "model-deepseek-v4-zo.safetensors", std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(f)), {});
  std::uint64_t n = 0;
  for (int b = 7; b >= 0; --b) n = (n << 8) | static_cast<unsigned char>(file[b]);
  auto header = json::parse(std::string_view(file).substr(8, n));
  ASSERT_TRUE(header.ok());
  std::vector<std::string> keys;
  for (const auto& [k, v] : header.value().members()) keys.push_back(k);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.size(), 13u);
  EXPECT_EQ(dense.offset_bytes, 8 + n);
  EXPECT_EQ(dense.length_bytes, 2u * 300 * 200);
  EXPECT_EQ(gate.offset_bytes, 8 + n + 2 * 300 * 200);
  // Expert 0 then expert 1 of layer 0's w1, as stored.
  const std::string stacked = file.substr(gate.offset_bytes, gate.length_bytes);
  std::string want;
  for (const char* e : {"layers.0.ffn.experts.0.w1.weight", "layers.0.ffn.experts.1.w1.weight"}) {
    for (const RepackTensor& x : t) {
      if (x.name == e) want.append(x.bytes.begin(), x.bytes.end());
    }
  }
  EXPECT_EQ(stacked, want);
  // The dense weight is the block-dequantised checkpoint weight.
  auto plain = dequantize_fp8_block_scales(t[0].bytes, false, 300, 200, t[1].bytes, false);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(file.substr(dense.offset_bytes, dense.length_bytes),
            std::string(plain.value().begin(), plain.value().end()));

  auto second = convert_deepseek_v4_quantized_tensors(dir, "deepseek_v4", doc, repack_profile(doc), entries);
  ASSERT_TRUE(second.ok());
  std::ifstream g(dir / "model-deepseek-v4-zo.safetensors", std::ios::binary);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(g)), {}), file);
  EXPECT_EQ(second.value()->specs, conv.specs);
}

TEST(DeepseekV4Repack, RefusalsAndNothingToDo) {
  base::TempDir tmp("zo-dsv4-repack");
  const fs::path dir = tmp.path();
  auto run = [&](const std::vector<RepackTensor>& t, std::uint64_t experts) {
    const std::vector<SafetensorEntry> entries = write_repack_checkpoint(dir, t);
    const json::Value doc = repack_config(experts);
    return convert_deepseek_v4_quantized_tensors(dir, "deepseek_v4", doc, repack_profile(doc), entries);
  };
  auto expert = [](std::uint32_t e, std::uint64_t cols = 16) {
    const std::string base = "layers.2.ffn.experts." + std::to_string(e) + ".w1";
    return std::vector<RepackTensor>{{base + ".weight", "U8", {2, cols}, std::vector<std::uint8_t>(2 * cols)},
                                     {base + ".scale", "U8", {2, cols * 2 / 32}, std::vector<std::uint8_t>(cols / 8)}};
  };
  // A scale without a weight partner: nothing generated, no side file.
  auto none = run({{"layers.0.attn.wq_a.scale", "F8_E8M0", {1, 1}, {127}}}, 2);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value());
  EXPECT_FALSE(fs::exists(dir / "model-deepseek-v4-zo.safetensors"));

  std::vector<RepackTensor> gap;
  for (std::uint32_t e : {0u, 1u, 3u}) {
    for (auto& x : expert(e)) gap.push_back(x);
  }
  EXPECT_EQ(run(gap, 3).error().message(),
            "invalid deepseek_v4 conversion contract: FP4 expert group layers.2.ffn.experts.*.w1 must provide experts "
            "0..3 contiguously, got [0, 1, 3]");
  EXPECT_EQ(run(expert(0, 8), 1).error().message(),
            "invalid deepseek_v4 conversion contract: FP4 expert weight layers.2.ffn.experts.0.w1.weight must have a "
            "multiple of 32 logical columns, got 16");
  EXPECT_EQ(run({{"layers.0.attn.wq_a.weight", "F8_E4M3", {300, 200}, std::vector<std::uint8_t>(60000)},
                 {"layers.0.attn.wq_a.scale", "F8_E8M0", {2, 2}, std::vector<std::uint8_t>(4)}},
                1)
                .error()
                .message(),
            "invalid deepseek_v4 conversion contract: FP8 scale layers.0.attn.wq_a.scale must have shape [3, 2] "
            "(per-128-block grid for weight shape [300, 200]), got [2, 2]");
  EXPECT_EQ(run({{"layers.0.ffn.experts.0.w2.weight", "F8_E4M3", {2, 2}, std::vector<std::uint8_t>(4)},
                 {"layers.0.ffn.experts.0.w2.scale", "F8_E8M0", {1, 1}, {127}}},
                1)
                .error()
                .message(),
            "invalid deepseek_v4 conversion contract: per-expert FP8 tensor layers.0.ffn.experts.0.w2.weight (layer 0, "
            "expert 0, w2) cannot be stacked; only BF16/F32 per-expert weights (dropped) or FP4 packed experts are "
            "supported");
  EXPECT_FALSE(fs::exists(dir / "model-deepseek-v4-zo.safetensors"));
}

// The side file is written under a temporary name and renamed: a write that fails (the
// file-size limit standing in for a full disk) or a rename that fails (a folder in the way)
// is reported with the side file's path and the system's text and leaves what the final name
// held untouched; a failed write removes the temporary file, a failed rename keeps it.
TEST(DeepseekV4Repack, AFailedSideFileWriteLeavesNoTemporaryAndKeepsTheOldFile) {
  base::TempDir tmp("zo-dsv4-repack-fail");
  const fs::path dir = tmp.path();
  const std::vector<SafetensorEntry> entries =
      write_repack_checkpoint(dir, {{"layers.0.attn.wq_a.weight", "F8_E4M3", {2, 2}, {56, 56, 56, 56}},
                                    {"layers.0.attn.wq_a.scale", "F8_E8M0", {1, 1}, {127}}});
  const json::Value doc = repack_config(1);
  const fs::path side = dir / "model-deepseek-v4-zo.safetensors";
  auto convert = [&] {
    return convert_deepseek_v4_quantized_tensors(dir, "deepseek_v4", doc, repack_profile(doc), entries);
  };
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  auto read = [](const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), {});
  };

  // A folder in the way of the side file: the rename fails; the folder and its file stay, and
  // so does the complete temporary file.
  fs::create_directories(side / "kept");
  auto blocked = convert();
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().message(), "failed to read " + side.string() + ": Is a directory (os error 21)");
  const std::string temporary = ".model-deepseek-v4-zo.safetensors.tmp-" + std::to_string(::getpid());
  EXPECT_EQ(names(), (std::vector<std::string>{temporary, "model-deepseek-v4-zo.safetensors", "model.safetensors"}));
  EXPECT_TRUE(fs::is_directory(side / "kept"));
  fs::remove_all(side);
  fs::remove(dir / temporary);

  // A good side file, then a write cut short by the file-size limit: the good file stays.
  ASSERT_TRUE(convert().ok());
  const std::string good = read(side);
  ASSERT_GT(good.size(), 16u);
  auto cut = [&] {
    const base::ScopedFileSizeLimit tiny(16);
    EXPECT_TRUE(tiny.ok());
    return convert();
  }();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "failed to read " + side.string() + ": File too large (os error 27)");
  EXPECT_EQ(read(side), good);
  EXPECT_EQ(names(), (std::vector<std::string>{"model-deepseek-v4-zo.safetensors", "model.safetensors"}));
}

// Header ranges are not checked against the file by the scan; the repack is the one reader of
// tensor data, so a range past the end of the file (a truncated shard, or a corrupt header that
// declares an enormous tensor) must be refused as a short read, without allocating for it.
TEST(DeepseekV4Repack, RangesPastTheFileAreShortReads) {
  base::TempDir tmp("zo-dsv4-repack-range");
  const fs::path dir = tmp.path();
  std::vector<SafetensorEntry> entries =
      write_repack_checkpoint(dir, {{"layers.0.attn.wq_a.weight", "F8_E4M3", {2, 2}, std::vector<std::uint8_t>(4)},
                                    {"layers.0.attn.wq_a.scale", "F8_E8M0", {1, 1}, {127}}});
  const json::Value doc = repack_config(1);
  const std::string short_read =
      "failed to read " + (dir / "model.safetensors").string() + ": failed to fill whole buffer";
  struct Case {
    const char* label;
    std::uint64_t offset_delta;
    std::uint64_t length;
  };
  const SafetensorEntry weight = entries[0];
  for (const Case& c : {Case{"one byte past the end", 2, 4}, Case{"an enormous length", 0, std::uint64_t{1} << 62},
                        Case{"offset plus length overflows", ~std::uint64_t{0} - weight.offset, 4}}) {
    SCOPED_TRACE(c.label);
    entries[0] = weight;
    entries[0].offset += c.offset_delta;
    entries[0].length = c.length;
    auto r = convert_deepseek_v4_quantized_tensors(dir, "deepseek_v4", doc, repack_profile(doc), entries);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), short_read);
  }
  EXPECT_FALSE(fs::exists(dir / "model-deepseek-v4-zo.safetensors"));
}

// An FP4 expert whose header shape is far larger than its data is refused by the byte-length
// check before any stack is sized for the declared shape.
TEST(DeepseekV4Repack, ExpertShapesBeyondTheirDataAreRefused) {
  base::TempDir tmp("zo-dsv4-repack-shape");
  const fs::path dir = tmp.path();
  const std::uint64_t rows = std::uint64_t{1} << 40;
  const std::string base = "layers.2.ffn.experts.0.w1";
  const std::vector<SafetensorEntry> entries =
      write_repack_checkpoint(dir, {{base + ".weight", "U8", {rows, 64}, std::vector<std::uint8_t>(128)},
                                    {base + ".scale", "U8", {rows, 4}, std::vector<std::uint8_t>(8)}});
  const json::Value doc = repack_config(1);
  auto r = convert_deepseek_v4_quantized_tensors(dir, "deepseek_v4", doc, repack_profile(doc), entries);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "invalid deepseek_v4 conversion contract: layers.2.ffn.experts.*.w1: expert 0 packed weight byte length "
            "128 does not match [1099511627776, 64]");
  EXPECT_FALSE(fs::exists(dir / "model-deepseek-v4-zo.safetensors"));
}

TEST(DeepseekV4Repack, TripletCheckNamesScalesBeforeBiases) {
  NativeTensorSpec q;
  q.name = "layers.0.attn.wq_a.weight";
  q.source_quantized = true;
  std::vector<SafetensorEntry> entries{{"layers.0.attn.wq_a.biases", "BF16", {1}, "m.safetensors", 0, 2}};
  EXPECT_EQ(validate_deepseek_v4_quantized_triplets({q}, entries).error().message(),
            "invalid deepseek_v4 conversion contract: quantized tensor layers.0.attn.wq_a.weight is missing its MLX "
            "affine sidecar layers.0.attn.wq_a.scales");
  entries.push_back({"layers.0.attn.wq_a.scales", "BF16", {1}, "m.safetensors", 2, 2});
  EXPECT_TRUE(validate_deepseek_v4_quantized_triplets({q}, entries).ok());
}

}  // namespace
}  // namespace zo::core
