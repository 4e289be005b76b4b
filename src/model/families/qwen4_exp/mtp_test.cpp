// The Deraz Ariz draft cursor on a generated pack, with a draft head copied from the trunk's
// sparse-attention layer: greedy decoding through the cursor gives the tokens of plain decoding
// under every target schedule, a cursor restored from its prefix payload continues alike, and
// broken payloads and calls are refused with their texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <limits>
#include <memory>

#include "base/env.h"
#include "mlx_sys/ops.h"
#include "model/families/qwen4_exp/draft_cursor.h"
#include "model/families/qwen4_exp/mtp.h"
#include "model/families/qwen4_exp/mtp_weights.h"
#include "model/forward/chunk_forward.h"
#include "model/forward/forward_test_util.h"
#include "model/kv/blob/kv_blob_format.h"
#include "model/kv/kv_cache.h"

namespace zo::model::forward {
namespace {

namespace ops = mlx_sys::ops;
using testing::prompt_ids;
using testing::to_doubles;

struct MtpPack {
  testing::ForwardTempDir dir;
  ModelConfig config;
  std::shared_ptr<const ModelWeights> weights;
  Qwen4ExpMtpWeights mtp;
};

uint32_t mtp_argmax(const std::vector<double>& l) {
  return static_cast<uint32_t>(std::max_element(l.begin(), l.end()) - l.begin());
}

class Qwen4ExpMtpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tools::TestPackOptions o;
    o.family = tools::TestPackFamily::Qwen4Exp;
    o.bits = 16;
    o.float_dtype = tools::TestPackFloat::F32;
    o.layers = 4;  // gated-delta 0 (per-layer embedding), 1, 2 (per-layer embedding), attention 3
    o.experts = 4;
    o.experts_per_token = 2;
    o.expert_intermediate = 64;
    pack_ = new MtpPack;
    base::ScopedEnvOverride mode("ZO_STREAM_EXPERTS", "0");
    if (!testing::write_and_load_engine_pack(pack_->dir.path(), "qwen4_exp mtp", o, pack_->config, pack_->weights)) {
      return;
    }
    pack_->mtp = testing::qwen4_exp_copy_head(*qwen4_exp_weights(*pack_->weights).trunk);
  }
  static void TearDownTestSuite() { delete pack_; }

  // The trunk under one target schedule.
  static Qwen4ExpWeights trunk_with(std::optional<TargetScheduleKind> kind) {
    Qwen4ExpWeights w = *qwen4_exp_weights(*pack_->weights).trunk;
    w.target_schedule = kind ? TargetSchedule::of(*kind) : TargetSchedule::unavailable("no audited target");
    return w;
  }

  // Prefills `prompt` into `cache` and feeds its streams to a new cursor: the first token.
  static uint32_t prefill(const Qwen4ExpWeights& trunk, MlxKVCache& cache, Qwen4ExpDraftCursor& cursor,
                          const std::vector<uint32_t>& prompt) {
    Qwen4ExpOutput out = qwen4_exp_forward_with_cache_rows(trunk.binding_id, &trunk, prompt, cache, 0, false,
                                                           kQwen4ExpLogitsLast, nullptr);
    cache.advance(prompt.size());
    EXPECT_TRUE(cursor.absorb(pack_->mtp, prompt, out.streams).ok());
    return (mtp_argmax(to_doubles(out.logits)));
  }

  // Decodes through the cursor until `count` tokens are out (steps of at most `budget`).
  static std::vector<uint32_t> cursor_decode(const Qwen4ExpWeights& trunk, MlxKVCache& cache,
                                             Qwen4ExpDraftCursor& cursor, uint32_t first, size_t count, size_t budget,
                                             size_t* steps = nullptr) {
    std::vector<uint32_t> out{first};
    while (out.size() < count) {
      const size_t left = count - out.size();
      auto o = cursor.step(trunk, pack_->mtp, *qwen4_exp_state(cache), trunk.binding_id, out.back(),
                           std::min(budget, left), {});
      if (!o.ok()) {
        ADD_FAILURE() << o.error();
        break;
      }
      EXPECT_EQ(o->emitted.size(), o->committed);
      EXPECT_LE(o->emitted.size(), std::min(budget, left));
      set_qwen4_exp_state(cache, std::make_shared<Qwen4ExpState>(o->trunk_state), {});
      cache.advance(o->committed);
      out.insert(out.end(), o->emitted.begin(), o->emitted.end());
      if (steps != nullptr) ++*steps;
    }
    return out;
  }

