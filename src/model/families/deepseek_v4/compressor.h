// The DeepSeek V4 key-value compressor and the rotary helpers of its attention.
//
// On a compressed layer every block of `ratio` consecutive tokens becomes one compressed key:
// the block's projected rows are pooled with learned, position-dependent softmax weights (per
// channel), RMS-normed and rotated at the block's start position. With overlap (ratio 4) each
// block's window also holds the previous block, through a second half of the projected
// channels. compress_pipeline turns one chunk's rows into the rows of every block the chunk
// completes, appends them to the compressor's store in the KV cache and keeps the rows of the
// incomplete block (and, with overlap, of the last complete one) pending for the next chunk.
//
// Model worker thread; the cache belongs to one request. Broken invariants are fatal
// (base::CheckFailure) with the "DeepSeek V4 ..." texts.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "mlx_sys/array.h"
#include "model/config/model_config.h"
#include "model/families/deepseek_v4/weights.h"
#include "model/kv/kv_cache.h"

namespace zo::model::layers {

using mlx_sys::MlxArray;

// The rotation of the last `dims` channels of a head: interleaved pairs (2i, 2i + 1) turned by
// position x inv_freq[i], after multiplying them by `pre_factor` (when it differs from 1).
struct Dsv4Rotary {
  int32_t dims = 0;
  std::vector<float> inv_freq;  // dims / 2 values
  float pre_factor = 1.0f;
};
// Compressed layers (and compressed keys, and indexer queries): the YaRN table built from
// compress_rope_theta with pre-factor 1 / mscale, else compress_rope_theta's plain frequencies.
Dsv4Rotary dsv4_compressed_rotary(const DeepseekV4Config& v4);
// Window-only layers: the layer's (else the model's) frequency table, else its rotary base.
Dsv4Rotary dsv4_window_rotary(const ModelConfig& config, size_t layer_index);

// x [..., N, D] with its last rot.dims channels rotated at positions[n] x sign (float32 [N]);
// in x's type.
MlxArray dsv4_rotate_tail(const MlxArray& x, const Dsv4Rotary& rot, const MlxArray& positions, float sign);
// float32 [n] holding first, first + step, ...
MlxArray dsv4_positions(uint64_t first, uint64_t n, uint64_t step);
// x [..., L, D] with its last rot.dims channels (after the first D - rot.dims, left unrotated)
// rotated for the tokens at offset, offset + 1, ... along the token axis, turned by `scale`
// (1 forward, -1 back), and joined back after the unrotated channels; in x's type.
MlxArray split_rope_concat(const MlxArray& x, const Dsv4Rotary& rot, uint64_t offset, float scale);

// Boolean [L, n]: compressed row j is visible to query i when
// j < min(floor((offset + i + 1) / ratio), n). REQUIRES: ratio >= 1.
MlxArray deepseek_v4_visibility_mask(uint64_t queries, uint64_t offset, uint64_t ratio, uint64_t n);

// Rows for positions [from, to) and columns [first, end) of `buffer`, whose first row is
// position `buffer_start`; positions before it become leading padding rows of zeros, or of -inf
// with `pad_neg_inf`. float32 [to - from, end - first].
MlxArray gather_positions(const MlxArray& buffer, int64_t buffer_start, int64_t from, int64_t to, int32_t first,
                          int32_t end, bool pad_neg_inf);

struct CompressCall {
  float eps;
  const DeepseekV4CompressorWeights& weights;
  int32_t width;  // Dc
  const DeepseekV4Config& v4;
  const MlxArray& h;  // [1, L, hidden] layer input (normed)
  MlxKVCache& cache;
  size_t layer_index;
  bool indexer;  // the indexer's compressor instead of the layer's own
  uint64_t offset;
  uint64_t ratio;
  bool overlap;
  mlx_sys::MlxDtype dtype;  // element type of the stored rows (the raw key type)
};
// Appends the rows of the blocks the chunk completes and replaces the pending rows.
// REQUIRES: the compressor state exists (ensure_deepseek_v4_compressor).
void compress_pipeline(const CompressCall& call);

}  // namespace zo::model::layers
