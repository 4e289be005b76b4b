// The compiled verify windows of hybrid qwen3_5 models: the whole-window closure and the
// per-layer closure leave the cache as the layer-wise verify does (within rounding), decline
// outside their conditions without touching the cache, and remember failures per key.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "base/env.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/switch_cell.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"
#include "model/forward/layer_dispatch.h"
#include "model/forward/verify_window.h"
#include "model/hooks/family_hooks.h"
#include "model/layers/embedding.h"
#include "model/linear_attention/replay.h"
#include "model/speculation/qwen_compiled_verify.h"

namespace zo::model::forward {
namespace {

using testing::LoadedPack;
using testing::prompt_ids;
using testing::relative_error;
using testing::to_doubles;

// A strict upper bound on relative_error in expect_verify_close. The one exact comparison of
// results is between two threads that each run their own closure on the same window.
constexpr double kVerifyTolerance = 1e-4;  // float32 pack: the routes differ in summation order only

// Switches are read once; the scope re-reads them under its override and after it.
class VerifySwitchScope {
 public:
  // env_ is constructed before this body runs, so the cells are reset with the override already in
  // place and the next read of a switch sees the new value.
  VerifySwitchScope(std::string name, std::string value) : env_(std::move(name), std::move(value)) {
    fastpath::reset_switch_cells_for_testing();
  }
  // The body runs before env_ is destroyed, so the reset comes just ahead of the end of the
  // override. A switch read between the two would keep the override's value for later tests.
  ~VerifySwitchScope() { fastpath::reset_switch_cells_for_testing(); }
  VerifySwitchScope(const VerifySwitchScope&) = delete;
  VerifySwitchScope& operator=(const VerifySwitchScope&) = delete;

