// The gated output norm's routes: which one runs under its kernel switches and in the exact
// scope, checked bit for bit against plain references of each route's
// rounding; each route against the function in double precision; and each row of a many-row
// call against the same row computed alone.
#include "model/linear_attention/conv_norm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "mlx_sys/error.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/fused_ops.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/switch_cell.h"
#include "model/fastpath/thread_scopes.h"
#include "model/layers/layer_test_util.h"

namespace zo::model::linear_attention {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

constexpr float kEps = 1e-6f;

using layers::testing::host;

// The float32 values rounded to `t` (the array library's cast).
std::vector<float> rounded(const std::vector<float>& v, MlxDtype t) {
  return host(ops::astype(MlxArray::from_f32_slice(v), t));
}

float silu_reference(float g) { return g / (1.0f + std::exp(-g)); }

// The bit patterns of a result's values (float32 holds every bfloat16 and float16 value
// exactly), so that a signed zero or a NaN compares as itself.
std::vector<uint32_t> bits(const std::vector<float>& v) {
  std::vector<uint32_t> out(v.size());
  std::memcpy(out.data(), v.data(), v.size() * sizeof(float));
  return out;
}
std::vector<uint32_t> bits(const MlxArray& a) { return bits(host(a)); }

struct Inputs {
  MlxArray hidden, gate, weight;
  std::vector<float> x, g, w;  // the values the arrays hold
  int32_t head_dim;
  int32_t rows;  // element count / HeadDim
};

Inputs wrap(MlxArray hidden, MlxArray gate, MlxArray weight) {
  const int32_t d = hidden.shape().back();
  Inputs in{std::move(hidden), std::move(gate), std::move(weight), {}, {}, {}, d, 0};
  in.x = host(in.hidden);
  in.g = host(in.gate);
  in.w = host(in.weight);
  in.rows = static_cast<int32_t>(in.x.size() / static_cast<size_t>(d));
  return in;
}

// hidden and gate of `shape` (the last dimension is HeadDim), weight [HeadDim], all of type t.
Inputs make_inputs(MlxDtype t, const std::vector<int32_t>& shape, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f), pos(0.5f, 1.5f);
  const int32_t head_dim = shape.back();
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  std::vector<float> x(n), g(n), w(static_cast<size_t>(head_dim));
  for (float& v : x) v = u(rng);
  for (float& v : g) v = 3.0f * u(rng);
  for (float& v : w) v = pos(rng);
  g[1] = -100.0f;  // exp(100) overflows: the product is a signed zero, never NaN
  auto arr = [&](const std::vector<float>& v, const std::vector<int32_t>& s) {
    return ops::astype(ops::reshape(MlxArray::from_f32_slice(v), s), t);
  };
  return wrap(arr(x, shape), arr(g, shape), arr(w, {head_dim}));
}

// Three tokens of two heads.
Inputs make_inputs(MlxDtype t, int32_t head_dim, uint32_t seed) { return make_inputs(t, {1, 3, 2, head_dim}, seed); }

// One pass per row: the 256-slot tree sum of x², then silu(g) · x · inv · w, one rounding.
std::vector<float> full_gate_reference(const Inputs& in, MlxDtype t) {
  const int32_t d = in.head_dim;
  std::vector<float> out(in.x.size());
  for (int32_t r = 0; r < in.rows; ++r) {
    float slots[256];
    for (int32_t lane = 0; lane < 256; ++lane) {
      const float v = lane < d ? in.x[size_t(r) * d + lane] : 0.0f;
      slots[lane] = v * v;
    }
    for (int32_t stride = 128; stride > 0; stride /= 2) {
      for (int32_t lane = 0; lane < stride; ++lane) slots[lane] += slots[lane + stride];
    }
    const float inv = 1.0f / std::sqrt(slots[0] / float(d) + kEps);
    for (int32_t j = 0; j < d; ++j) {
      const size_t i = size_t(r) * d + j;
      out[i] = silu_reference(in.g[i]) * in.x[i] * inv * in.w[j];
    }
  }
  return rounded(out, t);
}

// The normalised value rounded to its type first, then silu(g) · n, one rounding.
std::vector<float> gate_reference(const Inputs& in, MlxDtype t) {
  const std::vector<float> n = host(mlx_sys::fast::rms_norm(in.hidden, &in.weight, kEps));
  std::vector<float> out(n.size());
  for (size_t i = 0; i < n.size(); ++i) out[i] = silu_reference(in.g[i]) * n[i];
  return rounded(out, t);
}

