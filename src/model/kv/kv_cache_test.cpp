#include "model/kv/kv_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/env.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/families/qwen4_exp/request_state.h"
#include "model/fastpath/switch_cell.h"
#include "model/kv/kv_test_util.h"

namespace zo::model {
namespace {

using kv_test::failure_of;
using kv_test::host_tokens;

namespace ops = mlx_sys::ops;

constexpr int32_t kCacheHeads = 2;
constexpr int32_t kCacheDim = 4;

// Plain host copy of one layer: data[h][token][d].
struct RefLayer {
  std::vector<std::vector<float>> tokens;  // tokens[t] holds kCacheHeads * kCacheDim values, head-major
};

// Random [1, kCacheHeads, t, kCacheDim] array and the same values per token.
MlxArray random_tokens(uint64_t t, std::mt19937& rng, std::vector<std::vector<float>>* per_token) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> flat(static_cast<size_t>(kCacheHeads) * t * kCacheDim);
  for (float& x : flat) x = dist(rng);
  per_token->assign(t, std::vector<float>(kCacheHeads * kCacheDim));
  for (int32_t h = 0; h < kCacheHeads; ++h)
    for (uint64_t i = 0; i < t; ++i)
      for (int32_t d = 0; d < kCacheDim; ++d) (*per_token)[i][h * kCacheDim + d] = flat[(h * t + i) * kCacheDim + d];
  MlxArray a = MlxArray::from_f32_slice(flat);
  return ops::reshape(a, {1, kCacheHeads, static_cast<int32_t>(t), kCacheDim});
}

TEST(KvCacheTest, NewCacheIsEmpty) {
  MlxKVCache cache(3);
  EXPECT_EQ(cache.layer_count(), 3u);
  EXPECT_EQ(cache.seq_len(), 0u);
  EXPECT_TRUE(cache.collect_eval_refs().empty());
  EXPECT_FALSE(cache.peek_layer_kv(0).has_value());
  EXPECT_FALSE(cache.logical_layer_kv(7).has_value());
  MlxKVCache none(0);
  EXPECT_TRUE(none.collect_eval_refs().empty());
}

// Mixed prefill/decode chunks with trims in between; contents always match a host reference.
TEST(KvCacheTest, AppendsAndTrimsMatchReference) {
  std::mt19937 rng(7);
  MlxKVCache cache(2);
  std::vector<std::vector<float>> ref_k, ref_v;
  const struct Step {
    uint64_t append;  // tokens appended (0 = trim step)
    uint64_t trim_to;
  } steps[] = {{300, 0}, {1, 0}, {1, 0}, {0, 290}, {5, 0}, {240, 0}, {0, 10}, {3, 0}, {1, 0}};
  for (const Step& step : steps) {
    if (step.append == 0) {
      ASSERT_TRUE(cache.trim_to(step.trim_to));
      ref_k.resize(step.trim_to);
      ref_v.resize(step.trim_to);
    } else {
      std::vector<std::vector<float>> nk, nv;
      MlxArray k = random_tokens(step.append, rng, &nk);
      MlxArray v = random_tokens(step.append, rng, &nv);
      KvPair view = cache.append_with_retained_window(1, k, v, false, 0);
      ref_k.insert(ref_k.end(), nk.begin(), nk.end());
      ref_v.insert(ref_v.end(), nv.begin(), nv.end());
      EXPECT_EQ(host_tokens(view.k), ref_k);
      EXPECT_EQ(host_tokens(view.v), ref_v);
      cache.advance(step.append);
    }
    ASSERT_EQ(cache.seq_len(), ref_k.size());
    auto logical = cache.logical_layer_kv(1);
    ASSERT_TRUE(logical.has_value());
    EXPECT_EQ(host_tokens(logical->k), ref_k);
    EXPECT_EQ(host_tokens(logical->v), ref_v);
  }
  EXPECT_FALSE(cache.layer(0).has_value());
  EXPECT_EQ(cache.contiguous_layer(1)->capacity % kKvGrowthStep, 0u);
}

TEST(KvCacheTest, GrowthInSteps) {
  std::mt19937 rng(1);
  std::vector<std::vector<float>> scratch;
  MlxKVCache cache(1);
  // A 300-token prefill is stored exactly; the next token grows to 512 slots.
  cache.append_with_retained_window(0, random_tokens(300, rng, &scratch), random_tokens(300, rng, &scratch), false, 0);
  cache.advance(300);
  EXPECT_EQ(cache.contiguous_layer(0)->capacity, 300u);
  EXPECT_EQ(cache.growth_count(), 1u);
  cache.append_with_retained_window(0, random_tokens(1, rng, &scratch), random_tokens(1, rng, &scratch), false, 0);
  cache.advance(1);
  EXPECT_EQ(cache.contiguous_layer(0)->capacity, 512u);
  EXPECT_EQ(cache.growth_count(), 2u);
  for (int i = 0; i < 20; ++i) {
    cache.append_with_retained_window(0, random_tokens(1, rng, &scratch), random_tokens(1, rng, &scratch), false, 0);
    cache.advance(1);
  }
  EXPECT_EQ(cache.growth_count(), 2u);
  EXPECT_EQ(cache.kv_bytes(), 2u * kCacheHeads * kCacheDim * 512u * 4u);

  // Without exact-size first appends the same prefill allocates 512 slots at once.
  MlxKVCache rounded(1);
  rounded.set_append_switches({.exact_size_first = false});
  rounded.append_with_retained_window(0, random_tokens(300, rng, &scratch), random_tokens(300, rng, &scratch), false,
                                      0);
  EXPECT_EQ(rounded.contiguous_layer(0)->capacity, 512u);

  // Whole-verify preparation grows to a 256 multiple and leaves bigger buffers alone.
  auto verify = cache.prepare_whole_verify_layer_kv(0, 600);
  ASSERT_TRUE(verify.has_value());
  EXPECT_EQ(verify->k.shape()[2], 768);
  EXPECT_EQ(cache.growth_count(), 3u);
  EXPECT_EQ(cache.prepare_whole_verify_layer_kv(0, 100)->k.shape()[2], 768);
}

// A new cache takes its append behaviours from the runtime switches.
TEST(KvCacheTest, AppendSwitchesComeFromTheRuntime) {
  std::mt19937 rng(9);
  std::vector<std::vector<float>> s;
  {
    base::ScopedEnvOverride first("ZO_MLX_EXACT_SIZE_FIRST_KV", "0");
    base::ScopedEnvOverride grow("ZO_MLX_EXACT_SIZE_KV_GROW", "1");
    fastpath::reset_switch_cells_for_testing();
    const KvAppendSwitches sw = KvAppendSwitches::from_runtime();
    EXPECT_FALSE(sw.exact_size_first);
    EXPECT_TRUE(sw.exact_size_grow);
    EXPECT_FALSE(sw.skip_full_view_slice);
    MlxKVCache cache(1);
    cache.append_with_retained_window(0, random_tokens(300, rng, &s), random_tokens(300, rng, &s), false, 0);
    EXPECT_EQ(cache.contiguous_layer(0)->capacity, 512u);
  }
  fastpath::reset_switch_cells_for_testing();
  // Defaults: exact first appends, and a full 255-slot buffer growing by one token reallocates.
  MlxKVCache cache(1);
  cache.append_with_retained_window(0, random_tokens(255, rng, &s), random_tokens(255, rng, &s), false, 0);
  cache.advance(255);
  EXPECT_EQ(cache.contiguous_layer(0)->capacity, 255u);
  MlxAttentionKv view = cache.append_with_retained_window_for_attention(0, random_tokens(1, rng, &s),
                                                                        random_tokens(1, rng, &s), false, 0);
  EXPECT_EQ(view.key_len(), 256u);
  EXPECT_EQ(cache.contiguous_layer(0)->capacity, 256u);
  EXPECT_EQ(cache.growth_count(), 2u);
}

TEST(KvCacheTest, RetainedWindowView) {
  std::mt19937 rng(2);
  std::vector<std::vector<float>> nk, nv;
  MlxKVCache cache(1);
  MlxArray k = random_tokens(10, rng, &nk);
  MlxArray v = random_tokens(10, rng, &nv);
  KvPair view = cache.append_with_retained_window(0, k, v, true, 4);
  EXPECT_EQ(host_tokens(view.k), std::vector<std::vector<float>>(nk.begin() + 6, nk.end()));
  EXPECT_EQ(cache.contiguous_layer(0)->capacity, 10u);
}

TEST(KvCacheTest, ClonesAreIndependent) {
  std::mt19937 rng(3);
  std::vector<std::vector<float>> a_k, a_v, extra_k, extra_v, other_k, other_v;
  MlxKVCache cache(1);
  cache.append_with_retained_window(0, random_tokens(20, rng, &a_k), random_tokens(20, rng, &a_v), false, 0);
  cache.advance(20);
  // Grow into a 256-slot buffer so that further appends write in place.
  cache.append_with_retained_window(0, random_tokens(1, rng, &extra_k), random_tokens(1, rng, &extra_v), false, 0);
  cache.advance(1);
  a_k.insert(a_k.end(), extra_k.begin(), extra_k.end());
  a_v.insert(a_v.end(), extra_v.begin(), extra_v.end());
  mlx_sys::eval(cache.collect_eval_refs());

  MlxKVCache copy = cache.clone();
  ASSERT_TRUE(copy.trim_to(15));
  copy.append_with_retained_window(0, random_tokens(3, rng, &other_k), random_tokens(3, rng, &other_v), false, 0);
  copy.advance(3);
  std::vector<std::vector<float>> src_new_k, src_new_v;
  cache.append_with_retained_window(0, random_tokens(2, rng, &src_new_k), random_tokens(2, rng, &src_new_v), false, 0);
  cache.advance(2);

  std::vector<std::vector<float>> want_src = a_k;
  want_src.insert(want_src.end(), src_new_k.begin(), src_new_k.end());
  std::vector<std::vector<float>> want_copy(a_k.begin(), a_k.begin() + 15);
  want_copy.insert(want_copy.end(), other_k.begin(), other_k.end());
  EXPECT_EQ(host_tokens(cache.logical_layer_kv(0)->k), want_src);
  EXPECT_EQ(host_tokens(copy.logical_layer_kv(0)->k), want_copy);
  EXPECT_EQ(copy.seq_len(), 18u);
  EXPECT_EQ(cache.seq_len(), 23u);

  cache.reset();
  EXPECT_EQ(cache.seq_len(), 0u);
  EXPECT_EQ(cache.growth_count(), 0u);
  EXPECT_FALSE(cache.layer(0).has_value());
  EXPECT_EQ(host_tokens(copy.logical_layer_kv(0)->k), want_copy);
}

// The full logical view (tokens 0..n of a layer) exists for a dense layer; a layer whose ring
// follows a protected prefix keeps its ring slots out of token order and has none.
TEST(KvCacheTest, FullLogicalViewOfDenseAndProtectedPrefixLayers) {
  std::mt19937 rng(11);
  std::vector<std::vector<float>> prompt, step;
  const MlxArray four = random_tokens(4, rng, &prompt);
  MlxKVCache dense(1), ring(1);
  for (MlxKVCache* c : {&dense, &ring}) {
    c->append_with_retained_window(0, four, four, false, 0);
    c->advance(4);
  }
  const MlxArray one = random_tokens(1, rng, &step);
  dense.append_with_retained_window(0, one, one, false, 0);
  dense.advance(1);
  ring.append_with_protected_prefix_window_for_attention(0, one, one, 2);
  ring.advance(1);
  ASSERT_TRUE(dense.full_logical_layer_kv(0).has_value());
  std::vector<std::vector<float>> want = prompt;
  want.push_back(step[0]);
  EXPECT_EQ(host_tokens(dense.full_logical_layer_kv(0)->v), want);
  EXPECT_EQ(host_tokens(dense.logical_layer_kv(0)->v), want);
  // The logical view slices the ring's slots from token 0 without unrolling them.
  EXPECT_TRUE(ring.logical_layer_kv(0).has_value());
  try {
    (void)ring.full_logical_layer_kv(0);
    ADD_FAILURE() << "a protected-prefix ring gave a full view";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "a protected-prefix ring has no contiguous full logical KV view");
  }
}

