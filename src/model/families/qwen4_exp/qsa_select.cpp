/*
 * Turns block scores into the token positions each query row attends to, then runs attention over
 * just those positions. A row sees every position up to its own; its whole blocks compete by score
 * for a fixed budget, and the remainder after the last whole block is always taken. select_tokens
 * does this in host loops, while the two device functions express the same rule as array
 * operations. The padded multi-row result is unpacked with qsa_device_row_indices, which needs the
 * tally and tail width of that same selection. Host lists go to attend_selected_batched, which
 * does its own padding and masking. No state is kept between calls.
 */
#include "model/families/qwen4_exp/qsa_select.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace zo::model {
namespace {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

// The ending is fixed, so refusals over shapes and counts carry it too. Tests compare the whole
// string.
base::Err<std::string> invalid_selection(const std::string& subject) {
  return base::err("qwen4_exp QSA " + subject + " must be finite and positive");
}

// Copies host integers into an Int32 array. The product of `shape` has to equal the number of
// values. The guard keeps memcpy away from an empty span, whose data pointer may be null.
MlxArray i32_values(std::span<const int32_t> values, const std::vector<int32_t>& shape) {
  std::vector<uint8_t> bytes(values.size() * sizeof(int32_t));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return MlxArray::from_owned_bytes(std::move(bytes), shape, MlxDtype::Int32);
}

// The empty shape makes a scalar, which broadcasts against an operand of any rank.
MlxArray i32_value(int32_t v) { return i32_values(std::span<const int32_t>(&v, 1), {}); }

// `hi` is exclusive and every stride is 1, so axis i of the result has hi[i] - lo[i] entries.
MlxArray slice_range(const MlxArray& x, std::vector<int32_t> lo, std::vector<int32_t> hi) {
  return ops::slice(x, lo, hi, std::vector<int32_t>(lo.size(), 1));
}

// [1, rows, k] block ids -> [1, rows, k * ratio] token positions, block by block.
MlxArray block_tokens(const MlxArray& blocks, int32_t rows, int32_t k, int32_t ratio) {
  // The cast makes the ids signed Int32, the type the -1 filler needs later. Adding [1, rows, k,
  // 1] starts to [1, 1, 1, ratio] steps expands each block in place: ids 2, 0 at ratio 4 start at
  // 8 and 0 and give 8 9 10 11 0 1 2 3.
  const MlxArray first = ops::multiply(ops::astype(blocks, MlxDtype::Int32), i32_value(ratio));
  const MlxArray step = ops::reshape(ops::arange(0, ratio, 1, MlxDtype::Int32), {1, 1, 1, ratio});
  return ops::reshape(ops::add(ops::expand_dims(first, 3), step), {1, rows, k * ratio});
}

}  // namespace

// `order` is both work space and result: filled with all block ids, partly sorted, then cut to
// `keep`, so a caller can reuse its storage for the next row. Scores must not be NaN, since the
// comparison would no longer be a valid ordering; select_tokens checks this first.
void select_blocks(std::span<const float> scores, size_t keep, std::vector<uint32_t>& order) {
  order.resize(scores.size());
  for (size_t b = 0; b < order.size(); ++b) order[b] = static_cast<uint32_t>(b);
  keep = std::min(keep, order.size());
  // Higher score first, equal scores by lower block: a total order, so a partial selection
  // of the first `keep` blocks and a sort of those gives the full sort's prefix.
  const float* row = scores.data();
  auto before = [row](uint32_t a, uint32_t b) { return row[a] > row[b] || (row[a] == row[b] && a < b); };
  std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), before);
  order.resize(keep);
}

