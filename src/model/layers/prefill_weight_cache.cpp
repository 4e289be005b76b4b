/*
 * Re-encodes feed-forward weights and remembers the results per thread. The three public functions
 * share one lookup helper but each has its own map and its own build step, which checks or
 * converts the source only on a miss. A hit returns the stored record without looking at the
 * source at all.
 */
#include "model/layers/prefill_weight_cache.h"

#include <map>
#include <tuple>

#include "mlx_sys/quantized.h"
#include "mlx_sys/stream.h"

namespace zo::model::layers {
namespace {

namespace ops = mlx_sys::ops;
using WeightKey = std::tuple<uint64_t, uint64_t, uint8_t>;
using WeightMap = std::map<WeightKey, QuantizedWeight>;

// The key does not say which encoding it holds, so the maps must stay separate: one (serial,
// layer, role) may have an entry in each.
thread_local WeightMap t_gs64;
thread_local WeightMap t_q3;
thread_local WeightMap t_contig;

// Dequantise and re-quantise to (group, bits); nothing when the width does not fit.
std::optional<QuantizedWeight> requantize(const QuantizedWeight& src, int32_t group, int32_t bits) {
  // No mode is passed on and scales is dereferenced, so callers admit only affine sources that
  // have scales.
  const mlx_sys::MlxArray* biases = src.biases ? &*src.biases : nullptr;
  mlx_sys::MlxArray dense = ops::dequantize(src.weight, *src.scales, biases, src.group_size, src.bits);
  const std::vector<int32_t> s = dense.shape();
  // Groups run along the last axis and must fill it: a width of 96 fits groups of 32 but not of
  // 64.
  if (s.empty() || s.back() <= 0 || s.back() % group != 0) return std::nullopt;
  std::vector<mlx_sys::MlxArray> q = ops::quantize(dense, group, bits);
  if (q.size() < 3) return std::nullopt;
  // Evaluated here so that the map keeps finished arrays instead of a graph still tied to the
  // dense intermediate.
  mlx_sys::eval({&q[0], &q[1], &q[2]});
  // The record starts afresh, so src's weight_t and decode_q2 fields are not carried over; the
  // output bias is, as re-encoding does not affect it.
  QuantizedWeight w = QuantizedWeight::dense(q[0]);
  w.scales = q[1];
  w.biases = q[2];
  w.bias = src.bias;
  w.mode = "affine";
  w.group_size = group;
  w.bits = bits;
  return w;
}

// Only successes are stored; after an empty result the next call with that key runs make again.
template <class F>
std::optional<QuantizedWeight> cached(WeightMap& map, const WeightKey& key, F make) {
  auto it = map.find(key);
  if (it != map.end()) return it->second;
  std::optional<QuantizedWeight> w = make();
  if (w) map.emplace(key, *w);
  return w;
}

}  // namespace

std::optional<QuantizedWeight> cached_prefill_ffn_gs64(uint64_t serial, uint64_t layer, FfnRole role,
                                                       const QuantizedWeight& source) {
  return cached(t_gs64, {serial, layer, uint8_t(role)}, [&]() -> std::optional<QuantizedWeight> {
    if (!source.scales || source.mode != "affine" || source.bits < 1 || source.group_size < 1 ||
        source.group_size == 64) {
      return std::nullopt;
    }
    return requantize(source, 64, source.bits);
  });
}

std::optional<QuantizedWeight> cached_prefill_ffn_q3(uint64_t serial, uint64_t layer, FfnRole role,
                                                     const QuantizedWeight& source) {
  return cached(t_q3, {serial, layer, uint8_t(role)}, [&]() -> std::optional<QuantizedWeight> {
    if (!source.scales || source.mode != "affine" || source.bits < 4 || source.group_size < 1) return std::nullopt;
    return requantize(source, 32, 3);
  });
}

QuantizedWeight cached_prefill_ffn_contiguous_weight(uint64_t serial, uint64_t layer, FfnRole role,
                                                     const QuantizedWeight& source) {
  // The dereference is sound only because this lambda always returns a value; a build step that
  // could decline would need a check here.
  return *cached(t_contig, {serial, layer, uint8_t(role)},
                 [&]() -> std::optional<QuantizedWeight> { return contiguous_affine_weight(source); });
}

}  // namespace zo::model::layers
