// Linear-attention, MLA and DeepSeek V4 state accessors of the KV cache.
#include "mlx_sys/ops.h"
#include "model/kv/kv_cache.h"
#include "model/kv/kv_cache_internal.h"

namespace zo::model {

using namespace kv_internal;
namespace ops = mlx_sys::ops;

// Rolls back to target tokens, with one compressed row standing for ratio() tokens. For ratio 4
// and target 10, at most 2 compressed rows stay and the raw rows from position 8 on are still
// needed; with overlap the boundary lies one group earlier, at 4. Only the count is lowered here:
// comp_k keeps its length and deepseek_v4_comp_k cuts it to the count when read.
void DeepseekV4CompressorCache::trim_to(uint64_t target) {
  const uint64_t r = ratio();
  comp_count = std::min(comp_count, target / r);
  const uint64_t boundary = (overlap && comp_count > 0) ? r * (comp_count - 1) : r * comp_count;
  const uint64_t rows = state_kv ? static_cast<uint64_t>(state_kv->shape().at(0)) : 0;
  // The buffer is kept only if it covers the whole range from boundary to target. When target
  // falls on the boundary, such as 8 with ratio 4 and no overlap, nothing is pending and the
  // buffer is dropped.
  if (boundary < target && boundary >= state_base && sat_add(state_base, rows) >= target) {
    // Keep the buffered rows of positions [boundary, target).
    const int32_t first = as_i32(boundary - state_base);
    const int32_t end = as_i32(target - state_base);
    auto cut = [&](std::optional<MlxArray>& a) {
      if (!a) return;
      std::vector<int32_t> start(a->ndim(), 0);
      std::vector<int32_t> stop = a->shape();
      std::vector<int32_t> step(a->ndim(), 1);
      start[0] = first;
      stop[0] = end;
      a = ops::slice(*a, start, stop, step);
    };
    cut(state_kv);
    cut(state_score);
    // The base must move together with the cut, or later trims would compute offsets from the
    // wrong position.
    state_base = boundary;
  } else {
    state_kv.reset();
    state_score.reset();
    state_base = target;
  }
}

// ---- linear-attention states ----

void MlxKVCache::set_linear_state(size_t layer, MlxArray conv, MlxArray recurrent) {
  LinearLayerState& state = linear_layer_state_mut(layer);
  state.conv_state() = std::move(conv);
  state.recurrent_state() = std::move(recurrent);
  if (!linear_capture_active_) state.clear_checkpoint();
}

LinearStateRef MlxKVCache::linear_state(size_t layer) const {
  const LinearLayerState& state = linear_layer_state(layer);
  return {state.conv_state(), state.recurrent_state()};
}

LinearLayerState& MlxKVCache::linear_layer_state_mut(size_t layer) {
  check_layer_index(layer);
  return linear_states_[layer];
}

const LinearLayerState& MlxKVCache::linear_layer_state(size_t layer) const {
  check_layer_index(layer);
  return linear_states_[layer];
}

// Starts from a blank slate: leftovers of an earlier capture are removed from every layer, so a
// restore cannot mix two captures. It takes no checkpoint itself.
void MlxKVCache::begin_linear_prefix_capture() {
  for (LinearLayerState& state : linear_states_) {
    state.clear_checkpoint();
    state.clear_stashes();
  }
  linear_capture_active_ = true;
}

bool MlxKVCache::restore_linear_prefix_checkpoint() {
  if (!linear_capture_active_) return false;
  // All layers are tested before one is changed, so a missing half of a checkpoint leaves the live
  // states intact and the capture active. Layers without live state need no checkpoint.
  for (const LinearLayerState& state : linear_states_) {
    if (state.has_live_state() && (!state.checkpoint_conv_state() || !state.checkpoint_recurrent_state())) {
      return false;
    }
  }
  for (LinearLayerState& state : linear_states_) {
    if (state.has_live_state()) {
      state.conv_state() = std::move(state.checkpoint_conv_state());
      state.recurrent_state() = std::move(state.checkpoint_recurrent_state());
      // Clearing after the moves leaves no moved-from checkpoint behind for a later restore to
      // pick up.
      state.clear_checkpoint();
    }
    state.clear_stashes();
  }
  linear_capture_active_ = false;
  return true;
}

// Ends the capture but keeps the live states as they are; a restore then returns false until a new
// capture begins.
void MlxKVCache::clear_linear_prefix_checkpoint() {
  for (LinearLayerState& state : linear_states_) {
    state.clear_checkpoint();
    state.clear_stashes();
  }
  linear_capture_active_ = false;
}

void MlxKVCache::set_linear_mtp_tape_stash(size_t layer, MlxArray a, MlxArray b, MlxArray c) {
  if (!linear_capture_active_) ZO_FATAL(kKvCacheCheck, "linear MTP tape stash requires an active capture");
  LinearLayerState& state = linear_layer_state_mut(layer);
  // Both stash kinds share slots 4 and 5 and differ in the third, 10 here and 6 for the
  // projection. Clearing first keeps arrays of the two kinds from being combined.
  state.clear_stashes();
  state.slots[4] = std::move(a);
  state.slots[5] = std::move(b);
  state.slots[10] = std::move(c);
}

void MlxKVCache::set_linear_mtp_projection_stash(size_t layer, MlxArray a, MlxArray b, MlxArray c) {
  if (!linear_capture_active_) ZO_FATAL(kKvCacheCheck, "linear MTP projection stash requires an active capture");
  LinearLayerState& state = linear_layer_state_mut(layer);
  state.clear_stashes();
  state.slots[4] = std::move(a);
  state.slots[5] = std::move(b);
  state.slots[6] = std::move(c);
}

std::optional<LinearProjectionStash> MlxKVCache::linear_mtp_projection_stash(size_t layer) const {
  if (layer >= linear_states_.size()) return std::nullopt;
  const LinearLayerState& state = linear_states_[layer];
  // Slot 6 is what tells a projection stash from a tape stash, so all three slots must be filled
  // before a result is given.
  if (!state.slots[4] || !state.slots[5] || !state.slots[6]) return std::nullopt;
  return LinearProjectionStash{*state.slots[4], *state.slots[5], *state.slots[6]};
}

// ---- MLA and DeepSeek V4 ----

std::optional<GlmMlaLayerCache>& MlxKVCache::mla_layer_mut(size_t layer) {
  check_layer_index(layer);
  return mla_layers_[layer];
}

const std::optional<GlmMlaLayerCache>& MlxKVCache::mla_layer(size_t layer) const {
  check_layer_index(layer);
  return mla_layers_[layer];
}

std::optional<DeepseekV4LayerCache>& MlxKVCache::deepseek_v4_layer_mut(size_t layer) {
  check_layer_index(layer);
  return deepseek_v4_layers_[layer];
}

const std::optional<DeepseekV4LayerCache>& MlxKVCache::deepseek_v4_layer(size_t layer) const {
  check_layer_index(layer);
  return deepseek_v4_layers_[layer];
}

std::optional<MlxArray> MlxKVCache::deepseek_v4_comp_k(size_t layer, bool indexer) const {
  if (layer >= deepseek_v4_layers_.size() || !deepseek_v4_layers_[layer]) return std::nullopt;
  const auto& comp = deepseek_v4_layers_[layer]->compressor_for(indexer);
  if (!comp || !comp->comp_k || comp->comp_count == 0) return std::nullopt;
  const MlxArray& ck = *comp->comp_k;
  const std::vector<int32_t> s = ck.shape();
  if (s.size() < 3) ZO_FATAL(kKvCacheCheck, "DeepSeek V4 compressed keys must have a token axis 2");
  // The token axis can be longer than the valid count, for instance after trim_to. With a count of
  // 5 and 8 stored rows, rows 0 to 4 are returned.
  const uint64_t rows = std::min<uint64_t>(comp->comp_count, static_cast<uint64_t>(s[2]));
  std::vector<int32_t> start(s.size(), 0);
  std::vector<int32_t> stop = s;
  stop[2] = as_i32(rows);
  return ops::slice(ck, start, stop, std::vector<int32_t>(s.size(), 1));
}

// Replaces the buffered rows and their base together, since trim_to reads row 0 as position base.
// An empty optional clears that buffer; the compressed rows and their count are not touched.
void MlxKVCache::deepseek_v4_comp_replace_states(size_t layer, bool indexer, uint64_t base,
                                                 std::optional<MlxArray> kv_state,
                                                 std::optional<MlxArray> score_state) {
  std::optional<DeepseekV4LayerCache>& dsv4 = deepseek_v4_layer_mut(layer);
  if (!dsv4 || !dsv4->compressor_for(indexer)) {
    ZO_FATAL(kKvCacheCheck, "DeepSeek V4 compressor state must be ensured before state replace");
  }
  DeepseekV4CompressorCache& comp = *dsv4->compressor_for(indexer);
  comp.state_kv = std::move(kv_state);
  comp.state_score = std::move(score_state);
  comp.state_base = base;
}

}  // namespace zo::model
