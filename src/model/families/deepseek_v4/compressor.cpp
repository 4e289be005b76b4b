/*
 * Turns a chunk of layer input into pooled, rotated rows, one per completed block, and supplies
 * the rotations and the visibility mask that go with them. compress_pipeline projects the chunk,
 * puts the cache's pending rows in front, cuts block windows with gather_positions, pools them and
 * passes the result through dsv4_rotate_tail before storing it. Rows are addressed by absolute
 * token position throughout, so the result does not depend on where chunks are split, apart from
 * rounding. The state carried between calls lives in the KV cache: the count of finished rows, the
 * pending rows and the position of the first of them. Chunks must therefore arrive in order and
 * without gaps.
 */
#include "model/families/deepseek_v4/compressor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "base/check.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/config/rope_tables.h"
#include "model/layers/projection.h"

namespace zo::model::layers {

namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

MlxArray dsv4_rows_of(const MlxArray& a, int32_t first, int32_t end) {
  const int32_t cols = a.shape()[1];
  return ops::slice(a, {first, 0}, {end, cols}, {1, 1});
}

// Frequency i is base^(-2i / dims), computed in double and then narrowed. Base 10000 with dims 4
// gives 1 and 0.01.
std::vector<float> dsv4_plain_inv_freq(float base, int32_t dims) {
  std::vector<float> out(static_cast<size_t>(dims / 2));
  for (int32_t i = 0; i < dims / 2; ++i) {
    out[static_cast<size_t>(i)] =
        static_cast<float>(std::pow(static_cast<double>(base), -2.0 * i / static_cast<double>(dims)));
  }
  return out;
}

// The position embedding rows [L, coff * Dc] of positions offset .. offset + L - 1.
MlxArray dsv4_ape_rows(const MlxArray& ape, uint64_t ratio, int32_t cols, uint64_t offset, int32_t l) {
  const std::vector<int32_t> s = ape.shape();
  const auto r = static_cast<int32_t>(ratio);
  MlxArray table;
  // Accepts the table in either orientation. When ratio equals cols the shape cannot tell them
  // apart, and the table is taken as [ratio, cols].
  if (s.size() == 2 && s[0] == r && s[1] == cols) {
    table = ape;
  } else if (s.size() == 2 && s[0] == cols && s[1] == r) {
    table = ops::transpose(ape, {1, 0});
  } else {
    ZO_FATAL_TEXT("DeepSeek V4 compressor ape must be [ratio, coff*dim] or [coff*dim, ratio]");
  }
  std::vector<int32_t> idx(static_cast<size_t>(l));
  // The row depends on the place within the block and not within the chunk: with ratio 4, a chunk
  // of three tokens at offset 6 takes rows 2, 3 and 0.
  for (int32_t i = 0; i < l; ++i) idx[static_cast<size_t>(i)] = static_cast<int32_t>((offset + i) % ratio);
  const MlxArray ids = MlxArray::from_raw_data(
      {reinterpret_cast<const uint8_t*>(idx.data()), idx.size() * sizeof(int32_t)}, {l}, MlxDtype::Int32);
  return ops::take(ops::to_f32(table), ids, 0);
}

}  // namespace

Dsv4Rotary dsv4_compressed_rotary(const DeepseekV4Config& v4) {
  Dsv4Rotary r;
  r.dims = static_cast<int32_t>(v4.qk_rope_head_dim);
  const float base = static_cast<float>(v4.compress_rope_theta);
  if (v4.compress_rope_yarn) {
    const YarnRopeFreqs y =
        yarn_rope_freqs(static_cast<uint32_t>(r.dims), static_cast<float>(v4.compress_rope_context_len), base,
                        v4.compress_rope_factor, v4.compress_rope_beta_fast, v4.compress_rope_beta_slow);
    r.inv_freq.reserve(y.freqs.size());
    // The YaRN table holds the reciprocals of the angular frequencies, while Dsv4Rotary multiplies
    // positions by inv_freq, so each entry is inverted.
    for (float f : y.freqs) r.inv_freq.push_back(1.0f / f);
    r.pre_factor = 1.0f / y.attention_factor;
  } else {
    r.inv_freq = dsv4_plain_inv_freq(base, r.dims);
  }
  return r;
}

