/*
 * Resolves a layer's attention geometry in two stages: configured values first, then a possible
 * length-dependent rotary base. Frequency tables become MLX arrays in one mutex-guarded,
 * process-wide map, so a LayerGeometry only borrows its rope_freqs pointer.
 */
#include "model/forward/layer_geometry.h"

#include <map>
#include <memory>
#include <mutex>

#include "base/mutex.h"

namespace zo::model::forward {

namespace {

struct FreqsEntry {
  RopeFreqTable pin;  // keeps the table, and so its address, alive
  std::unique_ptr<MlxArray> array;
};

}  // namespace

const MlxArray* rope_freqs_array(const RopeFreqTable& table) {
  if (!table || table->empty()) return nullptr;
  static base::Mutex mu;
  static std::map<const void*, FreqsEntry> cache ZO_GUARDED_BY(mu);  // entries never evicted
  base::MutexLock lock(mu);
  // Keyed by address, not contents: equal tables held separately get separate arrays. Without the
  // pin, a freed table's address could be reused and match a stale array.
  auto it = cache.find(table.get());
  if (it == cache.end()) {
    auto array = std::make_unique<MlxArray>(MlxArray::from_f32_slice(*table));
    it = cache.emplace(table.get(), FreqsEntry{table, std::move(array)}).first;
  }
  return it->second.array.get();
}

namespace {

LayerGeometry configured_geometry(const ModelConfig& config, size_t layer_index) {
  LayerGeometry g;
  if (layer_index < config.layers.size()) {
    const LayerConfig& row = config.layers[layer_index];
    g.window = row.sliding_window;
    g.kv_source = row.kv_shared_source;
    g.head_dim = static_cast<int32_t>(row.head_dim);
    g.rope_dims = static_cast<int32_t>(row.rope_dims);
    g.rope_theta = row.rope_theta;
    g.rope_freqs = rope_freqs_array(row.rope_freqs);
    // Only the frequencies fall back to the model-wide value; other row fields are taken as they
    // stand, zeros included.
    if (!g.rope_freqs) g.rope_freqs = rope_freqs_array(config.rope_freqs);
    g.v_norm = row.v_norm_no_scale;
    return g;
  }
  // With 2 rows, index 2 lands here; kv_source stays empty and v_norm false.
  g.window = config.sliding_window;
  g.head_dim = static_cast<int32_t>(config.attention_head_dim);
  g.rope_dims = static_cast<int32_t>(config.rope_dims);
  g.rope_theta = config.rope_theta;
  g.rope_freqs = rope_freqs_array(config.rope_freqs);
  return g;
}

}  // namespace

LayerGeometry layer_geometry(const ModelConfig& config, size_t layer_index, uint64_t seq_end) {
  LayerGeometry g = configured_geometry(config, layer_index);
  // A layer with its own frequencies or a base differing from the model's keeps it unscaled.
  if (config.rope_dynamic && seq_end > 0 && g.rope_freqs == nullptr && g.rope_dims > 0 &&
      g.rope_theta == config.rope_theta) {
    g.rope_theta = dynamic_rope_theta(g.rope_theta, static_cast<std::uint32_t>(g.rope_dims),
                                      config.rope_dynamic->factor, config.rope_dynamic->original_context, seq_end);
  }
  return g;
}

}  // namespace zo::model::forward