TEST(KvCacheTest, TrimBoundaries) {
  std::mt19937 rng(4);
  std::vector<std::vector<float>> s;
  MlxKVCache cache(1);
  cache.append_with_retained_window(0, random_tokens(5, rng, &s), random_tokens(5, rng, &s), false, 0);
  cache.advance(5);
  EXPECT_TRUE(cache.trim_to(5));
  EXPECT_FALSE(cache.trim_to(6));
  EXPECT_EQ(cache.seq_len(), 5u);
  EXPECT_TRUE(cache.trim_to(0));
  EXPECT_EQ(cache.seq_len(), 0u);
}

// A Deraz Ariz cache goes back only to a position its last forward passed through, except to
// no token at all, which starts it over empty (the request settings stay).
TEST(KvCacheTest, DerazArizCacheTrimsToZeroByStartingOver) {
  MlxKVCache cache(2);
  cache.set_rotating(true, 64);
  auto at = [](uint64_t position) {
    auto s = std::make_shared<Qwen4ExpState>();
    s->position = position;
    return std::shared_ptr<const Qwen4ExpState>(std::move(s));
  };
  set_qwen4_exp_state(cache, at(10), {at(9)});
  cache.advance(10);
  EXPECT_FALSE(cache.trim_to(5));
  EXPECT_EQ(cache.seq_len(), 10u);
  EXPECT_TRUE(cache.trim_to(9));
  EXPECT_EQ(qwen4_exp_state(cache)->position, 9u);
  EXPECT_TRUE(cache.trim_to(0));
  EXPECT_EQ(cache.seq_len(), 0u);
  EXPECT_EQ(qwen4_exp_state(cache), nullptr);
  EXPECT_TRUE(cache.rotating_decode());
  EXPECT_EQ(cache.rotating_slack(), 64u);
}
// Window 4, slack 64: a 10-token contiguous layer becomes a 68-slot ring on its next token.
TEST(KvCacheTest, RotatingRingEngagesAndWraps) {
  std::mt19937 rng(5);
  std::vector<std::vector<float>> pk, pv;
  MlxKVCache cache(1);
  cache.set_rotating(true, 64);
  cache.append_with_retained_window(0, random_tokens(10, rng, &pk), random_tokens(10, rng, &pv), true, 4);
  cache.advance(10);
  std::vector<std::vector<float>> all_k = pk;
  std::vector<std::vector<float>> nk, nv;
  KvPair view = cache.append_with_retained_window(0, random_tokens(1, rng, &nk), random_tokens(1, rng, &nv), true, 4);
  cache.advance(1);
  all_k.push_back(nk[0]);
  ASSERT_EQ(view.k.shape()[2], 68);
  auto ring = host_tokens(view.k);
  for (uint64_t t = 7; t <= 10; ++t) EXPECT_EQ(ring[t], all_k[t]) << t;
  EXPECT_EQ(cache.contiguous_layer(0)->rotating_window, std::optional<uint64_t>(4));

  // 64-token chunks fit the slack and wrap around the ring end.
  for (int chunk = 0; chunk < 3; ++chunk) {
    view = cache.append_with_retained_window(0, random_tokens(64, rng, &nk), random_tokens(64, rng, &nv), true, 4);
    cache.advance(64);
    all_k.insert(all_k.end(), nk.begin(), nk.end());
  }
  ring = host_tokens(view.k);
  for (uint64_t t = cache.seq_len() - 68; t < cache.seq_len(); ++t) EXPECT_EQ(ring[t % 68], all_k[t]) << t;

  // Rollback is limited by the slack.
  MlxKVCache copy = cache.clone();
  EXPECT_FALSE(copy.trim_to(copy.seq_len() - 65));
  EXPECT_TRUE(copy.trim_to(copy.seq_len() - 64));
}