Qwen4ExpResult<std::vector<std::vector<int32_t>>> select_tokens(const QsaSelectGeometry& g,
                                                                std::span<const float> scores) {
  const auto r = static_cast<uint64_t>(g.ratio);
  const auto n = static_cast<size_t>(g.blocks);
  std::vector<std::vector<int32_t>> lists(static_cast<size_t>(g.rows));
  std::vector<uint32_t> order;
  for (int32_t j = 0; j < g.rows; ++j) {
    // Row j sees itself and everything before it. At ratio 4 and offset 7, row 0 sees 8 tokens,
    // which is two whole blocks and no tail; row 3 sees 11, the same two blocks plus positions 8,
    // 9 and 10.
    const uint64_t visible = g.offset + 1 + static_cast<uint64_t>(j);
    const uint64_t complete = visible / r;
    std::vector<int32_t>& list = lists[static_cast<size_t>(j)];
    if (complete > 0) {
      // Checked only once a row has a whole block, so a short context may pass empty scores.
      if (complete > n || scores.size() < static_cast<size_t>(j + 1) * n) return invalid_selection("block scores");
      const float* row = scores.data() + static_cast<size_t>(j) * n;
      // Score rows are g.blocks wide, but an early row may complete fewer. Entries past `complete`
      // belong to blocks this row can't fully see, so they are neither checked nor ranked.
      for (uint64_t b = 0; b < complete; ++b) {
        if (!std::isfinite(row[b])) {
          return base::err("qwen4_exp QSA nonfinite score at batch " + std::to_string(g.batch) + ", query " +
                           std::to_string(j) + ", block " + std::to_string(b));
        }
      }
      const auto keep = static_cast<size_t>(std::min<uint64_t>(complete, static_cast<uint64_t>(g.budget_blocks)));
      select_blocks(std::span<const float>(row, static_cast<size_t>(complete)), keep, order);
      // The tail is shorter than one block, so r extra slots cover it.
      list.reserve(keep * r + r);
      for (size_t k = 0; k < keep; ++k) {
        for (uint64_t t = 0; t < r; ++t) list.push_back(static_cast<int32_t>(order[k] * r + t));
      }
    }
    // Also runs when no block is complete; the list is then 0 .. visible - 1, so it is never
    // empty.
    for (uint64_t t = complete * r; t < visible; ++t) list.push_back(static_cast<int32_t>(t));
  }
  return lists;
}

Qwen4ExpResult<MlxArray> select_tokens_device(const QsaSelectGeometry& g, const std::optional<MlxArray>& scores) {
  const auto r = static_cast<uint64_t>(g.ratio);
  const uint64_t complete = (g.offset + 1) / r;
  // There is only one row, so its own block count must equal the width of the score array;
  // otherwise the ranking would include blocks it can't see or miss some.
  if (complete != static_cast<uint64_t>(g.blocks)) return invalid_selection("complete block count");
  const auto keep = static_cast<int32_t>(std::min<uint64_t>(complete, static_cast<uint64_t>(g.budget_blocks)));
  std::vector<MlxArray> parts;
  if (keep > 0) {
    if (!scores.has_value()) return invalid_selection("block scores");
    // argsort is ascending, so negating the scores puts the best block first.
    const MlxArray order = ops::argsort_axis(ops::negative(*scores));
    parts.push_back(block_tokens(slice_range(order, {0, 0, 0}, {1, 1, keep}), 1, keep, g.ratio));
  }
  // True exactly when a tail exists. At ratio 4, offset 11 gives 3 blocks and 12 <= 11 fails, so
  // no tail; offset 12 gives 12 <= 12 and a tail holding position 12.
  if (complete * r <= g.offset) {
    const auto tail = static_cast<int32_t>(g.offset + 1 - complete * r);
    parts.push_back(ops::reshape(
        ops::arange(static_cast<double>(complete * r), static_cast<double>(g.offset + 1), 1, MlxDtype::Int32),
        {1, 1, tail}));
  }
  // With a budget of at least 1, one part is always present: without a whole block, the row's own
  // position is still in the tail.
  if (parts.size() == 1) return ops::astype(parts[0], MlxDtype::Int32);
  return ops::astype(ops::concatenate({&parts[0], &parts[1]}, 2), MlxDtype::Int32);
}