// The composed operations: the fast RMS norm, the library's fused SiLU-multiply in float32.
std::vector<float> composed_reference(const Inputs& in, MlxDtype t) {
  const MlxArray normed = mlx_sys::fast::rms_norm(in.hidden, &in.weight, kEps);
  return host(ops::astype(
      mlx_sys::ops::silu_mul(ops::astype(in.gate, MlxDtype::Float32), ops::astype(normed, MlxDtype::Float32)), t));
}

// The function itself in double precision.
std::vector<double> exact_values(const Inputs& in) {
  const int32_t d = in.head_dim;
  std::vector<double> out(in.x.size());
  for (int32_t r = 0; r < in.rows; ++r) {
    double ss = 0;
    for (int32_t j = 0; j < d; ++j) ss += double(in.x[size_t(r) * d + j]) * in.x[size_t(r) * d + j];
    const double inv = 1 / std::sqrt(ss / d + kEps);
    for (int32_t j = 0; j < d; ++j) {
      const size_t i = size_t(r) * d + j;
      const double g = in.g[i];
      out[i] = g / (1 + std::exp(-g)) * in.x[i] * inv * in.w[j];
    }
  }
  return out;
}

enum class Route { kFullGate, kGate, kComposed };

struct Case {
  const char* name;
  std::vector<std::pair<const char*, const char*>> env;
  bool exact;
  bool full_gate;
  MlxDtype dtype;
  int32_t head_dim;
  Route expected;
};

std::vector<float> reference(Route r, const Inputs& in, MlxDtype t) {
  switch (r) {
    case Route::kFullGate: return full_gate_reference(in, t);
    case Route::kGate: return gate_reference(in, t);
    case Route::kComposed: return composed_reference(in, t);
  }
  return {};
}

class GatedNorm : public ::testing::Test {
 protected:
  void SetUp() override { fastpath::reset_switch_cells_for_testing(); }
  void TearDown() override { fastpath::reset_switch_cells_for_testing(); }
};

TEST_F(GatedNorm, EachSwitchPicksItsRoute) {
  constexpr const char* kGateSwitch = "ZO_MLX_LINEAR_ATTENTION_RMS_NORM_GATE_METAL";
  constexpr const char* kExactKernels = "ZO_MLX_EXACT_RMS_GATE_METAL";
  const MlxDtype bf = MlxDtype::Bfloat16, f32 = MlxDtype::Float32, f16 = MlxDtype::Float16;
  const std::vector<Case> cases = {
      {"full gate, defaults", {}, false, true, bf, 64, Route::kFullGate},
      {"full gate, float16", {}, false, true, f16, 64, Route::kFullGate},
      {"full gate, HeadDim 256", {}, false, true, bf, 256, Route::kFullGate},
      {"full gate, HeadDim 257 normalises first", {}, false, true, bf, 257, Route::kGate},
      {"full gate, kernels off", {{kGateSwitch, "0"}}, false, true, bf, 64, Route::kComposed},
      {"gate, defaults", {}, false, false, f32, 64, Route::kGate},
      {"gate, kernels off", {{kGateSwitch, "0"}}, false, false, f32, 64, Route::kComposed},
      // The exact scope takes the fused native norm, SiLU and product: the composed rounding,
      // whatever the flag; ZO_MLX_EXACT_RMS_GATE_METAL gives it the kernels back.
      {"exact scope, full gate", {}, true, true, bf, 64, Route::kComposed},
      {"exact scope, gate", {}, true, false, f32, 64, Route::kComposed},
      {"exact scope, float16", {}, true, true, f16, 64, Route::kComposed},
      {"exact scope, kernels off", {{kGateSwitch, "0"}}, true, true, bf, 64, Route::kComposed},
      {"exact scope with its kernels, full gate", {{kExactKernels, "1"}}, true, true, bf, 64, Route::kFullGate},
      {"exact scope with its kernels, gate", {{kExactKernels, "1"}}, true, false, f32, 64, Route::kGate},
      {"exact scope with its kernels, kernels off",
       {{kExactKernels, "1"}, {kGateSwitch, "0"}},
       true,
       true,
       bf,
       64,
       Route::kComposed},
      {"kernels for the exact scope, outside it", {{kExactKernels, "1"}}, false, true, bf, 64, Route::kFullGate},
      // No scope set on the thread: ZO_MLX_QWEN_LINEAR_MTP_EXACT decides.
      {"exact by the switch", {{"ZO_MLX_QWEN_LINEAR_MTP_EXACT", "1"}}, false, true, bf, 64, Route::kComposed},
      {"not exact by the switch", {{"ZO_MLX_QWEN_LINEAR_MTP_EXACT", "0"}}, false, true, bf, 64, Route::kFullGate},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<base::ScopedEnvOverride>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<base::ScopedEnvOverride>(name, value));
    fastpath::reset_switch_cells_for_testing();
    const Inputs in = make_inputs(c.dtype, c.head_dim, 7);
    std::optional<fastpath::ScopedQwenLinearMtpExact> scope;
    if (c.exact) scope.emplace(true);
    const MlxArray out = rms_norm_gated_with_full_gate_policy(in.hidden, in.gate, in.weight, c.full_gate, kEps);
    scope.reset();
    EXPECT_EQ(out.dtype(), c.dtype) << c.name;
    EXPECT_EQ(out.shape(), in.hidden.shape()) << c.name;
    const std::vector<float> got = host(out);
    EXPECT_EQ(bits(got), bits(reference(c.expected, in, c.dtype))) << c.name;
    // Every route computes the same function within one rounding of the element type.
    const std::vector<double> want = exact_values(in);
    const double tol = c.dtype == bf ? 1.6e-2 : c.dtype == f16 ? 2e-3 : 2e-5;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_FALSE(std::isnan(got[i])) << c.name << " at " << i;
      ASSERT_NEAR(got[i], want[i], tol * std::max(1.0, std::fabs(want[i]))) << c.name << " at " << i;
    }
    env.clear();
  }
}