TEST(KvCacheTest, RingRejectsWritesLargerThanSlack) {
  std::mt19937 rng(6);
  std::vector<std::vector<float>> s;
  MlxKVCache cache(1);
  cache.set_rotating(true, 8);
  cache.append_with_retained_window(0, random_tokens(4, rng, &s), random_tokens(4, rng, &s), true, 4);
  cache.advance(4);
  cache.append_with_retained_window(0, random_tokens(1, rng, &s), random_tokens(1, rng, &s), true, 4);
  cache.advance(1);
  MlxArray big_k = random_tokens(9, rng, &s);
  MlxArray big_v = random_tokens(9, rng, &s);
  EXPECT_NE(failure_of([&] {
              cache.append_with_retained_window(0, big_k, big_v, true, 4);
            }).find("ordered KV append on rotated ring layer 0 (window Some(4), capacity 12): forward of 9 tokens"),
            std::string::npos);
  MlxArray bad_v = random_tokens(2, rng, &s);
  EXPECT_NE(failure_of([&] {
              cache.append_with_retained_window(0, big_k, bad_v, true, 4);
            }).find("KV cache append requires matching K/V shapes"),
            std::string::npos);
  EXPECT_NE(failure_of([&] {
              cache.append_with_retained_window(1, big_k, big_v, true, 4);
            }).find("KV cache layer 1 out of bounds for 1 layers"),
            std::string::npos);
  // The failure names the line that found it, not a shared helper's.
  const std::string where = failure_of([&] { cache.append_with_retained_window(1, big_k, big_v, true, 4); });
  EXPECT_NE(where.find("check failed: kv cache at "), std::string::npos);
  EXPECT_NE(where.find("kv_cache.cpp:"), std::string::npos) << where;
}