 private:
  base::ScopedEnvOverride env_;
};

// A configuration serial no built configuration has, so each test owns its cache keys.
uint64_t unused_config_serial() {
  // fetch_add returns the value before the addition, so the first caller gets 2^60 and the next
  // 2^60 + 1. The atomic keeps the values distinct across threads as well.
  static std::atomic<uint64_t> next{1ull << 60};
  return next.fetch_add(1);
}

// The tests rely on this layout by index: layer 1 serves as a gated-delta layer and layer 3 as the
// attention layer. Changing the layer count or family means revisiting those indices and the
// expected debug line with its layers=4/4.
std::unique_ptr<LoadedPack> compiled_verify_pack() {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen35;
  o.layers = 4;  // layers 0-2 gated delta, layer 3 full attention
  o.bits = 16;
  o.float_dtype = tools::TestPackFloat::F32;
  return testing::load_pack("f32", o);
}

// Builds the common starting point of a test: a cache-only forward from position 0, then the
// advance, then evaluation. Tests keep the result const and run on clones, so that every route
// starts from the same states.
MlxKVCache prefilled_verify_cache(const LoadedPack& p, size_t tokens) {
  MlxKVCache cache(p.weights->layers.size());
  const std::vector<uint32_t> prompt = prompt_ids(tokens, 21);
  forward_and_logits_mode(p.config, *p.weights, prompt, cache, 0, kLogitsModeCacheOnly);
  // The forward call appends to the layers but leaves the sequence length to its caller. Without
  // this step a window would start at position 0 instead of, say, 12, because the helpers pass
  // seq_len() as the offset.
  cache.advance(prompt.size());
  // MLX arrays are lazy. Evaluating here settles the prefill once, before the cache is cloned, in
  // one test from a second thread.
  mlx_sys::eval(cache.collect_eval_refs());
  return cache;
}

// The capture must be open before a verify window runs: the layer closure declines a plain clone.
// Opening it on the clone leaves the base without a capture, so the base can still serve plain
// decodes.
MlxKVCache capturing_verify_clone(const MlxKVCache& base) {
  MlxKVCache c = base.clone();
  c.begin_linear_prefix_capture();
  return c;
}

// Runs the window at the cache's current end. An empty result means the closure declined; on
// success the layers hold the window but seq_len() is unchanged, so the caller has to advance.
std::optional<WholeVerifyResult> run_whole_verify(const ModelConfig& config, const LoadedPack& p,
                                                  const std::vector<uint32_t>& ids, MlxKVCache& cache) {
  return try_whole_compiled_qwen_verify(config, *p.weights, token_ids_array(ids), ids.size(), cache, cache.seq_len());
}

// The shape check comes first so that values are compared only between arrays of equal shape. A
// failed ASSERT in a void helper returns from the helper only, and the calling test carries on;
// the text in what then tells which comparison failed.
void expect_verify_close(const MlxArray& got, const MlxArray& want, const std::string& what) {
  ASSERT_EQ(got.shape(), want.shape()) << what;
  EXPECT_LT(relative_error(to_doubles(mlx_sys::ops::contiguous(got)), to_doubles(mlx_sys::ops::contiguous(want))),
            kVerifyTolerance)
      << what;
}

// For each window length the closure runs on one clone and the layer-wise forward on another.
// Outputs are compared first, then the state of each layer, and last the rollback to a single kept
// token.
TEST(QwenCompiledVerify, WholeWindowLeavesTheCacheOfTheLayerWiseVerify) {
  std::unique_ptr<LoadedPack> p = compiled_verify_pack();
  ASSERT_TRUE(p);
  const ModelWeights& w = *p->weights;
  VerifySwitchScope on("ZO_MLX_MTP_WHOLE_VERIFY_COMPILE", "1");
  fastpath::ScopedQwenLinearMtpExact exact(true);
  const MlxKVCache base = prefilled_verify_cache(*p, 12);
  for (size_t n : {2u, 3u, 4u}) {
    const std::string what = "n=" + std::to_string(n);
    const std::vector<uint32_t> window = prompt_ids(n, 77);
    MlxKVCache got = capturing_verify_clone(base), want = capturing_verify_clone(base);
    // Opened after the prefill, because eligibility needs this flag for the window itself. The
    // layer-wise reference runs under the same flag, so both routes are in verify mode.
    fastpath::ScopedThreadFlag verify(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify, true);
    std::optional<WholeVerifyResult> r = run_whole_verify(p->config, *p, window, got);
    ASSERT_TRUE(r) << what;
    const WindowForward ref = forward_all_positions_with_post_norm(p->config, w, window, want, want.seq_len());
    expect_verify_close(r->logits, ref.logits, what + " logits");
    expect_verify_close(r->post_norm, ref.post_norm, what + " hidden");
    EXPECT_EQ(got.seq_len(), base.seq_len()) << "the caller advances";
    // Both caches move to the same length, 12 + n, before their layers are compared; for n = 3
    // that is 15.
    got.advance(n);
    want.advance(n);
    for (size_t il = 0; il < w.layers.size(); ++il) {
      const std::string layer = what + " layer " + std::to_string(il);
      if (w.layers[il].linear_attention) {
        // Asserted before the comparisons below, which dereference both states.
        ASSERT_TRUE(got.linear_state(il).conv && got.linear_state(il).recurrent) << layer;
        expect_verify_close(*got.linear_state(il).conv, *want.linear_state(il).conv, layer + " conv");
        expect_verify_close(*got.linear_state(il).recurrent, *want.linear_state(il).recurrent, layer + " recurrent");
        EXPECT_TRUE(got.linear_mtp_projection_stash(il).has_value()) << layer;
      } else {
        // Dense buffers with room past the window, holding the window's keys and values.
        EXPECT_EQ(got.paged_layer(il), nullptr) << layer;
        // Axis 2 is the sequence axis, and base still has 12 tokens because only its clones
        // advance, so the buffer must hold at least 274 positions.
        EXPECT_GE(got.peek_layer_kv(il)->k.shape()[2], static_cast<int32_t>(base.seq_len() + 262)) << layer;
        // The logical view is compared rather than the raw buffer, since the buffer's spare room
        // makes its sequence axis longer than the 12 + n tokens in use.
        expect_verify_close(got.logical_layer_kv(il)->k, want.logical_layer_kv(il)->k, layer + " keys");
        expect_verify_close(got.logical_layer_kv(il)->v, want.logical_layer_kv(il)->v, layer + " values");
      }
    }
    // A partial acceptance replays from the stash to the states of decoding the kept tokens.
    MlxKVCache decoded = base.clone();
    // The reference for a partial acceptance: only the window's first token is decoded from the
    // same base, as if the other n - 1 had been rejected.
    forward_and_logits_mode(p->config, w, std::span<const uint32_t>(window.data(), 1), decoded, decoded.seq_len(),
                            kLogitsModeCacheOnly);
    decoded.advance(1);
    for (size_t il = 0; il < w.layers.size(); ++il) {
      if (!w.layers[il].linear_attention) continue;
      // Replay takes the states before the window from base and the stashed projections from got,
      // then rewrites got's linear state for one kept token. It therefore has to come after the
      // full-window comparisons above, which need the states of all n tokens.
      ASSERT_TRUE(linear_attention::replay_linear_attention_mtp_prefix(p->config, w.layers[il], base, got, il, 1))
          << what;
      expect_verify_close(*got.linear_state(il).recurrent, *decoded.linear_state(il).recurrent, what + " replayed");
    }
  }
}

// The whole window's logits and hidden rows on a clone of a 12-token cache, against the layer-wise
// verify of the same window on another clone.
void expect_whole_window_matches_layerwise(const ModelConfig& config, const LoadedPack& p) {
  // The prefill uses the pack's own configuration, not the config argument. Both clones share
  // those states, so a difference in the results can come only from how the window is run.
  const MlxKVCache base = prefilled_verify_cache(p, 12);
  const std::vector<uint32_t> window = prompt_ids(3, 77);
  MlxKVCache got = capturing_verify_clone(base), want = capturing_verify_clone(base);
  fastpath::ScopedThreadFlag verify(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify, true);
  std::optional<WholeVerifyResult> r = run_whole_verify(config, p, window, got);
  // A declined window must fail here; without this check there would be no result to compare.
  ASSERT_TRUE(r);
  const WindowForward ref = forward_all_positions_with_post_norm(config, *p.weights, window, want, want.seq_len());
  expect_verify_close(r->logits, ref.logits, "logits");
  expect_verify_close(r->post_norm, ref.post_norm, "hidden");
}

// Past the original context of a dynamically scaled model the window rotates with the base of
// its own sequence end, as the layer-wise verify does.
TEST(QwenCompiledVerify, WholeWindowRotatesWithTheDynamicBaseOfItsSequenceEnd) {
  std::unique_ptr<LoadedPack> p = compiled_verify_pack();
  ASSERT_TRUE(p);
  ModelConfig config = p->config;
  // The changed rotary settings need a serial of their own. Under the pack's serial a closure
  // already built for the unscaled configuration could be found and applied.
  config.config_serial = unused_config_serial();
  // The three-token window ends at 12 + 3 = 15, which is beyond 8 too, so the dynamic scaling
  // applies to the window and not just to the prompt.
  config.rope_dynamic = ModelConfig::DynamicRope{4.0f, 8};  // the 12-token prompt is already past it
  VerifySwitchScope on("ZO_MLX_MTP_WHOLE_VERIFY_COMPILE", "1");
  fastpath::ScopedQwenLinearMtpExact exact(true);
  expect_whole_window_matches_layerwise(config, *p);
}

// With the FA block pool switched on the closure's scratch cache runs over a private block pool;
// the window is the layer-wise verify's all the same.
TEST(QwenCompiledVerify, WholeWindowWithTheBlockPoolSwitchOn) {
  std::unique_ptr<LoadedPack> p = compiled_verify_pack();
  ASSERT_TRUE(p);
  ModelConfig config = p->config;
  config.config_serial = unused_config_serial();
  VerifySwitchScope on("ZO_MLX_MTP_WHOLE_VERIFY_COMPILE", "1");
  base::ScopedEnvOverride pool("ZO_MLX_FA_KV_BLOCK_POOL", "1");
  // The pool override is a plain environment scope that resets nothing, so the cells are reset by
  // hand. On exit the scopes unwind in reverse: the pool variable is restored first, and the
  // destructor of `on` then resets the cells, which drops the cached pool value.
  fastpath::reset_switch_cells_for_testing();
  fastpath::ScopedQwenLinearMtpExact exact(true);
  expect_whole_window_matches_layerwise(config, *p);
}

TEST(QwenCompiledVerify, WholeWindowEligibility) {
  std::unique_ptr<LoadedPack> p = compiled_verify_pack();
  ASSERT_TRUE(p);
  const MlxKVCache base = prefilled_verify_cache(*p, 8);
  // The defaults describe an eligible window, so each row changes one condition and names the
  // debug fragment it should produce. Designated initialisers must follow the order of these
  // members.
  struct Case {
    const char* name;
    uint64_t n = 3;
    bool flag = true, scope = true;
    std::string family = "qwen3_5";
    bool row_window = false, empty_cache = false;
    bool eligible = true;
    const char* expect_key;  // a fragment of the debug line
  };
  const Case cases[] = {
      {.name = "all hold", .expect_key = "eligible=true flag=true target=true family=true seq=true"},
      {.name = "mixed-case family", .family = "Qwen3_5", .expect_key = "family=true"},
      {.name = "other family", .family = "qwen3_6", .eligible = false, .expect_key = "family=false"},
      {.name = "one token", .n = 1, .eligible = false, .expect_key = "seq=false"},
      {.name = "past the longest window", .n = 5, .eligible = false, .expect_key = "seq=false"},
      {.name = "switch off", .flag = false, .eligible = false, .expect_key = "flag=false"},
      {.name = "outside the verify scope", .scope = false, .eligible = false, .expect_key = "target=false"},
      {.name = "a layer row with a window", .row_window = true, .eligible = false, .expect_key = "layer_cfg_bad=true"},
      {.name = "no states yet", .empty_cache = true, .eligible = false, .expect_key = "bad_layer=Some(0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VerifySwitchScope flag("ZO_MLX_MTP_WHOLE_VERIFY_COMPILE", c.flag ? "1" : "0");
    // The flag is set to false explicitly for the out-of-scope row, so that row does not depend on
    // what the thread had before.
    fastpath::ScopedThreadFlag verify(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify, c.scope);
    ModelConfig config = p->config;
    config.config_serial = unused_config_serial();
    config.model_family = c.family;
    if (c.row_window) {
      // Gives the configuration one row per layer, so index 1 exists whatever the vector held
      // before. One row with a sliding window is enough to refuse the whole window.
      config.layers.resize(config.layer_count);
      config.layers[1].sliding_window = 64;
    }
    // The empty cache has a slot for each layer but no states, so the check already stops at layer
    // 0, the first gated-delta layer.
    MlxKVCache cache = c.empty_cache ? MlxKVCache(p->weights->layers.size()) : capturing_verify_clone(base);
    // Evaluated before the window runs, so the report describes the cache as the caller hands it
    // over.
    const WholeVerifyEligibility e = whole_verify_eligibility(config, *p->weights, c.n, cache);
    EXPECT_EQ(e.eligible(), c.eligible);
    EXPECT_NE(e.debug_line().find(c.expect_key), std::string::npos) << e.debug_line();
    const std::vector<uint32_t> ids = prompt_ids(c.n, 5);
    // Layer 3 is the only attention layer. The probe is the length of its key buffer, or 0 when
    // the empty cache has no entry, so a declined call that created or regrew the buffer would
    // show.
    const uint64_t layer3_before = cache.peek_layer_kv(3) ? cache.peek_layer_kv(3)->k.shape()[2] : 0;
    // A mixed-case family passes the checks, and its closure builds: the gated-delta layers follow
    // the hybrid schedule whatever the registry knows of the name, and the attention layers are
    // the closure's own.
    EXPECT_EQ(run_whole_verify(config, *p, ids, cache).has_value(), c.eligible);
    if (!c.eligible) {
      const uint64_t layer3_after = cache.peek_layer_kv(3) ? cache.peek_layer_kv(3)->k.shape()[2] : 0;
      EXPECT_EQ(layer3_after, layer3_before) << "a declined window leaves the cache alone";
    }
  }
  // The whole line, once.
  VerifySwitchScope flag("ZO_MLX_MTP_WHOLE_VERIFY_COMPILE", "1");
  fastpath::ScopedThreadFlag verify(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify, true);
  MlxKVCache cache = capturing_verify_clone(base);
  // Only the eligibility check runs here and nothing is compiled, so the pack's own serial will
  // do. Four tokens is the longest window that qualifies; five was refused above.
  EXPECT_EQ(whole_verify_eligibility(p->config, *p->weights, 4, cache).debug_line(),
            "ZO_WHOLE_VERIFY_DEBUG eligible=true flag=true target=true family=true seq=true linear=true moe=0 "
            "geglu=false pli=0 global_swa=false protected_swa=false kv_quant=false vision=false layers=4/4 "
            "layer_cfg_bad=false bad_layer=None");
}

// With ZO_MLX_MTP_WHOLE_VERIFY_DEBUG set, the first window of two or more tokens writes the
// eligibility line to standard error, and no later call writes it again.
TEST(QwenCompiledVerify, DebugLineOncePerProcess) {
  std::unique_ptr<LoadedPack> p = compiled_verify_pack();
  ASSERT_TRUE(p);
  base::ScopedEnvOverride debug("ZO_MLX_MTP_WHOLE_VERIFY_DEBUG", "");
  MlxKVCache cache = capturing_verify_clone(prefilled_verify_cache(*p, 6));
  ::testing::internal::CaptureStderr();
  // A one-token call must not use up the single report; the second capture below still has to find
  // the line.
  EXPECT_FALSE(run_whole_verify(p->config, *p, prompt_ids(1, 4), cache)) << "one token";
  const std::string none = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(none.find("ZO_WHOLE_VERIFY_DEBUG"), std::string::npos) << none;
  ::testing::internal::CaptureStderr();
  // The line is written for a declined window as well, so neither the switch nor the verify scope
  // is needed to see it. The two-token call that follows falls in the same capture and must add
  // nothing.
  EXPECT_FALSE(run_whole_verify(p->config, *p, prompt_ids(3, 4), cache)) << "switch off, outside the scope";
  EXPECT_FALSE(run_whole_verify(p->config, *p, prompt_ids(2, 4), cache));
  const std::string once = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(once.find("ZO_WHOLE_VERIFY_DEBUG eligible=false flag=false target=false family=true seq=true "),
            std::string::npos)
      << once;
  // The first and last occurrence coincide only when the text appears once; the check above has
  // already shown that it appears.
  EXPECT_EQ(once.find("ZO_WHOLE_VERIFY_DEBUG"), once.rfind("ZO_WHOLE_VERIFY_DEBUG")) << once;
}

// A failed compile is remembered for its key and never retried; other window lengths and other
// threads build their own closures.
TEST(QwenCompiledVerify, WholeWindowClosuresPerLengthAndThread) {
  std::unique_ptr<LoadedPack> p = compiled_verify_pack();
  ASSERT_TRUE(p);
  VerifySwitchScope on("ZO_MLX_MTP_WHOLE_VERIFY_COMPILE", "1");
  fastpath::ScopedQwenLinearMtpExact exact(true);
  fastpath::ScopedThreadFlag verify(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify, true);
  const MlxKVCache base = prefilled_verify_cache(*p, 8);
  ModelConfig config = p->config;
  config.config_serial = unused_config_serial();
  const std::vector<uint32_t> three = prompt_ids(3, 9), two = prompt_ids(2, 9);
  // The counters include compiles from other threads and earlier tests, so the checks below
  // compare differences between snapshots, never absolute values.
  auto stats = [] { return qwen_verify_cache_stats(QwenVerifyCache::kWholeVerify); };

  const QwenVerifyCacheStats s0 = stats();
  set_qwen_verify_compile_failure_for_testing(QwenVerifyCache::kWholeVerify, true);
  // The first pass attempts the compile and fails; the second must find the remembered failure
  // without another attempt.
  for (int i = 0; i < 2; ++i) {
    MlxKVCache c = capturing_verify_clone(base);
    EXPECT_FALSE(run_whole_verify(config, *p, three, c));
  }
  set_qwen_verify_compile_failure_for_testing(QwenVerifyCache::kWholeVerify, false);
  MlxKVCache again = capturing_verify_clone(base);
  // With the forced failure off a new attempt could succeed, so declining here shows that the
  // stored failure decides.
  EXPECT_FALSE(run_whole_verify(config, *p, three, again)) << "the failure is permanent for the key";
  const QwenVerifyCacheStats s1 = stats();
  // Three calls with the same key count as one compile, and a failed attempt is counted among the
  // compiles as well as among the failures.
  EXPECT_EQ(s1.compiles, s0.compiles + 1);
  EXPECT_EQ(s1.failed, s0.failed + 1);

  MlxKVCache main_cache = capturing_verify_clone(base);
  std::optional<WholeVerifyResult> on_main = run_whole_verify(config, *p, two, main_cache);
  ASSERT_TRUE(on_main) << "another window length compiles its own closure";
  const QwenVerifyCacheStats s2 = stats();
  EXPECT_EQ(s2.compiles, s1.compiles + 1);

  std::vector<double> thread_logits;
  std::thread other([&] {
    // These scopes are per thread, so the new thread has to open its own. The environment switch
    // is process-wide and stays in force from the main thread.
    fastpath::ScopedQwenLinearMtpExact other_exact(true);
    fastpath::ScopedThreadFlag other_verify(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify, true);
    // Cloning base here does not race with the main thread, which is waiting in join().
    MlxKVCache c = capturing_verify_clone(base);
    // The logits are turned into plain doubles inside the thread, so no array leaves it. If the
    // window is declined, the vector stays empty and the comparison after the join fails.
    if (std::optional<WholeVerifyResult> r = run_whole_verify(config, *p, two, c))
      thread_logits = to_doubles(r->logits);
  });
  other.join();
  const QwenVerifyCacheStats s3 = stats();
  EXPECT_EQ(s3.compiles, s2.compiles + 1) << "a closure runs only on its compiling thread";
  // The second thread adds an entry beside the main thread's instead of replacing it, which is why
  // the last call below can still reuse the earlier closure.
  EXPECT_EQ(s3.entries, s2.entries + 1);
  // Exact equality is expected: both threads build the same graph and run it on the same window
  // and starting states.
  EXPECT_EQ(thread_logits, to_doubles(on_main->logits));

  MlxKVCache hit = capturing_verify_clone(base);
  ASSERT_TRUE(run_whole_verify(config, *p, two, hit));
  EXPECT_EQ(stats().compiles, s3.compiles) << "the main thread's closure is applied again";
}

// Calls the layer closure directly, without any switch override. The refusals each break one
// condition, and the last part checks the per-key memory of failures.
TEST(QwenCompiledVerify, LinearLayerClosureMatchesTheLayerAndDeclinesOutsideItsConditions) {
  std::unique_ptr<LoadedPack> p = compiled_verify_pack();
  ASSERT_TRUE(p);
  const ModelWeights& w = *p->weights;
  fastpath::ScopedQwenLinearMtpExact exact(true);
  const MlxKVCache base = prefilled_verify_cache(*p, 10);
  // Token embeddings stand in for the output of the previous layer. That is enough here, because
  // the closure and the reference receive the same array.
  auto embedded = [&](size_t n) {
    return embed_tokens_arr(token_ids_array(prompt_ids(n, 31)), w.embedding,
                            static_cast<int32_t>(p->config.hidden_size));
  };
  {
    // Limited to this block, so that the call just after it can show the refusal without a verify
    // scope.
    fastpath::ScopedThreadFlag verify(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify, true);
    for (size_t n : {2u, 4u}) {
      const MlxArray x = embedded(n);
      MlxKVCache got = capturing_verify_clone(base), want = capturing_verify_clone(base);
      std::optional<MlxArray> out =
          try_compiled_qwen_linear_verify_layer(p->config, w.layers[1], 1, x, got, mlx_sys::ops::QmmRows::kAlone);
      ASSERT_TRUE(out) << n;
      MlxArray ref;
      {
        // Inside a whole-window trace the layer runs its own path.
        fastpath::ScopedThreadFlag trace(fastpath::ThreadFlag::kQwenLinearMtpWholeVerifyTrace, true);
        ref = layer_forward(families::family_modules_of(w), p->config, w.layers[1], x, want, 1, want.seq_len(), nullptr,
                            nullptr, mlx_sys::ops::QmmRows::kAlone);
      }
      expect_verify_close(*out, ref, "layer output");
      expect_verify_close(*got.linear_state(1).conv, *want.linear_state(1).conv, "conv");
      expect_verify_close(*got.linear_state(1).recurrent, *want.linear_state(1).recurrent, "recurrent");
      EXPECT_TRUE(got.linear_layer_state(1).slots[10].has_value()) << "the tape stash";
    }
    // The states are present and only the capture is missing, so the refusal can be put down to
    // that one condition.
    MlxKVCache plain = base.clone();
    EXPECT_FALSE(try_compiled_qwen_linear_verify_layer(p->config, w.layers[1], 1, embedded(3), plain,
                                                       mlx_sys::ops::QmmRows::kAlone))
        << "no open capture";
    MlxKVCache c = capturing_verify_clone(base);
    EXPECT_FALSE(
        try_compiled_qwen_linear_verify_layer(p->config, w.layers[1], 1, embedded(1), c, mlx_sys::ops::QmmRows::kAlone))
        << "one row";
    EXPECT_FALSE(
        try_compiled_qwen_linear_verify_layer(p->config, w.layers[3], 3, embedded(3), c, mlx_sys::ops::QmmRows::kAlone))
        << "a full-attention layer";
    // The opposite case: the capture is open, but no prefill has run and layer 1 has no states.
    MlxKVCache fresh(w.layers.size());
    fresh.begin_linear_prefix_capture();
    EXPECT_FALSE(try_compiled_qwen_linear_verify_layer(p->config, w.layers[1], 1, embedded(3), fresh,
                                                       mlx_sys::ops::QmmRows::kAlone))
        << "no states yet";
    ModelConfig other = p->config;
    other.model_family = "qwen3_next";
    EXPECT_FALSE(
        try_compiled_qwen_linear_verify_layer(other, w.layers[1], 1, embedded(3), c, mlx_sys::ops::QmmRows::kAlone))
        << "other family";
  }
  MlxKVCache c = capturing_verify_clone(base);
  EXPECT_FALSE(
      try_compiled_qwen_linear_verify_layer(p->config, w.layers[1], 1, embedded(3), c, mlx_sys::ops::QmmRows::kAlone))
      << "no verify scope";

  // A failed compile for (model, layer, length, thread) stays failed; another length compiles.
  fastpath::ScopedThreadFlag verify(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify, true);
  ModelConfig config = p->config;
  // The loop above has already compiled this layer for four rows under the pack's serial. With
  // that serial the call below would find the finished closure and the forced failure would never
  // be reached.
  config.config_serial = unused_config_serial();
  const QwenVerifyCacheStats s0 = qwen_verify_cache_stats(QwenVerifyCache::kLayerVerify);
  set_qwen_verify_compile_failure_for_testing(QwenVerifyCache::kLayerVerify, true);
  EXPECT_FALSE(
      try_compiled_qwen_linear_verify_layer(config, w.layers[1], 1, embedded(4), c, mlx_sys::ops::QmmRows::kAlone));
  set_qwen_verify_compile_failure_for_testing(QwenVerifyCache::kLayerVerify, false);
  EXPECT_FALSE(
      try_compiled_qwen_linear_verify_layer(config, w.layers[1], 1, embedded(4), c, mlx_sys::ops::QmmRows::kAlone));
  // The same cache still serves a successful call after the refusals, since those leave it as it
  // was.
  EXPECT_TRUE(
      try_compiled_qwen_linear_verify_layer(config, w.layers[1], 1, embedded(3), c, mlx_sys::ops::QmmRows::kAlone));
  const QwenVerifyCacheStats s1 = qwen_verify_cache_stats(QwenVerifyCache::kLayerVerify);
  // Two attempts in three calls: the failed one for four rows and the successful one for three.
  // The repeated four-row call adds none.
  EXPECT_EQ(s1.compiles, s0.compiles + 2);
  EXPECT_EQ(s1.failed, s0.failed + 1);
}

// The last layer of a chunk (last-row or cache-only call) is offered the layer's compiled
// verify closure too: only that closure leaves the window's tape in the cache.
TEST(QwenCompiledVerify, LastLayerCallsOfAVerifyWindowTakeTheLayerClosure) {
  std::unique_ptr<LoadedPack> p = compiled_verify_pack();
  ASSERT_TRUE(p);
  const ModelWeights& w = *p->weights;
  fastpath::ScopedQwenLinearMtpExact exact(true);
  fastpath::ScopedThreadFlag verify(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify, true);
  const MlxKVCache base = prefilled_verify_cache(*p, 10);
  const MlxArray x =
      embed_tokens_arr(token_ids_array(prompt_ids(3, 41)), w.embedding, static_cast<int32_t>(p->config.hidden_size));
  for (bool cache_only : {false, true}) {
    // A new clone for each pass, so the tape left by the last-row call cannot satisfy the check of
    // the cache-only call.
    MlxKVCache c = capturing_verify_clone(base);
    (void)layer_forward_last_only(families::family_modules_of(w), p->config, w.layers[1], x, c, 1, c.seq_len(), nullptr,
                                  nullptr, cache_only);
    EXPECT_TRUE(c.linear_layer_state(1).slots[10].has_value()) << "cache-only " << cache_only;
  }
}

}  // namespace
}  // namespace zo::model::forward
