// The DeepSeek V4 next-token block: the block-scaled FP8 and MXFP4 conversions against plain
// references, the record's merge and completeness rules, the checkpoint's nextn roles and
// extra layer, and the "mtp.safetensors" sidecar of a generated pack, whole and broken.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/env.h"
#include "base/json.h"
#include "core/convert/deepseek_v4_repack.h"
#include "core/manifest/artifacts.h"
#include "mlx_sys/ops.h"
#include "model/expert_stream/stream_mode.h"
#include "model/families/deepseek_v4/mtp_head.h"
#include "model/families/deepseek_v4/mtp_sidecar.h"
#include "model/families/deepseek_v4/nextn.h"
#include "model/runner/load_weights.h"
#include "model/weights/test_arrays.h"
#include "test_pack/test_pack.h"

namespace zo::model {
namespace {

namespace fs = std::filesystem;
namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;
using testing::LogCapture;
using testing::RawTensor;
using testing::TempDir;

MlxArray dsv4_bytes(const std::vector<std::uint8_t>& v, const std::vector<int32_t>& shape) {
  return MlxArray::from_raw_data(std::span<const std::uint8_t>(v.data(), v.size()), shape, MlxDtype::Uint8);
}

// A linear congruential generator: the same seed gives the same bytes, so a failure can be
// reproduced. The top 8 bits are used because the low bits of such a generator repeat with short
// periods.
std::vector<std::uint8_t> dsv4_random_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : v) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<std::uint8_t>(x >> 24);
  }
  return v;
}

TEST(DeepseekV4MtpConversion, E8m0TableDecodesPowersOfTwo) {
  const std::vector<float> lut = mtp_e8m0_lut();
  ASSERT_EQ(lut.size(), 256u);
  EXPECT_EQ(lut[127], 1.0f);
  EXPECT_EQ(lut[128], 2.0f);
  EXPECT_EQ(lut[126], 0.5f);
  // 2^-127 is subnormal in float32; the check would fail if the entry had been flushed to zero.
  EXPECT_EQ(lut[0], std::ldexp(1.0f, -127));
  std::uint32_t bits = 0;
  // Compared as bits, since a NaN is not equal to itself and the exact pattern is part of what is
  // promised.
  std::memcpy(&bits, &lut[255], 4);
  EXPECT_EQ(bits, 0x7FC00000u);
}

