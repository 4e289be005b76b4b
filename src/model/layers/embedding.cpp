/*
 * Turns token ids into hidden states by gathering table rows, and derives the additional per-layer
 * inputs from the same ids and the embedded state. The id-span entry point wraps the ids in an
 * array and joins the array path, which the per-layer lookup also uses, so clipping and
 * dequantising happen in one place. That path reads thread-local hints, which a scope object must
 * set on the same thread beforehand. Adjusting the embedded states is a separate step left to the
 * caller.
 */
#include "model/layers/embedding.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "model/config/model_config.h"
#include "model/fastpath/switches.h"
#include "model/layers/family.h"
#include "model/layers/projection.h"
#include "model/layers/utils.h"

namespace zo::model::forward {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxDtype;

namespace {

// Both hints start as false on a new thread, which means clipping and no requested dequantisation
// type.
thread_local EmbedHints t_hints;

MlxArray u32_scalar(uint32_t value) {
  uint8_t bytes[4];
  std::memcpy(bytes, &value, 4);
  return MlxArray::from_raw_data(bytes, {1}, MlxDtype::Uint32);
}

// The clip bounds [0, rows - 1] of a table, kept per thread so a decode step builds none.
const std::pair<MlxArray, MlxArray>& clip_bounds(uint32_t rows) {
  // One pair is kept, so a thread that alternates between tables of different sizes rebuilds it
  // each time. The returned reference is good until the next call with another row count. rows
  // must be at least 1, since rows - 1 would wrap at zero.
  thread_local uint32_t cached_rows = 0;
  thread_local std::optional<std::pair<MlxArray, MlxArray>> bounds;
  if (!bounds || cached_rows != rows) {
    bounds.emplace(u32_scalar(0), u32_scalar(rows - 1));
    cached_rows = rows;
  }
  return *bounds;
}

}  // namespace

EmbedHints embed_hints() { return t_hints; }

// The old hints are saved before the new ones are stored. Nested scopes must end in reverse order
// and on the thread that opened them, or a stale value is restored.
EmbedHintScope::EmbedHintScope(EmbedHints hints) : previous_(t_hints) { t_hints = hints; }
EmbedHintScope::~EmbedHintScope() { t_hints = previous_; }

MlxArray token_ids_array(std::span<const uint32_t> ids) {
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(ids.data()), ids.size_bytes());
  return MlxArray::from_raw_data(bytes, {static_cast<int32_t>(ids.size())}, MlxDtype::Uint32);
}

// The cast comes first, then the norm, then the scale. The scale constant is created in the type
// the states have by then, so multiplying doesn't promote them to a wider one.
MlxArray prepare_embedded(const ModelConfig& config, MlxArray hidden, uint64_t tokens, bool keep_matching_dtype) {
  hidden = layers::qwen_prefill_maybe_skip_bf16_astype(hidden, config, tokens, keep_matching_dtype);
  if (config.traits_ignoring_case().embedding_rms_norm) {
    hidden = mlx_sys::fast::rms_norm(hidden, nullptr, config.rms_norm_eps);
  }
  if (config.hidden_states_scale) {
    hidden = ops::multiply(hidden, ops::cached_scalar(hidden.dtype(), *config.hidden_states_scale));
  }
  return hidden;
}

