/*
 * Exercises the batched store, the session built on it and the capability rules, using arrays
 * small enough to compare token by token on the host. Per-request caches are built first, seeded
 * into rows, then read back through row views after joins, removals and steps. Steps run through
 * forwards defined inside the tests, so no model is needed; one of them follows the full forward
 * contract, while others return only fixed logits. A randomized case compares the session with
 * maps keyed by request id, which row moves cannot disturb. Remaining cases pin down failure
 * messages, capacity rounding and the order of rejection reasons.
 */
#include "model/kv/batched_decode_session.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "model/kv/kv_test_util.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using kv_test::failure_of;
using kv_test::host_tokens;
using kv_test::random_tokens;
using kv_test::Tokens;

// With these sizes a one-request array is [1, 2, n, 4], so each token compares as a vector of 8
// floats across both heads.
constexpr int32_t kHeads = 2;
constexpr int32_t kDim = 4;

// A one-layer cache of `n` random tokens; `keys` receives them.
MlxKVCache dense_cache(uint64_t n, std::mt19937& rng, Tokens* keys) {
  // The random values are dropped on return; callers of this helper can compare keys only.
  Tokens values;
  MlxKVCache cache(1);
  cache.append_with_retained_window(0, random_tokens(kHeads, kDim, n, rng, keys),
                                    random_tokens(kHeads, kDim, n, rng, &values), false, 0);
  // Must count exactly the n tokens appended above: seeding requires a full-attention view of
  // seq_len tokens, so a different count would make the cache unseedable.
  cache.advance(n);
  return cache;
}

TEST(BatchedDecodeSessionTest, SeedAndRemoveRows) {
  std::mt19937 rng(41);
  BatchedDecodeSession session(1, 3);
  EXPECT_EQ(session.active(), 0u);
  EXPECT_FALSE(session.kv().layers()[0].has_value());
  // An empty std::function is accepted here because a session without rows returns its empty list
  // before a forward is needed.
  ASSERT_TRUE(session.step({}).ok());
  EXPECT_TRUE(session.step({}).value().empty());

  Tokens k300, k100, k5;
  session.add_with_seed_len(7, dense_cache(300, rng, &k300), 11);
  // Capacity is a multiple of 256, so 300 tokens need 512. The next seed of 100 tokens fits and
  // leaves it at 512.
  EXPECT_EQ(session.kv().layers()[0]->capacity, 512u);
  session.add_with_seed_len(8, dense_cache(100, rng, &k100), 12);
  EXPECT_EQ(session.kv().layers()[0]->capacity, 512u);
  session.add_with_seed_len(9, dense_cache(5, rng, &k5), 13);
  EXPECT_EQ(session.kv().row_lens(), (std::vector<uint64_t>{300, 100, 5}));
  EXPECT_EQ(host_tokens(session.kv().row_view(0, 1)->k), k100);

  // This overwrites k5, which from here on no longer describes request 9; its row is checked later
  // against want5, read back from the store.
  MlxKVCache extra = dense_cache(3, rng, &k5);
  EXPECT_NE(failure_of([&] { session.add_with_seed_len(10, extra, 0); }).find("BatchedKvCache at capacity 3"),
            std::string::npos);
  // The session is also full at this point, so getting this message shows that the duplicate id is
  // reported ahead of the capacity limit.
  EXPECT_NE(failure_of([&] { session.add_with_seed_len(8, extra, 0); }).find("request 8 already in session"),
            std::string::npos);
  // A model without a batched forward cannot step its rows.
  EXPECT_EQ(session.step({}).error(), "batched decode step is not supported yet");

  // Removing row 0 of three moves row 2 into it.
  session.remove(7);
  EXPECT_EQ(session.active(), 2u);
  EXPECT_EQ(session.row_ids(), (std::vector<uint64_t>{9, 8}));
  EXPECT_EQ(session.tokens(), (std::vector<int32_t>{13, 12}));
  // There is one length per possible row, not per active row, so the vacated last slot reads 0.
  EXPECT_EQ(session.kv().row_lens(), (std::vector<uint64_t>{5, 100, 0}));
  // Request 9 now sits in row 0. This copy is the reference for showing that the next removals
  // leave its keys alone.
  Tokens want5 = host_tokens(session.kv().row_view(0, 0)->k);
  EXPECT_EQ(want5.size(), 5u);
  EXPECT_EQ(host_tokens(session.kv().row_view(0, 1)->k), k100);
  // Removing the last row only clears its length; an unknown id changes nothing.
  session.remove(8);
  session.remove(99);
  EXPECT_EQ(session.row_ids(), (std::vector<uint64_t>{9}));
  EXPECT_EQ(session.kv().row_lens(), (std::vector<uint64_t>{5, 0, 0}));
  EXPECT_FALSE(session.kv().row_view(0, 1).has_value());
  EXPECT_EQ(host_tokens(session.kv().row_view(0, 0)->k), want5);
}