// W[i, j] = bf16(e4m3(Wq[i, j]) * 2^(S[block] - 127)) on random codes (NaN scales and NaN
// codes included), blocks of several shapes.
TEST(DeepseekV4MtpConversion, Fp8BlockScaledMatchesPlainReference) {
  struct Case {
    int32_t rows, cols, r, c;
  };
  // The block sizes are 128 by 128, 2 by 2, the whole 7 by 3 matrix, and single elements, which
  // covers both extremes of the division.
  for (const Case& k : {Case{256, 512, 2, 4}, Case{6, 10, 3, 5}, Case{7, 3, 1, 1}, Case{4, 4, 4, 4}}) {
    std::vector<std::uint8_t> codes = dsv4_random_bytes(static_cast<std::size_t>(k.rows * k.cols), k.rows);
    std::vector<std::uint8_t> scales = dsv4_random_bytes(static_cast<std::size_t>(k.r * k.c), k.cols);
    // Limits scale codes to 115..134, that is factors from 2^-12 to 2^7, which keeps finite
    // products well inside the bfloat16 range.
    for (auto& s : scales) s = static_cast<std::uint8_t>(115 + s % 20);
    // The last scale is the NaN code, so the bottom right block checks that NaN reaches its
    // elements.
    scales.back() = 255;
    LoadedTensors t;
    t["p.weight"] = dsv4_bytes(codes, {k.rows, k.cols});
    t["p.scale"] = dsv4_bytes(scales, {k.r, k.c});
    std::optional<QuantizedWeight> w = mtp_take_fp8_blockscaled(t, "p");
    ASSERT_TRUE(w);
    // Both tensors must have left the map, and the result must be dense, with no scales of its
    // own.
    EXPECT_TRUE(t.empty());
    EXPECT_FALSE(w->scales);
    EXPECT_EQ(w->weight.dtype(), MlxDtype::Bfloat16);
    const std::vector<float> got = testing::values_f32(w->weight);
    for (int32_t i = 0; i < k.rows; ++i) {
      for (int32_t j = 0; j < k.cols; ++j) {
        // Recomputes the block index by plain division. For the 6 by 10 case with a 3 by 5 grid,
        // element (5, 9) gives row block 2 and column block 4, so index 2 * 5 + 4 = 14, the last
        // scale.
        const std::uint8_t s = scales[static_cast<std::size_t>((i / (k.rows / k.r)) * k.c + j / (k.cols / k.c))];
        const float x = core::decode_fp8_e4m3(codes[static_cast<std::size_t>(i * k.cols + j)]);
        // The product can also be NaN through the weight code itself, so the comparison below
        // branches on the wanted value and not on the scale.
        const float want = s == 255 ? NAN : x * std::ldexp(1.0f, s - 127);
        const float g = got[static_cast<std::size_t>(i * k.cols + j)];
        if (std::isnan(want)) {
          EXPECT_TRUE(std::isnan(g)) << i << "," << j;
        } else {
          // The allowance is one part in 128, the spacing of bfloat16 values with their 7 stored
          // fraction bits. The small absolute term covers zero and extremely small products.
          EXPECT_NEAR(g, want, std::fabs(want) / 128.0f + 1e-38f) << i << "," << j;
        }
      }
    }
  }
  // Element (130, 300) of [256, 512] over [2, 4] takes the factor of scale position (1, 2).
  std::vector<std::uint8_t> ones(256 * 512, 0x38);  // E4M3 1.0
  // Code 127 is a factor of 1, so only the position changed below can alter the output.
  std::vector<std::uint8_t> scales(8, 127);
  // Grid position (1, 2) gets code 130, a factor of 2^3 = 8.
  scales[1 * 4 + 2] = 130;
  LoadedTensors t;
  t["p.weight"] = dsv4_bytes(ones, {256, 512});
  t["p.scale"] = dsv4_bytes(scales, {2, 4});
  const std::vector<float> v = testing::values_f32(mtp_take_fp8_blockscaled(t, "p")->weight);
  // Blocks are 128 by 128 here: row 130 falls in row block 1 and column 300 in column block 2.
  EXPECT_EQ(v[130 * 512 + 300], 8.0f);
  // Column 255 is the last one of column block 1, so it must still have factor 1. An offset of one
  // column in the expansion would show up here.
  EXPECT_EQ(v[130 * 512 + 255], 1.0f);
}

// Pairs that cannot be decoded give nothing, but what happens to the map differs: a wrong weight
// dtype leaves both tensors for another taker, while a bad shape uses them up.
TEST(DeepseekV4MtpConversion, Fp8UnusablePairs) {
  struct Case {
    const char* what;
    MlxDtype weight_dtype;
    std::vector<int32_t> weight, scale;
    // True when both tensors are expected to be gone from the map after the refusal.
    bool consumed;
  };
  // In the second case 510 columns over 4 scale columns leave a remainder of 2. The zero-sized
  // scale axis must be refused before it is used as a divisor.
  const Case cases[] = {
      {"bf16 weight stays for the affine way", MlxDtype::Bfloat16, {4, 8}, {2, 2}, false},
      {"columns not divisible", MlxDtype::Uint8, {256, 510}, {2, 4}, true},
      {"empty scale axis", MlxDtype::Uint8, {4, 8}, {2, 0}, true},
      {"rank 3 weight", MlxDtype::Uint8, {2, 4, 8}, {2, 2}, true},
  };
  for (const Case& c : cases) {
    LoadedTensors t;
    t["p.weight"] = ops::zeros(c.weight, c.weight_dtype);
    t["p.scale"] = ops::zeros(c.scale, MlxDtype::Uint8);
    EXPECT_FALSE(mtp_take_fp8_blockscaled(t, "p")) << c.what;
    // The map holds just this pair, so an empty map means both were consumed and a non-empty one
    // that the refusal came first.
    EXPECT_EQ(t.empty(), c.consumed) << c.what;
  }
  LoadedTensors only;
  only["p.weight"] = ops::zeros({4, 4}, MlxDtype::Uint8);
  EXPECT_FALSE(mtp_take_fp8_blockscaled(only, "p"));
  EXPECT_EQ(only.size(), 1u) << "without a scale the map is unchanged";
}