MlxArray embed_tokens_arr(const MlxArray& ids_in, const QuantizedWeight& table, int32_t row_width) {
  // A scalar id has no axis to read the count from, so it becomes a one-element array first.
  MlxArray ids = ids_in.ndim() == 0 ? ops::reshape(ids_in, {1}) : ids_in;
  const int32_t n = ids.shape()[0];
  const std::vector<int32_t> ts = table.weight.shape();
  const int32_t rows = ts.empty() ? 0 : ts[0];
  // A table without rows has no valid upper bound and is not clipped. With 100 rows, id 250
  // becomes 99.
  if (rows >= 1 && !t_hints.skip_clip) {
    const auto& [lo, hi] = clip_bounds(static_cast<uint32_t>(rows));
    ids = ops::clip(ids, lo, hi);
  }
  // The presence of scales marks a quantised table. Weights, scales and offsets must be gathered
  // with the same clipped ids, or a row would be decoded with another row's parameters.
  if (table.scales) {
    MlxArray w = ops::take(table.weight, ids, 0);
    MlxArray s = ops::take(*table.scales, ids, 0);
    std::optional<MlxArray> b;
    if (table.biases) b = ops::take(*table.biases, ids, 0);
    const std::optional<MlxDtype> dtype =
        t_hints.bf16_dequant ? std::optional<MlxDtype>(fastpath::activation_dtype()) : std::nullopt;
    MlxArray dense = ops::dequantize_with_mode(w, s, b ? &*b : nullptr, table.group_size, table.bits,
                                               table.mlx_quantization_mode(), dtype);
    // row_width has to match the table's unpacked width, because a reshape can't change the number
    // of elements.
    return ops::reshape(dense, {1, n, row_width});
  }
  return ops::reshape(ops::take(table.weight, ids, 0), {1, n, row_width});
}

MlxArray embed_tokens(std::span<const uint32_t> ids, const QuantizedWeight& table, int32_t row_width) {
  return embed_tokens_arr(token_ids_array(ids), table, row_width);
}

std::optional<std::vector<MlxArray>> compute_per_layer_inputs_arr(const ModelConfig& config,
                                                                  const ModelWeights& weights, const MlxArray& ids_in,
                                                                  const MlxArray& hidden, mlx_sys::ops::QmmRows rows) {
  // A zero width or any one missing weight means the model has no such inputs, and nothing is
  // computed.
  const uint64_t d = config.hidden_size_per_layer_input;
  if (d == 0 || !weights.per_layer_embed || !weights.per_layer_model_proj || !weights.per_layer_proj_norm) {
    return std::nullopt;
  }
  MlxArray ids = ids_in.ndim() == 0 ? ops::reshape(ids_in, {1}) : ids_in;
  const int32_t n = ids.shape()[0];
  const int32_t l = static_cast<int32_t>(config.layer_count);
  const int32_t di = static_cast<int32_t>(d);

  // Token part: the per-layer table row of each id, scaled by sqrt(D), [1, n, L, D].
  MlxArray tok = embed_tokens_arr(ids, *weights.per_layer_embed, l * di);
  if (tok.dtype() != MlxDtype::Bfloat16) tok = ops::astype(tok, MlxDtype::Bfloat16);
  // With D = 256 the token part is multiplied by 16.
  tok = ops::multiply(tok, ops::cached_scalar(tok.dtype(), std::sqrt(static_cast<float>(d))));
  tok = ops::reshape(tok, {1, n, l, di});

  // Projection part: the hidden state projected, scaled by 1/sqrt(H), normalised per layer.
  MlxArray proj = layers::qw_with_policy(hidden, *weights.per_layer_model_proj, false, rows);
  proj =
      ops::multiply(proj, ops::cached_scalar(proj.dtype(), 1.0f / std::sqrt(static_cast<float>(config.hidden_size))));
  // The split into layers must precede the norm: it works on the last axis, so each layer's D
  // values are normalised by themselves and not the whole L * D row.
  proj = ops::reshape(proj, {1, n, l, di});
  proj = mlx_sys::fast::rms_norm(proj, &*weights.per_layer_proj_norm, config.rms_norm_eps);

  MlxArray sum = ops::add(proj, tok);
  // The factor is one over the square root of two, applied to the sum of the two parts.
  MlxArray combined = ops::multiply(sum, ops::cached_scalar(sum.dtype(), 0.70710677f));
  std::vector<MlxArray> out;
  out.reserve(static_cast<size_t>(l));
  for (int32_t i = 0; i < l; ++i) {
    // Layer i is the slice from i to i + 1 on the third axis, [1, n, 1, D], and the reshape drops
    // the axis of length one.
    out.push_back(ops::reshape(ops::slice(combined, {0, 0, i, 0}, {1, n, i + 1, di}, {1, 1, 1, 1}), {1, n, di}));
  }
  return out;
}

}  // namespace zo::model::forward