Qwen4ExpResult<QsaDeviceRows> select_tokens_device_multi(const QsaSelectGeometry& g,
                                                         const std::optional<MlxArray>& scores) {
  // The ranking is later sliced to `budget` columns, so the score array needs at least that many.
  // Single rows may still have fewer visible blocks; the masks below handle those.
  if (g.blocks < g.budget_blocks) return invalid_selection("multi-query device block tally");
  if (!scores.has_value()) return invalid_selection("block scores");
  const int32_t s = g.rows, r = g.ratio, budget = g.budget_blocks;
  QsaDeviceRows out;
  out.tail_width = static_cast<uint32_t>(r - 1);
  out.tally.reserve(static_cast<size_t>(s));
  std::vector<int32_t> complete(static_cast<size_t>(s)), keep_tokens(static_cast<size_t>(s));
  // visible mod r is at most r - 1, so that many slots fit any tail. Unused slots stay -1.
  std::vector<int32_t> tail(static_cast<size_t>(s) * static_cast<size_t>(r - 1), -1);
  for (int32_t j = 0; j < s; ++j) {
    const uint64_t visible = g.offset + 1 + static_cast<uint64_t>(j);
    const auto c = static_cast<int32_t>(visible / static_cast<uint64_t>(r));
    const int32_t keep = std::min(c, budget);
    const auto trailing = static_cast<uint32_t>(visible - static_cast<uint64_t>(c) * static_cast<uint64_t>(r));
    complete[static_cast<size_t>(j)] = c;
    keep_tokens[static_cast<size_t>(j)] = keep * r;
    // With ratio 3, budget 2 and offset 9, row 1 sees 11 tokens: 3 whole blocks, 2 kept, so the
    // tally is (6, 2) and the tail slots hold 9 and 10.
    out.tally.emplace_back(static_cast<uint32_t>(keep * r), trailing);
    for (uint32_t t = 0; t < trailing; ++t) {
      tail[static_cast<size_t>(j) * static_cast<size_t>(r - 1) + t] = c * r + static_cast<int32_t>(t);
    }
  }
  // Blocks a row cannot see fully sink below every visible one; ranks beyond the row's keep
  // become -1.
  const MlxArray block_ids = ops::reshape(ops::arange(0, g.blocks, 1, MlxDtype::Int32), {1, 1, g.blocks});
  // [1, 1, blocks] against [1, s, 1] broadcasts to one visibility flag per row and block.
  const MlxArray visible_blocks = ops::less(block_ids, i32_values(complete, {1, s, 1}));
  const MlxArray masked =
      ops::where_cond(visible_blocks, ops::astype(*scores, MlxDtype::Float32), MlxArray::from_f32(-1e30f));
  const MlxArray order = slice_range(ops::argsort_axis(ops::negative(masked)), {0, 0, 0}, {1, s, budget});
  const MlxArray tokens = block_tokens(order, s, budget, r);
  const MlxArray slot = ops::reshape(ops::arange(0, budget * r, 1, MlxDtype::Int32), {1, 1, budget * r});
  // Compares slot numbers, not token values: block tokens lie in rank order, so a row's first keep
  // * r slots are its kept blocks, and later slots came from blocks it may not see.
  const MlxArray kept = ops::less(slot, i32_values(keep_tokens, {1, s, 1}));
  const MlxArray block_part = ops::where_cond(kept, tokens, i32_value(-1));
  // With one token per block no tail can exist, so the zero-width tail part is left out.
  if (r == 1) {
    out.indices = ops::astype(block_part, MlxDtype::Int32);
    return out;
  }
  const MlxArray tail_part = i32_values(tail, {1, s, r - 1});
  out.indices = ops::astype(ops::concatenate({&block_part, &tail_part}, 2), MlxDtype::Int32);
  return out;
}

Qwen4ExpResult<MlxArray> qsa_device_row_indices(const MlxArray& indices, const QsaRowTally& tally, uint32_t tail_width,
                                                int32_t row) {
  const std::vector<int32_t> sh = indices.shape();
  if (sh.size() != 3 || sh[0] != 1) return invalid_selection("selected token count");
  // An empty tally marks the single-row form, which has no -1 slots and is returned whole.
  if (tally.empty()) {
    if (row != 0 || sh[1] != 1 || sh[2] == 0) return invalid_selection("selected token count");
    return ops::reshape(indices, {sh[2]});
  }
  if (row < 0 || static_cast<size_t>(row) >= tally.size() || row >= sh[1])
    return invalid_selection("selected token count");
  const auto [blocks, trailing] = tally[static_cast<size_t>(row)];
  const int32_t width = sh[2];
  const int32_t tail_start = width - static_cast<int32_t>(tail_width);
  // A tail_width above the array width makes tail_start negative, and the signed comparison then
  // refuses it even for a row without block tokens.
  if (blocks + trailing == 0 || static_cast<int64_t>(blocks) > tail_start ||
      tail_start + static_cast<int64_t>(trailing) > width) {
    return invalid_selection("selected token count");
  }
  std::vector<MlxArray> parts;
  // The two parts may have a gap of -1 slots between them, so they are cut separately. At width 8
  // and tail width 2, a tally of (6, 1) takes slots 0 to 5 and slot 6, giving 7 entries.
  if (blocks > 0) {
    parts.push_back(slice_range(indices, {0, row, 0}, {1, row + 1, static_cast<int32_t>(blocks)}));
  }
  if (trailing > 0) {
    parts.push_back(
        slice_range(indices, {0, row, tail_start}, {1, row + 1, tail_start + static_cast<int32_t>(trailing)}));
  }
  const MlxArray joined = parts.size() == 1 ? parts[0] : ops::concatenate({&parts[0], &parts[1]}, 2);
  return ops::reshape(joined, {static_cast<int32_t>(blocks + trailing)});
}