TEST(DeepseekV4MtpConversion, Mxfp4BytesViewAsLittleEndianWords) {
  struct Case {
    std::vector<int32_t> in;
    std::optional<std::vector<int32_t>> out;
  };
  // Both 1440 bytes and 45 groups of 32 bytes come to 360 words per row, while 1442 leaves a
  // remainder of 2. The single zero-length axis must be refused although 0 is divisible by 4.
  for (const Case& c : {Case{{1024, 1440}, std::vector<int32_t>{1024, 360}}, Case{{1024, 1442}, std::nullopt},
                        Case{{1024, 45, 32}, std::vector<int32_t>{1024, 360}}, Case{{0}, std::nullopt},
                        Case{{8}, std::vector<int32_t>{2}}}) {
    std::optional<MlxArray> w = mxfp4_bytes_to_packed_u32(ops::zeros(c.in, MlxDtype::Uint8));
    ASSERT_EQ(w.has_value(), c.out.has_value());
    if (w) {
      EXPECT_EQ(w->shape(), *c.out);
    }
  }
  // Distinct bytes make the order visible: 01 02 03 04 must read as 0x04030201, first byte lowest.
  const std::vector<std::uint8_t> b = {0x01, 0x02, 0x03, 0x04, 0xAA, 0xBB, 0xCC, 0xDD};
  MlxArray w = *mxfp4_bytes_to_packed_u32(dsv4_bytes(b, {1, 8}));
  // The view is lazy, so it has to be evaluated before its data is read.
  mlx_sys::eval({&w});
  EXPECT_EQ(w.data_u32()[0], 0x04030201u);
  EXPECT_EQ(w.data_u32()[1], 0xDDCCBBAAu);
}

TEST(DeepseekV4NextnRecord, EmptinessMergeAndCompleteness) {
  DeepseekV4NextnWeights empty;
  EXPECT_TRUE(empty.is_empty());
  EXPECT_TRUE(deepseek_v4_nextn_incomplete(std::nullopt));
  DeepseekV4NextnWeights ckpt;
  ckpt.enorm = testing::random_f32({4}, 1);
  ckpt.hnorm = testing::random_f32({4}, 2);
  // Only half of the projection pair is set, so the record is neither empty nor complete.
  ckpt.e_proj = QuantizedWeight::dense(testing::random_f32({4, 4}, 3));
  ckpt.layer = std::make_shared<LayerWeights>();
  EXPECT_FALSE(ckpt.is_empty());
  EXPECT_TRUE(deepseek_v4_nextn_incomplete(ckpt)) << "e_proj without h_proj and no eh_proj";
  DeepseekV4NextnWeights side;
  side.e_proj = QuantizedWeight::dense(testing::random_f32({4, 4}, 4));
  side.h_proj = QuantizedWeight::dense(testing::random_f32({4, 4}, 5));
  side.eh_proj = QuantizedWeight::dense(testing::random_f32({4, 8}, 6));
  side.hc_head =
      DeepseekV4HeadWeights{testing::random_f32({2, 8}, 7), testing::random_f32({2}, 8), testing::random_f32({1}, 9)};
  // Identities are noted before the records are moved from. Comparing them afterwards shows which
  // array ended up in a slot, which equal shapes could not tell.
  const void* ckpt_e = ckpt.e_proj->weight.identity();
  const void* side_h = side.h_proj->weight.identity();
  const void* side_fn = side.hc_head->hc_head_fn.identity();
  // Both records have e_proj, only the second has h_proj, eh_proj and hc_head, and only the first
  // has the norms and the layer, so kept and filled slots are both exercised.
  DeepseekV4NextnWeights merged = std::move(ckpt).merged_with(std::move(side));
  EXPECT_EQ(merged.e_proj->weight.identity(), ckpt_e) << "the checkpoint's slot wins";
  EXPECT_EQ(merged.h_proj->weight.identity(), side_h) << "the sidecar fills the gap";
  EXPECT_TRUE(merged.eh_proj);
  ASSERT_TRUE(merged.hc_head);
  EXPECT_EQ(merged.hc_head->hc_head_fn.identity(), side_fn) << "hc_head taken whole";
  EXPECT_FALSE(deepseek_v4_nextn_incomplete(merged));
  EXPECT_TRUE(merged.has_step_inputs());
  DeepseekV4NextnWeights eh_only;
  eh_only.enorm = testing::random_f32({4}, 1);
  eh_only.hnorm = testing::random_f32({4}, 2);
  eh_only.eh_proj = QuantizedWeight::dense(testing::random_f32({4, 8}, 3));
  eh_only.layer = std::make_shared<LayerWeights>();
  EXPECT_FALSE(deepseek_v4_nextn_incomplete(eh_only)) << "eh_proj alone meets the projection requirement";
}

