// The sparse-attention indexer's token choice and the attention over it.
//
// For each query row, the indexer keeps its best-scoring complete key blocks (`ratio` tokens
// each, at most `budget_blocks` of them; higher score first) and every token of its unfinished
// trailing block. The choice comes in three forms holding the same token sets:
// - host lists, one per row, from scores read back to the host (equal scores: lower block first);
// - the single-row device form (decode rows): one int32 index array [1, 1, K], no read-back;
// - the multi-row device form (short verification windows): an int32 array [1, s, W] with
//   W = budget + ratio - 1, each row's block tokens first and its trailing tokens in the last
//   ratio - 1 slots, -1 in empty slots, and per-row counts of both parts.
// Then the rows attend to their tokens: one attention call per row, or for long prefill chunks
// with host lists, rows batched under an explicit mask.
//
//   QsaSelectGeometry g{ratio, budget_blocks, offset, rows, blocks};
//   ZO_TRY(auto lists, select_tokens(g, host_scores));
//   ZO_TRY(MlxArray out, attend_selected_batched(q, keys, values, lists, scale));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "mlx_sys/array.h"
#include "model/families/qwen4_exp/trunk_types.h"

namespace zo::model {

struct QsaSelectGeometry {
  int32_t ratio = 1;          // tokens per block
  int32_t budget_blocks = 1;  // blocks a row keeps at most
  uint64_t offset = 0;        // position of the chunk's first row
  int32_t rows = 1;           // query rows of the chunk
  int32_t blocks = 0;         // complete blocks of the whole context (offset + rows) / ratio
  uint64_t batch = 0;         // the batch element the rows belong to (named by score errors)
};

// Per-row counts of a multi-row device selection: (block tokens, trailing tokens).
using QsaRowTally = std::vector<std::pair<uint32_t, uint32_t>>;

struct QsaDeviceRows {
  mlx_sys::MlxArray indices;  // [1, rows, budget + ratio - 1] int32
  QsaRowTally tally;
  uint32_t tail_width = 0;  // ratio - 1
};

// The tokens the query rows of one batch element attend to: host lists (one per row), or a
// device index array with, in the multi-row form, per-row counts.
struct QsaElementSelection {
  std::vector<std::vector<int32_t>> rows;
  std::optional<mlx_sys::MlxArray> device;
  QsaRowTally tally;
};

// One indexer forward's result: the index-key cache grown by the chunk's raw keys, and the
// tokens every query row of every batch element attends to. Lives for one forward of one layer.
struct QsaSelection {
  mlx_sys::MlxArray next_keys;                // [b, offset + s, head dim]
  bool device = false;                        // device forms; host lists otherwise
  std::vector<QsaElementSelection> elements;  // one per batch element
  uint32_t tail_width = 0;                    // multi-row device form: ratio - 1; else 0

  // The next index-key array; the rest of the selection is released.
  std::optional<mlx_sys::MlxArray> into_next_cache() && {
    elements.clear();
    return std::move(next_keys);
  }
};

// The block order of the host form: the indices of the `keep` best of a row's complete-block
// `scores` into `order`, higher score first, equal scores lower block first.
void select_blocks(std::span<const float> scores, size_t keep, std::vector<uint32_t>& order);

// Host form. `scores` holds rows x blocks float32 values, row-major (empty when blocks is 0).
// A non-finite score among a row's complete blocks fails naming the row and the block.
base::Result<std::vector<std::vector<int32_t>>, QsaError> select_tokens(const QsaSelectGeometry& g,
                                                                        std::span<const float> scores);

// Single-row device form; `scores` [1, 1, blocks] float32, absent when no block is complete.
base::Result<mlx_sys::MlxArray, QsaError> select_tokens_device(const QsaSelectGeometry& g,
                                                               const std::optional<mlx_sys::MlxArray>& scores);

// Multi-row device form; `scores` [1, rows, blocks] float32. Needs blocks >= budget_blocks.
base::Result<QsaDeviceRows, QsaError> select_tokens_device_multi(const QsaSelectGeometry& g,
                                                                 const std::optional<mlx_sys::MlxArray>& scores);

// The int32 positions row `row` attends to under a device selection: the single-row form's
// entries (row 0 only; empty tally), or the row's block and trailing entries of the multi-row form.
Qwen4ExpResult<mlx_sys::MlxArray> qsa_device_row_indices(const mlx_sys::MlxArray& indices, const QsaRowTally& tally,
                                                         uint32_t tail_width, int32_t row);

// Attention of every query row over its own tokens, rows processed in chunks whose gathered keys
// and values stay within 1 GiB (a chunk has at least one row). q [1, hq, s, d]; keys and values
// [1, T, hkv, d]; one non-empty list per row. Returns [1, hq, s, d].
base::Result<mlx_sys::MlxArray, Qwen4ExpAttentionError> attend_selected_batched(
    const mlx_sys::MlxArray& q, const mlx_sys::MlxArray& keys, const mlx_sys::MlxArray& values,
    const std::vector<std::vector<int32_t>>& lists, float scale);

}  // namespace zo::model