TEST(KvCacheTest, ProtectedPrefixRing) {
  std::mt19937 rng(8);
  std::vector<std::vector<float>> pk, pv, nk, nv;
  MlxKVCache cache(1);
  cache.append_with_retained_window(0, random_tokens(100, rng, &pk), random_tokens(100, rng, &pv), false, 0);
  cache.advance(100);
  std::vector<std::vector<float>> ring_tokens;
  KvPair view;
  for (int i = 0; i < 9; ++i) {
    view = cache.append_with_protected_prefix_window_for_attention(0, random_tokens(1, rng, &nk),
                                                                   random_tokens(1, rng, &nv), 8);
    cache.advance(1);
    ring_tokens.push_back(nk[0]);
    EXPECT_EQ(view.k.shape()[2], 100 + std::min(8, i + 1));
  }
  auto got = host_tokens(view.k);
  EXPECT_EQ(std::vector<std::vector<float>>(got.begin(), got.begin() + 100), pk);
  EXPECT_EQ(got[100], ring_tokens[8]);  // the ninth decode token overwrote slot 100
  EXPECT_EQ(got[101], ring_tokens[1]);
  EXPECT_FALSE(cache.trim_to(105));
  EXPECT_FALSE(cache.trim_to(0));
}

// A growing layer hands its old buffers back to the system once they are copied: in the reuse
// cache they would sit beside the new ones, a whole cache's worth when every layer of a prompt
// stored at its exact size grows in the first decode step.
TEST(KvCacheTest, GrowthHandsTheOldBuffersBack) {
  constexpr int32_t kHeads = 8, kDim = 128;
  // 1.2 MB per buffer in f32; the grown ones (512 slots) are of another size class, so they
  // cannot take the old blocks back out of the cache.
  constexpr uint64_t kPrompt = 300;
  std::mt19937 rng(5);
  kv_test::Tokens scratch;
  MlxKVCache cache(2);
  for (size_t layer = 0; layer < 2; ++layer) {
    cache.append_with_retained_window(layer, kv_test::random_tokens(kHeads, kDim, kPrompt, rng, &scratch),
                                      kv_test::random_tokens(kHeads, kDim, kPrompt, rng, &scratch), false, 0);
  }
  cache.advance(kPrompt);
  mlx_sys::eval(cache.collect_eval_refs());
  const uint64_t buffer_bytes = uint64_t{kHeads} * kDim * kPrompt * 4;
  const std::optional<uint64_t> cached0 = mlx_sys::mempressure::device_cache_bytes();
  if (!cached0) GTEST_SKIP() << "memory counters unavailable";
  for (size_t layer = 0; layer < 2; ++layer) {
    cache.append_with_retained_window(layer, kv_test::random_tokens(kHeads, kDim, 1, rng, &scratch),
                                      kv_test::random_tokens(kHeads, kDim, 1, rng, &scratch), false, 0);
  }
  cache.advance(1);
  mlx_sys::eval(cache.collect_eval_refs());
  EXPECT_EQ(cache.contiguous_layer(1)->capacity, 512u);
  const std::optional<uint64_t> cached1 = mlx_sys::mempressure::device_cache_bytes();
  ASSERT_TRUE(cached1.has_value());
  EXPECT_LT(*cached1, *cached0 + buffer_bytes);
}