// Checkpoint roles: only layerless entries count, a partial hc_head is left out with one
// warning, and an extra layer with a hash-routing table fails the load.
TEST(DeepseekV4NextnRecord, CheckpointRoles) {
  using R = core::NativeTensorRole;
  // Builds a spec with just the name, role and layer index; the remaining fields keep their
  // defaults.
  auto spec = [](std::string name, R role, std::optional<std::uint32_t> layer) {
    core::NativeTensorSpec s;
    s.name = std::move(name);
    s.role = role;
    s.layer_index = layer;
    return s;
  };
  {
    std::vector<core::NativeTensorSpec> specs;
    LoadedTensors t;
    auto r = load_deepseek_v4_nextn_weights(specs, t, std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r.value()) << "no roles and no layer: no record, not an empty one";
  }
  {
    // The enorm entry carries layer index 3 and so must not match, and hc_head has fn and base but
    // no scale.
    std::vector<core::NativeTensorSpec> specs = {spec("nextn.enorm.weight", R::NextnEnorm, 3),
                                                 spec("hc.fn", R::NextnHcHeadFn, std::nullopt),
                                                 spec("hc.base", R::NextnHcHeadBase, std::nullopt)};
    LoadedTensors t;
    t["nextn.enorm.weight"] = testing::random_f32({4}, 1);
    t["hc.fn"] = testing::random_f32({2, 8}, 2);
    t["hc.base"] = testing::random_f32({2}, 3);
    LogCapture log;
    // A default-made layer is enough here, because the loader only looks for a tid2eid table
    // inside it and then stores it.
    auto r = load_deepseek_v4_nextn_weights(specs, t, LayerWeights{});
    ASSERT_TRUE(r.ok()) << testing::error_text(r);
    ASSERT_TRUE(r.value()) << "a record with only the layer is kept";
    EXPECT_TRUE(r.value()->layer);
    EXPECT_FALSE(r.value()->enorm) << "an enorm entry with a layer index is ignored";
    EXPECT_FALSE(r.value()->hc_head);
    // Shows that the head is judged by its roles before any take; otherwise fn would be gone from
    // the map.
    EXPECT_TRUE(t.contains("hc.fn")) << "the partial head's tensors stay in the map";
    EXPECT_NE(log.text().find("DeepSeek V4 MTP hc_head_* is incomplete in the manifest — draft will fall back to the "
                              "target head"),
              std::string::npos);
  }
  {
    LayerWeights hashed;
    hashed.deepseek_v4 = std::make_shared<DeepseekV4LayerWeights>();
    // The presence of the table alone causes the refusal, so its contents and the otherwise
    // default layer do not matter.
    hashed.deepseek_v4->tid2eid = testing::random_f32({4, 2}, 1);
    std::vector<core::NativeTensorSpec> specs;
    LoadedTensors t;
    auto r = load_deepseek_v4_nextn_weights(specs, t, std::move(hashed));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "invalid layer tensor layout: DeepSeek V4 nextn (MTP) block must not carry a hash-routing tid2eid "
              "table");
  }
}