// Keys and values of request `id` at position `pos` hold this value in every element.
float seed_value(uint64_t id, uint64_t pos) { return static_cast<float>(id * 1000 + pos); }

// Fills a row-major [1, heads, n, dim] array, the token t of head h starting at (h * n + t) *
// kDim. For id 2, first 300, n 1, all 8 floats are 2300. The random test stays below 1000
// positions per request, so no two requests share a value, and the numbers are small enough for
// float to hold exactly.
MlxArray filled_tokens(uint64_t id, uint64_t first, uint64_t n) {
  std::vector<float> flat(static_cast<size_t>(kHeads) * n * kDim);
  for (int32_t h = 0; h < kHeads; ++h)
    for (uint64_t t = 0; t < n; ++t)
      for (int32_t d = 0; d < kDim; ++d) flat[(h * n + t) * kDim + d] = seed_value(id, first + t);
  return ops::reshape(MlxArray::from_f32_slice(flat), {1, kHeads, static_cast<int32_t>(n), kDim});
}

// Requests join with caches of different lengths (a full-attention layer and a linear layer),
// leave in any order and step together through a stand-in forward that appends one token per
// row: every row always holds exactly its own request's tokens, its next input and its linear
// states, whatever rows moved around it.
TEST(BatchedDecodeSessionTest, RandomJoinsLeavesAndStepsKeepEveryRowItsOwn) {
  std::mt19937 rng(44);
  constexpr size_t kMaxBatch = 4;
  BatchedDecodeSession session(2, kMaxBatch);
  // These maps are the expected state. They are keyed by request id rather than row, so a removal
  // that moves the last row needs no matching change here.
  std::map<uint64_t, uint64_t> length;  // request id -> tokens held
  std::map<uint64_t, int32_t> next;     // request id -> next input token
  uint64_t next_id = 1;
  // Appends request id's token at its row's length (as the batched forward does) and asks for
  // the row's input token + 1 next.
  const BatchedDecodeForwardFn forward = [&](BatchedKvCache& kv, BatchedLinearState*,
                                             const std::vector<int32_t>& tokens) {
    const size_t rows = kv.active();
    // Rows have different lengths but share one capacity, so the longest row decides the growth:
    // with lengths 512 and 40, room for 513 tokens is requested and the capacity becomes 768.
    uint64_t longest = 0;
    for (size_t r = 0; r < rows; ++r) longest = std::max(longest, kv.row_lens()[r]);
    kv.ensure_layer(0, kHeads, kDim, MlxDtype::Float32, longest + 1);
    BatchedKvLayer& l = *kv.layers_mut()[0];
    for (size_t r = 0; r < rows; ++r) {
      const uint64_t id = session.row_ids()[r];
      const int32_t at = static_cast<int32_t>(kv.row_lens()[r]);
      const MlxArray x = filled_tokens(id, kv.row_lens()[r], 1);
      // The write covers one row and one position, across all heads and dims. For row 1 holding
      // 300 tokens it spans [1, 0, 300, 0] to [2, 2, 301, 4], leaving the other rows untouched.
      const std::vector<int32_t> start = {static_cast<int32_t>(r), 0, at, 0};
      const std::vector<int32_t> stop = {static_cast<int32_t>(r) + 1, kHeads, at + 1, kDim};
      l.k = ops::slice_update(l.k, x, start, stop, {1, 1, 1, 1});
      // Values are the negated keys, so a mix-up of the two arrays would show as a wrong sign.
      l.v = ops::slice_update(l.v, ops::negative(x), start, stop, {1, 1, 1, 1});
      // Advancing the lengths is the forward's duty, and it comes after both writes because their
      // position is the old length.
      ++kv.row_lens_mut()[r];
    }
    // One-hot logits over 64 tokens make the greedy pick (input + 1) % 64, so input 5 yields 6 and
    // 63 wraps to 0. A row fed another row's token would usually give a different answer.
    std::vector<float> logits(rows * 64, 0.0f);
    for (size_t r = 0; r < rows; ++r) logits[r * 64 + static_cast<size_t>(tokens[r] + 1) % 64] = 1.0f;
    return ops::reshape(MlxArray::from_f32_slice(logits), {static_cast<int32_t>(rows), 64});
  };
  // A failed ASSERT inside this lambda leaves only the lambda, so the step loop has to test for
  // failure itself.
  auto check = [&](const std::string& what) {
    ASSERT_EQ(session.row_ids().size(), session.active()) << what;
    ASSERT_EQ(session.tokens().size(), session.active()) << what;
    ASSERT_EQ(session.linear_state()->rows, session.active()) << what;
    for (size_t r = 0; r < session.active(); ++r) {
      const uint64_t id = session.row_ids()[r];
      const std::string row = what + " row " + std::to_string(r) + " request " + std::to_string(id);
      EXPECT_EQ(session.kv().row_lens()[r], length[id]) << row;
      EXPECT_EQ(session.tokens()[r], next[id]) << row;
      std::optional<KvPair> kv = session.kv().row_view(0, r);
      ASSERT_TRUE(kv.has_value()) << row;
      const Tokens keys = host_tokens(kv->k);
      const Tokens values = host_tokens(kv->v);
      ASSERT_EQ(keys.size(), length[id]) << row;
      for (uint64_t t = 0; t < keys.size(); ++t) {
        ASSERT_EQ(keys[t], std::vector<float>(kHeads * kDim, seed_value(id, t))) << row << " token " << t;
        ASSERT_EQ(values[t], std::vector<float>(kHeads * kDim, -seed_value(id, t))) << row << " token " << t;
      }
      // The ordinal counts linear layers only: ordinal 0 is the cache's layer 1, since layer 0
      // holds full attention.
      std::optional<std::pair<MlxArray, MlxArray>> linear = session.linear_row(0, r);
      ASSERT_TRUE(linear.has_value()) << row;
      // Reshaped to four axes so that host_tokens sees one token of 3 floats, each of which should
      // equal the request id.
      const Tokens conv = host_tokens(ops::reshape(linear->first, {1, 1, 1, 3}));
      EXPECT_EQ(conv[0], std::vector<float>(3, static_cast<float>(id))) << row;
    }
  };
  for (int step = 0; step < 60; ++step) {
    const std::string what = "step " + std::to_string(step);
    // 0 joins, 1 leaves, 2 and 3 step. A join drawn while the session is full falls through to a
    // step, and with no rows anything but a join does nothing.
    const int op = std::uniform_int_distribution<int>(0, 3)(rng);
    if (op == 0 && session.active() < kMaxBatch) {
      const uint64_t id = next_id++;
      // Lengths on both sides of 256 let a join force the shared layer to grow while other rows
      // already hold tokens.
      const uint64_t n = std::uniform_int_distribution<uint64_t>(1, 300)(rng);
      MlxKVCache cache(2);
      cache.append_with_retained_window(0, filled_tokens(id, 0, n), ops::negative(filled_tokens(id, 0, n)), false, 0);
      cache.set_linear_state(1, ops::add(ops::zeros({1, 3}, MlxDtype::Float32), MlxArray::from_f32(float(id))),
                             ops::zeros({1, 2}, MlxDtype::Float32));
      cache.advance(n);
      ASSERT_TRUE(BatchedDecodeSession::can_seed(2, cache)) << what;
      const int32_t token = static_cast<int32_t>(id % 7);
      session.add_with_seed_len(id, cache, token);
      length[id] = n;
      next[id] = token;
    } else if (op == 1 && session.active() > 0) {
      const size_t r = std::uniform_int_distribution<size_t>(0, session.active() - 1)(rng);
      const uint64_t id = session.row_ids()[r];
      session.remove(id);
      length.erase(id);
      next.erase(id);
    } else if (session.active() > 0) {
      auto out = session.step(forward);
      ASSERT_TRUE(out.ok()) << what;
      ASSERT_EQ(out->size(), session.active()) << what;
      for (size_t r = 0; r < out->size(); ++r) {
        const auto [id, token] = (*out)[r];
        EXPECT_EQ(id, session.row_ids()[r]) << what;
        // next[id] still holds the token that was fed in, so it must be compared before being
        // replaced below.
        EXPECT_EQ(token, (next[id] + 1) % 64) << what;
        ++length[id];
        next[id] = token;
      }
    }
    // The linear state does not exist until a first request has been seeded, and check
    // dereferences it.
    if (session.linear_state()) check(what);
    if (HasFailure()) return;
  }
}

