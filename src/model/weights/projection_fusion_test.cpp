#include "model/weights/projection_fusion.h"

#include <gtest/gtest.h>

#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "model/weights/test_arrays.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;
using testing::random_f32;
using testing::spec;
using testing::values_f32;

using testing::error_text;

QuantizedWeight affine_stack(std::vector<int32_t> shape, int32_t group, int32_t bits, uint32_t seed) {
  auto q = ops::quantize(random_f32(shape, seed), group, bits);
  core::NativeTensorQuantization d{"affine", static_cast<uint32_t>(group), static_cast<uint32_t>(bits)};
  return QuantizedWeight::with_quantization(q[0], q[1], q[2], &d);
}

TEST(ProjectionFusion, JoinsStacksAlongOutputRows) {
  QuantizedWeight a = affine_stack({8, 16, 64}, 64, 4, 1), b = affine_stack({8, 16, 64}, 64, 4, 2);
  auto j = concat_quantized_weight_rows(a, b);
  ASSERT_TRUE(j.ok()) << error_text(j);
  EXPECT_EQ(j->weight.shape(), (std::vector<int32_t>{8, 32, 8}));
  EXPECT_EQ(j->scales->shape(), (std::vector<int32_t>{8, 32, 1}));
  // Expert 0's rows: a's 16 rows then b's 16 rows.
  auto dense = [](const QuantizedWeight& w) {
    return values_f32(ops::dequantize(w.weight, *w.scales, &*w.biases, w.group_size, w.bits));
  };
  std::vector<float> da = dense(a), db = dense(b), dj = dense(*j);
  EXPECT_EQ(std::vector<float>(dj.begin(), dj.begin() + 16 * 64), std::vector<float>(da.begin(), da.begin() + 16 * 64));
  EXPECT_EQ(std::vector<float>(dj.begin() + 16 * 64, dj.begin() + 32 * 64),
            std::vector<float>(db.begin(), db.begin() + 16 * 64));
}

