// Splitting a joint key-value up projection into the per-head embed and unembed matrices.
#include "model/weights/mla_weights.h"

#include <gtest/gtest.h>

#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

// MLX arrays are lazy, so the copy is evaluated before its data is read. The values go into a
// vector because the span points into `f`, which ends with this function.
std::vector<float> mla_values(const MlxArray& a) {
  MlxArray f = ops::contiguous(ops::astype(a, MlxDtype::Float32));
  mlx_sys::eval({&f});
  std::span<const float> v = f.data_f32();
  return {v.begin(), v.end()};
}

core::NativeMlaAttentionConfig mla_geometry(uint32_t dn, uint32_t dv, uint32_t r) {
  core::NativeMlaAttentionConfig c;
  c.qk_nope_head_dim = dn;
  c.value_head_dim = dv;
  c.kv_lora_rank = r;
  return c;
}

// H = 2, Dn = 3, Dv = 2, R = 4: kv_b [10, 4] whose element (row, col) is 10 * row + col.
TEST(MlaWeights, KvBSplitsIntoEmbedAndUnembedPerHead) {
  const MlxArray kv_b = ops::reshape(ops::arange(0, 40, 1, MlxDtype::Float32), {10, 4});
  auto split = split_deepseek_kv_b_projection(QuantizedWeight::dense(kv_b), mla_geometry(3, 2, 4), 2);
  ASSERT_TRUE(split.ok()) << split.error().to_string();
  const auto& [embed, unembed] = split.value();
  ASSERT_EQ(embed.weight.shape(), (std::vector<int32_t>{2, 4, 3}));
  ASSERT_EQ(unembed.weight.shape(), (std::vector<int32_t>{2, 2, 4}));
  const std::vector<float> e = mla_values(embed.weight), u = mla_values(unembed.weight);
  // The arange fills rows of four columns, so element (row, col) holds 4 * row + col; row 5,
  // column 2 is 22.
  auto kv = [](int row, int col) { return float(4 * row + col); };
  for (int h = 0; h < 2; ++h) {
    for (int c = 0; c < 4; ++c) {
      // Checks the transpose: h = 1, c = 2, d = 0 reads index 18 of the embed and expects row 5,
      // column 2.
      for (int d = 0; d < 3; ++d) EXPECT_EQ(e[(h * 4 + c) * 3 + d], kv(h * 5 + d, c));
      // Value rows follow the three key rows of their head: h = 1, j = 1, c = 3 reads index 15 and
      // expects row 9, column 3, which is 39.
      for (int j = 0; j < 2; ++j) EXPECT_EQ(u[(h * 2 + j) * 4 + c], kv(h * 5 + 3 + j, c));
    }
  }
}

TEST(MlaWeights, KvBSplitRefusesWrongShapesAndMissingGeometry) {
  const MlxArray kv_b = ops::zeros({10, 4}, MlxDtype::Float32);
  // A value size of 3 asks for 2 * (3 + 3) = 12 rows, while the tensor has 10.
  auto wrong = split_deepseek_kv_b_projection(QuantizedWeight::dense(kv_b), mla_geometry(3, 3, 4), 2);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(),
            "invalid layer tensor layout: deepseek_kv_b_proj must have shape [12, 4], got [10, 4]");
  // This geometry fits the tensor, so clearing one field leaves that field as the sole cause of
  // the error.
  core::NativeMlaAttentionConfig none = mla_geometry(3, 2, 4);
  none.value_head_dim.reset();
  auto missing = split_deepseek_kv_b_projection(QuantizedWeight::dense(kv_b), none, 2);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "invalid layer tensor layout: mla_attention.value_head_dim missing");
}

}  // namespace
}  // namespace zo::model