// A step takes the greedy token of each row from [rows, vocab] or [rows, 1, vocab] logits; any
// other shape stops with the batched-logits message.
TEST(BatchedDecodeSessionTest, StepTakesLogitsOfEitherRowShape) {
  std::mt19937 rng(43);
  Tokens s;
  BatchedDecodeSession session(1, 2);
  session.add_with_seed_len(3, dense_cache(2, rng, &s), 0);
  session.add_with_seed_len(4, dense_cache(5, rng, &s), 0);
  // Read as two rows of three: the maximum of the first is 0.9 at index 1, that of the second 5.0
  // at index 0, hence tokens 1 and 0.
  const std::vector<float> v = {0.1f, 0.9f, -1.0f, 5.0f, 3.0f, 0.0f};
  for (const std::vector<int32_t>& shape : {std::vector<int32_t>{2, 3}, std::vector<int32_t>{2, 1, 3}}) {
    auto out = session.step([&](BatchedKvCache&, BatchedLinearState*, const std::vector<int32_t>&) {
      return ops::reshape(MlxArray::from_f32_slice(v), shape);
    });
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(*out, (std::vector<std::pair<uint64_t, int32_t>>{{3, 1}, {4, 0}})) << shape.size();
    EXPECT_EQ(session.tokens(), (std::vector<int32_t>{1, 0}));
  }
  EXPECT_NE(failure_of([&] {
              (void)session.step([&](BatchedKvCache&, BatchedLinearState*, const std::vector<int32_t>&) {
                return ops::reshape(MlxArray::from_f32_slice(v), {1, 2, 3});
              });
            }).find("batched logits must be [B, vocab] or [B, 1, vocab], got [1, 2, 3]"),
            std::string::npos);
}