// A small pack with three trunk layers and four experts, written together with a sidecar. The
// shapes expected in the tests below follow from these options.
tools::TestPackOptions dsv4_sidecar_pack() {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::DeepseekV4;
  o.layers = 3;
  o.head_dim = 32;
  o.experts = 4;
  o.experts_per_token = 2;
  o.mtp = tools::TestPackMtp::DeepseekV4;
  return o;
}

// Goes through the general weight loader, so the tests also cover how it finds and merges the
// sidecar, not just the sidecar function.
LoadResult<ModelWeights> load_dsv4_pack(const fs::path& dir) {
  auto art = core::NativeModelArtifacts::from_dir(dir);
  EXPECT_TRUE(art.ok());
  return load_weights_with_session_budget(art.value(), std::nullopt);
}

// The generated sidecar loads into a complete block: dense bf16 projections from FP8, stacked
// MXFP4 experts, its own hc_head and norm.
TEST(DeepseekV4MtpSidecar, GeneratedSidecarLoads) {
  TempDir dir;
  const tools::TestPackOptions o = dsv4_sidecar_pack();
  ASSERT_TRUE(tools::write_test_pack(dir.path(), o).ok());
  auto w = load_dsv4_pack(dir.path());
  ASSERT_TRUE(w.ok()) << testing::error_text(w);
  ASSERT_TRUE(deepseek_v4_weights(w.value()).nextn);
  const DeepseekV4NextnWeights& b = *deepseek_v4_weights(w.value()).nextn;
  EXPECT_TRUE(b.has_step_inputs());
  ASSERT_TRUE(b.e_proj && b.h_proj);
  // This sidecar uses the split projections, so the block has its step inputs through e_proj and
  // h_proj.
  EXPECT_FALSE(b.eh_proj);
  EXPECT_EQ(b.e_proj->weight.dtype(), MlxDtype::Bfloat16);
  // Dense bfloat16, 64 by 64: the byte codes were widened and no scale grid is left.
  EXPECT_EQ(b.e_proj->weight.shape(), (std::vector<int32_t>{64, 64}));
  EXPECT_TRUE(b.hc_head);
  EXPECT_TRUE(b.shared_head_norm);
  ASSERT_TRUE(b.layer && b.layer->deepseek_v4);
  const LayerWeights& l = *b.layer;
  // The sidecar layer is built without these parts, unlike a layer that comes from the checkpoint.
  EXPECT_FALSE(l.deepseek_v4->compressor);
  EXPECT_FALSE(l.deepseek_v4->tid2eid);
  ASSERT_TRUE(l.gate_up_exps && l.down_exps);
  EXPECT_EQ(l.gate_up_exps->mode, "mxfp4");
  // Four experts, 64 gate rows followed by 64 up rows, and 64 elements of 4 bits in 8 words.
  EXPECT_EQ(l.gate_up_exps->weight.shape(), (std::vector<int32_t>{4, 128, 8}));
  // One scale per 32 elements gives 2 for a row of 64, with the rows joined just like the weights.
  EXPECT_EQ(l.gate_up_exps->scales->shape(), (std::vector<int32_t>{4, 128, 2}));
  EXPECT_EQ(l.down_exps->weight.shape(), (std::vector<int32_t>{4, 64, 8}));
  EXPECT_TRUE(l.router_correction_bias);
  EXPECT_TRUE(l.shared_gate_proj && l.shared_up_proj && l.shared_down_proj);
}