// Single-token decode appends write the buffer in place: the peak allocation never holds a
// second copy of the cache.
TEST(KvCacheTest, DecodeAppendsDoNotCopyTheCache) {
  constexpr int32_t kBigHeads = 8;
  constexpr int32_t kBigDim = 128;
  constexpr int32_t kBigSlots = 4096;  // 16 MiB per buffer in f32
  MlxKVCache cache(1);
  MlxArray k0 = ops::zeros({1, kBigHeads, 1, kBigDim}, MlxDtype::Float32);
  cache.set_append_switches({.exact_size_first = false});
  // First append allocates the rounded buffer directly when the token is not at position 0.
  cache.append_with_retained_window(0, k0, k0, false, 0);
  cache.advance(1);
  ASSERT_TRUE(cache.prepare_whole_verify_layer_kv(0, kBigSlots).has_value());
  mlx_sys::eval(cache.collect_eval_refs());
  const uint64_t layer_bytes = static_cast<uint64_t>(kBigHeads) * kBigDim * kBigSlots * 4;
  auto active0 = mlx_sys::mempressure::device_active_bytes();
  auto peak0 = mlx_sys::mempressure::device_peak_bytes();
  if (!active0 || !peak0) GTEST_SKIP() << "memory counters unavailable";
  for (int i = 0; i < 64; ++i) {
    MlxArray k = ops::zeros({1, kBigHeads, 1, kBigDim}, MlxDtype::Float32);
    { KvPair view = cache.append_with_retained_window(0, k, k, false, 0); }
    cache.advance(1);
    mlx_sys::eval(cache.collect_eval_refs());
  }
  auto peak1 = mlx_sys::mempressure::device_peak_bytes();
  auto active1 = mlx_sys::mempressure::device_active_bytes();
  ASSERT_TRUE(peak1 && active1);
  EXPECT_LT(*active1, *active0 + layer_bytes / 2);
  // A copy per append would need a second buffer alongside the first at some point.
  EXPECT_LT(*peak1, std::max(*peak0, *active0 + layer_bytes / 2));
  EXPECT_EQ(cache.contiguous_layer(0)->capacity, static_cast<uint64_t>(kBigSlots));
}