  static std::vector<uint32_t> plain_decode(const std::vector<uint32_t>& prompt, size_t count) {
    MlxKVCache cache(pack_->config.layer_count);
    std::vector<double> logits =
        testing::prefill_in_chunks(pack_->config, *pack_->weights, cache, prompt, prompt.size());
    std::vector<uint32_t> out;
    while (out.size() < count) {
      out.push_back((mtp_argmax(logits)));
      const uint32_t t = out.back();
      logits = to_doubles(forward_and_logits_mode(pack_->config, *pack_->weights, std::span<const uint32_t>(&t, 1),
                                                  cache, cache.seq_len(), kLogitsModeGreedy));
      cache.advance(1);
    }
    return out;
  }

  static MtpPack* pack_;
};
MtpPack* Qwen4ExpMtpTest::pack_ = nullptr;

// 256 greedy tokens through the cursor are the tokens of plain decoding, whatever the schedule
// and the step budget; the totals say how many drafts were made and kept.
TEST_F(Qwen4ExpMtpTest, CursorDecodingEqualsPlainDecoding) {
  ASSERT_NE(pack_, nullptr);
  ASSERT_NE(pack_->weights, nullptr);
  ASSERT_EQ(pack_->mtp.head.layers.size(), 1u);
  const std::vector<uint32_t> prompt = prompt_ids(11, 31);
  const std::vector<uint32_t> want = plain_decode(prompt, 256);
  struct Case {
    TargetScheduleKind kind;
    size_t budget;
  };
  for (const Case& c :
       {Case{TargetScheduleKind::Canonical, 8}, Case{TargetScheduleKind::Batched, 8},
        Case{TargetScheduleKind::Block, 10}, Case{TargetScheduleKind::Block, 3}, Case{TargetScheduleKind::Block, 1}}) {
    const Qwen4ExpWeights trunk = trunk_with(c.kind);
    MlxKVCache cache(pack_->config.layer_count);
    Qwen4ExpDraftCursor cursor = Qwen4ExpDraftCursor::create(pack_->mtp, trunk.binding_id);
    const uint32_t first = prefill(trunk, cache, cursor, prompt);
    size_t steps = 0;
    const std::vector<uint32_t> got = cursor_decode(trunk, cache, cursor, first, 256, c.budget, &steps);
    const std::string what =
        "schedule " + std::to_string(static_cast<int>(c.kind)) + " budget " + std::to_string(c.budget);
    EXPECT_EQ(got, want) << what;
    EXPECT_EQ(cache.seq_len(), prompt.size() + 255) << what;
    EXPECT_TRUE(cursor.aligned_with(cache.seq_len())) << what;
    if (c.budget == 1) {
      EXPECT_EQ(cursor.drafted_total(), 0u) << what;
    } else {
      EXPECT_GT(cursor.drafted_total(), 0u) << what;
    }
    std::cout << "[ figures ] " << what << ": " << steps << " steps, drafted " << cursor.drafted_total()
              << ", accepted " << cursor.accepted_total() << "\n";
  }
}