// Per-expert MXFP4 bytes stored with a group axis ([rows, groups, 16] instead of [rows, 32])
// pack to the same stacked words as flat rows.
TEST(DeepseekV4MtpSidecar, PerExpertBytesWithGroupAxis) {
  TempDir dir;
  ASSERT_TRUE(tools::write_test_pack(dir.path(), dsv4_sidecar_pack()).ok());
  int regrouped = 0;
  testing::rewrite_sidecar(dir.path() / "mtp.safetensors", [&](std::vector<RawTensor>& t) {
    for (RawTensor& x : t) {
      if (x.name.find(".ffn.experts.") == std::string::npos || !x.name.ends_with(".weight")) continue;
      ASSERT_EQ(x.shape.size(), 2u) << x.name;
      ASSERT_EQ(x.shape[1] % 16, 0) << x.name;
      // Only the shape changes; the bytes stay the same. A row of 32 bytes becomes 2 groups of 16,
      // which pack to 2 times 4 words and merge back into 8.
      x.shape = {x.shape[0], x.shape[1] / 16, 16};
      ++regrouped;
    }
  });
  // Four experts with three weights each. The count makes sure the rewrite really reached the
  // tensors and the test does not pass on an unchanged file.
  EXPECT_EQ(regrouped, 12);
  LogCapture log;
  auto w = load_dsv4_pack(dir.path());
  ASSERT_TRUE(w.ok()) << testing::error_text(w);
  // A shape the packer could not handle would leave the experts out and show up as this warning.
  EXPECT_EQ(log.text().find("DeepSeek V4 MTP sidecar is incomplete"), std::string::npos) << log.text();
  ASSERT_TRUE(deepseek_v4_weights(w.value()).nextn && deepseek_v4_weights(w.value()).nextn->layer);
  const LayerWeights& l = *deepseek_v4_weights(w.value()).nextn->layer;
  ASSERT_TRUE(l.gate_up_exps && l.down_exps);
  EXPECT_EQ(l.gate_up_exps->weight.shape(), (std::vector<int32_t>{4, 128, 8}));
  EXPECT_EQ(l.gate_up_exps->scales->shape(), (std::vector<int32_t>{4, 128, 2}));
  EXPECT_EQ(l.down_exps->weight.shape(), (std::vector<int32_t>{4, 64, 8}));
}