// The exact scope's fused native norm is one operation of the thread's counter, whatever the
// gating flag; the call then goes through no other wrapper.
TEST_F(GatedNorm, TheFusedNativeNormCountsOneOperation) {
  struct CountCase {
    const char* name;
    bool full_gate;
    MlxDtype dtype;
  };
  const std::vector<CountCase> cases = {
      {"full gate, bfloat16", true, MlxDtype::Bfloat16},
      {"gate, float32", false, MlxDtype::Float32},
      {"full gate, float16", true, MlxDtype::Float16},
  };
  for (const CountCase& c : cases) {
    fastpath::reset_switch_cells_for_testing();
    const Inputs in = make_inputs(c.dtype, 64, 7);
    fastpath::ScopedQwenLinearMtpExact scope(true);
    const uint64_t before = mlx_sys::op_count::get();
    const MlxArray out = rms_norm_gated_with_full_gate_policy(in.hidden, in.gate, in.weight, c.full_gate, kEps);
    EXPECT_EQ(mlx_sys::op_count::get() - before, 1u) << c.name;
    EXPECT_EQ(bits(out), bits(composed_reference(in, c.dtype))) << c.name;
  }
}

// The routes are told apart by their rounding: the full-gate pass rounds once where the
// two-step route rounds the norm first, and the gate kernel's g / (1 + exp(−g)) differs in low
// bits from the library's g · sigmoid(g). Without that the table above would prove nothing.
TEST_F(GatedNorm, RoutesRoundDifferentlyOnTheTableData) {
  const Inputs bf = make_inputs(MlxDtype::Bfloat16, 64, 7);
  EXPECT_NE(full_gate_reference(bf, MlxDtype::Bfloat16), gate_reference(bf, MlxDtype::Bfloat16));
  EXPECT_NE(full_gate_reference(bf, MlxDtype::Bfloat16), composed_reference(bf, MlxDtype::Bfloat16));
  const Inputs f = make_inputs(MlxDtype::Float32, 64, 7);
  EXPECT_NE(gate_reference(f, MlxDtype::Float32), composed_reference(f, MlxDtype::Float32));
}

// Each kernel against the function in double precision, over HeadDims from 1 to the 256 lanes.
// The one-pass kernel rounds once, at the store: at most half a unit in the last place of the
// element type. The gate kernel takes the fast norm's two roundings (the normalised value,
// then times the weight) and its own. On top of that the float32 arithmetic (the 256-slot sum,
// exp, the division) may add a few float32 units.
TEST_F(GatedNorm, KernelsMatchTheFunctionInDoublePrecision) {
  struct KernelCase {
    bool full_gate;
    MlxDtype dtype;
    int32_t head_dim;
  };
  auto half_ulp = [](MlxDtype t) {
    return t == MlxDtype::Bfloat16 ? std::ldexp(1.0, -8) : t == MlxDtype::Float16 ? std::ldexp(1.0, -11) : 0.0;
  };
  auto smallest = [](MlxDtype t) {  // below this a result may flush to (signed) zero
    return t == MlxDtype::Float16 ? std::ldexp(1.0, -24) : 1e-37;
  };
  std::vector<KernelCase> cases;
  for (bool full_gate : {true, false}) {
    for (MlxDtype t : {MlxDtype::Bfloat16, MlxDtype::Float16, MlxDtype::Float32}) {
      for (int32_t d : {1, 7, 64, 128, 256}) cases.push_back({full_gate, t, d});
    }
  }
  for (const KernelCase& c : cases) {
    const std::string name = std::string(c.full_gate ? "full gate" : "gate") + " " +
                             (c.dtype == MlxDtype::Bfloat16  ? "bfloat16"
                              : c.dtype == MlxDtype::Float16 ? "float16"
                                                             : "float32") +
                             " HeadDim " + std::to_string(c.head_dim);
    const Inputs in = make_inputs(c.dtype, {1, 4, 3, c.head_dim}, 23);
    const std::vector<float> got =
        host(rms_norm_gated_with_full_gate_policy(in.hidden, in.gate, in.weight, c.full_gate, kEps));
    const std::vector<double> want = exact_values(in);
    const double roundings = c.full_gate ? 1 : 3;
    const double rel = roundings * half_ulp(c.dtype) * 1.01 + 4e-6;
    ASSERT_EQ(got.size(), want.size()) << name;
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_FALSE(std::isnan(got[i])) << name << " at " << i;
      ASSERT_NEAR(got[i], want[i], rel * std::fabs(want[i]) + smallest(c.dtype)) << name << " at " << i;
    }
  }
}