TEST(ProjectionFusion, JoinRefusals) {
  QuantizedWeight a = affine_stack({8, 16, 64}, 64, 4, 1);
  struct Case {
    QuantizedWeight b;
    std::string error;
  };
  QuantizedWeight fewer = affine_stack({4, 16, 64}, 64, 4, 2);
  QuantizedWeight mx = affine_stack({8, 16, 64}, 64, 4, 3);
  mx.mode = "mxfp4";
  QuantizedWeight group = affine_stack({8, 16, 64}, 32, 4, 4);
  QuantizedWeight bits = affine_stack({8, 16, 64}, 64, 8, 5);
  bits.weight = a.weight;  // equal word widths so the shape check passes
  QuantizedWeight no_offsets = affine_stack({8, 16, 64}, 64, 4, 6);
  no_offsets.biases.reset();
  QuantizedWeight with_bias = affine_stack({8, 16, 64}, 64, 4, 7);
  with_bias.bias = random_f32({8, 16}, 8);
  const Case cases[] = {
      {fewer, "invalid layer tensor layout: cannot fuse projection weights with mismatched dim 0: 8 vs 4"},
      {mx, "invalid layer tensor layout: cannot fuse projections with different quant modes: affine vs mxfp4"},
      {group, "invalid layer tensor layout: cannot fuse quantized projections with different group sizes: 64 vs 32"},
      {bits, "invalid layer tensor layout: cannot fuse quantized projections with different bit widths: 4 vs 8"},
      {no_offsets, "invalid layer tensor layout: cannot fuse projections where only one has quantization biases"},
      {with_bias, "invalid layer tensor layout: cannot fuse projections where only one has dense linear bias"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_text(concat_quantized_weight_rows(a, c.b)), c.error);
  QuantizedWeight rank1 = QuantizedWeight::dense(random_f32({4}, 1));
  EXPECT_EQ(error_text(concat_quantized_weight_rows(rank1, rank1)),
            "invalid layer tensor layout: cannot fuse rank-1 quantized projection");
  QuantizedWeight dense = QuantizedWeight::dense(random_f32({4, 64}, 1));
  EXPECT_EQ(error_text(concat_quantized_weight_rows(a, dense)),
            "invalid layer tensor layout: cannot fuse projection weights with ranks 3 vs 2");
}

TEST(ProjectionFusion, DenseBiasesJoinOnLastAxis) {
  QuantizedWeight a = QuantizedWeight::dense(random_f32({3, 8}, 1)), b = QuantizedWeight::dense(random_f32({5, 8}, 2));
  a.bias = random_f32({3}, 3);
  b.bias = random_f32({5}, 4);
  auto j = pack_glm_mla_qa_kva_projection(a, b);
  ASSERT_TRUE(j.ok()) << error_text(j);
  EXPECT_EQ(j->weight.shape(), (std::vector<int32_t>{8, 8}));
  std::vector<float> want = values_f32(*a.bias), vb = values_f32(*b.bias);
  want.insert(want.end(), vb.begin(), vb.end());
  EXPECT_EQ(values_f32(*j->bias), want);
}

TEST(ProjectionFusion, SplitExpertFusion) {
  QuantizedWeight gate = affine_stack({2, 8, 64}, 64, 4, 1), up = affine_stack({2, 8, 64}, 64, 4, 2);
  bool fused = false;
  ExpertGateUp out = fuse_split_moe_experts({std::nullopt, gate, up}, &fused);
  EXPECT_TRUE(fused);
  ASSERT_TRUE(out.gate_up.has_value());
  EXPECT_FALSE(out.gate || out.up);
  EXPECT_EQ(out.gate_up->weight.shape(), (std::vector<int32_t>{2, 16, 8}));

  out = fuse_split_moe_experts({gate, gate, up}, &fused);  // a packed stack wins
  EXPECT_FALSE(fused);
  EXPECT_TRUE(out.gate && out.up);

  QuantizedWeight mx = up;
  mx.mode = "mxfp4";
  out = fuse_split_moe_experts({std::nullopt, gate, mx}, &fused);  // refused join keeps split stacks
  EXPECT_FALSE(fused);
  EXPECT_TRUE(out.gate && out.up && !out.gate_up);

  auto paged = try_fuse_paged_split_moe_experts({std::nullopt, gate, up});
  ASSERT_TRUE(paged.ok());
  EXPECT_TRUE(paged->gate_up.has_value());
}

TEST(ProjectionFusion, OpenAiMxfp4Experts) {
  // 2 experts, 6 gate_up rows (interleaved gate/up), 3 groups of 16 bytes.
  std::vector<uint8_t> bytes(2 * 6 * 3 * 16);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  MlxArray blocks = MlxArray::from_raw_data(bytes, {2, 6, 3, 16}, MlxDtype::Uint8);
  std::vector<core::NativeTensorSpec> specs{spec("l.0.experts.gate_up_proj_blocks", Role::FfnGateUpExpsMxfp4Blocks, 0),
                                            spec("l.0.experts.gate_up_proj_scales", Role::FfnGateUpExpsMxfp4Scales, 0),
                                            spec("l.0.experts.down_proj_blocks", Role::FfnDownExpsMxfp4Blocks, 0),
                                            spec("l.0.experts.down_proj_scales", Role::FfnDownExpsMxfp4Scales, 0)};
  LoadedTensors t{{"l.0.experts.gate_up_proj_blocks", blocks},
                  {"l.0.experts.gate_up_proj_scales", random_f32({2, 6, 3}, 1)},
                  {"l.0.experts.gate_up_proj_bias", random_f32({2, 6}, 2)},
                  {"l.0.experts.down_proj_blocks", blocks},
                  {"l.0.experts.down_proj_scales", random_f32({2, 6, 3}, 3)}};
  auto r = load_gpt_oss_openai_mxfp4_split_experts(specs, t, 0);
  ASSERT_TRUE(r.ok()) << error_text(r);
  auto& [gate, up, down] = *r;
  EXPECT_EQ(gate.weight.shape(), (std::vector<int32_t>{2, 3, 12}));
  EXPECT_EQ(down.weight.shape(), (std::vector<int32_t>{2, 6, 12}));
  EXPECT_EQ(gate.mode, "mxfp4");
  EXPECT_EQ(gate.group_size, 32);
  EXPECT_EQ(gate.mlx_quantization_mode(), mlx_sys::QuantMode::Mxfp4);
  EXPECT_FALSE(down.bias.has_value());
  ASSERT_TRUE(gate.bias && up.bias);
  // Up holds the odd rows: its first row is gate_up row 1 (bytes 48..95 of expert 0).
  auto words = up.weight.data_u32();
  uint32_t first =
      uint32_t{bytes[48]} | uint32_t{bytes[49]} << 8 | uint32_t{bytes[50]} << 16 | uint32_t{bytes[51]} << 24;
  EXPECT_EQ(words[0], first);
  EXPECT_TRUE(t.empty());

  LoadedTensors bad{{"l.0.experts.gate_up_proj_blocks", MlxArray::from_raw_data(bytes, {2, 6, 48}, MlxDtype::Uint8)},
                    {"l.0.experts.gate_up_proj_scales", random_f32({2, 6, 3}, 1)}};
  std::vector<uint8_t> six(2 * 6 * 6);
  bad["l.0.experts.gate_up_proj_blocks"] = MlxArray::from_raw_data(six, {2, 6, 6}, MlxDtype::Uint8);
  EXPECT_EQ(error_text(load_gpt_oss_openai_mxfp4_split_experts(specs, bad, 0)),
            "invalid layer tensor layout: gate_up_exps_blocks[Some(0)] must be a u8 tensor of rank >= 2 whose last "
            "dim is a multiple of 4, got Uint8 [2, 6, 6]");
  LoadedTensors empty;
  EXPECT_EQ(error_text(load_gpt_oss_openai_mxfp4_split_experts(specs, empty, 1)),
            "required tensor role missing: gate_up_exps_blocks[Some(1)]");
}

}  // namespace
}  // namespace zo::model