// A checkpoint whose manifest carries a layer at index layer_count: that layer is the block's,
// and the sidecar fills the head slots the checkpoint lacks (its own layer is not used).
TEST(DeepseekV4MtpSidecar, CheckpointLayerMergedWithSidecar) {
  // A four-layer pack whose manifest declares three layers: layer 3 becomes the next-token layer.
  auto write_pack = [](const fs::path& dir) {
    tools::TestPackOptions o = dsv4_sidecar_pack();
    o.layers = 4;
    ASSERT_TRUE(tools::write_test_pack(dir, o).ok());
    // Both files state the layer count, so both are edited to keep the pack consistent.
    for (const char* file : {"model-manifest.json", "config.json"}) {
      std::ifstream in(dir / file);
      auto doc = base::json::parse(std::string((std::istreambuf_iterator<char>(in)), {}));
      ASSERT_TRUE(doc.ok());
      base::json::Value m = std::move(doc).value();
      base::json::Value ratios = base::json::Value::array();
      // One ratio per remaining trunk layer, three in total.
      for (int r : {4, 0, 128}) ratios.push_back(base::json::Value(r));
      // The two files differ in structure: one nests the ratios in a deepseek_v4 object, the other
      // has them at top level. Only one branch runs per file, so moving `ratios` in both is fine.
      if (base::json::Value* v4 = m.find("deepseek_v4")) {
        m.set("layer_count", 3);
        v4->set("compress_ratios", std::move(ratios));
      } else {
        m.set("num_hidden_layers", 3);
        m.set("compress_ratios", std::move(ratios));
      }
      testing::put_text(dir / file, base::json::write(m));
    }
  };
  TempDir dir;
  write_pack(dir.path());
  // Paging is switched off explicitly for this part, so the result does not depend on the default
  // mode. The override outlives this call and is cleared further down.
  set_stream_experts_override(StreamExpertsMode::Off);
  // The run with the sidecar must come first, because the second pass deletes the file.
  for (bool sidecar : {true, false}) {
    if (!sidecar) fs::remove(dir.path() / "mtp.safetensors");
    auto w = load_dsv4_pack(dir.path());
    ASSERT_TRUE(w.ok()) << testing::error_text(w);
    EXPECT_EQ(w.value().layers.size(), 3u);
    ASSERT_TRUE(deepseek_v4_weights(w.value()).nextn);
    const DeepseekV4NextnWeights& b = *deepseek_v4_weights(w.value()).nextn;
    ASSERT_TRUE(b.layer && b.layer->deepseek_v4);
    EXPECT_TRUE(b.layer->deepseek_v4->compressor) << "the checkpoint's layer (the sidecar's has no compressor)";
    // The checkpoint supplies only the layer, so step inputs and hc_head are there exactly when
    // the sidecar is.
    EXPECT_EQ(b.has_step_inputs(), sidecar);
    EXPECT_EQ(b.hc_head.has_value(), sidecar);
    EXPECT_TRUE(b.layer->gate_up_exps && b.layer->down_exps);
    if (!sidecar) continue;
    // The checkpoint's layer drafts in the slot after the trunk (its compressor unused there).
    auto art = core::NativeModelArtifacts::from_dir(dir.path());
    ASSERT_TRUE(art.ok());
    auto config = ModelConfig::from_manifest(art.value().manifest);
    ASSERT_TRUE(config.ok());
    // Four slots: three for the trunk layers and one for the next-token layer after them.
    MlxKVCache head(4);
    const MlxArray hidden = ops::astype(testing::random_f32({1, 1, 2 * 64}, 5), MlxDtype::Bfloat16);
    // Drafts a single token with the merged block, which shows that checkpoint layer and sidecar
    // head fit together in a real forward pass.
    MtpDraftOutput d = deepseek_v4_mtp_draft_tokens_gated_with(w.value(), config.value(), hidden, 7, head, 1, 0.0f,
                                                               1.0f, MtpDraftMode::kGreedy);
    ASSERT_EQ(d.tokens.size(), 1u);
    EXPECT_LT(d.tokens[0], config.value().vocab_size);
    // The draft must have advanced the cache by one position.
    EXPECT_EQ(head.seq_len(), 1u);
  }
  // With the trunk's experts paged from disk, the next-token layer keeps its experts resident.
  set_stream_experts_override(StreamExpertsMode::On);
  auto w = load_dsv4_pack(dir.path());
  // Cleared right after the load and before the assertions, so a failure below cannot leave paging
  // switched on for later tests.
  set_stream_experts_override(std::nullopt);
  ASSERT_TRUE(w.ok()) << testing::error_text(w);
  EXPECT_TRUE(w.value().expert_pager);
  ASSERT_TRUE(deepseek_v4_weights(w.value()).nextn && deepseek_v4_weights(w.value()).nextn->layer);
  const LayerWeights& l = *deepseek_v4_weights(w.value()).nextn->layer;
  EXPECT_TRUE(l.deepseek_v4->compressor);
  EXPECT_TRUE(l.gate_up_exps && l.down_exps);
  // The trunk uses the pager, but this layer has no paged source and holds its expert stacks
  // itself.
  EXPECT_FALSE(l.expert_source);
}

