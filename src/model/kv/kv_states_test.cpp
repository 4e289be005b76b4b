// Linear-attention, MLA and DeepSeek V4 state slots; usage accounting and sharing checks.
#include <gtest/gtest.h>

#include <memory>
#include <random>

#include "model/families/qwen4_exp/request_state.h"
#include "model/kv/kv_cache.h"
#include "model/kv/kv_test_util.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using kv_test::failure_of;
using kv_test::random_tokens;
using kv_test::Tokens;

// Broadcasts one scalar over a zero array, so each element equals `x` and reading a single element
// is enough to tell which call produced the array.
MlxArray filled(float x, std::vector<int32_t> shape = {1, 4}) {
  return ops::add(ops::zeros(shape, MlxDtype::Float32), MlxArray::from_f32(x));
}

// A pool of 16-token blocks, the block size re-paging counts against.
const SharedFaBlockPool& pool16() {
  // A function-local static: the pool is built on the first call and the same object serves later
  // calls.
  static const SharedFaBlockPool pool = SharedFaBlockPool::new_without_slab_storage({16, 64, false}).value();
  return pool;
}

// Returns the first element in logical order. The copy to contiguous layout and the eval come
// before the host read, because MLX arrays are lazy and may be strided views. An empty optional
// records a non-fatal failure and yields -1, a value no caller expects, so the test goes on
// without dereferencing it.
float first_value(const std::optional<MlxArray>& a) {
  EXPECT_TRUE(a.has_value());
  if (!a) return -1.0f;
  MlxArray c = ops::contiguous(*a);
  mlx_sys::eval({&c});
  return c.data_f32()[0];
}