// A cursor restored from its prefix payload continues exactly as the one it was taken from.
TEST_F(Qwen4ExpMtpTest, PrefixPayloadRestoresTheCursor) {
  ASSERT_NE(pack_->weights, nullptr);
  const Qwen4ExpWeights trunk = trunk_with(TargetScheduleKind::Canonical);
  const std::vector<uint32_t> prompt = prompt_ids(9, 8);
  MlxKVCache cache(pack_->config.layer_count);
  Qwen4ExpDraftCursor cursor = Qwen4ExpDraftCursor::create(pack_->mtp, trunk.binding_id);
  const uint32_t first = prefill(trunk, cache, cursor, prompt);
  std::vector<uint32_t> head = cursor_decode(trunk, cache, cursor, first, 12, 4);
  std::vector<uint8_t> payload = cursor.prefix_payload();
  payload.push_back(0xAB);  // bytes after the pending row are ignored
  auto restored = Qwen4ExpDraftCursor::from_prefix_snapshot(pack_->mtp, trunk.binding_id, cache.seq_len(), payload);
  ASSERT_TRUE(restored.ok()) << restored.error();
  MlxKVCache twin = cache.clone();
  const std::vector<uint32_t> a = cursor_decode(trunk, cache, cursor, head.back(), 30, 4);
  const std::vector<uint32_t> b = cursor_decode(trunk, twin, *restored, head.back(), 30, 4);
  EXPECT_EQ(a, b);

  // Broken payloads, each with its text.
  auto error_of = [&](std::vector<uint8_t> bytes, uint64_t trunk_position) {
    auto r = Qwen4ExpDraftCursor::from_prefix_snapshot(pack_->mtp, trunk.binding_id, trunk_position, bytes);
    return r.ok() ? std::string("accepted") : r.error();
  };
  const uint64_t at = cache.seq_len() - (a.size() - 1);  // where the payload was taken
  const std::string decode = "MTP draft-cursor payload failed to decode: ";
  EXPECT_EQ(error_of({payload.begin(), payload.begin() + 19}, at), decode + "kv-cache payload truncated");
  std::vector<uint8_t> magic = payload;
  magic[0] = 'X';
  EXPECT_EQ(error_of(magic, at), decode + "kv-cache payload has wrong magic");
  std::vector<uint8_t> version = payload;
  version[4] = 2;
  EXPECT_EQ(error_of(version, at), decode + "kv-cache payload version 2 unsupported");
  for (uint32_t count : {0u, 4097u}) {
    std::vector<uint8_t> layers = payload;
    for (int i = 0; i < 4; ++i) layers[16 + i] = static_cast<uint8_t>(count >> (8 * i));
    EXPECT_EQ(error_of(layers, at), decode + "kv-cache payload has bad tensor rank " + std::to_string(count));
  }
  EXPECT_EQ(error_of(payload, at + 1), "MTP draft-cursor payload position " + std::to_string(at - 1) +
                                           " is misaligned with trunk position " + std::to_string(at + 1));
  // The trunk's own layer records in a cursor payload do not fit the one-layer head.
  const Qwen4ExpState& trunk_state = *qwen4_exp_state(cache);
  std::vector<uint8_t> foreign = {'Z', 'O', 'M', 'C'};
  kv_blob::put_u32(foreign, 1);
  kv_blob::put_u64(foreign, trunk_state.position);
  kv_blob::put_u32(foreign, static_cast<uint32_t>(trunk_state.layers.size()));
  for (size_t i = 0; i < trunk_state.layers.size(); ++i) trunk_state.write_layer(i, foreign);
  MlxKVCache::serialize_tensor(foreign, *cursor.pending_row());
  EXPECT_EQ(error_of(foreign, trunk_state.position),
            "MTP draft-cursor payload does not match the head graph: qwen4_exp snapshot layer count does not match the "
            "model");
}

