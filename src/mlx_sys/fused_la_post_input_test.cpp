/*
 * Runs the plain and compiled linear attention post-input entries and compares them with a slow
 * host calculation, then pins down which inputs fail, which are declined and what makes a new
 * scale array or compiled graph. A test builds a consistent PostCall with make_call, changes a
 * field or two and sends it through post_entry. For successful calls, expect_matches recomputes
 * the four outputs with reference and compares them within a tolerance set by the dtype. The scale
 * and cache tests read counters around successive calls, so the order of those calls matters.
 */
#include <cmath>
#include <functional>
#include <thread>

#include "mlx_sys/fused_test_util.h"
#include "mlx_sys/shim_fused_testing.h"

namespace mlx_sys {
namespace {

using namespace fused_test;
using zo_shim::fused_cache_entries;
using zo_shim::FusedCache;

// The defaults give a convolution width of 2*2*4 + 4*2 = 24. The literal shapes in the tests rely
// on this: 24 columns, and a kernel of 4 that needs 3 state rows.
struct PostGeo {
  int32_t hk = 2, dk = 4, hv = 4, dv = 2, k = 4;
  int32_t conv_dim() const { return 2 * hk * dk + hv * dv; }
};

// The byte count comes from the vector, so the shape has to multiply out to v.size(). A zero
// dimension goes with an empty vector.
MlxArray from_vec(const std::vector<float>& v, std::vector<int32_t> shape) {
  return MlxArray::from_raw_data(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(float)), shape,
      MlxDtype::Float32);
}

// Host loops: causal depthwise convolution over [state; qkv], SiLU, per-head RMS norms.
std::vector<MlxArray> reference(const MlxArray& qkv, const MlxArray& w, const std::optional<MlxArray>& state,
                                const PostGeo& g, float q_scale, float k_scale, float eps) {
  std::vector<int32_t> s = qkv.shape();
  // Each batch item gets K - 1 state rows in front of its T qkv rows: T = 5 and K = 4 give a
  // padded length l of 8.
  const int32_t b = s[0], t = s[1], c = g.conv_dim(), l = t + g.k - 1;
  // A missing state becomes zeros of the same size, so the padding loop needs no separate case.
  std::vector<float> x = values(qkv), wv = values(w),
                     st = state ? values(*state) : std::vector<float>(b * (g.k - 1) * c);
  std::vector<float> padded(size_t(b) * l * c);
  for (int32_t bi = 0; bi < b; ++bi) {
    for (int32_t r = 0; r < l; ++r) {
      for (int32_t ci = 0; ci < c; ++ci) {
        // With K = 4, qkv row 0 lands at padded row 3. With K = 1 the state branch is never taken.
        padded[(size_t(bi) * l + r) * c + ci] =
            r < g.k - 1 ? st[(size_t(bi) * (g.k - 1) + r) * c + ci] : x[(size_t(bi) * t + r - (g.k - 1)) * c + ci];
      }
    }
  }
  std::vector<float> act(size_t(b) * t * c);
  for (int32_t bi = 0; bi < b; ++bi) {
    for (int32_t ti = 0; ti < t; ++ti) {
      for (int32_t ci = 0; ci < c; ++ci) {
        float sum = 0;
        // Output row ti reads padded rows ti to ti + K - 1, the last of which is qkv row ti, so no
        // later row has an influence. The kernel is not flipped: its last tap meets the current
        // row.
        for (int32_t j = 0; j < g.k; ++j) sum += padded[(size_t(bi) * l + ti + j) * c + ci] * wv[size_t(ci) * g.k + j];
        act[(size_t(bi) * t + ti) * c + ci] = sum / (1.0f + std::exp(-sum));
      }
    }
  }
  const int32_t kd = g.hk * g.dk;
  // col0 picks the q columns (0) or the k columns (kd). Eps joins the mean square before the root,
  // so a head of zeros gives zeros instead of a division by zero.
  auto norm_heads = [&](int32_t col0, float scale) {
    std::vector<float> out;
    for (int32_t row = 0; row < b * t; ++row) {
      for (int32_t h = 0; h < g.hk; ++h) {
        const float* p = &act[size_t(row) * c + col0 + h * g.dk];
        float ms = 0;
        for (int32_t i = 0; i < g.dk; ++i) ms += p[i] * p[i];
        float inv = 1.0f / std::sqrt(ms / float(g.dk) + eps);
        for (int32_t i = 0; i < g.dk; ++i) out.push_back(p[i] * inv * scale);
      }
    }
    return out;
  };
  std::vector<float> v;
  for (int32_t row = 0; row < b * t; ++row) {
    // Values are convolved and activated but neither normalized nor scaled.
    for (int32_t i = 2 * kd; i < c; ++i) v.push_back(act[size_t(row) * c + i]);
  }
  std::vector<float> ns;
  for (int32_t bi = 0; bi < b; ++bi) {
    // The new state is the last K - 1 padded rows, taken before the convolution. With T = 2 and K
    // = 4 these are rows 2 to 4: the last old state row, then both qkv rows.
    for (int32_t r = t; r < l; ++r) {
      for (int32_t ci = 0; ci < c; ++ci) ns.push_back(padded[(size_t(bi) * l + r) * c + ci]);
    }
  }
  return {from_vec(norm_heads(0, q_scale), {b, t, g.hk, g.dk}), from_vec(norm_heads(kd, k_scale), {b, t, g.hk, g.dk}),
          from_vec(v, {b, t, g.hv, g.dv}), from_vec(ns, {b, g.k - 1, c})};
}

struct PostCall {
  PostCall(MlxArray x, MlxArray w) : qkv(std::move(x)), weight(std::move(w)) {}
  MlxArray qkv, weight;
  std::optional<MlxArray> state;
  PostGeo g;
  float q_scale = 0.5f, k_scale = 0.25f, eps = 1e-6f;
  mlx_stream stream{nullptr};
};

Outcome post_entry(bool compiled, const PostCall& p) {
  return call_entry(4, [&](mlx_array* o) {
    auto entry = compiled ? zo_mlx_qwen_linear_attention_post_input_compiled : zo_mlx_qwen_linear_attention_post_input;
    // An unset state goes in as a null handle, which the plain entry takes as zeros and the
    // compiled one declines.
    return entry(&o[0], &o[1], &o[2], &o[3], p.qkv.raw(), p.weight.raw(), p.state ? p.state->raw() : mlx_array{nullptr},
                 p.g.hk, p.g.dk, p.g.hv, p.g.dv, p.g.k, p.q_scale, p.k_scale, p.eps, p.stream);
  });
}

// The shapes follow g, so the call is consistent until a test changes a field. It uses up to three
// consecutive seeds, so a loop has to step by at least 3 to keep its arrays apart.
PostCall make_call(MlxDtype t, int32_t b, int32_t rows, bool with_state, uint32_t seed, PostGeo g = {}) {
  PostCall p{random_array({b, rows, g.conv_dim()}, t, seed), random_array({g.conv_dim(), g.k, 1}, t, seed + 1, 0.5f)};
  if (with_state) p.state = random_array({b, g.k - 1, g.conv_dim()}, t, seed + 2);
  p.g = g;
  return p;
}

void expect_matches(const Outcome& o, const PostCall& p, MlxDtype t, const std::string& what) {
  ASSERT_EQ(o.rc, 0) << what << ": " << o.error.value_or("");
  // The reference computes in float whatever t is, so the tolerance has to cover the rounding of
  // the entry's own dtype.
  std::vector<MlxArray> want = reference(p.qkv, p.weight, p.state, p.g, p.q_scale, p.k_scale, p.eps);
  const char* names[] = {"q", "k", "v", "new state"};
  for (size_t i = 0; i < 4; ++i) expect_close(o.out[i], want[i], tol_for(t), what + " " + names[i]);
}

TEST(FusedLaPostInput, MatchesHostReference) {
  QuietCaptureScope quiet;
  uint32_t seed = 900;
  for (bool compiled : {false, true}) {
    for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16}) {
      // Two rows are fewer than K - 1 = 3, so the new state still holds an old state row; five
      // rows replace it completely.
      for (int32_t rows : {2, 5}) {
        for (int32_t b : {1, 2}) {
          PostCall p = make_call(t, b, rows, true, seed += 5);
          expect_matches(post_entry(compiled, p), p, t,
                         std::string(compiled ? "compiled " : "") + debug_name(t) + " T=" + std::to_string(rows) +
                             " B=" + std::to_string(b));
        }
      }
    }
  }
  // Without a state the plain entry uses zeros; with K = 1 the state is empty.
  PostCall p = make_call(MlxDtype::Float32, 1, 1, false, 3);
  expect_matches(post_entry(false, p), p, MlxDtype::Float32, "no state, one row");
  PostGeo k1;
  k1.k = 1;
  PostCall q = make_call(MlxDtype::Float32, 1, 3, false, 4, k1);
  Outcome o = post_entry(false, q);
  expect_matches(o, q, MlxDtype::Float32, "K = 1");
  // An empty state has no values to compare, so its shape carries the check: K - 1 = 0 rows of 24
  // columns.
  EXPECT_EQ(o.out[3].shape(), (std::vector<int32_t>{1, 0, 24}));
}