Qwen4ExpResult<MlxArray> attend_selected_batched(const MlxArray& q, const MlxArray& keys, const MlxArray& values,
                                                 const std::vector<std::vector<int32_t>>& lists, float scale) {
  const std::vector<int32_t> qs = q.shape(), ks = keys.shape();
  if (qs.size() != 4 || ks.size() != 4 || qs[0] != 1 || ks[0] != 1) return invalid_selection("attention query buffer");
  const int32_t hq = qs[1], s = qs[2], d = qs[3], tokens = ks[1], hkv = ks[2];
  if (lists.size() != static_cast<size_t>(s)) return invalid_selection("selected token count");
  const MlxArray flat_k = ops::reshape(keys, {tokens, hkv, d});
  const MlxArray flat_v = ops::reshape(values, {tokens, hkv, d});
  const uint64_t element = q.dtype() == MlxDtype::Float32 ? 4 : 2;
  std::vector<MlxArray> chunks;
  for (int32_t start = 0; start < s;) {
    // The widest list among the next 512 rows sizes the chunk.
    size_t widest = 0;
    for (int32_t j = start; j < std::min(s, start + 512); ++j) widest = std::max(widest, lists[j].size());
    if (widest == 0) return invalid_selection("selected token count");
    // The factor 2 counts keys and values. A widest list of 4096 with 8 key heads, d = 128 and
    // 2-byte elements costs 16 MiB per row, so 64 rows fit in 1 GiB.
    const uint64_t row_bytes = 2 * static_cast<uint64_t>(widest) * static_cast<uint64_t>(hkv) * d * element;
    // The lower bound of 1 keeps the loop advancing when a single row exceeds the budget; the
    // upper bound stops at the last row.
    const auto rows = static_cast<int32_t>(std::clamp<uint64_t>((uint64_t{1} << 30) / std::max<uint64_t>(row_bytes, 1),
                                                                1, static_cast<uint64_t>(s - start)));
    size_t k = 0;
    for (int32_t j = start; j < start + rows; ++j) {
      // An empty list would leave its row with every slot masked and nothing for softmax to weigh.
      if (lists[j].empty()) return invalid_selection("selected token count");
      k = std::max(k, lists[j].size());
    }
    const auto kw = static_cast<int32_t>(k);
    std::vector<int32_t> index(static_cast<size_t>(rows) * k, -1);
    for (int32_t j = 0; j < rows; ++j) {
      const std::vector<int32_t>& list = lists[static_cast<size_t>(start + j)];
      std::copy(list.begin(), list.end(), index.begin() + static_cast<std::ptrdiff_t>(j) * kw);
    }
    const MlxArray idx = i32_values(index, {rows, kw});
    // Shape [rows, 1, 1, kw] broadcasts over the heads and the single query of each batch entry.
    const MlxArray mask = ops::reshape(ops::greater_equal(idx, i32_value(0)), {rows, 1, 1, kw});
    // Padding must still be a valid index for take, so -1 becomes 0. Token 0 is gathered there,
    // but the mask built from the unclamped indices hides it.
    const MlxArray gather = ops::reshape(ops::maximum(idx, i32_value(0)), {rows * kw});
    const MlxArray kg =
        ops::contiguous(ops::transpose(ops::reshape(ops::take(flat_k, gather, 0), {rows, kw, hkv, d}), {0, 2, 1, 3}));
    const MlxArray vg =
        ops::contiguous(ops::transpose(ops::reshape(ops::take(flat_v, gather, 0), {rows, kw, hkv, d}), {0, 2, 1, 3}));
    // Query rows move to the batch axis, giving [rows, hq, 1, d], so that each row gets its own
    // gathered keys and values. The same permutation after attention restores [1, hq, rows, d].
    const MlxArray qc =
        ops::contiguous(ops::transpose(slice_range(q, {0, 0, start, 0}, {1, hq, start + rows, d}), {2, 1, 0, 3}));
    const MlxArray attended = mlx_sys::fast::scaled_dot_product_attention_with_mask(
        qc, kg, vg, scale, mlx_sys::fast::MaskMode::explicit_mask(mask));
    chunks.push_back(ops::transpose(attended, {2, 1, 0, 3}));
    start += rows;
  }
  if (chunks.size() == 1) return chunks[0];
  std::vector<const MlxArray*> parts;
  for (const MlxArray& c : chunks) parts.push_back(&c);
  // Chunks were made in row order, so joining on axis 2 restores the query order.
  return ops::concatenate(parts, 2);
}

}  // namespace zo::model