// Walks one cache through a whole capture: open, save checkpoints, refuse a partial restore,
// complete the pair, restore. Distinct fill values act as labels: 1 to 6 are live states, 10, 12,
// 20 and 22 checkpoints, 7 to 9 the tape stash and 11 to 13 the projection stash. The steps build
// on each other, so their order matters.
TEST(KvStatesTest, LinearCaptureRestoreAndStashes) {
  MlxKVCache cache(3);
  cache.set_linear_state(0, filled(1), filled(2));
  cache.set_linear_state(2, filled(3), filled(4));
  // Without a capture, setting a state empties the checkpoint.
  cache.linear_layer_state_mut(0).checkpoint_conv_state() = filled(9);
  cache.set_linear_state(0, filled(1), filled(2));
  EXPECT_FALSE(cache.linear_layer_state(0).checkpoint_conv_state().has_value());

  EXPECT_FALSE(cache.restore_linear_prefix_checkpoint());  // no open capture
  cache.begin_linear_prefix_capture();
  EXPECT_TRUE(cache.linear_capture_active());
  // The forward saves checkpoints, then moves the live states on.
  for (size_t layer : {0u, 2u}) {
    // Layer 0 gets the pair 10 and 20. Layer 2 gets only conv, 10 + 2 = 12, which leaves its pair
    // incomplete for the refused restore below.
    LinearLayerState& s = cache.linear_layer_state_mut(layer);
    s.checkpoint_conv_state() = filled(10.0f + layer);
    if (layer == 0) s.checkpoint_recurrent_state() = filled(20);
  }
  // Moves layer 0's live values away from its checkpoint, so a restore shows up as 5 turning into
  // 10 and 6 into 20.
  cache.set_linear_state(0, filled(5), filled(6));
  EXPECT_TRUE(cache.linear_layer_state(0).checkpoint_conv_state().has_value());  // kept during a capture
  cache.set_linear_mtp_tape_stash(2, filled(7), filled(8), filled(9));
  // Layer 2 lacks its recurrent checkpoint: nothing is restored and the capture stays open.
  EXPECT_FALSE(cache.restore_linear_prefix_checkpoint());
  EXPECT_TRUE(cache.linear_capture_active());
  // Layer 0's own pair was complete, yet its live value is still 5. The restore is all or nothing
  // across layers, and the stash in slot 10 outlives the refusal as well.
  EXPECT_FLOAT_EQ(first_value(cache.linear_state(0).conv), 5.0f);
  EXPECT_TRUE(cache.linear_layer_state(2).slots[10].has_value());

  cache.linear_layer_state_mut(2).checkpoint_recurrent_state() = filled(22);
  // Projection stash replaces slots 4 and 5 and empties the tape's slot 10.
  EXPECT_FALSE(cache.linear_mtp_projection_stash(2).has_value());
  cache.set_linear_mtp_projection_stash(2, filled(11), filled(12), filled(13));
  EXPECT_FALSE(cache.linear_layer_state(2).slots[10].has_value());
  ASSERT_TRUE(cache.linear_mtp_projection_stash(2).has_value());
  EXPECT_FLOAT_EQ(first_value(cache.linear_mtp_projection_stash(2)->c), 13.0f);
  // Reading a stash of layer 7 in a three-layer cache gives an empty result, whereas the state
  // setter further down fails on a bad index.
  EXPECT_FALSE(cache.linear_mtp_projection_stash(7).has_value());

  // A clone carries live states only.
  MlxKVCache copy = cache.clone();
  EXPECT_FALSE(copy.linear_capture_active());
  EXPECT_FALSE(copy.linear_layer_state(0).checkpoint_conv_state().has_value());
  EXPECT_FALSE(copy.linear_mtp_projection_stash(2).has_value());
  // The clone is taken while the capture is open. Layer 2's live recurrent state is still the 4
  // set at the start, since only its checkpoint and stashes were touched since then.
  EXPECT_FLOAT_EQ(first_value(copy.linear_state(2).recurrent), 4.0f);

  // Layer 1 has neither state nor checkpoint and does not block the restore.
  EXPECT_TRUE(cache.restore_linear_prefix_checkpoint());
  // A successful restore does several things at once: it closes the capture, makes the checkpoints
  // live, and empties both the checkpoint slots and the stashes.
  EXPECT_FALSE(cache.linear_capture_active());
  EXPECT_FLOAT_EQ(first_value(cache.linear_state(0).conv), 10.0f);
  EXPECT_FLOAT_EQ(first_value(cache.linear_state(0).recurrent), 20.0f);
  EXPECT_FLOAT_EQ(first_value(cache.linear_state(2).conv), 12.0f);
  EXPECT_FALSE(cache.linear_layer_state(0).checkpoint_conv_state().has_value());
  EXPECT_FALSE(cache.linear_mtp_projection_stash(2).has_value());
  EXPECT_FALSE(cache.linear_state(1).conv.has_value());

  // Stashes need an open capture; indices are checked.
  EXPECT_NE(failure_of([&] {
              // The restore above closed the capture, so both stash setters now fail, even with a
              // valid layer index.
              cache.set_linear_mtp_tape_stash(0, filled(1), filled(1), filled(1));
            }).find("linear MTP tape stash requires an active capture"),
            std::string::npos);
  EXPECT_NE(failure_of([&] {
              cache.set_linear_mtp_projection_stash(0, filled(1), filled(1), filled(1));
            }).find("linear MTP projection stash requires an active capture"),
            std::string::npos);
  EXPECT_NE(failure_of([&] {
              // Index 3 is the first one past the end of a three-layer cache.
              cache.set_linear_state(3, filled(1), filled(1));
            }).find("KV cache layer 3 out of bounds for 3 layers"),
            std::string::npos);
  cache.begin_linear_prefix_capture();
  // A reset in the middle of a capture ends the capture too, besides dropping the live states.
  cache.reset();
  EXPECT_FALSE(cache.linear_capture_active());
  EXPECT_FALSE(cache.linear_state(0).conv.has_value());
}

