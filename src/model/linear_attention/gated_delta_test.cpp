/*
 * Checks the gated-delta routines against a plain double-precision recurrence and against each
 * other, then the causal convolution and the gated RMS norm against hand-worked values. Random
 * host vectors are turned into arrays, run through a kernel and read back as doubles. Comparison
 * with the reference uses a tolerance, because precision differs. Comparison between kernel routes
 * uses exact equality, because a sequence split anywhere must give the same bits. The remaining
 * tests pin which windows are declined with an empty result and which head geometries are fatal.
 */
#include "model/linear_attention/gated_delta.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "base/check.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/linear_attention/conv_norm.h"

namespace zo::model::linear_attention {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

// Host-side inputs, flattened row-major in the shapes the kernel takes, so the reference can index
// them directly and arrays_of only has to reshape.
struct GdInputs {
  int b, t, hk, dk, hv, dv;
  std::vector<float> q, k, v, a_log, a, dt, beta_raw, state;
};

// One generator feeds all the fills in turn, so a seed fixes the whole set. Reordering the fills
// or changing an earlier size changes every later value. Each scale bounds its values to [-scale,
// scale).
GdInputs random_gd_inputs(int b, int t, int hk, int dk, int hv, int dv, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  GdInputs in{b, t, hk, dk, hv, dv, {}, {}, {}, {}, {}, {}, {}, {}};
  auto fill = [&](std::vector<float>& v, size_t n, float scale) {
    v.resize(n);
    for (float& x : v) x = u(rng) * scale;
  };
  fill(in.q, size_t(b) * t * hk * dk, 0.2f);
  fill(in.k, size_t(b) * t * hk * dk, 0.2f);
  fill(in.v, size_t(b) * t * hv * dv, 1.0f);
  fill(in.a_log, hv, 1.0f);
  fill(in.a, size_t(b) * t * hv, 2.0f);
  fill(in.dt, hv, 1.0f);
  fill(in.beta_raw, size_t(b) * t * hv, 3.0f);
  fill(in.state, size_t(b) * hv * dv * dk, 0.5f);
  // The bias added to this entry lies in [-1, 1), so the sum is at least 24 and stays past the cut
  // at 20. The other entries sum to less than 3 in magnitude and take the log1p branch.
  in.a[0] = 25.0f;  // the linear branch of softplus
  return in;
}

// The element count must equal the product of the shape, since this only reshapes a flat array.
MlxArray f32_array(const std::vector<float>& v, std::vector<int32_t> shape) {
  return ops::reshape(MlxArray::from_f32_slice(v), shape);
}

// Widening bfloat16 to float32 and then to double loses nothing, so equal results here mean equal
// array values. Arrays are lazy, so the eval must come before the data is read.
std::vector<double> doubles_of(const MlxArray& a) {
  MlxArray f = a.dtype() == MlxDtype::Float32 ? a : ops::astype(a, MlxDtype::Float32);
  mlx_sys::eval({&f});
  auto s = f.data_f32();
  return {s.begin(), s.end()};
}

// The recurrence in double precision: (y, final state).
std::pair<std::vector<double>, std::vector<double>> gd_reference(const GdInputs& in) {
  // The state is copied and then updated in place, token after token, so the token loop must run
  // in ascending order.
  std::vector<double> s(in.state.begin(), in.state.end()), y(size_t(in.b) * in.t * in.hv * in.dv);
  for (int bb = 0; bb < in.b; ++bb) {
    for (int t = 0; t < in.t; ++t) {
      for (int h = 0; h < in.hv; ++h) {
        // Consecutive value heads share a key head: with hv = 4 and hk = 2, heads 0 and 1 read key
        // head 0, and heads 2 and 3 read key head 1.
        const int g = h / (in.hv / in.hk);
        const size_t bt = size_t(bb) * in.t + t;
        const double x = double(in.a[bt * in.hv + h]) + in.dt[h];
        const double sp = x > 20 ? x : std::log1p(std::exp(x));
        const double gamma = std::exp(-std::exp(double(in.a_log[h])) * sp);
        const double beta = 1.0 / (1.0 + std::exp(-double(in.beta_raw[bt * in.hv + h])));
        const float* q = &in.q[(bt * in.hk + g) * in.dk];
        const float* k = &in.k[(bt * in.hk + g) * in.dk];
        for (int j = 0; j < in.dv; ++j) {
          double* row = &s[((size_t(bb) * in.hv + h) * in.dv + j) * in.dk];
          double kv = 0;
          // Decays the row in place while taking its product with k, so delta is measured against
          // the decayed state, not the one carried in.
          for (int i = 0; i < in.dk; ++i) kv += (row[i] *= gamma) * k[i];
          const double delta = (in.v[(bt * in.hv + h) * in.dv + j] - kv) * beta;
          double out = 0;
          // Each element is updated before it is multiplied by q, so the output of a token already
          // includes that token's own write to the state.
          for (int i = 0; i < in.dk; ++i) out += (row[i] += delta * k[i]) * q[i];
          y[(bt * in.hv + h) * in.dv + j] = out;
        }
      }
    }
  }
  return {y, s};
}

struct GdArrays {
  MlxArray q, k, v, a_log, a, dt, b, state;
};
// Only q, k, v and the two per-token gate inputs take the activation type; a_log, dt and the state
// stay float32, as the kernel's contract asks.
GdArrays arrays_of(const GdInputs& in, MlxDtype act) {
  auto cast = [&](MlxArray x) { return act == MlxDtype::Float32 ? x : ops::astype(x, act); };
  return {cast(f32_array(in.q, {in.b, in.t, in.hk, in.dk})), cast(f32_array(in.k, {in.b, in.t, in.hk, in.dk})),
          cast(f32_array(in.v, {in.b, in.t, in.hv, in.dv})), f32_array(in.a_log, {in.hv}),
          cast(f32_array(in.a, {in.b, in.t, in.hv})),        f32_array(in.dt, {in.hv}),
          cast(f32_array(in.beta_raw, {in.b, in.t, in.hv})), f32_array(in.state, {in.b, in.hv, in.dv, in.dk})};
}

// A size mismatch is recorded as a test failure without stopping, and the loop then covers only
// the common length, so neither vector is read past its end.
double max_abs_diff(const std::vector<double>& a, const std::vector<double>& b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

TEST(GatedDeltaKernel, MatchesThePlainRecurrence) {
  struct Case {
    const char* name;
    int b, t, hk, dk, hv, dv;
  };
  // The cases vary the value-to-key head ratio (2, 3, 1 and 2) and take dk through 32, 64 and 96,
  // all multiples of 32 as the kernel requires.
  for (const Case& c : {Case{"decode", 1, 1, 2, 32, 4, 16}, Case{"prefill", 1, 9, 1, 64, 3, 32},
                        Case{"batch", 2, 5, 2, 32, 2, 8}, Case{"dk96", 1, 4, 1, 96, 2, 8}}) {
    const GdInputs in = random_gd_inputs(c.b, c.t, c.hk, c.dk, c.hv, c.dv, 7);
    const auto [want_y, want_s] = gd_reference(in);
    const GdArrays a = arrays_of(in, MlxDtype::Float32);
    auto [y, s] = gated_delta_kernel(a.q, a.k, a.v, a.a_log, a.a, a.dt, a.b, a.state);
    EXPECT_EQ(y.shape(), (std::vector<int32_t>{c.b, c.t, c.hv, c.dv})) << c.name;
    EXPECT_EQ(s.dtype(), MlxDtype::Float32) << c.name;
    EXPECT_LT(max_abs_diff(doubles_of(y), want_y), 1e-4) << c.name;
    EXPECT_LT(max_abs_diff(doubles_of(s), want_s), 1e-4) << c.name;
  }
}

// The output keeps the activation type; the state stays float32.
TEST(GatedDeltaKernel, Bfloat16ActivationsKeepAFloat32State) {
  const GdInputs in = random_gd_inputs(1, 6, 2, 32, 4, 8, 3);
  const auto [want_y, want_s] = gd_reference(in);
  const GdArrays a = arrays_of(in, MlxDtype::Bfloat16);
  auto [y, s] = gated_delta_kernel(a.q, a.k, a.v, a.a_log, a.a, a.dt, a.b, a.state);
  EXPECT_EQ(y.dtype(), MlxDtype::Bfloat16);
  EXPECT_EQ(s.dtype(), MlxDtype::Float32);
  // The bound is far looser than in the float32 test because the kernel sees inputs rounded to
  // bfloat16, while the reference uses the unrounded values.
  EXPECT_LT(max_abs_diff(doubles_of(s), want_s), 0.05);
}

// Any split of a sequence (prefill chunks, decode steps, verify windows with a checkpoint)
// gives bit-identical outputs and states.
TEST(GatedDeltaKernel, SplittingTheSequenceIsExact) {
  const GdInputs in = random_gd_inputs(1, 4, 2, 32, 4, 16, 11);
  const GdArrays a = arrays_of(in, MlxDtype::Bfloat16);
  auto [y, s] = gated_delta_kernel(a.q, a.k, a.v, a.a_log, a.a, a.dt, a.b, a.state);
  // Carries the state from one single-token call to the next; starting each call from a.state
  // would drop the earlier tokens.
  MlxArray st = a.state;
  std::vector<double> ys;
  std::optional<MlxArray> after_first;
  for (int i = 0; i < 4; ++i) {
    auto [yi, si] = gated_delta_kernel(slice_seq_row_4d(a.q, i), slice_seq_row_4d(a.k, i), slice_seq_row_4d(a.v, i),
                                       a.a_log, slice_seq_row_3d(a.a, i), a.dt, slice_seq_row_3d(a.b, i), st);
    // With a batch of one, appending the tokens' outputs in order reproduces the flat [1, T, Hv,
    // Dv] layout of the whole-sequence output.
    for (double d : doubles_of(yi)) ys.push_back(d);
    st = si;
    // Kept for the window kernel's checkpoint, which must equal the state after token 0 alone.
    if (i == 0) after_first = si;
  }
  EXPECT_EQ(doubles_of(st), doubles_of(s));
  EXPECT_EQ(ys, doubles_of(y));
  auto seq = gated_delta_decode_seq_kernel(a.q, a.k, a.v, a.a_log, a.a, a.dt, a.b, a.state);
  ASSERT_TRUE(seq);
  EXPECT_EQ(doubles_of(seq->y), doubles_of(y));
  EXPECT_EQ(doubles_of(seq->state), doubles_of(s));
  EXPECT_EQ(doubles_of(seq->checkpoint), doubles_of(*after_first));
}

// The tape of a window replays to the state after every prefix of it, bit for bit.
TEST(GatedDeltaKernel, TapeReplaysEveryPrefixExactly) {
  for (MlxDtype act : {MlxDtype::Float32, MlxDtype::Bfloat16}) {
    const GdInputs in = random_gd_inputs(1, 4, 2, 32, 4, 16, 13);
    const GdArrays a = arrays_of(in, act);
    auto taped = gated_delta_kernel_with_tape(a.q, a.k, a.v, a.a_log, a.a, a.dt, a.b, a.state);
    ASSERT_TRUE(taped);
    EXPECT_EQ(taped->tape.shape(), (std::vector<int32_t>{1, 4, 4, 16}));
    EXPECT_EQ(taped->tape.dtype(), MlxDtype::Float32);
    auto [y, s] = gated_delta_kernel(a.q, a.k, a.v, a.a_log, a.a, a.dt, a.b, a.state);
    EXPECT_EQ(doubles_of(taped->y), doubles_of(y));
    EXPECT_EQ(doubles_of(taped->state), doubles_of(s));
    MlxArray st = a.state;
    // The stepped state advances by one token per pass, while each replay starts again from the
    // initial state and covers the whole prefix.
    for (int steps = 1; steps <= 4; ++steps) {
      const int i = steps - 1;
      st = gated_delta_kernel(slice_seq_row_4d(a.q, i), slice_seq_row_4d(a.k, i), slice_seq_row_4d(a.v, i), a.a_log,
                              slice_seq_row_3d(a.a, i), a.dt, slice_seq_row_3d(a.b, i), st)
               .second;
      auto replayed = replay_gated_delta_tape(a.k, a.a_log, a.a, a.dt, taped->tape, a.state, steps);
      ASSERT_TRUE(replayed) << steps;
      EXPECT_EQ(doubles_of(*replayed), doubles_of(st)) << "steps " << steps;
    }
    // The window has four tokens, so 0 and 5 fall just outside the accepted 1 to 4 steps.
    EXPECT_FALSE(replay_gated_delta_tape(a.k, a.a_log, a.a, a.dt, taped->tape, a.state, 0));
    EXPECT_FALSE(replay_gated_delta_tape(a.k, a.a_log, a.a, a.dt, taped->tape, a.state, 5));
  }
  // A single token, a window longer than the verify window and a batch of two have no tape.
  for (auto [b, t] : {std::pair{1, 1}, std::pair{1, 5}, std::pair{2, 3}}) {
    const GdInputs in = random_gd_inputs(b, t, 1, 32, 2, 8, 2);
    const GdArrays a = arrays_of(in, MlxDtype::Float32);
    EXPECT_FALSE(gated_delta_kernel_with_tape(a.q, a.k, a.v, a.a_log, a.a, a.dt, a.b, a.state)) << b << " " << t;
  }
}

TEST(GatedDeltaKernel, DecodeSeqDeclinesWindowsItCannotServe) {
  struct Case {
    const char* name;
    int t, hk, dk, hv;
  };
  for (const Case& c :
       {Case{"longer than the verify window", 5, 1, 32, 2}, Case{"dk not a multiple of 32", 2, 1, 48, 2},
        Case{"value heads not a multiple", 2, 2, 32, 3}}) {
    // The value row count is fixed at 8, so a refusal can only come from the window length or the
    // head geometry.
    const GdInputs in = random_gd_inputs(1, c.t, c.hk, c.dk, c.hv, 8, 1);
    const GdArrays a = arrays_of(in, MlxDtype::Float32);
    EXPECT_FALSE(gated_delta_decode_seq_kernel(a.q, a.k, a.v, a.a_log, a.a, a.dt, a.b, a.state)) << c.name;
  }
  // Unlike the taped kernel, this one accepts a single token; the state after the first token is
  // then also the final state.
  const GdInputs one = random_gd_inputs(1, 1, 1, 32, 2, 8, 1);
  const GdArrays a = arrays_of(one, MlxDtype::Float32);
  auto r = gated_delta_decode_seq_kernel(a.q, a.k, a.v, a.a_log, a.a, a.dt, a.b, a.state);
  ASSERT_TRUE(r);
  EXPECT_EQ(doubles_of(r->checkpoint), doubles_of(r->state));
}

TEST(GatedDeltaKernel, UnsupportedHeadGeometryIsFatal) {
  struct Case {
    int hk, dk, hv;
    const char* message;
  };
  for (const Case& c :
       {Case{1, 48, 2, "gated_delta_kernel requires key_head_dim divisible by 32 (got 48)"},
        Case{4, 32, 6,
             "gated_delta_kernel requires num_value_heads to be a multiple of num_key_heads (got 6 value "
             "heads, 4 key heads)"}}) {
    const GdInputs in = random_gd_inputs(1, 2, c.hk, c.dk, c.hv, 8, 1);
    const GdArrays a = arrays_of(in, MlxDtype::Float32);
    try {
      // The result is not evaluated, so the check has to throw during the call itself. Reaching
      // the next line means that no check fired.
      gated_delta_kernel(a.q, a.k, a.v, a.a_log, a.a, a.dt, a.b, a.state);
      ADD_FAILURE() << c.message;
    } catch (const base::CheckFailure& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

// The convolution with no state sees K−1 zero rows in front; the new state is the last K−1
// input rows, zeros first when the input is shorter.
TEST(LinearAttentionConv, CausalConvolutionAndCarriedTail) {
  // The channel count is 2 * key heads * key dim + value heads * value dim, here 2 * 1 * 1 + 1 * 1
  // = 3.
  LinearAttentionConfig c;
  c.num_key_heads = 1;
  c.key_head_dim = 1;
  c.num_value_heads = 1;
  c.value_head_dim = 1;
  c.conv_kernel_dim = 3;                                           // C = 3 channels
  const std::vector<float> x{1, 2, 3, 4, 5, 6};                    // two tokens of three channels
  // Each row holds one channel's taps, oldest token first, so the last tap multiplies the current
  // token: 100 for channel 0.
  const std::vector<float> w{1, 10, 100, 2, 20, 200, 3, 30, 300};  // [C, K, 1]
  auto [out, state] =
      linear_attention_conv1d_pre_activation(c, f32_array(x, {1, 2, 3}), f32_array(w, {3, 3, 1}), std::nullopt);
  // Channel 0: token 0 = 100*1; token 1 = 10*1 + 100*4.
  EXPECT_EQ(doubles_of(out), (std::vector<double>{100, 400, 900, 410, 1040, 1890}));
  EXPECT_EQ(doubles_of(state), (std::vector<double>{1, 2, 3, 4, 5, 6}));
  auto [out2, state2] =
      linear_attention_conv1d_pre_activation(c, f32_array({7, 8, 9}, {1, 1, 3}), f32_array(w, {3, 3, 1}), state);
  // The carried rows stand in for the zero padding: channel 0 sees 1, 4 and 7 under taps 1, 10 and
  // 100, giving 741.
  EXPECT_EQ(doubles_of(out2), (std::vector<double>{1 + 40 + 700, 2 * 2 + 20 * 5 + 200 * 8, 3 * 3 + 30 * 6 + 300 * 9}));
  // Two rows are kept for K = 3, so token 0 drops out and the new token is appended.
  EXPECT_EQ(doubles_of(state2), (std::vector<double>{4, 5, 6, 7, 8, 9}));
  c.conv_kernel_dim = 4;
  const std::vector<float> w4(12, 1.0f);
  auto [o4, s4] = linear_attention_conv1d_pre_activation(c, f32_array({1, 2, 3}, {1, 1, 3}), f32_array(w4, {3, 4, 1}),
                                                         std::nullopt);
  // K = 4 needs three rows but only one token has arrived, so two zero rows come before it.
  EXPECT_EQ(doubles_of(s4), (std::vector<double>{0, 0, 0, 0, 0, 0, 1, 2, 3}));
}

TEST(LinearAttentionNorm, GatedNormIsSiluGateTimesRmsNorm) {
  // Gates of -30 and 0 drive silu to about zero and to exactly zero, so row 0 is almost wholly
  // suppressed while row 1 passes through.
  const std::vector<float> h{1, -2, 3, 0.5f}, g{-30, 0, 1, 2}, w{1, 2};
  MlxArray out = rms_norm_gated_with_full_gate_policy(f32_array(h, {1, 2, 2}), f32_array(g, {1, 2, 2}),
                                                      f32_array(w, {2}), true, 1e-6f);
  const std::vector<double> got = doubles_of(out);
  auto silu = [](double x) { return x / (1 + std::exp(-x)); };
  for (int row = 0; row < 2; ++row) {
    // The mean square is taken per row, with epsilon inside the root. Row 1 gives (9 + 0.25) / 2 =
    // 4.625, an inverse near 0.465, and so a first output of about 3 * 0.465 * 1 * 0.731 = 1.02.
    const double inv = 1 / std::sqrt((h[2 * row] * h[2 * row] + h[2 * row + 1] * h[2 * row + 1]) / 2.0 + 1e-6);
    for (int j = 0; j < 2; ++j) {
      EXPECT_NEAR(got[2 * row + j], h[2 * row + j] * inv * w[j] * silu(g[2 * row + j]), 1e-5) << row << " " << j;
    }
  }
}

}  // namespace
}  // namespace zo::model::linear_attention
