// Verify windows over hybrid (gated-delta + full attention) models: after a window of four
// rows of which only the first p are accepted, the gated-delta layers hold exactly the
// convolution and recurrent states that decoding the p accepted tokens one by one leaves, rebuilt
// from the window's stashes (replay) or restored from the checkpoint after the first row.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <span>
#include <string>

#include "base/env.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"
#include "model/forward/verify_window.h"
#include "model/linear_attention/replay.h"

namespace zo::model::forward {
namespace {

using testing::LoadedPack;
using testing::prompt_ids;
using testing::to_doubles;

constexpr size_t kWindow = 4;

struct VerifyPack {
  std::unique_ptr<LoadedPack> pack;
  bool exact_scope;  // 4-bit products are row-exact only inside the exact scope
};

std::vector<VerifyPack> verify_packs() {
  std::vector<VerifyPack> out;
  for (auto [bits, dtype, name] :
       {std::tuple{16u, tools::TestPackFloat::F32, "f32"}, std::tuple{16u, tools::TestPackFloat::Bf16, "bf16"},
        std::tuple{4u, tools::TestPackFloat::Bf16, "q4"}}) {
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Qwen35;
    o.layers = 4;
    o.bits = bits;
    o.float_dtype = dtype;
    out.push_back({testing::load_pack(name, o), bits == 4});
  }
  return out;
}

void expect_same_linear_states(const LoadedPack& p, const MlxKVCache& got, const MlxKVCache& want,
                               const std::string& what) {
  for (size_t il = 0; il < p.weights->layers.size(); ++il) {
    if (!p.weights->layers[il].linear_attention) continue;
    ASSERT_TRUE(got.linear_state(il).conv && got.linear_state(il).recurrent) << what << " layer " << il;
    EXPECT_EQ(to_doubles(*got.linear_state(il).conv), to_doubles(*want.linear_state(il).conv))
        << what << " conv of layer " << il;
    EXPECT_EQ(to_doubles(*got.linear_state(il).recurrent), to_doubles(*want.linear_state(il).recurrent))
        << what << " recurrent state of layer " << il;
  }
}

std::vector<double> decode_step(const LoadedPack& p, MlxKVCache& cache, uint32_t token) {
  std::vector<double> l = to_doubles(forward_and_logits_mode(p.config, *p.weights, std::span<const uint32_t>(&token, 1),
                                                             cache, cache.seq_len(), kLogitsModeGreedy));
  cache.advance(1);
  return l;
}

// How a window runs: inside the target-verify scope (where the gated-delta layers run their
// compiled verify closures), the same with those closures kept off (as inside a whole-window
// trace), or outside it (checkpointing route).
enum class VerifyMode { kTargetVerify, kTargetVerifyLayerWise, kCheckpointing };

// Runs the window on a clone of `base` with an open capture; the caller keeps p rows.
MlxKVCache verify_window_on_clone(const LoadedPack& p, const MlxKVCache& base, const std::vector<uint32_t>& window,
                                  VerifyMode mode) {
  MlxKVCache verify = base.clone();
  verify.begin_linear_prefix_capture();
  fastpath::ScopedThreadFlag scope(fastpath::ThreadFlag::kQwenLinearMtpTargetVerify,
                                   mode != VerifyMode::kCheckpointing);
  fastpath::ScopedThreadFlag trace(fastpath::ThreadFlag::kQwenLinearMtpWholeVerifyTrace,
                                   mode == VerifyMode::kTargetVerifyLayerWise);
  forward_all_positions_with_post_norm(p.config, *p.weights, window, verify, verify.seq_len());
  verify.advance(window.size());
  return verify;
}

TEST(HybridVerifyWindow, PartialAcceptanceLeavesTheStatesOfDecodingTheAcceptedTokens) {
  for (const VerifyPack& vp : verify_packs()) {
    ASSERT_TRUE(vp.pack);
    const LoadedPack& p = *vp.pack;
    fastpath::ScopedQwenLinearMtpExact exact(vp.exact_scope ? std::optional<bool>(true) : std::nullopt);
    MlxKVCache base(p.weights->layers.size());
    const std::vector<uint32_t> prompt = prompt_ids(12, 21);
    forward_and_logits_mode(p.config, *p.weights, prompt, base, 0, kLogitsModeCacheOnly);
    base.advance(prompt.size());
    const std::vector<uint32_t> window = prompt_ids(kWindow, 77);
    for (VerifyMode mode :
         {VerifyMode::kTargetVerify, VerifyMode::kTargetVerifyLayerWise, VerifyMode::kCheckpointing}) {
      const bool target_verify = mode != VerifyMode::kCheckpointing;
      for (size_t accepted = 1; accepted <= kWindow; ++accepted) {
        const std::string what = p.name +
                                 (mode == VerifyMode::kTargetVerify            ? " target-verify"
                                  : mode == VerifyMode::kTargetVerifyLayerWise ? " layer-wise target-verify"
                                                                               : " checkpointing") +
                                 " p=" + std::to_string(accepted);
        MlxKVCache want = base.clone();
        for (size_t i = 0; i < accepted; ++i) decode_step(p, want, window[i]);

        MlxKVCache verify = verify_window_on_clone(p, base, window, mode);
        // The tape route runs when the ctest entry with tape capture sets the switches; the
        // compiled layer closures (on with throughput MTP) always keep the tape.
        const char* tape_env = std::getenv("ZO_MLX_MTP_LINEAR_TAPE_CAPTURE");
        const char* skip_env = std::getenv("ZO_MLX_MTP_SKIP_PREFIX_CHECKPOINT");
        const bool taped = target_verify && tape_env != nullptr && std::string(tape_env) == "1" &&
                           skip_env != nullptr && std::string(skip_env) == "0";
        const bool compiled_layers =
            mode == VerifyMode::kTargetVerify &&
            (fastpath::qwen_linear_throughput_mtp_enabled() || fastpath::mtp_linear_layer_compile_env());
        EXPECT_EQ(verify.linear_layer_state(0).slots[10].has_value(), taped || compiled_layers) << what;
        for (size_t il = 0; il < p.weights->layers.size(); ++il) {
          if (!p.weights->layers[il].linear_attention) continue;
          ASSERT_TRUE(linear_attention::replay_linear_attention_mtp_prefix(p.config, p.weights->layers[il], base,
                                                                           verify, il, accepted))
              << what << " layer " << il;
        }
        ASSERT_TRUE(verify.trim_to(base.seq_len() + accepted)) << what;
        expect_same_linear_states(p, verify, want, what);
        // The next step continues from the same place.
        EXPECT_EQ(decode_step(p, verify, 5), decode_step(p, want, 5)) << what;
      }
      // The checkpoint after the first row restores exactly one accepted token.
      MlxKVCache verify = verify_window_on_clone(p, base, window, mode);
      const bool restored = verify.restore_linear_prefix_checkpoint();
      // Layer by layer inside the target-verify scope, the fused window route keeps the
      // checkpoint unless the prefix checkpoint is skipped (the default).
      const bool fused_checkpoint = mode == VerifyMode::kTargetVerifyLayerWise &&
                                    !fastpath::mtp_skip_prefix_checkpoint_enabled() &&
                                    !fastpath::mtp_linear_tape_capture_env();
      EXPECT_EQ(restored, !target_verify || fused_checkpoint)
          << p.name << " (the target-verify routes keep no checkpoint unless asked to)";
      if (restored) {
        ASSERT_TRUE(verify.trim_to(base.seq_len() + 1));
        MlxKVCache want = base.clone();
        decode_step(p, want, window[0]);
        expect_same_linear_states(p, verify, want, p.name + " checkpoint");
      }
    }
  }
}

// Layer by layer inside the target-verify scope (throughput MTP on, no tape capture), a window
// runs post-input and the recurrence as one fused route: it leaves no processed q/k/v stash, and
// with ZO_MLX_MTP_FUSED_GDN_VERIFY_TRACE present its first engagement in the process writes one
// line to standard error. With tape capture the taped route runs instead (its tape stash drops
// the processed stash too) and nothing is traced.
TEST(HybridVerifyWindow, FusedWindowRouteLeavesNoProcessedStashAndTracesOnce) {
  ASSERT_TRUE(fastpath::qwen_linear_throughput_mtp_enabled()) << "run with the default throughput MTP";
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen35;
  o.layers = 4;
  std::unique_ptr<LoadedPack> p = testing::load_pack("q4", o);
  ASSERT_NE(p, nullptr);
  MlxKVCache base(p->weights->layers.size());
  const std::vector<uint32_t> prompt = prompt_ids(6, 3);
  forward_and_logits_mode(p->config, *p->weights, prompt, base, 0, kLogitsModeCacheOnly);
  base.advance(prompt.size());
  const bool fused = !fastpath::mtp_linear_tape_capture_env();
  const std::string line = fastpath::mtp_skip_prefix_checkpoint_enabled()
                               ? "ZO_MTP_FUSED_GDN_VERIFY_NO_CHECKPOINT engaged seq=4\n"
                               : "ZO_MTP_FUSED_GDN_VERIFY engaged seq=4\n";
  base::ScopedEnvOverride trace("ZO_MLX_MTP_FUSED_GDN_VERIFY_TRACE", "");
  for (int round = 0; round < 2; ++round) {
    ::testing::internal::CaptureStderr();
    MlxKVCache verify = verify_window_on_clone(*p, base, prompt_ids(kWindow, 8), VerifyMode::kTargetVerifyLayerWise);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(verify.linear_layer_state(0).slots[7].has_value()) << "round " << round;
    EXPECT_EQ(err.find(line) != std::string::npos, fused && round == 0) << "round " << round << ": " << err;
  }
}

// Replay refuses what it cannot rebuild and changes nothing then.
TEST(HybridVerifyWindow, ReplayDeclinesWithoutUsableStashes) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen35;
  o.layers = 4;
  std::unique_ptr<LoadedPack> p = testing::load_pack("q4", o);
  ASSERT_NE(p, nullptr);
  MlxKVCache base(p->weights->layers.size());
  const std::vector<uint32_t> prompt = prompt_ids(6, 3);
  forward_and_logits_mode(p->config, *p->weights, prompt, base, 0, kLogitsModeCacheOnly);
  base.advance(prompt.size());
  const LayerWeights& l0 = p->weights->layers[0];
  // No capture, no stash.
  MlxKVCache plain = base.clone();
  EXPECT_FALSE(linear_attention::replay_linear_attention_mtp_prefix(p->config, l0, base, plain, 0, 1));
  MlxKVCache verify = verify_window_on_clone(*p, base, prompt_ids(kWindow, 8), VerifyMode::kTargetVerify);
  const std::vector<double> before = to_doubles(*verify.linear_state(0).recurrent);
  EXPECT_FALSE(linear_attention::replay_linear_attention_mtp_prefix(p->config, l0, base, verify, 0, kWindow + 1));
  EXPECT_FALSE(
      linear_attention::replay_linear_attention_mtp_prefix(p->config, p->weights->layers[3], base, verify, 3, 1));
  EXPECT_EQ(to_doubles(*verify.linear_state(0).recurrent), before);
  // A full window replays to the state the window left.
  EXPECT_TRUE(linear_attention::replay_linear_attention_mtp_prefix(p->config, l0, base, verify, 0, kWindow));
  EXPECT_EQ(to_doubles(*verify.linear_state(0).recurrent), before);
  const MlxArray batch2 = mlx_sys::ops::zeros({2, 3, 4}, mlx_sys::MlxDtype::Float32);
  EXPECT_FALSE(linear_attention::mtp_projection_prefix(batch2, 1));
  EXPECT_FALSE(linear_attention::mtp_projection_prefix(mlx_sys::ops::zeros({1, 3, 4}, mlx_sys::MlxDtype::Float32), 4));
  EXPECT_EQ(
      linear_attention::mtp_projection_prefix(mlx_sys::ops::zeros({1, 3, 4}, mlx_sys::MlxDtype::Float32), 2)->shape(),
      (std::vector<int32_t>{1, 2, 4}));
}

// A live cache whose attention layers were rebound to a verified clone's holds the clone's
// window rows past its length. Running the accepted rows on it again (the rollback that
// recomputes them) writes over those rows: for every accepted count, on a dense and a paged
// cache, its attention rows, linear states, paged blocks and next step are those of the same
// recompute on a cache that was never rebound.
TEST(HybridVerifyWindow, RecomputeOverReboundLayersEqualsRecomputeOverTheOwnLayers) {
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen35;
  o.layers = 4;
  o.bits = 16;
  o.float_dtype = tools::TestPackFloat::F32;
  std::unique_ptr<LoadedPack> pack = testing::load_pack("f32", o);
  ASSERT_NE(pack, nullptr);
  const LoadedPack& p = *pack;
  const size_t layers = p.weights->layers.size();
  fastpath::ScopedQwenLinearMtpExact exact(true);
  const std::vector<uint32_t> prompt = prompt_ids(10, 21);
  const std::vector<uint32_t> window = prompt_ids(kWindow, 77);
  for (const bool paged : {false, true}) {
    MlxKVCache base = paged ? MlxKVCache::new_with_fa_block_pool(layers, {4, 64, false}) : MlxKVCache(layers);
    forward_and_logits_mode(p.config, *p.weights, prompt, base, 0, kLogitsModeCacheOnly);
    base.advance(prompt.size());
    for (size_t accepted = 1; accepted <= kWindow; ++accepted) {
      const std::string what = std::string(paged ? "paged" : "dense") + " p=" + std::to_string(accepted);
      const std::span<const uint32_t> rows(window.data(), accepted);
      auto recompute = [&](MlxKVCache& cache) {
        (void)forward_all_positions_with_post_norm_greedy(p.config, *p.weights, rows, cache, cache.seq_len());
        cache.advance(accepted);
        cache.drop_rows_past_length();
        mlx_sys::eval(cache.collect_eval_refs());
      };
      MlxKVCache want = base.clone();
      recompute(want);
      MlxKVCache live = base.clone();
      {
        const MlxKVCache verify = verify_window_on_clone(p, live, window, VerifyMode::kTargetVerify);
        ASSERT_TRUE(live.copy_attention_layers_from(verify)) << what;
      }
      recompute(live);
      ASSERT_EQ(live.seq_len(), want.seq_len()) << what;
      expect_same_linear_states(p, live, want, what);
      for (size_t il = 0; il < layers; ++il) {
        if (p.weights->layers[il].linear_attention) continue;
        const KvPair got = *live.logical_layer_kv(il);
        const KvPair ref = *want.logical_layer_kv(il);
        auto host = [](const MlxArray& a) { return to_doubles(mlx_sys::ops::contiguous(a)); };
        EXPECT_EQ(host(got.k), host(ref.k)) << what << " keys of layer " << il;
        EXPECT_EQ(host(got.v), host(ref.v)) << what << " values of layer " << il;
        if (paged) {
          ASSERT_NE(live.paged_layer(il), nullptr) << what;
          EXPECT_EQ(live.paged_layer(il)->block_table.size(), want.paged_layer(il)->block_table.size()) << what;
        }
      }
      EXPECT_EQ(decode_step(p, live, 5), decode_step(p, want, 5)) << what;
    }
  }
}

}  // namespace
}  // namespace zo::model::forward