// Broken sidecars give no block (the warnings of the loader), a partial hc_head only loses the
// head, and nothing is read for a model that is not DeepSeek V4.
TEST(DeepseekV4MtpSidecar, BrokenSidecars) {
  const std::string incomplete = "DeepSeek V4 MTP sidecar is incomplete — skipping nextn block";
  const std::string partial_head =
      "DeepSeek V4 MTP sidecar hc_head_* is incomplete — draft will fall back to the "
      "target head";
  // Returns an edit that removes the named tensors. The names are captured by value because the
  // closure is stored in the table and runs after this call has returned.
  auto drop = [](std::vector<std::string> names) {
    return [names](std::vector<RawTensor>& t) {
      std::erase_if(t,
                    [&](const RawTensor& x) { return std::find(names.begin(), names.end(), x.name) != names.end(); });
    };
  };
  // `block` says whether a next-token block is expected at all, and `hc_head` is compared only
  // when there is one. An empty `warning` means that no message is required.
  struct Case {
    const char* what;
    std::function<void(std::vector<RawTensor>&)> edit;
    bool block;
    bool hc_head;
    std::string warning;
  };
  // A lost down scale of one expert already makes the presence pass fail, and with no stacked
  // tensors to turn to, the block has no experts. Without enorm the head namespace is not found,
  // which ends the load before the completeness check and so without its warning.
  const Case cases[] = {
      {"a required norm missing", drop({"mtp.0.attn_norm.weight"}), false, false, incomplete},
      {"expert 3 without its down scale", drop({"mtp.0.ffn.experts.3.w2.scale"}), false, false, incomplete},
      {"neither e_proj nor eh_proj", drop({"mtp.0.e_proj.weight", "mtp.0.e_proj.scale"}), false, false, incomplete},
      {"an FP8 pair whose blocks do not fit",
       [](std::vector<RawTensor>& t) {
         // Twelve bytes match the new 3 by 4 shape and 0x7f is the code for factor 1, so the fit
         // of the blocks is the only thing wrong.
         for (RawTensor& x : t) {
           if (x.name == "mtp.0.attn.wkv.scale") x.shape = {3, 4}, x.bytes.assign(12, '\x7f');
         }
       },
       false, false, incomplete},
      {"hc_head without its scale", drop({"mtp.0.hc_head_scale"}), true, false, partial_head},
      {"no head namespace", drop({"mtp.0.enorm.weight"}), false, false, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_TRUE(tools::write_test_pack(dir.path(), dsv4_sidecar_pack()).ok());
    testing::rewrite_sidecar(dir.path() / "mtp.safetensors", c.edit);
    LogCapture log;
    auto w = load_dsv4_pack(dir.path());
    // The model itself must load in each case; a broken sidecar costs at most the block.
    ASSERT_TRUE(w.ok()) << c.what << ": " << testing::error_text(w);
    const auto& b = deepseek_v4_weights(w.value()).nextn;
    EXPECT_EQ(b != nullptr, c.block) << c.what;
    if (b) {
      EXPECT_EQ(b->hc_head.has_value(), c.hc_head) << c.what;
    }
    const std::string text = log.text();
    if (!c.warning.empty()) {
      EXPECT_NE(text.find(c.warning), std::string::npos) << c.what << "\n" << text;
    }
    // The other message must not appear: a skipped block does not also report its head, and a lost
    // head does not report the block. With no warning expected, this checks that the incomplete
    // message is absent.
    EXPECT_EQ(text.find(c.warning == incomplete ? partial_head : incomplete), std::string::npos) << c.what;
  }
  // The same file beside a pack of another family is not read.
  TempDir dir;
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen3;
  ASSERT_TRUE(tools::write_test_pack(dir.path(), o).ok());
  // This second pack is written only to obtain a valid sidecar, so a refusal cannot be blamed on
  // the file.
  TempDir v4;
  ASSERT_TRUE(tools::write_test_pack(v4.path(), dsv4_sidecar_pack()).ok());
  fs::copy_file(v4.path() / "mtp.safetensors", dir.path() / "mtp.safetensors");
  auto art = core::NativeModelArtifacts::from_dir(dir.path());
  ASSERT_TRUE(art.ok());
  LoadedTensors t;
  EXPECT_FALSE(load_deepseek_v4_mtp_sidecar(dir.path(), t, art.value().manifest));
  // An untouched map shows that the function returned on the manifest check, before loading and
  // merging the file.
  EXPECT_TRUE(t.empty());
}

}  // namespace
}  // namespace zo::model
