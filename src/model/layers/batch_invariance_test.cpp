// Batch invariance of the projections: the same row projected alone and among up to seven other
// rows gives bit-identical output, for every weight kind the layers project through, with and
// without the batch-invariant request and inside the exact scope of verify windows. Exact
// verification and the batched decode session rely on it.
#include <gtest/gtest.h>

#include "model/fastpath/thread_scopes.h"
#include "model/layers/layer_test_util.h"
#include "model/layers/projection.h"

namespace zo::model::layers {
namespace {

using namespace testing;

struct InvariantWeight {
  const char* name;
  QuantizedWeight w;
};

std::vector<InvariantWeight> invariant_weights(MlxDtype t, int32_t n, int32_t k, std::mt19937& rng) {
  std::vector<InvariantWeight> out;
  for (int bits : {4, 8}) {
    QuantArrays q = random_quant(n, k, 64, bits, t, rng);
    QuantizedWeight w = QuantizedWeight::dense(q.w);
    w.scales = q.scales;
    w.biases = q.biases;
    w.bits = bits;
    out.push_back({bits == 4 ? "affine4" : "affine8", w});
  }
  // Packed words with uint8 exponent scales, group 32 and no biases: read as MXFP4.
  std::vector<MlxArray> fp4 = ops::quantize(random_array({n, k}, t, rng), 32, 4);
  QuantizedWeight mx = QuantizedWeight::dense(fp4.at(0));
  mx.scales = ops::astype(fp4.at(1), MlxDtype::Uint8);
  mx.group_size = 32;
  mx.bits = 4;
  out.push_back({"mxfp4", mx});
  out.push_back({"dense", QuantizedWeight::dense(random_array({n, k}, t, rng))});
  return out;
}

TEST(BatchInvarianceTest, RowsProjectAloneAsTheyDoAmongOthers) {
  std::mt19937 rng(71);
  const int32_t n = 96, k = 512;
  for (MlxDtype t : {MlxDtype::Bfloat16, MlxDtype::Float32}) {
    for (const InvariantWeight& c : invariant_weights(t, n, k, rng)) {
      const MlxArray x = random_array({1, 8, k}, t, rng);
      for (int exact = 0; exact < 2; ++exact) {
        std::optional<fastpath::ScopedQwenLinearMtpExact> scope;
        if (exact) scope.emplace(true);
        for (bool invariant : {false, true}) {
          std::vector<std::vector<float>> alone;
          for (int32_t r = 0; r < 8; ++r) {
            const MlxArray row = ops::contiguous(ops::slice(x, {0, r, 0}, {1, r + 1, k}, {1, 1, 1}));
            alone.push_back(host(qw_with_policy(row, c.w, invariant, QmmRows::kAlone)));
          }
          for (int32_t rows = 2; rows <= 8; ++rows) {
            const MlxArray group = ops::contiguous(ops::slice(x, {0, 0, 0}, {1, rows, k}, {1, 1, 1}));
            const std::vector<float> got = host(qw_with_policy(group, c.w, invariant, QmmRows::kAlone));
            for (int32_t r = 0; r < rows; ++r) {
              const std::vector<float> row(got.begin() + r * n, got.begin() + (r + 1) * n);
              EXPECT_EQ(row, alone[r]) << c.name << " " << mlx_sys::debug_name(t) << " rows " << rows << " row " << r
                                       << " invariant " << invariant << " exact " << exact;
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace zo::model::layers