// The pack's own draft head, loaded from its generated sidecar: its drafts are mostly wrong, so
// most steps reject. Greedy decoding through the cursor still gives the tokens of plain
// decoding under every schedule, and whenever a step rejects a draft the trunk state it hands
// back is exactly that of running its committed tokens one at a time from the state it was
// given (which it leaves untouched).
TEST_F(Qwen4ExpMtpTest, SidecarHeadKeepsGreedyTokensAndRollsBackRejections) {
  ASSERT_NE(pack_->weights, nullptr);
  tools::TestPackOptions o;
  o.family = tools::TestPackFamily::Qwen4Exp;
  o.bits = 16;
  o.float_dtype = tools::TestPackFloat::F32;
  o.layers = 4;
  o.experts = 4;
  o.experts_per_token = 2;
  o.expert_intermediate = 64;
  o.mtp = tools::TestPackMtp::Qwen;
  testing::ForwardTempDir dir;
  ModelConfig config;
  std::shared_ptr<const ModelWeights> weights;
  base::ScopedEnvOverride mode("ZO_STREAM_EXPERTS", "0");
  ASSERT_TRUE(testing::write_and_load_engine_pack(dir.path(), "qwen4_exp sidecar", o, config, weights));
  auto art = core::NativeModelArtifacts::from_dir(dir.path());
  ASSERT_TRUE(art.ok());
  // A generated trunk has no audited schedule; the sidecar attaches to one that has.
  Qwen4ExpWeights scheduled = *qwen4_exp_weights(*weights).trunk;
  scheduled.target_schedule = TargetSchedule::of(TargetScheduleKind::Canonical);
  auto loaded = qwen4_exp::load_mtp_sidecar(art->root_dir, art->manifest, scheduled);
  ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
  ASSERT_TRUE(loaded->has_value());
  const Qwen4ExpMtpWeights& head = **loaded;

  const std::vector<uint32_t> prompt = prompt_ids(13, 23);
  const size_t count = 48;
  std::vector<uint32_t> want;
  {
    MlxKVCache cache(config.layer_count);
    std::vector<double> logits = testing::prefill_in_chunks(config, *weights, cache, prompt, 5);
    while (want.size() < count) {
      want.push_back(mtp_argmax(logits));
      const uint32_t t = want.back();
      logits = to_doubles(forward_and_logits_mode(config, *weights, std::span<const uint32_t>(&t, 1), cache,
                                                  cache.seq_len(), kLogitsModeGreedy));
      cache.advance(1);
    }
  }
  auto values = [](const Qwen4ExpState& s) {
    std::vector<std::vector<double>> out;
    for (const MlxArray* a : s.arrays()) out.push_back(to_doubles(*a));
    return out;
  };
  for (const auto& [kind, budget] :
       {std::pair{TargetScheduleKind::Canonical, size_t{4}}, std::pair{TargetScheduleKind::Batched, size_t{4}},
        std::pair{TargetScheduleKind::Block, size_t{4}}, std::pair{TargetScheduleKind::Block, size_t{1}}}) {
    Qwen4ExpWeights trunk = *qwen4_exp_weights(*weights).trunk;
    trunk.target_schedule = TargetSchedule::of(kind);
    const std::string what = "schedule " + std::to_string(static_cast<int>(kind)) + " budget " + std::to_string(budget);
    MlxKVCache cache(config.layer_count);
    Qwen4ExpDraftCursor cursor = Qwen4ExpDraftCursor::create(head, trunk.binding_id);
    // The prompt in chunks, each chunk's streams fed to the cursor.
    std::vector<double> last_logits;
    for (size_t start = 0; start < prompt.size(); start += 5) {
      const std::vector<uint32_t> part(
          prompt.begin() + static_cast<std::ptrdiff_t>(start),
          prompt.begin() + static_cast<std::ptrdiff_t>(std::min(start + 5, prompt.size())));
      Qwen4ExpOutput out = qwen4_exp_forward_with_cache_rows(trunk.binding_id, &trunk, part, cache, cache.seq_len(),
                                                             false, kQwen4ExpLogitsAll, nullptr);
      cache.advance(part.size());
      ASSERT_TRUE(cursor.absorb(head, part, out.streams).ok()) << what;
      last_logits =
          to_doubles(qwen4_exp_last_logits(static_cast<int32_t>(trunk.embedding.weight.shape()[0]), out.logits));
    }
    ASSERT_TRUE(cursor.aligned_with(cache.seq_len())) << what;
    std::vector<uint32_t> got{mtp_argmax(last_logits)};
    size_t rejections = 0;
    while (got.size() < count) {
      const Qwen4ExpState before = *qwen4_exp_state(cache);
      const std::vector<std::vector<double>> before_values = values(before);
      const uint32_t last = got.back();
      auto step = cursor.step(trunk, head, before, trunk.binding_id, last, std::min(budget, count - got.size()), {});
      ASSERT_TRUE(step.ok()) << what << ": " << step.error();
      EXPECT_EQ(values(before), before_values) << what;
      EXPECT_EQ(step->trunk_state.position, before.position + step->committed) << what;
      if (step->accepted < step->drafted) {
        ++rejections;
        // The committed tokens one at a time from the given state.
        std::vector<uint32_t> committed{last};
        committed.insert(committed.end(), step->emitted.begin(), step->emitted.end() - 1);
        Qwen4ExpState replay = before;
        for (uint32_t t : committed) {
          auto one = qwen4_exp::trunk_forward(trunk, std::span<const uint32_t>(&t, 1), replay, trunk.binding_id);
          ASSERT_TRUE(one.ok()) << one.error();
          replay = qwen4_exp_state_of(*one);
        }
        EXPECT_EQ(values(step->trunk_state), values(replay)) << what << " at " << got.size();
      }
      set_qwen4_exp_state(cache, std::make_shared<Qwen4ExpState>(step->trunk_state), {});
      cache.advance(step->committed);
      got.insert(got.end(), step->emitted.begin(), step->emitted.end());
      ASSERT_TRUE(cursor.aligned_with(cache.seq_len())) << what;
    }
    EXPECT_EQ(got, want) << what;
    if (budget > 1) {
      EXPECT_GT(cursor.drafted_total(), 0u) << what;
      EXPECT_GT(rejections, 0u) << what;
    } else {
      EXPECT_EQ(cursor.drafted_total(), 0u) << what;
    }
    std::cout << "[ figures ] sidecar " << what << ": drafted " << cursor.drafted_total() << ", accepted "
              << cursor.accepted_total() << ", rejecting steps " << rejections << "\n";
  }
}