Dsv4Rotary dsv4_window_rotary(const ModelConfig& config, size_t layer_index) {
  Dsv4Rotary r;
  r.dims = static_cast<int32_t>(config.deepseek_v4 ? config.deepseek_v4->qk_rope_head_dim : config.rope_dims);
  const LayerConfig* row = layer_index < config.layers.size() ? &config.layers[layer_index] : nullptr;
  // The layer's own table comes first, then the model's. A layer's rope_theta counts only when
  // neither table exists, and an index past the layer list falls back to the model's values.
  const RopeFreqTable& table = row != nullptr && row->rope_freqs ? row->rope_freqs : config.rope_freqs;
  if (table) {
    for (float f : *table) r.inv_freq.push_back(1.0f / f);
  } else {
    r.inv_freq = dsv4_plain_inv_freq(row != nullptr ? row->rope_theta : config.rope_theta, r.dims);
  }
  return r;
}

MlxArray dsv4_positions(uint64_t first, uint64_t n, uint64_t step) {
  std::vector<float> p(static_cast<size_t>(n));
  for (uint64_t i = 0; i < n; ++i) p[i] = static_cast<float>(first + i * step);
  return MlxArray::from_f32_slice(p);
}

MlxArray split_rope_concat(const MlxArray& x, const Dsv4Rotary& rot, uint64_t offset, float scale) {
  const std::vector<int32_t> s = x.shape();
  // The token axis is the second from last, so an array of lower rank has nothing to rotate and is
  // returned as it is.
  if (s.size() < 2) return x;
  return dsv4_rotate_tail(x, rot, dsv4_positions(offset, static_cast<uint64_t>(s[s.size() - 2]), 1), scale);
}

MlxArray dsv4_rotate_tail(const MlxArray& x, const Dsv4Rotary& rot, const MlxArray& positions, float sign) {
  const std::vector<int32_t> s = x.shape();
  const size_t nd = s.size();
  // Requires an even rot.dims no larger than the last axis, rot.dims / 2 frequencies and one
  // position per entry of the second-last axis.
  const int32_t d = s.back(), dr = rot.dims, half = dr / 2, n = s[nd - 2];
  if (dr <= 0) return x;
  const MlxArray xf = ops::to_f32(x);
  std::vector<int32_t> start(nd, 0), stop = s, step(nd, 1);
  // Splits the channels at d - dr: with d = 32 and dr = 16, channels 0 to 15 pass through and 16
  // to 31 are rotated.
  stop.back() = d - dr;
  const MlxArray head = ops::slice(xf, start, stop, step);
  start.back() = d - dr;
  stop.back() = d;
  MlxArray tail = ops::slice(xf, start, stop, step);
  if (std::fabs(rot.pre_factor - 1.0f) > 1e-6f) {
    tail = ops::multiply(tail, ops::cached_scalar(MlxDtype::Float32, rot.pre_factor));
  }
  // theta [N, Dr/2] = sign * position x inv_freq.
  MlxArray theta =
      ops::matmul(ops::reshape(positions, {n, 1}), ops::reshape(MlxArray::from_f32_slice(rot.inv_freq), {1, half}));
  // A sign of -1 negates the angles and so turns the pairs back. The pre-factor above is applied
  // alike for both signs.
  if (sign != 1.0f) theta = ops::multiply(theta, ops::cached_scalar(MlxDtype::Float32, sign));
  const MlxArray c = ops::cos(theta), sn = ops::sin(theta);
  std::vector<int32_t> pairs(s.begin(), s.end() - 1);
  pairs.push_back(half);
  pairs.push_back(2);
  // Views the tail as [..., N, half, 2], so that x0 and x1 below are the even and odd channels.
  // Both then have the shape [..., N, half], against which the [N, half] cosines and sines
  // broadcast.
  const MlxArray tp = ops::reshape(tail, pairs);
  std::vector<int32_t> ps(pairs.size(), 0), pe = pairs, pst(pairs.size(), 1);
  pe.back() = 1;
  std::vector<int32_t> flat(s.begin(), s.end() - 1);
  flat.push_back(half);
  const MlxArray x0 = ops::reshape(ops::slice(tp, ps, pe, pst), flat);
  ps.back() = 1;
  pe.back() = 2;
  const MlxArray x1 = ops::reshape(ops::slice(tp, ps, pe, pst), flat);
  // The plain 2D rotation of each pair: (1, 0) turned by 90 degrees becomes (0, 1).
  const MlxArray r0 = ops::subtract(ops::multiply(x0, c), ops::multiply(x1, sn));
  const MlxArray r1 = ops::add(ops::multiply(x0, sn), ops::multiply(x1, c));
  std::vector<int32_t> tail_shape = s;
  tail_shape.back() = dr;
  // Stacking on a new last axis puts each pair side by side again before the reshape.
  // Concatenating r0 and r1 would instead leave all first members ahead of all second ones.
  const MlxArray rotated = ops::reshape(ops::stack({&r0, &r1}, static_cast<int32_t>(flat.size())), tail_shape);
  return ops::astype(ops::concatenate({&head, &rotated}, static_cast<int32_t>(nd - 1)), x.dtype());
}