TEST(BatchedDecodeSessionTest, SeedingTestsTheCacheTopology) {
  std::mt19937 rng(42);
  Tokens s;
  EXPECT_TRUE(BatchedDecodeSession::can_seed(1, dense_cache(4, rng, &s)));
  // A ring view shorter than seq_len cannot seed.
  MlxKVCache ring(1);
  ring.set_rotating(true, 2);
  ring.append_with_retained_window(0, random_tokens(kHeads, kDim, 8, rng, &s), random_tokens(kHeads, kDim, 8, rng, &s),
                                   true, 4);
  ring.advance(8);
  ring.append_with_retained_window(0, random_tokens(kHeads, kDim, 1, rng, &s), random_tokens(kHeads, kDim, 1, rng, &s),
                                   true, 4);
  // seq_len is now 9, while the retained window passed to both appends is 4; the view no longer
  // covers the whole sequence.
  ring.advance(1);
  EXPECT_FALSE(BatchedDecodeSession::can_seed(1, ring));
  BatchedDecodeSession session(1, 2);
  // Seeding repeats the topology check itself, so a caller that skips can_seed gets a failure
  // instead of a partial row.
  EXPECT_NE(failure_of([&] {
              session.add_with_seed_len(1, ring, 0);
            }).find("batched decode: compacted or unsupported cache topology cannot seed a cohort"),
            std::string::npos);
  // A multimodal position delta cannot seed either.
  MlxKVCache mrope = dense_cache(4, rng, &s);
  mrope.set_mrope_position_delta(3);
  EXPECT_FALSE(BatchedDecodeSession::can_seed(1, mrope));
}