TEST(FusedLaPostInput, ErrorsAndDeclines) {
  QuietCaptureScope quiet;
  PostCall ok = make_call(MlxDtype::Float32, 1, 5, true, 10);
  auto with = [&](auto change) {
    PostCall p = ok;
    change(p);
    return p;
  };
  mlx_device dev = mlx_device_new_type(1, 0);
  // Where a change breaks two rules, the text fixes which check comes first. Three value heads
  // also make conv_dim 22 against a qkv width of 24, yet the divisibility message is expected.
  struct Case {
    const char* name;
    bool compiled;
    PostCall call;
    const char* text;  // null: a decline; "" success
  } cases[] = {
      {"qkv width 23", false, with([](PostCall& p) {
         p.qkv = random_array({1, 5, 23}, MlxDtype::Float32, 1);
       }),
       "linear attention post-input qkv last dim must equal 2*key_dim + value_dim"},
      {"2-D qkv", false, with([](PostCall& p) {
         p.qkv = random_array({5, 24}, MlxDtype::Float32, 1);
       }),
       "linear attention post-input expects [B, T, conv_dim] qkv"},
      {"2-D weight", false, with([](PostCall& p) {
         p.weight = random_array({24, 4}, MlxDtype::Float32, 1);
       }),
       "linear attention post-input expects 3-D conv1d weight"},
      {"zero kernel", false, with([](PostCall& p) { p.g.k = 0; }),
       "linear attention post-input requires positive dimensions"},
      {"3 value heads over 2", false, with([](PostCall& p) { p.g.hv = 3; }),
       "num_value_heads must be divisible by num_key_heads"},
      {"state of K rows", false, with([](PostCall& p) {
         // K = 4 calls for K - 1 = 3 state rows, so 4 is one too many.
         p.state = random_array({1, 4, 24}, MlxDtype::Float32, 1);
       }),
       "cached conv state shape mismatch"},
      {"compiled: 2-D qkv of one row", true, with([](PostCall& p) {
         // A single row is declined even with the wrong rank, while the 5-row array in the next
         // case ends in an error.
         p.qkv = random_array({1, 24}, MlxDtype::Float32, 1);
       }),
       nullptr},
      {"compiled: 2-D qkv of 5 rows", true, with([](PostCall& p) {
         p.qkv = random_array({5, 24}, MlxDtype::Float32, 1);
       }),
       "SmallVector out of range."},
      {"compiled: no state", true, with([](PostCall& p) { p.state.reset(); }), nullptr},
      {"compiled: one row", true, with([](PostCall& p) {
         p.qkv = random_array({1, 1, 24}, MlxDtype::Float32, 1);
       }),
       nullptr},
      {"compiled: K = 1", true, with([](PostCall& p) { p.g.k = 1; }), nullptr},
      {"compiled: wrong-kind stream is not read", true, with([&](PostCall& p) { p.stream = mlx_stream{dev.ctx}; }), ""},
  };
  for (const Case& c : cases) {
    Outcome o = post_entry(c.compiled, c.call);
    if (c.text == nullptr) {
      EXPECT_TRUE(declined(o)) << c.name << ": " << o.rc << " " << o.error.value_or("");
    } else if (*c.text == '\0') {
      EXPECT_EQ(o.rc, 0) << c.name;
    } else {
      EXPECT_EQ(o.rc, 1) << c.name;
      EXPECT_EQ(o.error, std::optional<std::string>(c.text)) << c.name;
    }
  }
  // The stream case holds this device's handle, so the device has to live until the loop is done.
  mlx_device_free(dev);
}

