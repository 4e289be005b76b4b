// The dequantised-dense prefill route of the projection: when it runs under its two switches
// and the layer's family flag, and what it computes.
#include "model/layers/prefill_dequant.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/env.h"
#include "mlx_sys/quantized.h"
#include "model/fastpath/switch_cell.h"
#include "model/layers/layer_scopes.h"
#include "model/layers/layer_test_util.h"
#include "model/layers/projection.h"

namespace zo::model::layers {
namespace {

using namespace testing;

constexpr const char* kMode = "ZO_MLX_QWEN_PREFILL_DEQUANT_DENSE";
constexpr const char* kMinSeq = "ZO_MLX_QWEN_PREFILL_DEQUANT_DENSE_MIN_SEQ";

// One row of the routing table; mode and min_seq are the raw texts given to the two environment
// switches.
struct Case {
  const char* name;
  const char* mode;
  const char* min_seq;
  bool family;
  int32_t rows;
  bool dense;  // the product is the one by the dequantised weight
};

// Resets the switch cells on both sides of each test, so that values read under one test's
// overrides do not carry into the next.
class PrefillDequant : public ::testing::Test {
 protected:
  void SetUp() override { fastpath::reset_switch_cells_for_testing(); }
  void TearDown() override { fastpath::reset_switch_cells_for_testing(); }
};

TEST_F(PrefillDequant, SwitchesFamilyAndRowsPickTheRoute) {
  std::mt19937 rng(71);
  const QuantArrays q = random_quant(24, 64, 64, 4, MlxDtype::Bfloat16, rng);
  // Group size, bits and mode stay as dense() leaves them. The expected products below pass 64, 4
  // and affine explicitly, so the comparison relies on the two agreeing.
  QuantizedWeight w = QuantizedWeight::dense(q.w);
  w.scales = q.scales;
  w.biases = q.biases;
  w.bias = random_array({24}, MlxDtype::Bfloat16, rng);
  // The row cases sit on both sides of each bound: with a least count of 8, 7 rows stay quantised
  // and 8 go dense; with a least count of 1, the floor of 2 still keeps one row quantised and lets
  // two through.
  const std::vector<Case> cases = {
      {"cached", "1", "8", true, 16, true},
      {"transient", "Transient", "8", true, 16, true},
      {"off", "0", "8", true, 16, false},
      {"other family", "1", "8", false, 16, false},
      {"below the least rows", "1", "8", true, 7, false},
      {"at the least rows", "1", "8", true, 8, true},
      {"one row never", "1", "1", true, 1, false},
      {"two rows at least", "1", "1", true, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::ScopedEnvOverride mode(kMode, std::string(c.mode));
    base::ScopedEnvOverride min_seq(kMinSeq, std::string(c.min_seq));
    // Has to follow both overrides, so that the projection below reads this case's texts and not
    // the previous case's values.
    fastpath::reset_switch_cells_for_testing();
    const MlxArray x = random_array({1, c.rows, 64}, MlxDtype::Bfloat16, rng);
    std::vector<float> got;
    {
      ScopedLayerFlag family(LayerFlag::kQwenPrefillDequantDenseFamily, c.family);
      // With batch_invariant false the call skips the per-row handling, which would bypass the
      // dequantised copy, and reaches the route choice directly.
      got = host(qw_with_policy(x, w, false, QmmRows::kAlone));
    }
    const MlxArray dense_t = ops::transpose(
        ops::dequantize_with_mode(q.w, q.scales, &q.biases, 64, 4, mlx_sys::QuantMode::Affine, MlxDtype::Bfloat16),
        {1, 0});
    const std::vector<float> by_dense = host(ops::add(ops::matmul(x, dense_t), *w.bias));
    const std::vector<float> quantised =
        host(ops::add(ops::quantized_matmul_with_mode(x, q.w, q.scales, &q.biases, 64, 4, mlx_sys::QuantMode::Affine,
                                                      QmmRows::kAlone),
                      *w.bias));
    // The route is recognised only by its exact output, so the case proves nothing unless the two
    // reference results differ somewhere.
    ASSERT_NE(by_dense, quantised) << "the two routes must round differently";
    EXPECT_EQ(got, c.dense ? by_dense : quantised);
  }
}

// Cached mode builds one evaluated copy per weight and thread; transient mode a new one per call.
TEST_F(PrefillDequant, CachedModeKeepsOneCopyPerWeight) {
  std::mt19937 rng(73);
  const QuantArrays q = random_quant(8, 64, 64, 4, MlxDtype::Bfloat16, rng);
  QuantizedWeight w = QuantizedWeight::dense(q.w);
  w.scales = q.scales;
  w.biases = q.biases;
  QuantizedWeight other = w;
  // Adding zeros gives equal values in a separate array, so this record differs from w in both its
  // address and its weight identity.
  other.weight = ops::add(q.w, ops::zeros(q.w.shape(), q.w.dtype()));
  for (const char* mode : {"1", "transient"}) {
    SCOPED_TRACE(mode);
    base::ScopedEnvOverride env(kMode, std::string(mode));
    fastpath::reset_switch_cells_for_testing();
    // All three results stay alive until the comparisons are done, so a freed array's address
    // cannot turn up again as another's identity.
    const std::optional<MlxArray> a = prefill_dequant_weight_t(w);
    const std::optional<MlxArray> b = prefill_dequant_weight_t(w);
    const std::optional<MlxArray> c = prefill_dequant_weight_t(other);
    ASSERT_TRUE(a && b && c);
    // The 8 by 64 weight comes back transposed, with inputs first.
    EXPECT_EQ(a->shape(), (std::vector<int32_t>{64, 8}));
    EXPECT_EQ(a->identity() == b->identity(), std::string(mode) == "1");
    EXPECT_NE(a->identity(), c->identity());
    EXPECT_EQ(host(*a), host(*c));
  }
  base::ScopedEnvOverride off(kMode, std::string("0"));
  fastpath::reset_switch_cells_for_testing();
  // The weight still has its scales, so the empty result comes from the mode alone, even though
  // the cached pass stored a copy for it.
  EXPECT_FALSE(prefill_dequant_weight_t(w).has_value());
}

}  // namespace
}  // namespace zo::model::layers