// Under the block schedule a stop token among the drafts ends drafting: a first or second draft
// that is a stop token sends the step down the single-draft path, which emits the stop token as
// the trunk's next token and commits no further.
TEST_F(Qwen4ExpMtpTest, BlockStepsStopAtStopTokens) {
  ASSERT_NE(pack_->weights, nullptr);
  const Qwen4ExpWeights trunk = trunk_with(TargetScheduleKind::Block);
  const std::vector<uint32_t> prompt = prompt_ids(11, 31);
  MlxKVCache cache(pack_->config.layer_count);
  Qwen4ExpDraftCursor cursor = Qwen4ExpDraftCursor::create(pack_->mtp, trunk.binding_id);
  uint32_t last = prefill(trunk, cache, cursor, prompt);
  size_t checked = 0;
  for (int step = 0; step < 64 && checked < 4; ++step) {
    const Qwen4ExpState& state = *qwen4_exp_state(cache);
    const Qwen4ExpDraftCursor before = cursor;
    auto free = cursor.step(trunk, pack_->mtp, state, trunk.binding_id, last, 10, {});
    ASSERT_TRUE(free.ok()) << free.error();
    if (free->accepted >= 2) {
      // A stop token as the first draft: one token, the stop token, is emitted.
      Qwen4ExpDraftCursor first = before;
      auto o =
          first.step(trunk, pack_->mtp, state, trunk.binding_id, last, 10, std::vector<uint32_t>{free->emitted[0]});
      ASSERT_TRUE(o.ok()) << o.error();
      EXPECT_EQ(o->emitted, std::vector<uint32_t>{free->emitted[0]});
      EXPECT_EQ(o->committed, 1u);
      EXPECT_EQ(o->drafted, 1u);
      EXPECT_EQ(o->accepted, 0u);
      EXPECT_TRUE(first.aligned_with(state.position + 1));
      // A stop token as the second draft: the first is accepted, the stop token follows it.
      Qwen4ExpDraftCursor second = before;
      o = second.step(trunk, pack_->mtp, state, trunk.binding_id, last, 10, std::vector<uint32_t>{free->emitted[1]});
      ASSERT_TRUE(o.ok()) << o.error();
      if (free->emitted[1] != free->emitted[0]) {
        EXPECT_EQ(o->emitted, (std::vector<uint32_t>{free->emitted[0], free->emitted[1]}));
        EXPECT_EQ(o->committed, 2u);
        EXPECT_EQ(o->drafted, 1u);
        EXPECT_EQ(o->accepted, 1u);
        EXPECT_TRUE(second.aligned_with(state.position + 2));
      }
      ++checked;
    }
    set_qwen4_exp_state(cache, std::make_shared<Qwen4ExpState>(free->trunk_state), {});
    cache.advance(free->committed);
    last = free->emitted.back();
  }
  EXPECT_GT(checked, 0u);
}