TEST(BatchedDecodeSessionTest, LinearStatesStackAndSwapRemove) {
  // No tokens are appended or advanced: a layer with both linear states is seedable without a K/V
  // view.
  auto linear_cache = [](float x) {
    MlxKVCache cache(1);
    cache.set_linear_state(0, ops::add(ops::zeros({1, 3}, MlxDtype::Float32), MlxArray::from_f32(x)),
                           ops::add(ops::zeros({1, 2}, MlxDtype::Float32), MlxArray::from_f32(-x)));
    return cache;
  };
  BatchedDecodeSession session(1, 3);
  for (int i = 1; i <= 3; ++i) session.add_with_seed_len(i, linear_cache(static_cast<float>(i)), 0);
  ASSERT_TRUE(session.linear_state().has_value());
  EXPECT_EQ(session.linear_state()->rows, 3u);
  session.remove(1);
  // MLX evaluates lazily and a result may be a strided view, so the array is made contiguous and
  // evaluated before its raw floats are read.
  const MlxArray conv = ops::contiguous(*session.linear_state()->layers[0].conv);
  mlx_sys::eval({&conv});
  EXPECT_EQ(conv.shape(), (std::vector<int32_t>{2, 3}));
  EXPECT_FLOAT_EQ(conv.data_f32()[0], 3.0f);
  // Index 3 is the start of row 1 in a [2, 3] array. Removing request 1 moved row 3 into its
  // place, giving the order 3, 2.
  EXPECT_FLOAT_EQ(conv.data_f32()[3], 2.0f);
  EXPECT_EQ(session.linear_state()->rows, 2u);
}

TEST(BatchedDecodeSessionTest, SwapRemoveRowTable) {
  // Each row holds its own index, so the result names the rows that remain. Removing row 0 gives
  // 3, 1, 2; removing row 3, the last, moves nothing and just drops it.
  MlxArray x = ops::reshape(ops::arange(0, 4, 1, MlxDtype::Float32), {4, 1});
  const struct {
    size_t i;
    std::vector<float> want;
  } cases[] = {{3, {0, 1, 2}}, {0, {3, 1, 2}}, {1, {0, 3, 2}}, {2, {0, 1, 3}}};
  for (const auto& c : cases) {
    MlxArray got = ops::contiguous(swap_remove_row(x, c.i, 3));
    mlx_sys::eval({&got});
    EXPECT_EQ(std::vector<float>(got.data_f32().begin(), got.data_f32().end()), c.want) << c.i;
  }
}

