// The whole gated-delta mixer (input projections, causal convolution with the carried tail,
// SiLU, q/k norms and scales, the recurrence, the gated output norm and the output projection)
// against the plain computation in double precision, and the state it leaves in the cache
// whichever way the rows arrive: one prefill, prefill chunks, single decode steps, verify
// windows with a checkpoint after their first row.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/config/model_config.h"
#include "model/kv/kv_cache.h"
#include "model/linear_attention/core.h"
#include "model/linear_attention/inputs.h"
#include "model/weights/linear_attention_weights.h"
#include "model/weights/model_weights.h"

namespace zo::model::linear_attention {
namespace {
namespace layer_reference {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

// Hk = 2 key heads of 32, Hv = 4 value heads of 8 (two per key head), kernel 4.
constexpr int kHidden = 12, kHk = 2, kDk = 32, kHv = 4, kDv = 8, kK = 4;
constexpr int kN = kHv / kHk, kKeyDim = kHk * kDk, kValueDim = kHv * kDv, kConv = 2 * kKeyDim + kValueDim;
constexpr float kEps = 1e-6f;

using Matrix = std::vector<double>;  // row-major

struct RefWeights {
  Matrix qkv, z, a, b, out;  // [out, in]
  Matrix conv;               // [C, K]
  std::vector<double> dt_bias, a_log, norm;
};

std::vector<double> random_values(std::mt19937& rng, size_t n, double scale) {
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<double> v(n);
  for (double& x : v) x = static_cast<double>(static_cast<float>(u(rng) * scale));
  return v;
}

RefWeights random_weights(uint32_t seed) {
  std::mt19937 rng(seed);
  RefWeights w;
  w.qkv = random_values(rng, size_t(kConv) * kHidden, 0.5);
  w.z = random_values(rng, size_t(kValueDim) * kHidden, 0.5);
  w.a = random_values(rng, size_t(kHv) * kHidden, 0.8);
  w.b = random_values(rng, size_t(kHv) * kHidden, 0.8);
  w.out = random_values(rng, size_t(kHidden) * kValueDim, 0.3);
  w.conv = random_values(rng, size_t(kConv) * kK, 0.7);
  w.dt_bias = random_values(rng, kHv, 1.0);
  w.a_log = random_values(rng, kHv, 1.0);
  w.norm = random_values(rng, kDv, 1.0);
  for (double& x : w.norm) x += 1.0;
  return w;
}

MlxArray f32(const std::vector<double>& v, std::vector<int32_t> shape) {
  std::vector<float> f(v.begin(), v.end());
  return ops::reshape(MlxArray::from_f32_slice(f), shape);
}

std::vector<double> doubles_of(const MlxArray& a) {
  MlxArray f = a.dtype() == MlxDtype::Float32 ? a : ops::astype(a, MlxDtype::Float32);
  f = ops::contiguous(f);
  mlx_sys::eval({&f});
  auto s = f.data_f32();
  return {s.begin(), s.end()};
}

ModelConfig layer_config() {
  ModelConfig c;
  c.model_family = "qwen3_5";
  c.rms_norm_eps = kEps;
  LinearAttentionConfig la;
  la.full_attention_interval = 4;
  la.num_value_heads = kHv;
  la.num_key_heads = kHk;
  la.key_head_dim = kDk;
  la.value_head_dim = kDv;
  la.conv_kernel_dim = kK;
  la.key_scale = 1.0f / std::sqrt(static_cast<float>(kDk));
  la.key_scale_squared = la.key_scale * la.key_scale;
  c.linear_attention = la;
  return c;
}

// Rows [first, first + count) of a row-major matrix with `cols` columns.
void append_rows(Matrix& dst, const Matrix& src, int first, int count, int cols) {
  dst.insert(dst.end(), src.begin() + size_t(first) * cols, src.begin() + size_t(first + count) * cols);
}

// The layer record: split projections, or the packed per-key-head layout (q, k, v, z of each
// key head; b then a of each key head).
LayerWeights layer_weights(const RefWeights& r, bool packed) {
  auto la = std::make_shared<LinearAttentionWeights>();
  if (packed) {
    Matrix qkvz, ba;
    for (int g = 0; g < kHk; ++g) {
      append_rows(qkvz, r.qkv, g * kDk, kDk, kHidden);
      append_rows(qkvz, r.qkv, kKeyDim + g * kDk, kDk, kHidden);
      append_rows(qkvz, r.qkv, 2 * kKeyDim + g * kN * kDv, kN * kDv, kHidden);
      append_rows(qkvz, r.z, g * kN * kDv, kN * kDv, kHidden);
    }
    for (int g = 0; g < kHk; ++g) {
      append_rows(ba, r.b, g * kN, kN, kHidden);
      append_rows(ba, r.a, g * kN, kN, kHidden);
    }
    la->in_proj_qkvz = QuantizedWeight::dense(f32(qkvz, {2 * kHk * (kDk + kN * kDv), kHidden}));
    la->in_proj_ba = QuantizedWeight::dense(f32(ba, {2 * kHv, kHidden}));
  } else {
    la->in_proj_qkv = QuantizedWeight::dense(f32(r.qkv, {kConv, kHidden}));
    la->in_proj_z = QuantizedWeight::dense(f32(r.z, {kValueDim, kHidden}));
    la->in_proj_a = QuantizedWeight::dense(f32(r.a, {kHv, kHidden}));
    la->in_proj_b = QuantizedWeight::dense(f32(r.b, {kHv, kHidden}));
  }
  la->conv1d_weight = f32(r.conv, {kConv, kK, 1});
  la->dt_bias = f32(r.dt_bias, {kHv});
  la->a_log = f32(r.a_log, {kHv});
  la->norm = f32(r.norm, {kDv});
  la->out_proj = QuantizedWeight::dense(f32(r.out, {kHidden, kValueDim}));
  LayerWeights l;
  l.attn_norm = f32(std::vector<double>(kHidden, 1.0), {kHidden});
  l.ffn_norm = l.attn_norm;
  l.linear_attention = std::move(la);
  return l;
}

// The running state of the plain computation.
struct RefState {
  Matrix conv = Matrix(size_t(kK - 1) * kConv, 0.0);  // raw rows, oldest first
  Matrix rec = Matrix(size_t(kHv) * kDv * kDk, 0.0);  // [Hv, Dv, Dk]
};

double silu(double x) { return x / (1.0 + std::exp(-x)); }

// One token through the mixer: the output row [hidden]; the state advances.
std::vector<double> reference_token(const RefWeights& w, const std::vector<double>& x, RefState& st) {
  auto project = [&](const Matrix& m, int rows) {
    std::vector<double> o(rows, 0.0);
    for (int r = 0; r < rows; ++r)
      for (int i = 0; i < kHidden; ++i) o[r] += m[size_t(r) * kHidden + i] * x[i];
    return o;
  };
  const std::vector<double> qkv = project(w.qkv, kConv), z = project(w.z, kValueDim), a = project(w.a, kHv),
                            b = project(w.b, kHv);
  // Causal depthwise convolution: tap K-1 is the current token, taps 0..K-2 the tail.
  std::vector<double> act(kConv);
  for (int c = 0; c < kConv; ++c) {
    double acc = w.conv[size_t(c) * kK + (kK - 1)] * qkv[c];
    for (int t = 0; t < kK - 1; ++t) acc += w.conv[size_t(c) * kK + t] * st.conv[size_t(t) * kConv + c];
    act[c] = silu(acc);
  }
  for (int t = 0; t + 1 < kK - 1; ++t)
    for (int c = 0; c < kConv; ++c) st.conv[size_t(t) * kConv + c] = st.conv[size_t(t + 1) * kConv + c];
  for (int c = 0; c < kConv; ++c) st.conv[size_t(kK - 2) * kConv + c] = qkv[c];
  // q and k: weightless RMS norm per head, times 1/Dk and Dk^-1/2.
  auto normed_head = [&](int offset, double scale) {
    double ss = 0;
    for (int i = 0; i < kDk; ++i) ss += act[offset + i] * act[offset + i];
    const double inv = 1.0 / std::sqrt(ss / kDk + kEps);
    std::vector<double> o(kDk);
    for (int i = 0; i < kDk; ++i) o[i] = act[offset + i] * inv * scale;
    return o;
  };
  std::vector<double> y(kValueDim);
  for (int h = 0; h < kHv; ++h) {
    const int g = h / kN;
    const std::vector<double> q = normed_head(g * kDk, 1.0 / kDk);
    const std::vector<double> k = normed_head(kKeyDim + g * kDk, 1.0 / std::sqrt(double(kDk)));
    const double xa = a[h] + w.dt_bias[h];
    const double sp = xa > 20 ? xa : std::log1p(std::exp(xa));
    const double gamma = std::exp(-std::exp(w.a_log[h]) * sp);
    const double beta = 1.0 / (1.0 + std::exp(-b[h]));
    for (int j = 0; j < kDv; ++j) {
      double* row = &st.rec[(size_t(h) * kDv + j) * kDk];
      double kv = 0;
      for (int i = 0; i < kDk; ++i) {
        row[i] *= gamma;
        kv += row[i] * k[i];
      }
      const double delta = (act[2 * kKeyDim + h * kDv + j] - kv) * beta;
      double out = 0;
      for (int i = 0; i < kDk; ++i) {
        row[i] += delta * k[i];
        out += row[i] * q[i];
      }
      y[h * kDv + j] = out;
    }
  }
  // Gated output norm per value head, then the output projection.
  std::vector<double> gated(kValueDim);
  for (int h = 0; h < kHv; ++h) {
    double ss = 0;
    for (int j = 0; j < kDv; ++j) ss += y[h * kDv + j] * y[h * kDv + j];
    const double inv = 1.0 / std::sqrt(ss / kDv + kEps);
    for (int j = 0; j < kDv; ++j) gated[h * kDv + j] = silu(z[h * kDv + j]) * y[h * kDv + j] * inv * w.norm[j];
  }
  std::vector<double> o(kHidden, 0.0);
  for (int r = 0; r < kHidden; ++r)
    for (int i = 0; i < kValueDim; ++i) o[r] += w.out[size_t(r) * kValueDim + i] * gated[i];
  return o;
}

void expect_near_all(const std::vector<double>& got, const std::vector<double>& want, double tol,
                     const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tol * (1.0 + std::abs(want[i]))) << what << " element " << i;
  }
}

// Rows [first, first + count) of x [1, S, hidden].
MlxArray rows_of(const MlxArray& x, int first, int count) {
  return ops::contiguous(ops::slice(x, {0, first, 0}, {1, first + count, kHidden}, {1, 1, 1}));
}

struct LayerRun {
  std::vector<double> out, conv, rec;
};

// Feeds x [1, S, hidden] through layer 0 of a fresh cache in pieces of the given lengths.
LayerRun run_layer(const ModelConfig& c, const LayerWeights& l, const MlxArray& x, const std::vector<int>& pieces) {
  MlxKVCache cache(1);
  LayerRun r;
  int at = 0;
  for (int n : pieces) {
    const MlxArray out =
        linear_attention_forward_inner(c, l, rows_of(x, at, n), cache, 0, false, false, mlx_sys::ops::QmmRows::kAlone);
    EXPECT_EQ(out.shape(), (std::vector<int32_t>{1, n, kHidden}));
    const std::vector<double> o = doubles_of(out);
    r.out.insert(r.out.end(), o.begin(), o.end());
    at += n;
  }
  const LinearStateRef s = cache.linear_state(0);
  EXPECT_TRUE(s.conv && s.recurrent);
  if (s.conv && s.recurrent) {
    EXPECT_EQ(s.conv->shape(), (std::vector<int32_t>{1, kK - 1, kConv}));
    EXPECT_EQ(s.recurrent->shape(), (std::vector<int32_t>{1, kHv, kDv, kDk}));
    EXPECT_EQ(s.recurrent->dtype(), MlxDtype::Float32);
    r.conv = doubles_of(*s.conv);
    r.rec = doubles_of(*s.recurrent);
  }
  return r;
}

TEST(LinearAttentionLayer, MatchesThePlainComputationForEveryWayTheRowsArrive) {
  const RefWeights w = random_weights(11);
  const ModelConfig c = layer_config();
  constexpr int kS = 7;
  std::mt19937 rng(5);
  const std::vector<double> xs = random_values(rng, size_t(kS) * kHidden, 1.0);
  const MlxArray x = f32(xs, {1, kS, kHidden});

  RefState ref;
  std::vector<double> want;
  for (int t = 0; t < kS; ++t) {
    const std::vector<double> row(xs.begin() + t * kHidden, xs.begin() + (t + 1) * kHidden);
    const std::vector<double> o = reference_token(w, row, ref);
    want.insert(want.end(), o.begin(), o.end());
  }
  for (bool packed : {false, true}) {
    const LayerWeights l = layer_weights(w, packed);
    const std::string form = packed ? "packed" : "split";
    const LayerRun whole = run_layer(c, l, x, {kS});
    expect_near_all(whole.out, want, 2e-4, form + " output");
    expect_near_all(whole.conv, ref.conv, 1e-6, form + " conv tail");
    expect_near_all(whole.rec, ref.rec, 2e-4, form + " recurrent state");
    // Chunks shorter than the kernel, and single decode steps, carry the same state.
    for (const std::vector<int>& pieces :
         {std::vector<int>{2, 5}, std::vector<int>{1, 2, 4}, std::vector<int>(kS, 1)}) {
      const LayerRun split = run_layer(c, l, x, pieces);
      const std::string what =
          form + " pieces of " + std::to_string(pieces.front()) + "+" + std::to_string(pieces.size());
      EXPECT_EQ(split.conv, whole.conv) << what;
      EXPECT_EQ(split.rec, whole.rec) << what;
      expect_near_all(split.out, whole.out, 1e-5, what + " output");
    }
  }
}

// The checkpointing verify route (capture open, no target-verify scope): the window's output
// and final state are those of the plain route, and the checkpoint pair is the state after the
// window's first row, also for windows longer than the maximum verify window (row by row). A
// fresh request's window keeps none.
TEST(LinearAttentionLayer, VerifyWindowCheckpointIsTheStateAfterTheFirstRow) {
  const RefWeights w = random_weights(23);
  const ModelConfig c = layer_config();
  const LayerWeights l = layer_weights(w, true);
  std::mt19937 rng(9);
  constexpr int kPrompt = 3;
  for (int window : {2, 4, 9}) {
    const std::vector<double> xs = random_values(rng, size_t(kPrompt + window) * kHidden, 1.0);
    const MlxArray x = f32(xs, {1, kPrompt + window, kHidden});
    for (bool fresh : {true, false}) {
      const std::string what = "window " + std::to_string(window) + (fresh ? " fresh" : " after a prompt");
      const int start = fresh ? kPrompt : 0;  // a fresh request verifies without any earlier rows
      MlxKVCache base(1);
      if (!fresh)
        linear_attention_forward_inner(c, l, rows_of(x, 0, kPrompt), base, 0, false, false,
                                       mlx_sys::ops::QmmRows::kAlone);
      const MlxArray win = rows_of(x, kPrompt, window);

      MlxKVCache plain = base.clone();
      const std::vector<double> plain_out =
          doubles_of(linear_attention_forward_inner(c, l, win, plain, 0, false, false, mlx_sys::ops::QmmRows::kAlone));
      MlxKVCache one = base.clone();
      linear_attention_forward_inner(c, l, rows_of(x, kPrompt, 1), one, 0, false, false, mlx_sys::ops::QmmRows::kAlone);

      MlxKVCache verify = base.clone();
      verify.begin_linear_prefix_capture();
      const std::vector<double> out =
          doubles_of(linear_attention_forward_inner(c, l, win, verify, 0, false, false, mlx_sys::ops::QmmRows::kAlone));
      expect_near_all(out, plain_out, 1e-5, what + " output");
      EXPECT_EQ(doubles_of(*verify.linear_state(0).recurrent), doubles_of(*plain.linear_state(0).recurrent)) << what;
      EXPECT_EQ(doubles_of(*verify.linear_state(0).conv), doubles_of(*plain.linear_state(0).conv)) << what;
      const LinearLayerState& ls = verify.linear_layer_state(0);
      if (fresh) {
        // No cached tail to cut the first row's tail from: no checkpoint, replay rebuilds it.
        EXPECT_FALSE(ls.checkpoint_conv_state() || ls.checkpoint_recurrent_state()) << what;
        EXPECT_FALSE(verify.restore_linear_prefix_checkpoint()) << what;
        continue;
      }
      ASSERT_TRUE(ls.checkpoint_conv_state() && ls.checkpoint_recurrent_state()) << what;
      EXPECT_EQ(doubles_of(*ls.checkpoint_conv_state()), doubles_of(*one.linear_state(0).conv)) << what;
      EXPECT_EQ(doubles_of(*ls.checkpoint_recurrent_state()), doubles_of(*one.linear_state(0).recurrent)) << what;
      ASSERT_TRUE(verify.restore_linear_prefix_checkpoint()) << what;
      EXPECT_EQ(doubles_of(*verify.linear_state(0).conv), doubles_of(*one.linear_state(0).conv)) << what;
      EXPECT_EQ(doubles_of(*verify.linear_state(0).recurrent), doubles_of(*one.linear_state(0).recurrent)) << what;
      (void)start;
    }
  }
}

// Output-stage flags: the skip-output flag stores the same state and returns x; the last-row
// flag returns the last row of the full output; one row is never sliced.
TEST(LinearAttentionLayer, SkipOutputAndLastRowFlags) {
  const RefWeights w = random_weights(31);
  const ModelConfig c = layer_config();
  const LayerWeights l = layer_weights(w, true);
  std::mt19937 rng(2);
  for (int s : {1, 7}) {
    const MlxArray x = f32(random_values(rng, size_t(s) * kHidden, 1.0), {1, s, kHidden});
    MlxKVCache full(1), skip(1), last(1);
    const std::vector<double> all =
        doubles_of(linear_attention_forward_inner(c, l, x, full, 0, false, false, mlx_sys::ops::QmmRows::kAlone));
    const MlxArray skipped =
        linear_attention_forward_inner(c, l, x, skip, 0, true, false, mlx_sys::ops::QmmRows::kAlone);
    EXPECT_EQ(doubles_of(skipped), doubles_of(x));
    EXPECT_EQ(doubles_of(*skip.linear_state(0).recurrent), doubles_of(*full.linear_state(0).recurrent));
    EXPECT_EQ(doubles_of(*skip.linear_state(0).conv), doubles_of(*full.linear_state(0).conv));
    const MlxArray one = linear_attention_forward_inner(c, l, x, last, 0, false, true, mlx_sys::ops::QmmRows::kAlone);
    EXPECT_EQ(one.shape(), (std::vector<int32_t>{1, 1, kHidden}));
    const std::vector<double> tail(all.end() - kHidden, all.end());
    expect_near_all(doubles_of(one), tail, 1e-6, "last row of " + std::to_string(s));
  }
}

// While an input-norm binding is active the rows arrive raw and the projection stage applies
// the norm, for split and packed projections alike: the four streams equal those of the rows
// normalised beforehand.
TEST(LinearAttentionLayer, BoundInputNormAppliesToEveryProjectionForm) {
  const RefWeights w = random_weights(53);
  const ModelConfig c = layer_config();
  std::mt19937 rng(6);
  const MlxArray x = f32(random_values(rng, size_t(3) * kHidden, 2.0), {1, 3, kHidden});
  const MlxArray gain = f32(random_values(rng, kHidden, 1.0), {kHidden});
  const MlxArray normed = mlx_sys::fast::rms_norm(x, &gain, kEps);
  for (bool packed : {false, true}) {
    const LayerWeights l = layer_weights(w, packed);
    const LinearAttentionInputs want =
        linear_attention_inputs(c, *l.linear_attention, normed, false, mlx_sys::ops::QmmRows::kAlone);
    for (LaNormSlot slot : {LaNormSlot::kNormQkvzFuse, LaNormSlot::kExactAttnNorm}) {
      const std::string what = std::string(packed ? "packed" : "split") +
                               (slot == LaNormSlot::kNormQkvzFuse ? " fused-norm binding" : " exact-norm binding");
      ScopedLaNormBinding bind(slot, LaNormBinding{gain, kEps});
      const LinearAttentionInputs got =
          linear_attention_inputs(c, *l.linear_attention, x, false, mlx_sys::ops::QmmRows::kAlone);
      expect_near_all(doubles_of(got.qkv), doubles_of(want.qkv), 1e-6, what + " qkv");
      expect_near_all(doubles_of(got.z), doubles_of(want.z), 1e-6, what + " z");
      expect_near_all(doubles_of(got.a), doubles_of(want.a), 1e-6, what + " a");
      expect_near_all(doubles_of(got.b), doubles_of(want.b), 1e-6, what + " b");
    }
  }
}

// The conv tail after the first p rows of a window: the last K-1 rows of [tail, rows 0..p-1].
TEST(LinearAttentionLayer, ConvPrefixState) {
  const LinearAttentionConfig la = *layer_config().linear_attention;
  std::mt19937 rng(4);
  const std::vector<double> qkv = random_values(rng, size_t(5) * kConv, 1.0);
  const std::vector<double> tail = random_values(rng, size_t(kK - 1) * kConv, 1.0);
  const MlxArray q = f32(qkv, {1, 5, kConv});
  const MlxArray t = f32(tail, {1, kK - 1, kConv});
  for (uint64_t p : {1u, 2u, 3u, 4u}) {
    std::vector<double> joined(tail);
    joined.insert(joined.end(), qkv.begin(), qkv.begin() + p * kConv);
    const std::vector<double> want(joined.end() - (kK - 1) * kConv, joined.end());
    const std::optional<MlxArray> got = linear_attention_conv_prefix_state(la, q, t, p);
    ASSERT_TRUE(got) << p;
    EXPECT_EQ(doubles_of(*got), want) << p;
  }
  EXPECT_FALSE(linear_attention_conv_prefix_state(la, q, t, 0));
  EXPECT_FALSE(linear_attention_conv_prefix_state(la, q, t, 5));  // the whole window
  EXPECT_FALSE(linear_attention_conv_prefix_state(la, q, std::nullopt, 1));
  EXPECT_FALSE(linear_attention_conv_prefix_state(la, q, f32(tail, {1, kConv, kK - 1}), 1));
  EXPECT_FALSE(linear_attention_conv_prefix_state(la, f32(qkv, {5, kConv}), t, 1));
}

// Values rounded through bfloat16.
std::vector<double> bf16_rounded(const std::vector<double>& v) {
  return doubles_of(ops::astype(f32(v, {static_cast<int32_t>(v.size())}), MlxDtype::Bfloat16));
}

MlxArray as_bf16(const MlxArray& a) { return ops::astype(a, MlxDtype::Bfloat16); }

// A bfloat16 layer: the output and the conv tail keep the activation type, the recurrent state
// stays float32, the values follow the plain computation up to bfloat16 rounding, and chunks
// still carry the same state.
TEST(LinearAttentionLayer, Bfloat16LayerKeepsAFloat32RecurrentState) {
  RefWeights w = random_weights(41);
  for (Matrix* m : {&w.qkv, &w.z, &w.a, &w.b, &w.out, &w.conv, &w.norm}) *m = bf16_rounded(*m);
  const ModelConfig c = layer_config();
  LayerWeights l = layer_weights(w, true);
  LinearAttentionWeights& la = *l.linear_attention;
  for (QuantizedWeight* q : {&*la.in_proj_qkvz, &*la.in_proj_ba, &la.out_proj}) q->weight = as_bf16(q->weight);
  la.conv1d_weight = as_bf16(la.conv1d_weight);
  la.norm = as_bf16(la.norm);
  constexpr int kS = 6;
  std::mt19937 rng(8);
  const std::vector<double> xs = bf16_rounded(random_values(rng, size_t(kS) * kHidden, 1.0));
  const MlxArray x = as_bf16(f32(xs, {1, kS, kHidden}));
  RefState ref;
  std::vector<double> want;
  for (int t = 0; t < kS; ++t) {
    const std::vector<double> row(xs.begin() + t * kHidden, xs.begin() + (t + 1) * kHidden);
    const std::vector<double> o = reference_token(w, row, ref);
    want.insert(want.end(), o.begin(), o.end());
  }
  MlxKVCache cache(1);
  const MlxArray out = linear_attention_forward_inner(c, l, x, cache, 0, false, false, mlx_sys::ops::QmmRows::kAlone);
  EXPECT_EQ(out.dtype(), MlxDtype::Bfloat16);
  ASSERT_TRUE(cache.linear_state(0).conv && cache.linear_state(0).recurrent);
  EXPECT_EQ(cache.linear_state(0).conv->dtype(), MlxDtype::Bfloat16);
  EXPECT_EQ(cache.linear_state(0).recurrent->dtype(), MlxDtype::Float32);
  expect_near_all(doubles_of(out), want, 5e-2, "bf16 output");
  expect_near_all(doubles_of(*cache.linear_state(0).conv), ref.conv, 1e-2, "bf16 conv tail");
  expect_near_all(doubles_of(*cache.linear_state(0).recurrent), ref.rec, 5e-2, "bf16 recurrent state");
  const LayerRun whole = run_layer(c, l, x, {kS});
  const LayerRun steps = run_layer(c, l, x, std::vector<int>(kS, 1));
  EXPECT_EQ(steps.conv, whole.conv);
  EXPECT_EQ(steps.rec, whole.rec);
}

}  // namespace layer_reference
}  // namespace
}  // namespace zo::model::linear_attention