// The head's own refusals, the singleton rule of the canonical schedule and the margin of a
// logits row, each with its text.
TEST_F(Qwen4ExpMtpTest, HeadAndRowRefusals) {
  ASSERT_NE(pack_->weights, nullptr);
  const Qwen4ExpMtpWeights& mtp = pack_->mtp;
  const MlxArray row = ops::zeros({1, 1, mtp.width}, mlx_sys::MlxDtype::Float32);
  const auto vocab = static_cast<uint32_t>(mtp.head.embedding.weight.shape()[0]);
  const std::string bad_input = "invalid Deraz Ariz MTP input or one-layer QSA graph";
  EXPECT_EQ(qwen4_exp::prepare_head_input(mtp, row, std::vector<uint32_t>{vocab}).error(), bad_input);
  EXPECT_EQ(qwen4_exp::prepare_head_input(mtp, row, std::vector<uint32_t>{1, 2}).error(), bad_input);
  EXPECT_EQ(qwen4_exp::prepare_head_input(mtp, ops::zeros({1, 1, mtp.width}, mlx_sys::MlxDtype::Int32),
                                          std::vector<uint32_t>{1})
                .error(),
            bad_input);
  ASSERT_TRUE(qwen4_exp::prepare_head_input(mtp, row, std::vector<uint32_t>{1}).ok());

  // A head state of another binding id, or of the trunk's layers, is not the head's.
  Qwen4ExpDraftCursor cursor = Qwen4ExpDraftCursor::create(mtp, 77);
  auto x = qwen4_exp::prepare_head_input(mtp, row, std::vector<uint32_t>{1});
  ASSERT_TRUE(x.ok());
  const std::string foreign = "qwen4_exp request state belongs to a different model";
  EXPECT_EQ(qwen4_exp_head_advance_cache(mtp.head, std::vector<uint32_t>{1}, *x, cursor.head_state(), 77).error(),
            foreign);
  const Qwen4ExpState trunk_layers =
      Qwen4ExpState::create(qwen4_exp_weights(*pack_->weights).trunk->layers, cursor.head_binding_id());
  EXPECT_EQ(qwen4_exp_head_advance_cache(mtp.head, std::vector<uint32_t>{1}, *x, trunk_layers, cursor.head_binding_id())
                .error(),
            foreign);
  EXPECT_NE(cursor.head_binding_id(), 77u);
  EXPECT_EQ(cursor.absorb(mtp, {}, ops::zeros({1, 0, mtp.width}, mlx_sys::MlxDtype::Float32)).error(),
            "invalid MTP prompt stream rows");
  EXPECT_FALSE(cursor.pending_row().has_value());

  // The canonical schedule verifies one token per forward.
  Qwen4ExpWeights canonical = *qwen4_exp_weights(*pack_->weights).trunk;
  canonical.target_schedule = TargetSchedule::of(TargetScheduleKind::Canonical);
  const Qwen4ExpState fresh = Qwen4ExpState::create(canonical.layers, canonical.binding_id);
  EXPECT_EQ(qwen4_exp::trunk_forward(canonical, std::vector<uint32_t>{1, 2}, fresh, canonical.binding_id).error(),
            "Deraz Ariz canonical verification requires a singleton");

  // Margins: best minus second best, 0 for a one-entry vocabulary, refused when not finite.
  auto logits = [](std::vector<float> v, int32_t rows) {
    const auto cols = static_cast<int32_t>(v.size()) / rows;
    return ops::reshape(MlxArray::from_f32_slice(v), {rows, cols});
  };
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(qwen4_exp::top_two_margin(logits({1, 4, 2.5f, 0, 9, 3}, 2), 1).value(), 6.0f);
  EXPECT_EQ(qwen4_exp::top_two_margin(logits({1, 4, 2.5f, 0, 9, 3}, 2), 0).value(), 1.5f);
  EXPECT_EQ(qwen4_exp::top_two_margin(logits({5}, 1), 0).value(), 0.0f);
  EXPECT_EQ(qwen4_exp::top_two_margin(logits({1, inf, 2}, 1), 0).error(),
            "Deraz Ariz MTP top-two logits are not finite");
  EXPECT_EQ(qwen4_exp::top_two_margin(logits({1, 2, 3}, 1), 1).error(), "Deraz Ariz MTP logits row is missing");
  EXPECT_EQ(qwen4_exp::top_two_margin(logits({1, 2, 3}, 1), -1).error(), "Deraz Ariz MTP logits row is missing");
}