// A step of R rows (R requests, one token each) gives every row exactly the bits that row gets
// in a call of its own, on every route, also in the exact scope (a verify window of R tokens
// against single-token steps of that scope): no route's sums, blocking or rounding depend on the
// row count or on a row's place in the batch. A row of three heads of 40 (120 values, no multiple of a vector
// width) starts each row at another offset into vector blocks, and 64 such rows are enough for the kernels to split
// their rows between threads.
TEST_F(GatedNorm, EachRowOfAStepEqualsTheRowAlone) {
  struct RouteCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    bool exact;
    bool full_gate;
  };
  const std::vector<RouteCase> routes = {
      {"full gate", {}, false, true},
      {"gate", {}, false, false},
      {"composed", {{"ZO_MLX_LINEAR_ATTENTION_RMS_NORM_GATE_METAL", "0"}}, false, true},
      {"the exact scope", {}, true, true},
      {"the exact scope with its kernels, full gate", {{"ZO_MLX_EXACT_RMS_GATE_METAL", "1"}}, true, true},
      {"the exact scope with its kernels, gate", {{"ZO_MLX_EXACT_RMS_GATE_METAL", "1"}}, true, false},
  };
  constexpr int32_t kHeads = 3, kHeadDim = 40;
  for (const RouteCase& route : routes) {
    std::vector<std::unique_ptr<base::ScopedEnvOverride>> env;
    for (const auto& [name, value] : route.env) env.push_back(std::make_unique<base::ScopedEnvOverride>(name, value));
    fastpath::reset_switch_cells_for_testing();
    for (MlxDtype t : {MlxDtype::Bfloat16, MlxDtype::Float32}) {
      for (int32_t rows : {1, 2, 3, 6, 17, 64}) {
        const std::string name = std::string(route.name) + (t == MlxDtype::Bfloat16 ? " bfloat16 " : " float32 ") +
                                 std::to_string(rows) + " rows";
        const Inputs in = make_inputs(t, {rows, 1, kHeads, kHeadDim}, 31 + static_cast<uint32_t>(rows));
        std::optional<fastpath::ScopedQwenLinearMtpExact> scope;
        if (route.exact) scope.emplace(true);
        const std::vector<uint32_t> step =
            bits(rms_norm_gated_with_full_gate_policy(in.hidden, in.gate, in.weight, route.full_gate, kEps));
        const size_t per_row = static_cast<size_t>(kHeads * kHeadDim);
        ASSERT_EQ(step.size(), per_row * static_cast<size_t>(rows)) << name;
        for (int32_t r = 0; r < rows; ++r) {
          // The row as a request of its own would hold it: a fresh [1, 1, heads, HeadDim] array.
          const std::vector<float> hx(in.x.begin() + r * per_row, in.x.begin() + (r + 1) * per_row);
          const std::vector<float> hg(in.g.begin() + r * per_row, in.g.begin() + (r + 1) * per_row);
          const std::vector<int32_t> one{1, 1, kHeads, kHeadDim};
          const MlxArray x = ops::astype(ops::reshape(MlxArray::from_f32_slice(hx), one), t);
          const MlxArray g = ops::astype(ops::reshape(MlxArray::from_f32_slice(hg), one), t);
          const std::vector<uint32_t> alone =
              bits(rms_norm_gated_with_full_gate_policy(x, g, in.weight, route.full_gate, kEps));
          const std::vector<uint32_t> in_step(step.begin() + r * per_row, step.begin() + (r + 1) * per_row);
          ASSERT_EQ(in_step, alone) << name << ", row " << r;
        }
      }
    }
    env.clear();
  }
}

}  // namespace
}  // namespace zo::model::linear_attention