MlxArray deepseek_v4_visibility_mask(uint64_t queries, uint64_t offset, uint64_t ratio, uint64_t n) {
  std::vector<int32_t> counts(static_cast<size_t>(queries));
  for (uint64_t i = 0; i < queries; ++i) {
    // A query sees a block from that block's last token on. With ratio 4 and offset 6, query 0
    // (position 6) sees 7 / 4 = 1 row and query 1 (position 7) sees 8 / 4 = 2, limited to the n
    // rows that exist.
    counts[i] = static_cast<int32_t>(std::min<uint64_t>((offset + i + 1) / ratio, n));
  }
  MlxArray per_query =
      MlxArray::from_raw_data({reinterpret_cast<const uint8_t*>(counts.data()), counts.size() * sizeof(int32_t)},
                              {static_cast<int32_t>(queries), 1}, MlxDtype::Int32);
  mlx_sys::eval({&per_query});
  const MlxArray cols =
      ops::reshape(ops::arange(0, static_cast<double>(n), 1, MlxDtype::Int32), {1, static_cast<int32_t>(n)});
  return ops::less(cols, per_query);
}

MlxArray gather_positions(const MlxArray& buffer, int64_t buffer_start, int64_t from, int64_t to, int32_t first,
                          int32_t end, bool pad_neg_inf) {
  const int32_t cols = end - first;
  // With a buffer starting at 4, the range [0, 8) gets four padding rows and then buffer rows 0 to
  // 3. The clamp gives no padding when the range starts inside the buffer, and padding alone when
  // it ends before the buffer. Requires from < to, and a buffer that reaches up to `to`.
  const int64_t pad = std::clamp<int64_t>(buffer_start - from, 0, to - from);
  std::vector<const MlxArray*> parts;
  MlxArray padding, body;
  if (pad > 0) {
    padding = ops::zeros({static_cast<int32_t>(pad), cols}, MlxDtype::Float32);
    // Used for scores: -inf becomes a softmax weight of exactly 0, so padded positions add nothing
    // to the pooled row.
    if (pad_neg_inf) {
      padding = ops::add(padding, ops::cached_scalar(MlxDtype::Float32, -std::numeric_limits<float>::infinity()));
    }
    parts.push_back(&padding);
  }
  const int64_t lo = std::max(from, buffer_start);
  if (to > lo) {
    const auto r0 = static_cast<int32_t>(lo - buffer_start), r1 = static_cast<int32_t>(to - buffer_start);
    body = ops::to_f32(ops::slice(buffer, {r0, first}, {r1, end}, {1, 1}));
    parts.push_back(&body);
  }
  if (parts.size() == 1) return *parts[0];
  return ops::concatenate(parts, 0);
}

