// The one-node decode feed-forward block against the separate operations it stands for.
#include <gtest/gtest.h>

#include <random>

#include "array/fast.h"
#include "array/ops.h"
#include "array/quantized.h"
#include "array/test_util.h"
#include "array/thread_pool.h"

namespace zo::array {
namespace {

using testing::bytes;
using testing::error_of;
using testing::random_array;

QuantizedStack quantized(const Array& w, int group, int bits, const char* mode) {
  auto q = quantize(w, group, bits, mode);
  return QuantizedStack{q[0], q[1], q.size() > 2 ? std::optional<Array>(q[2]) : std::nullopt};
}

// Bitwise the add, norm, products, activation and add built one by one, for packed and split
// gate/up matrices, blocks that do not divide the hidden size, and 1, 3 and all threads (the
// larger cases split into many items, so stages overlap and items wait on one another).
TEST(FfnDecodeBlock, EqualsTheSeparateSteps) {
  struct Case {
    const char* mode;
    int group, bits;
    Dtype t;
    int H, I;
    bool packed;
  };
  const Case cases[] = {
      {"affine", 64, 4, Dtype::Bfloat16, 1024, 2816, true}, {"affine", 32, 4, Dtype::Bfloat16, 1024, 2848, false},
      {"affine", 32, 4, Dtype::Bfloat16, 256, 288, true},   {"affine", 32, 8, Dtype::Float32, 512, 1056, false},
      {"affine", 128, 6, Dtype::Bfloat16, 768, 1536, true}, {"mxfp4", 32, 4, Dtype::Bfloat16, 1024, 2080, false},
      {"nvfp4", 16, 4, Dtype::Float32, 512, 1040, true},
  };
  constexpr float kEps = 1e-5f;
  std::mt19937 rng(41);
  for (const Case& c : cases) {
    const std::string label = std::string(c.mode) + " " + std::to_string(c.bits) + " bits, H " + std::to_string(c.H) +
                              ", I " + std::to_string(c.I) + (c.packed ? ", packed" : ", split");
    const Array r = random_array({1, 1, c.H}, c.t, rng);
    const Array a = random_array({1, 1, c.H}, c.t, rng);
    const Array nw = random_array({c.H}, c.t, rng, 0.5, 1.5);
    auto matrix = [&](int rows, int cols) {
      return quantized(random_array({rows, cols}, c.t, rng, -0.1, 0.1), c.group, c.bits, c.mode);
    };
    const QuantizedStack gate = matrix(c.packed ? 2 * c.I : c.I, c.H);
    const std::optional<QuantizedStack> up = c.packed ? std::nullopt : std::optional(matrix(c.I, c.H));
    const QuantizedStack down = matrix(c.H, c.I);
    ASSERT_TRUE(ffn_decode_block_supported(r, a, nw, gate, up, down, c.mode)) << label;

    // The separate steps, as a decoder layer builds them.
    auto product = [&](const Array& x, const QuantizedStack& m) {
      return quantized_matmul(x, m.w, m.scales, m.biases, true, c.group, c.bits, c.mode);
    };
    const Array h = add(r, a);
    const Array n = fast::rms_norm(h, nw, kEps);
    Array g, u;
    if (c.packed) {
      const Array gu = product(n, gate);
      g = slice(gu, {0, 0, 0}, {1, 1, c.I});
      u = slice(gu, {0, 0, c.I}, {1, 1, 2 * c.I});
    } else {
      g = product(n, gate);
      u = product(n, *up);
    }
    const auto want = bytes(add(h, product(fast::silu_mul(g, u), down)));

    const int prev = set_num_threads(available_cpus());
    for (const int threads : {1, 3, available_cpus()}) {
      set_num_threads(threads);
      const Array out = ffn_decode_block(r, a, nw, kEps, gate, up, down, c.group, c.bits, c.mode);
      ASSERT_EQ(out.shape(), r.shape()) << label;
      ASSERT_EQ(out.dtype(), c.t) << label;
      EXPECT_EQ(bytes(out), want) << label << ", " << threads << " threads";
    }
    set_num_threads(prev);
  }
}

// What the node does not take is declined (the caller then builds the separate steps), and
// matrices that do not chain are refused with the op's name.
TEST(FfnDecodeBlock, DeclinesAndRefuses) {
  std::mt19937 rng(42);
  const int H = 128, I = 192;
  const Array r = random_array({1, 1, H}, Dtype::Bfloat16, rng);
  const Array a = random_array({1, 1, H}, Dtype::Bfloat16, rng);
  const Array nw = random_array({H}, Dtype::Bfloat16, rng);
  const QuantizedStack gate_up = quantized(random_array({2 * I, H}, Dtype::Bfloat16, rng), 64, 4, "affine");
  const QuantizedStack down = quantized(random_array({H, I}, Dtype::Bfloat16, rng), 64, 4, "affine");
  EXPECT_TRUE(ffn_decode_block_supported(r, a, nw, gate_up, std::nullopt, down, "affine"));
  // Two rows; a float32 norm weight (the norm's output would widen); float32 scales (the
  // products would widen); float16 values; a mode that is not one.
  EXPECT_FALSE(ffn_decode_block_supported(random_array({1, 2, H}, Dtype::Bfloat16, rng),
                                          random_array({1, 2, H}, Dtype::Bfloat16, rng), nw, gate_up, std::nullopt,
                                          down, "affine"));
  EXPECT_FALSE(ffn_decode_block_supported(r, a, astype(nw, Dtype::Float32), gate_up, std::nullopt, down, "affine"));
  QuantizedStack wide = gate_up;
  wide.scales = astype(gate_up.scales, Dtype::Float32);
  wide.biases = astype(*gate_up.biases, Dtype::Float32);
  QuantizedStack wide_down = down;
  wide_down.scales = astype(down.scales, Dtype::Float32);
  wide_down.biases = astype(*down.biases, Dtype::Float32);
  EXPECT_FALSE(ffn_decode_block_supported(r, a, nw, wide, std::nullopt, wide_down, "affine"));
  EXPECT_FALSE(ffn_decode_block_supported(astype(r, Dtype::Float16), astype(a, Dtype::Float16),
                                          astype(nw, Dtype::Float16), gate_up, std::nullopt, down, "affine"));
  EXPECT_FALSE(ffn_decode_block_supported(r, a, nw, gate_up, std::nullopt, down, "nonsense"));
  // A down matrix for another intermediate size.
  const QuantizedStack short_down = quantized(random_array({H, I - 64}, Dtype::Bfloat16, rng), 64, 4, "affine");
  EXPECT_EQ(error_of([&] { ffn_decode_block(r, a, nw, 1e-5f, gate_up, std::nullopt, short_down, 64, 4, "affine"); }),
            "[ffn_decode_block] residual (1,1,128), gate (384,16) and down (128,16) do not chain.");
}

}  // namespace
}  // namespace zo::array
