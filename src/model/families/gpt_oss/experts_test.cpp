/*
 * Runs the expert loader on small in-memory tensors and checks the split shapes, the row order,
 * the quantization record and the emptied map. The same specs then serve two failing loads, whose
 * error texts are compared in full.
 */
#include "model/families/gpt_oss/experts.h"

#include <gtest/gtest.h>

#include "model/weights/test_arrays.h"

namespace zo::model {
namespace {

using families::load_gpt_oss_openai_mxfp4_split_experts;
using mlx_sys::MlxDtype;
using testing::error_text;
using testing::random_f32;
using testing::spec;

TEST(ProjectionFusion, OpenAiMxfp4Experts) {
  // 2 experts, 6 gate_up rows (interleaved gate/up), 3 groups of 16 bytes.
  std::vector<uint8_t> bytes(2 * 6 * 3 * 16);
  // The pattern wraps at 256 but still tells neighbouring rows apart: row 0 starts 0, 7, 14, 21
  // and row 1 starts 80, 87, 94, 101.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
  MlxArray blocks = MlxArray::from_raw_data(bytes, {2, 6, 3, 16}, MlxDtype::Uint8);
  std::vector<core::NativeTensorSpec> specs{spec("l.0.experts.gate_up_proj_blocks", Role::FfnGateUpExpsMxfp4Blocks, 0),
                                            spec("l.0.experts.gate_up_proj_scales", Role::FfnGateUpExpsMxfp4Scales, 0),
                                            spec("l.0.experts.down_proj_blocks", Role::FfnDownExpsMxfp4Blocks, 0),
                                            spec("l.0.experts.down_proj_scales", Role::FfnDownExpsMxfp4Scales, 0)};
  // Only the gate/up pair gets a bias, so both the present and the absent case are covered.
  LoadedTensors t{{"l.0.experts.gate_up_proj_blocks", blocks},
                  {"l.0.experts.gate_up_proj_scales", random_f32({2, 6, 3}, 1)},
                  {"l.0.experts.gate_up_proj_bias", random_f32({2, 6}, 2)},
                  {"l.0.experts.down_proj_blocks", blocks},
                  {"l.0.experts.down_proj_scales", random_f32({2, 6, 3}, 3)}};
  auto r = load_gpt_oss_openai_mxfp4_split_experts(specs, t, 0);
  ASSERT_TRUE(r.ok()) << error_text(r);
  auto& [gate, up, down] = *r;
  // Six interleaved rows halve to 3, while 3 groups of 16 bytes make 12 words; down keeps all 6
  // rows.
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
  // The bias must be taken too, although no spec lists it.
  EXPECT_TRUE(t.empty());

  LoadedTensors bad{{"l.0.experts.gate_up_proj_blocks", MlxArray::from_raw_data(bytes, {2, 6, 48}, MlxDtype::Uint8)},
                    {"l.0.experts.gate_up_proj_scales", random_f32({2, 6, 3}, 1)}};
  // The last dimension becomes 6, which leaves 2 over when divided by 4. The scales stay present
  // because the shape is checked only after both tensors are found.
  std::vector<uint8_t> six(2 * 6 * 6);
  bad["l.0.experts.gate_up_proj_blocks"] = MlxArray::from_raw_data(six, {2, 6, 6}, MlxDtype::Uint8);
  EXPECT_EQ(error_text(load_gpt_oss_openai_mxfp4_split_experts(specs, bad, 0)),
            "invalid layer tensor layout: gate_up_exps_blocks[Some(0)] must be a u8 tensor of rank >= 2 whose last "
            "dim is a multiple of 4, got Uint8 [2, 6, 6]");
  // The specs all belong to layer 0, so layer 1 fails at the role lookup, before the empty map is
  // searched.
  LoadedTensors empty;
  EXPECT_EQ(error_text(load_gpt_oss_openai_mxfp4_split_experts(specs, empty, 1)),
            "required tensor role missing: gate_up_exps_blocks[Some(1)]");
}

}  // namespace
}  // namespace zo::model