void compress_pipeline(const CompressCall& c) {
  const std::vector<int32_t> hs = c.h.shape();
  const int32_t l = hs[1];
  const int32_t coff = c.overlap ? 2 : 1;
  const int32_t cols = coff * c.width;
  const auto r = static_cast<int64_t>(c.ratio);
  MlxArray kv = ops::reshape(ops::to_f32(qw_with_policy(c.h, c.weights.kv, false, QmmRows::kAlone)), {l, cols});
  MlxArray score = ops::reshape(ops::to_f32(qw_with_policy(c.h, c.weights.gate, false, QmmRows::kAlone)), {l, cols});
  score = ops::add(score, dsv4_ape_rows(c.weights.ape, c.ratio, cols, c.offset, l));

  const std::optional<DeepseekV4LayerCache>& slot = c.cache.deepseek_v4_layer(c.layer_index);
  // The caller has to create the state first; this function only reads and updates it.
  if (!slot || !slot->compressor_for(c.indexer)) {
    ZO_FATAL_TEXT("DeepSeek V4 compressor state must be ensured before row append");
  }
  const DeepseekV4CompressorCache& state = *slot->compressor_for(c.indexer);
  MlxArray kv_all = kv, score_all = score;
  auto buffer_start = static_cast<int64_t>(c.offset);
  if (state.state_kv && state.state_score) {
    // Pending rows go first, and they end right where the chunk begins. That keeps row index =
    // position - buffer_start true for the joined arrays, which every gather below relies on.
    kv_all = ops::concatenate({&*state.state_kv, &kv}, 0);
    score_all = ops::concatenate({&*state.state_score, &score}, 0);
    buffer_start = static_cast<int64_t>(state.state_base);
  }
  const int64_t end_pos = static_cast<int64_t>(c.offset) + l;
  // Counts the blocks complete at the end of this chunk, while comp_count holds those already
  // stored. Ten tokens at ratio 4 from an empty cache give total 2 and done 0, so blocks 0 and 1
  // are pooled now; if nothing new is complete, only the pending rows change.
  const int64_t total = end_pos / r;
  const auto done = static_cast<int64_t>(state.comp_count);
  if (done < total) {
    const auto blocks = static_cast<int32_t>(total - done);
    // With overlap, each projected row has two halves: the first `width` channels serve the window
    // of the following block, the second those of its own block.
    const int32_t cur_first = c.overlap ? c.width : 0;
    const std::vector<int32_t> block_shape{blocks, static_cast<int32_t>(r), c.width};
    MlxArray k_win =
        ops::reshape(gather_positions(kv_all, buffer_start, done * r, total * r, cur_first, cur_first + c.width, false),
                     block_shape);
    MlxArray s_win = ops::reshape(
        gather_positions(score_all, buffer_start, done * r, total * r, cur_first, cur_first + c.width, true),
        block_shape);
    if (c.overlap) {
      // The same range moved back by one block. Block 0 has no predecessor: its range starts at -r
      // and becomes padding, which the -inf scores then exclude.
      const MlxArray k_prev = ops::reshape(
          gather_positions(kv_all, buffer_start, (done - 1) * r, (total - 1) * r, 0, c.width, false), block_shape);
      const MlxArray s_prev = ops::reshape(
          gather_positions(score_all, buffer_start, (done - 1) * r, (total - 1) * r, 0, c.width, true), block_shape);
      k_win = ops::concatenate({&k_prev, &k_win}, 1);
      s_win = ops::concatenate({&s_prev, &s_win}, 1);
    }
    // Normalises over the window's tokens (r, or 2r with overlap) separately for each channel. The
    // block's own rows are real, so a window is never made up of -inf padding alone.
    const MlxArray weights = ops::softmax_precise(s_win, 1);
    MlxArray pooled = ops::sum_axis(ops::multiply(weights, k_win), 1, false);  // [blocks, Dc]
    pooled = mlx_sys::fast::rms_norm(pooled, &c.weights.norm, c.eps);
    // Each row is placed at its block's first token: with ratio 4 and done = 2, the new rows sit
    // at positions 8, 12 and so on.
    pooled =
        dsv4_rotate_tail(pooled, dsv4_compressed_rotary(c.v4),
                         dsv4_positions(static_cast<uint64_t>(done * r), static_cast<uint64_t>(blocks), c.ratio), 1.0f);
    const MlxArray rows = ops::reshape(ops::astype(pooled, c.dtype), {1, 1, blocks, c.width});
    c.cache.append_deepseek_v4_comp_rows(c.layer_index, c.indexer, rows);
  }
  const int64_t cc = std::max(total, done);
  // Keeps what later blocks still need. After ten tokens at ratio 4, overlap keeps positions 4 to
  // 9, since block 1 is the previous block of block 2; without overlap only 8 and 9 stay. The max
  // prevents asking for rows before the buffer.
  const int64_t keep_from = c.overlap && cc > 0 ? std::max(buffer_start, (cc - 1) * r) : std::max(buffer_start, cc * r);
  // Reached without overlap when the chunk ends on a block boundary, such as 128 tokens at ratio
  // 128. Nothing is pending, so the states are cleared and the next call starts its buffer at its
  // own offset.
  if (keep_from >= end_pos) {
    c.cache.deepseek_v4_comp_replace_states(c.layer_index, c.indexer, static_cast<uint64_t>(end_pos), std::nullopt,
                                            std::nullopt);
    return;
  }
  // Turns positions back into buffer rows. The new base and both slices must start at the same
  // position, or the next chunk would cut its blocks from the wrong rows.
  const auto first_row = static_cast<int32_t>(keep_from - buffer_start);
  const auto rows_all = static_cast<int32_t>(end_pos - buffer_start);
  c.cache.deepseek_v4_comp_replace_states(c.layer_index, c.indexer, static_cast<uint64_t>(keep_from),
                                          dsv4_rows_of(kv_all, first_row, rows_all),
                                          dsv4_rows_of(score_all, first_row, rows_all));
}

}  // namespace zo::model::layers
