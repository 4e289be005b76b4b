// A per-thread map from a source weight to something derived from it (a contiguous copy, the
// two halves of a packed weight).
//
// The key is the identity of the runtime array behind the weight's `weight` member, and every
// entry holds a handle on that array. While the entry lives the array cannot be freed, so its
// identity cannot be taken by the weight of a model loaded later: a hit always belongs to the
// same weight (an address-keyed map would serve a stale copy after an unload and a reload at
// the same address). The price: entries keep their source arrays alive until their thread
// ends. Not thread-safe: use one instance per thread (thread_local).
#pragma once

#include <map>
#include <optional>
#include <utility>

#include "mlx_sys/array.h"
#include "model/weights/quantized_weight.h"

namespace zo::model::layers {

template <class V>
class WeightKeyedCache {
 public:
  const V* find(const QuantizedWeight& w) const {
    auto it = entries_.find(w.weight.identity());
    return it == entries_.end() ? nullptr : &it->second.second;
  }
  const V& insert(const QuantizedWeight& w, V value) {
    auto [it, fresh] = entries_.try_emplace(w.weight.identity(), w.weight, std::move(value));
    return it->second.second;
  }
  size_t size() const { return entries_.size(); }

 private:
  std::map<const void*, std::pair<mlx_sys::MlxArray, V>> entries_;  // identity -> (pin, value)
};

}  // namespace zo::model::layers