// Builds a compressor whose buffer covers positions [base, base + rows). With `rows` 0 both state
// arrays stay empty. `comp_k` has eight slots whatever `count` says, so a reader has to go by
// `comp_count` to find the valid entries.
DeepseekV4CompressorCache compressor(uint64_t ratio, uint64_t count, bool overlap, uint64_t base, int32_t rows) {
  DeepseekV4CompressorCache c;
  c.compress_ratio = ratio;
  c.comp_count = count;
  c.overlap = overlap;
  c.state_base = base;
  if (rows > 0) {
    // Row r holds the value of its token position.
    MlxArray pos = ops::arange(static_cast<double>(base), static_cast<double>(base + rows), 1.0, MlxDtype::Float32);
    c.state_kv = ops::reshape(pos, {rows, 1});
    c.state_score = ops::reshape(pos, {rows, 1});
  }
  c.comp_k = ops::zeros({1, 1, 8, 2}, MlxDtype::Float32);
  return c;
}

// Rolls a compressor of ratio 4 back from 12 tokens to 10. Two full groups fit in 10 tokens, so
// two entries remain and the boundary is 8, or 4 with overlap. Buffered rows are usable only if
// they cover everything from that boundary up to 10; otherwise they are dropped and the base
// becomes the target, 10.
TEST(KvStatesTest, DeepseekV4CompressorsTrimAndRead) {
  const struct {
    uint64_t base;
    int32_t rows;
    bool overlap;
    uint64_t want_count;
    uint64_t want_base;
    int32_t want_rows;  // -1: states dropped
  } cases[] = {
      {8, 4, false, 2, 8, 2},    // ratio 4, 3 entries, trimmed to 10: keep rows [8, 10)
      {9, 3, false, 2, 10, -1},  // buffer starts after the boundary
      {8, 1, false, 2, 10, -1},  // buffer does not reach the target
      {4, 8, true, 2, 4, 6},     // overlap: the boundary is one ratio earlier
  };
  for (const auto& c : cases) {
    MlxKVCache cache(2);
    // Only layer 1 is filled; layer 0 stays empty for the lookup without a layer further down.
    std::optional<DeepseekV4LayerCache>& layer = cache.deepseek_v4_layer_mut(1);
    layer = DeepseekV4LayerCache{ops::zeros({1, 1, 16, 2}, MlxDtype::Float32), 16,          2, MlxDtype::Float32,
                                 compressor(4, 3, c.overlap, c.base, c.rows),  std::nullopt};
    // Twelve tokens agree with the three entries of ratio 4, and give `trim_to(10)` something to
    // roll back.
    cache.advance(12);
    ASSERT_TRUE(cache.trim_to(10));
    const DeepseekV4CompressorCache& got = *cache.deepseek_v4_layer(1)->compressor;
    EXPECT_EQ(got.comp_count, c.want_count);
    EXPECT_EQ(got.state_base, c.want_base);
    if (c.want_rows < 0) {
      EXPECT_FALSE(got.state_kv.has_value());
      EXPECT_FALSE(got.state_score.has_value());
    } else {
      ASSERT_TRUE(got.state_kv.has_value());
      EXPECT_EQ(got.state_kv->shape()[0], c.want_rows);
      // Rows hold their positions, so a first value equal to the base shows that the cut took rows
      // from the end. In the overlap case, rows 4 to 11 become 4 to 9, six rows.
      EXPECT_FLOAT_EQ(first_value(got.state_kv), static_cast<float>(c.want_base));
    }
    ASSERT_TRUE(cache.deepseek_v4_comp_k(1, false).has_value());
    // The accessor returns just the valid part: two entries of width 2, not the eight allocated
    // slots.
    EXPECT_EQ(cache.deepseek_v4_comp_k(1, false)->shape(), (std::vector<int32_t>{1, 1, 2, 2}));
    EXPECT_FALSE(cache.deepseek_v4_comp_k(1, true).has_value());   // no indexer
    EXPECT_FALSE(cache.deepseek_v4_comp_k(0, false).has_value());  // no layer
  }
  MlxKVCache cache(1);
  cache.deepseek_v4_layer_mut(0) = DeepseekV4LayerCache{ops::zeros({1, 1, 4, 2}, MlxDtype::Float32),
                                                        4,
                                                        2,
                                                        MlxDtype::Float32,
                                                        compressor(4, 0, false, 0, 0),
                                                        std::nullopt};
  EXPECT_FALSE(cache.deepseek_v4_comp_k(0, false).has_value());  // comp_count 0
  // Replacing sets the base and both arrays together; passing an empty score leaves that slot
  // empty rather than keeping an earlier one.
  cache.deepseek_v4_comp_replace_states(0, false, 5, filled(1, {2, 1}), std::nullopt);
  EXPECT_EQ(cache.deepseek_v4_layer(0)->compressor->state_base, 5u);
  EXPECT_FALSE(cache.deepseek_v4_layer(0)->compressor->state_score.has_value());
  EXPECT_EQ(cache.collect_eval_refs().size(), 3u);  // attention, comp_k, state_kv
  EXPECT_NE(failure_of([&] {
              // The layer exists but has no indexer, and the replace call fails instead of
              // creating one.
              cache.deepseek_v4_comp_replace_states(0, true, 0, std::nullopt, std::nullopt);
            }).find("DeepSeek V4 compressor state must be ensured before state replace"),
            std::string::npos);
  EXPECT_FALSE(cache.fa_blocks_required_for_repage(pool16()).ok());
}