TEST(BatchedDecodeSessionTest, ValidationAndAllocation) {
  MlxArray k = ops::zeros({2, 1, 1, 4}, MlxDtype::Float32);
  MlxArray k3 = ops::zeros({2, 1, 4}, MlxDtype::Float32);
  MlxArray half = ops::zeros({2, 1, 1, 4}, MlxDtype::Float16);
  const struct {
    MlxArray k, v;
    size_t batch;
    std::string message;
  } cases[] = {
      {k, k3, 2, "batched KV write requires matching K/V shapes"},
      {k3, k3, 2, "batched KV write expects [batch, heads, tokens, dim]"},
      {k, k, 3, "batched KV write batch dim mismatch"},
      {ops::zeros({2, 0, 1, 4}, MlxDtype::Float32), ops::zeros({2, 0, 1, 4}, MlxDtype::Float32), 2,
       "batched KV write requires positive heads, tokens, dim"},
      {k, half, 2, "batched KV write requires matching dtypes"},
  };
  // In the first case v also has the wrong rank, yet the shape mismatch is what gets reported, so
  // K and V are compared before the axis count is checked.
  for (const auto& c : cases) {
    EXPECT_NE(failure_of([&] { BatchedKvCache::validate_kv(c.k, c.v, c.batch); }).find(c.message), std::string::npos)
        << c.message;
  }
  BatchedKvCache store(2, 2);
  store.ensure_layer(0, 1, 4, MlxDtype::Float32, 1);
  EXPECT_EQ(store.layers()[0]->capacity, 256u);
  EXPECT_EQ(store.layers()[0]->k.shape(), (std::vector<int32_t>{2, 1, 256, 4}));
  store.ensure_layer(0, 1, 4, MlxDtype::Float32, 257);
  EXPECT_EQ(store.layers()[0]->capacity, 512u);
  // One token is well within the 512 allocated, so this shows that a layer's geometry is checked
  // even when no growth is needed. The dtype case below works the same way.
  EXPECT_NE(failure_of([&] { store.ensure_layer(0, 2, 4, MlxDtype::Float32, 1); }).find("n_kv_heads changed for layer"),
            std::string::npos);
  EXPECT_NE(failure_of([&] { store.ensure_layer(0, 1, 4, MlxDtype::Float16, 1); }).find("dtype changed for layer"),
            std::string::npos);
  EXPECT_NE(failure_of([&] { store.ensure_layer(2, 1, 4, MlxDtype::Float32, 1); }).find("layer 2 out of bounds"),
            std::string::npos);
}

TEST(BatchedDecodeSessionTest, RejectionReasons) {
  // The defaults mean certified, with projections present but no attention kind, so one attention
  // flag is enough to be allowed.
  BatchedDecodeCapabilities dense;
  dense.has_full_attention = true;
  EXPECT_TRUE(dense.rejection_reasons(false).empty());

  BatchedDecodeCapabilities c;
  c.is_diffusion = true;
  c.has_moe = true;
  c.has_full_attention = true;
  c.certification_state = 1;
  // Reasons accumulate instead of stopping at the first. MoE is rejected because
  // moe_batched_supported stays false; allowing uncertified models drops the certification entry
  // alone.
  EXPECT_EQ(c.rejection_reasons(false), (std::vector<std::string>{"diffusion", "certification_missing", "moe"}));
  EXPECT_EQ(c.rejection_reasons(true), (std::vector<std::string>{"diffusion", "moe"}));

  // Every rejection but diffusion applies here. No attention flag is set, which adds
  // "no_attention" alongside the missing projection.
  BatchedDecodeCapabilities all;
  all.has_moe = true;
  all.uses_mla = true;
  all.uses_layer_gating = true;
  all.has_kv_shared_layers = true;
  all.all_attention_projections = false;
  all.certification_state = 13;
  EXPECT_EQ(all.rejection_reasons(false),
            (std::vector<std::string>{"certification_coverage_incomplete", "moe", "mla", "layer_gating",
                                      "kv_shared_layers", "no_attention", "missing_attention_projection"}));
  EXPECT_EQ(certification_reason(7), "certification_artifact_mismatch");
  EXPECT_EQ(certification_reason(200), "certification_invalid");
}

}  // namespace
}  // namespace zo::model