TEST(FusedLaPostInput, ScaleArraysArePerThread) {
  QuietCaptureScope quiet;
  // A new thread starts with its own count of scale builds, so calls made by other tests cannot
  // disturb the exact numbers expected here.
  std::thread([] {
    PostCall p = make_call(MlxDtype::Float32, 1, 2, true, 20);
    ASSERT_EQ(post_entry(false, p).rc, 0);
    ASSERT_EQ(post_entry(false, p).rc, 0);
    EXPECT_EQ(zo_shim::fused_thread_stats().la_scale_builds, 1u);
    // One changed scale forces a second build, and the comparison shows that the result uses the
    // new value, not the kept one.
    p.k_scale = 0.75f;
    expect_matches(post_entry(false, p), p, MlxDtype::Float32, "new k scale");
    EXPECT_EQ(zo_shim::fused_thread_stats().la_scale_builds, 2u);
  }).join();
}

TEST(FusedLaPostInput, CompileCacheKeys) {
  QuietCaptureScope quiet;
  PostCall base = make_call(MlxDtype::Float32, 1, 7, true, 30);
  // Zero allows a later step to swap in -0.0f, which equals it under == but must still count as a
  // different key. It also keeps these keys apart from those of the tests above, which use 0.5.
  base.q_scale = 0.0f;
  auto with = [&](auto change) {
    PostCall p = base;
    change(p);
    return p;
  };
  struct Step {
    const char* name;
    PostCall call;
    size_t added;
  } steps[] = {
      {"first", base, 1},
      {"same again", base, 0},
      {"another eps", with([](PostCall& p) { p.eps = 1e-5f; }), 1},
      {"negative zero scale", with([](PostCall& p) { p.q_scale = -0.0f; }), 1},
      {"more rows", with([](PostCall& p) {
         p.qkv = random_array({1, 8, 24}, MlxDtype::Float32, 2);
       }),
       1},
  };
  for (const Step& s : steps) {
    // The cache may already hold entries from other tests, so only the growth over one call is
    // checked. The steps depend on their order: "same again" adds nothing because "first" filled
    // the entry.
    size_t before = fused_cache_entries(FusedCache::kLaPostInput);
    Outcome o = post_entry(true, s.call);
    ASSERT_EQ(o.rc, 0) << s.name;
    EXPECT_EQ(fused_cache_entries(FusedCache::kLaPostInput) - before, s.added) << s.name;
  }
}

}  // namespace
}  // namespace mlx_sys