// Checks the accounting over four kinds of layer in one cache. Logical figures follow the 300
// tokens absorbed, capacity figures follow the slots allocated, so the two must not be mixed.
TEST(KvStatesTest, UsageSnapshot) {
  std::mt19937 rng(31);
  Tokens s;
  MlxKVCache cache(4);
  // Layer 0: sliding layer with 512 slots after 300 tokens; layer 1: dense; layer 2: linear
  // state; layer 3: MLA.
  for (size_t layer : {0u, 1u}) {
    cache.append_with_retained_window(layer, random_tokens(2, 4, 299, rng, &s), random_tokens(2, 4, 299, rng, &s),
                                      layer == 0, layer == 0 ? 128 : 0);
  }
  cache.advance(299);
  cache.append_with_retained_window(0, random_tokens(2, 4, 1, rng, &s), random_tokens(2, 4, 1, rng, &s), true, 128);
  cache.append_with_retained_window(1, random_tokens(2, 4, 1, rng, &s), random_tokens(2, 4, 1, rng, &s), false, 0);
  cache.advance(1);
  cache.set_linear_state(2, filled(1, {1, 8}), filled(1, {1, 16}));
  cache.mla_layer_mut(3) = GlmMlaLayerCache{ops::zeros({1, 1, 320, 8}, MlxDtype::Float32),
                                            ops::zeros({1, 1, 320, 2}, MlxDtype::Float32),
                                            320,
                                            8,
                                            2,
                                            MlxDtype::Float32};
  cache.set_rotating(false, 7);
  const std::vector<std::optional<uint64_t>> windows = {128};
  const KvCacheUsage u = cache.usage_snapshot_with_layer_windows(windows);
  // Keys and values, 2 heads, 4 dims and 4 bytes per float make 64 bytes per token.
  const uint64_t f = 2 * 2 * 4 * 4;  // bytes per token of layers 0 and 1
  EXPECT_EQ(u.logical_tokens, 300u);
  EXPECT_EQ(u.capacity_tokens, 512u + 512u + 320u);
  EXPECT_EQ(u.full_attention_layers, 3u);
  EXPECT_EQ(u.sliding_window_layers, 1u);
  EXPECT_EQ(u.sliding_retained_tokens, 128u);
  // This is not the plain difference 512 - 128 = 384: only 256 of the 512 slots count as
  // reclaimable, which is 256 * 64 = 16384 bytes.
  EXPECT_EQ(u.sliding_reclaimable_capacity_tokens, 256u);
  EXPECT_EQ(u.sliding_reclaimable_capacity_bytes, 256u * f);
  // The MLA layer stores 8 + 2 floats, or 40 bytes, per token. Logical bytes are 38400 + 12000 =
  // 50400; capacity bytes use its 320 slots, giving 65536 + 12800 = 78336.
  EXPECT_EQ(u.logical_bytes, 2 * 300u * f + 300u * 10 * 4);
  EXPECT_EQ(u.capacity_bytes, 2 * 512u * f + 320u * 10 * 4);
  EXPECT_EQ(u.linear_state_layers, 1u);
  EXPECT_EQ(u.linear_state_bytes, (8u + 16u) * 4);
  EXPECT_EQ(u.rotating_ring_slack, 7u);
  // Matches the two appends made to each of layers 0 and 1; the linear and MLA records were
  // assigned directly and add nothing.
  EXPECT_EQ(u.growth_count, 4u);
  EXPECT_EQ(u.quantized_layers, 0u);
  EXPECT_EQ(u.rotated_ring_layers, 0u);
  // A sliding window alone does not make a ring: rotation was not enabled when layer 0 was filled,
  // so its tokens stay in order.
  EXPECT_FALSE(cache.has_rotated_sliding_layers());
  EXPECT_FALSE(cache.is_native_fa_shareable());
  // Linear state and MLA layers block re-paging.
  EXPECT_EQ(cache.fa_blocks_required_for_repage(pool16()).error(), "repage supports standard FA only");
}