// Calls the cursor refuses, and the unavailable schedule.
TEST_F(Qwen4ExpMtpTest, RefusedCalls) {
  ASSERT_NE(pack_->weights, nullptr);
  const Qwen4ExpWeights trunk = trunk_with(TargetScheduleKind::Canonical);
  const std::vector<uint32_t> prompt = prompt_ids(5, 2);
  MlxKVCache cache(pack_->config.layer_count);
  Qwen4ExpDraftCursor cursor = Qwen4ExpDraftCursor::create(pack_->mtp, trunk.binding_id);
  // A fresh cursor cannot step; a one-token chunk only sets the pending row.
  EXPECT_EQ(
      cursor.step(trunk, pack_->mtp, Qwen4ExpState::create(trunk.layers, trunk.binding_id), trunk.binding_id, 1, 4, {})
          .error(),
      "invalid Deraz Ariz MTP budget or draft/trunk alignment");
  const MlxArray no_rows = ops::zeros({1, 2, pack_->mtp.width}, mlx_sys::MlxDtype::Float32);
  EXPECT_EQ(cursor.absorb(pack_->mtp, std::vector<uint32_t>{1}, no_rows).error(), "invalid MTP prompt stream rows");
  const MlxArray one_row = ops::zeros({1, 1, pack_->mtp.width}, mlx_sys::MlxDtype::Float32);
  ASSERT_TRUE(cursor.absorb(pack_->mtp, std::vector<uint32_t>{1}, one_row).ok());
  EXPECT_EQ(cursor.head_state().position, 0u);
  EXPECT_TRUE(cursor.pending_row().has_value());

  Qwen4ExpDraftCursor live = Qwen4ExpDraftCursor::create(pack_->mtp, trunk.binding_id);
  const uint32_t first = prefill(trunk, cache, live, prompt);
  EXPECT_EQ(live.head_state().position, prompt.size() - 1);
  const Qwen4ExpState& state = *qwen4_exp_state(cache);
  EXPECT_EQ(live.step(trunk, pack_->mtp, state, trunk.binding_id, first, 0, {}).error(),
            "invalid Deraz Ariz MTP budget or draft/trunk alignment");
  const Qwen4ExpWeights unavailable = trunk_with(std::nullopt);
  EXPECT_EQ(live.step(unavailable, pack_->mtp, state, trunk.binding_id, first, 4, {}).error(),
            "Deraz Ariz MTP target schedule unavailable: no audited target");
  // A stop token as the trunk's own next token ends the step with it.
  auto o = live.step(trunk, pack_->mtp, state, trunk.binding_id, first, 4, std::vector<uint32_t>{first});
  ASSERT_TRUE(o.ok()) << o.error();
  EXPECT_EQ(o->committed, 1u);
  EXPECT_EQ(o->accepted, 0u);
}

// The margin comes from the row's two largest values as the library's top-k ranks them (a NaN
// above every number): a NaN of that pair gives way to the other value, a pair still not finite
// is refused.
TEST(Qwen4ExpMtpMargin, TopTwoOfTheRow) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::string not_finite = "Deraz Ariz MTP top-two logits are not finite";
  struct Case {
    std::vector<float> row;
    float margin;  // when `error` is empty
    std::string error;
  };
  const std::vector<Case> cases = {
      {{1, 4, 2.5f}, 1.5f, ""},
      {{9, 3}, 6.0f, ""},
      {{5}, 0.0f, ""},
      {{3, 3, 1}, 0.0f, ""},
      {{-inf, 1, 2}, 1.0f, ""},
      {{1, nan, 5, 3}, 0.0f, ""},
      {{nan, 2}, 0.0f, ""},
      {{nan, 1, nan}, 0, not_finite},
      {{1, inf, 2}, 0, not_finite},
      {{-inf, -inf}, 0, not_finite},
      {{nan, inf, 1}, 0, not_finite},
  };
  for (const Case& c : cases) {
    const MlxArray logits = ops::reshape(MlxArray::from_f32_slice(c.row), {1, static_cast<int32_t>(c.row.size())});
    for (mlx_sys::MlxDtype dtype : {mlx_sys::MlxDtype::Float32, mlx_sys::MlxDtype::Bfloat16}) {
      auto m = qwen4_exp::top_two_margin(ops::astype(logits, dtype), 0);
      if (c.error.empty()) {
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(*m, c.margin) << ::testing::PrintToString(c.row);
      } else {
        ASSERT_FALSE(m.ok()) << ::testing::PrintToString(c.row);
        EXPECT_EQ(m.error(), c.error);
      }
    }
  }
}

}  // namespace
}  // namespace zo::model::forward
