/*
 * Cuts the stashes of a verify window to their first p rows and runs the recurrence over them
 * again, starting from the states in `before`. `before` is only read; the result, a convolution
 * tail and a recurrent state, goes into `verify` as one pair. Each route stores that pair as its
 * last step, after the checks that can fail, so a false return leaves the layer as the window left
 * it.
 */
#include "model/linear_attention/replay.h"

#include <vector>

#include "mlx_sys/ops.h"
#include "model/fastpath/switches.h"
#include "model/linear_attention/core.h"
#include "model/linear_attention/gated_delta.h"
#include "model/linear_attention/post_input.h"
#include "model/weights/linear_attention_weights.h"

namespace zo::model::linear_attention {

namespace ops = mlx_sys::ops;

namespace {

// Slots of the verify stashes in LinearLayerState: the q/k/v stream, a, b, the processed
// q, k, v.
constexpr size_t kStashStream = 4, kStashA = 5, kStashB = 6, kStashQ = 7, kStashK = 8, kStashV = 9, kStashTape = 10;

}  // namespace

// For shape {1, 5, C} and length 3 the slice stops at {1, 3, C}. The length is compared in 64 bits
// first, so the narrowing below cannot overflow: it is at most s[1], itself an int32.
std::optional<MlxArray> mtp_projection_prefix(const MlxArray& x, uint64_t length) {
  const std::vector<int32_t> s = x.shape();
  if (s.size() < 2 || length == 0 || s[0] != 1 || static_cast<uint64_t>(s[1]) < length) return std::nullopt;
  std::vector<int32_t> stop = s;
  stop[1] = static_cast<int32_t>(length);
  return ops::slice(x, std::vector<int32_t>(s.size(), 0), stop, std::vector<int32_t>(s.size(), 1));
}

bool replay_linear_attention_mtp_prefix(const ModelConfig& config, const LayerWeights& layer, const MlxKVCache& before,
                                        MlxKVCache& verify, size_t layer_index, uint64_t p) {
  if (!config.linear_attention || p >= (1ull << 31) || !layer.linear_attention) return false;
  const LinearAttentionConfig& c = *config.linear_attention;
  const LinearAttentionWeights& w = *layer.linear_attention;
  if (layer_index >= verify.layer_count()) return false;
  const LinearLayerState& st = verify.linear_layer_state(layer_index);
  const auto& slots = st.slots;
  // Once taken, this route does not fall back to those below: a stash with too few rows, or p = 0,
  // returns false.
  if (slots[kStashStream] && slots[kStashA] && slots[kStashTape]) {
    // Tape route: the keys of the accepted rows (post-input over the stashed stream) and the
    // recorded deltas rebuild the state without the values, queries or step sizes.
    const auto stream_p = mtp_projection_prefix(*slots[kStashStream], p);
    const auto a_p = mtp_projection_prefix(*slots[kStashA], p);
    const auto tape_p = mtp_projection_prefix(*slots[kStashTape], p);
    if (!stream_p || !a_p || !tape_p) return false;
    const LinearStateRef s0 = before.linear_state(layer_index);
    // The stream is already cut to p rows, so new_conv_state is the tail after row p. With 4 taps
    // and p = 2 that is the last row of the old tail, then the two window rows.
    PostInput post = linear_attention_post_input(config, w, *stream_p, s0.conv, false);
    const MlxArray rec0 = s0.recurrent ? *s0.recurrent : initial_recurrent_state_zeros(c);
    std::optional<MlxArray> s = replay_gated_delta_tape(post.k, w.a_log, *a_p, w.dt_bias, *tape_p, rec0, p);
    if (!s) return false;
    verify.set_linear_state(layer_index, std::move(post.new_conv_state), std::move(*s));
    return true;
  }
  if (!slots[kStashStream] || !slots[kStashA] || !slots[kStashB]) return false;
  const bool use_processed =
      (fastpath::mtp_reuse_processed_gdn_env() || fastpath::qwen_linear_throughput_mtp_enabled()) && slots[kStashQ] &&
      slots[kStashK] && slots[kStashV];
  const LinearStateRef s0 = before.linear_state(layer_index);
  const std::optional<MlxArray> conv0 = s0.conv;
  const MlxArray rec0 = s0.recurrent ? *s0.recurrent : initial_recurrent_state_zeros(c);
  std::optional<MlxArray> conv_p;
  // The processed q, k and v are already past the convolution, so only the tail is still needed
  // from the stream. If none comes back, the post-input stage below produces it.
  if (use_processed) conv_p = linear_attention_conv_prefix_state(c, *slots[kStashStream], conv0, p);
  const std::optional<MlxArray> stream_p = mtp_projection_prefix(*slots[kStashStream], p);
  const std::optional<MlxArray> a_p = mtp_projection_prefix(*slots[kStashA], p);
  const std::optional<MlxArray> b_p = mtp_projection_prefix(*slots[kStashB], p);
  if (!stream_p || !a_p || !b_p) return false;
  if (use_processed && conv_p) {
    const auto q_p = mtp_projection_prefix(*slots[kStashQ], p), k_p = mtp_projection_prefix(*slots[kStashK], p),
               v_p = mtp_projection_prefix(*slots[kStashV], p);
    // A processed stash with fewer than p rows does not fail the call; control drops to the
    // recomputation below.
    if (q_p && k_p && v_p) {
      auto [y, s] = gated_delta_kernel(*q_p, *k_p, *v_p, w.a_log, *a_p, w.dt_bias, *b_p, rec0);
      verify.set_linear_state(layer_index, std::move(*conv_p), std::move(s));
      return true;
    }
  }
  PostInput post = linear_attention_post_input(config, w, *stream_p, conv0, false);
  auto [y, s] = gated_delta_kernel(post.q, post.k, post.v, w.a_log, *a_p, w.dt_bias, *b_p, rec0);
  verify.set_linear_state(layer_index, std::move(post.new_conv_state), std::move(s));
  return true;
}

}  // namespace zo::model::linear_attention