// A Deraz Ariz request's layers live in its state: attention records count as attention layers
// holding one slot per absorbed token, gated-delta states and look-backs as recurrent state.
TEST(KvStatesTest, UsageSnapshotOfADerazArizState) {
  auto state = std::make_shared<Qwen4ExpState>();
  state->position = 6;
  Qwen4ExpAttentionCache attention;
  attention.keys = ops::zeros({1, 6, 2, 4}, MlxDtype::Float32);     // 192 bytes
  attention.values = ops::zeros({1, 6, 2, 4}, MlxDtype::Float32);   // 192 bytes
  attention.index.keys = ops::zeros({1, 6, 8}, MlxDtype::Float32);  // 192 bytes
  Qwen4ExpGdnState gdn;
  gdn.present = true;
  gdn.conv = ops::zeros({1, 3, 8}, MlxDtype::Float32);          // 96 bytes
  gdn.recurrent = ops::zeros({1, 2, 4, 4}, MlxDtype::Float32);  // 128 bytes
  Qwen4ExpPleState ple;
  ple.conv = ops::zeros({1, 2, 4}, MlxDtype::Float32);  // 32 bytes
  // This layer carries both an attention record and a look-back, so it counts once as an attention
  // layer and once as a recurrent one. That is why two recurrent layers are expected although just
  // one gated-delta state is present.
  state->layers.push_back({attention, ple});
  state->layers.push_back({gdn, std::nullopt});
  state->layers.push_back({Qwen4ExpGdnState{}, std::nullopt});  // nothing absorbed yet
  MlxKVCache cache(3);
  set_qwen4_exp_state(cache, state, {});
  cache.advance(6);
  const KvCacheUsage u = cache.usage_snapshot_with_layer_windows({});
  EXPECT_EQ(u.logical_tokens, 6u);
  EXPECT_EQ(u.full_attention_layers, 1u);
  EXPECT_EQ(u.capacity_tokens, 6u);
  // Three arrays of 192 bytes, the index keys included. Capacity equals logical size because the
  // arrays have no spare slots.
  EXPECT_EQ(u.logical_bytes, 576u);
  EXPECT_EQ(u.capacity_bytes, 576u);
  EXPECT_EQ(u.linear_state_layers, 2u);
  EXPECT_EQ(u.linear_state_bytes, 32u + 96u + 128u);
}