// A replacement layer takes its geometry from K; a V of any other shape (fewer tokens, one head,
// a unit head dimension that the next growth would broadcast) is refused before the layer
// changes, and a matching pair is stored as given.
TEST(KvCacheTest, LayerReplacementRefusesAValueOfAnotherShape) {
  std::mt19937 rng(31);
  std::vector<std::vector<float>> s;
  const MlxArray k = random_tokens(7, rng, &s);
  const struct {
    const char* what;
    MlxArray v;
  } refused[] = {
      {"fewer tokens", random_tokens(6, rng, &s)},
      {"one head", ops::zeros({1, 1, 7, kCacheDim}, k.dtype())},
      {"unit head dimension", ops::zeros({1, kCacheHeads, 7, 1}, k.dtype())},
  };
  for (const auto& c : refused) {
    MlxKVCache cache(4);
    EXPECT_NE(failure_of([&] {
                cache.set_layer_kv_logical(3, k, c.v, 7);
              }).find("KV cache append requires matching K/V shapes"),
              std::string::npos)
        << c.what;
  }
  MlxKVCache cache(4);
  std::vector<std::vector<float>> vs;
  cache.set_layer_kv_logical(3, k, random_tokens(7, rng, &vs), 5);
  EXPECT_EQ(cache.seq_len(), 5u);
  auto view = cache.logical_layer_kv(3);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(host_tokens(view->v), std::vector<std::vector<float>>(vs.begin(), vs.begin() + 5));
}

}  // namespace
}  // namespace zo::model