// Covers the refusals of re-paging and one count that succeeds: an empty cache, a layer without
// storage, a quantised layer beside dense ones, and two kinds of ring.
TEST(KvStatesTest, RepageBlockCounts) {
  std::mt19937 rng(32);
  Tokens s;
  MlxKVCache empty(2);
  EXPECT_EQ(empty.fa_blocks_required_for_repage(pool16()).error(), "repage requires a non-empty standard-FA cache");

  MlxKVCache cache(3);
  for (size_t layer : {0u, 1u})
    cache.append_with_retained_window(layer, random_tokens(2, 4, 40, rng, &s), random_tokens(2, 4, 40, rng, &s), false,
                                      0);
  cache.advance(40);
  EXPECT_EQ(cache.fa_blocks_required_for_repage(pool16()).error(), "repage requires every layer to be dense FA");
  // Layer 2 had no storage, which caused the refusal above. The table is set before its first
  // append, and the empty entries leave layers 0 and 1 unquantised.
  cache.set_kv_quant_table({std::nullopt, std::nullopt, KvQuantSpec{4, 32}});
  cache.append_with_retained_window(2, random_tokens(2, 32, 1, rng, &s), random_tokens(2, 32, 1, rng, &s), false, 0);
  ASSERT_TRUE(cache.fa_blocks_required_for_repage(pool16()).ok());
  // Forty tokens need three blocks of 16, the last one partly filled, and two dense layers make 6.
  EXPECT_EQ(cache.fa_blocks_required_for_repage(pool16()).value(), 6u);  // quantised layers are not counted
  EXPECT_EQ(cache.usage_snapshot_with_layer_windows({}).quantized_layers, 1u);

  MlxKVCache ring(1);
  ring.set_rotating(true, 4);
  ring.append_with_retained_window(0, random_tokens(2, 4, 6, rng, &s), random_tokens(2, 4, 6, rng, &s), true, 4);
  ring.advance(6);
  // The second append is what turns the layer into a ring; after the first one, its six tokens are
  // still stored in order.
  ring.append_with_retained_window(0, random_tokens(2, 4, 1, rng, &s), random_tokens(2, 4, 1, rng, &s), true, 4);
  ring.advance(1);
  EXPECT_TRUE(ring.has_rotated_sliding_layers());
  EXPECT_EQ(ring.usage_snapshot_with_layer_windows({}).rotated_ring_layers, 1u);
  EXPECT_EQ(ring.fa_blocks_required_for_repage(pool16()).error(), "repage rejected incompatible FA layer geometry");

  // A protected-prefix ring that wrapped inside its buffer holds slots, not positions [0, 13).
  MlxKVCache rswa(1);
  rswa.append_with_retained_window(0, random_tokens(2, 4, 10, rng, &s), random_tokens(2, 4, 10, rng, &s), false, 0);
  rswa.advance(10);
  for (int i = 0; i < 3; ++i) {
    rswa.append_with_protected_prefix_window_for_attention(0, random_tokens(2, 4, 1, rng, &s),
                                                           random_tokens(2, 4, 1, rng, &s), 2);
    rswa.advance(1);
  }
  ASSERT_NE(rswa.contiguous_layer(0), nullptr);
  // The buffer has room for all 13 tokens, so capacity alone cannot reveal the wrap. Re-paging has
  // to go by the layer's ring state, or it would take slots for positions.
  EXPECT_GE(rswa.contiguous_layer(0)->capacity, 13u);
  EXPECT_TRUE(rswa.has_rotated_sliding_layers());
  EXPECT_EQ(rswa.fa_blocks_required_for_repage(pool16()).error(), "repage rejected incompatible FA layer geometry");
}

}  // namespace
}  // namespace zo::model
