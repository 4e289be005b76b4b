// Affine-quantised attention layers of the KV cache: the per-layer quantisation table, the
// quantised append path and the demotion back to dense storage.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string_view>

#include "base/env.h"
#include "base/log.h"
#include "model/kv/kv_cache.h"
#include "model/kv/kv_cache_internal.h"

namespace zo::model {

using namespace kv_internal;

namespace {

constexpr const char* kQuantLogTarget = "zo_mlx::kv_cache";

int32_t i32(uint32_t v) { return static_cast<int32_t>(v); }

// ZO_KV_QUANT is read on every installation (not cached), so a process can switch it between
// requests.
bool kv_quant_disabled_by_env() { return base::env_bytes_now("ZO_KV_QUANT") == "0"; }

}  // namespace

// Filters the table entry by entry: a bad spec costs only its own layer. A table of the wrong
// length leaves the previous one in force, while the environment switch or a table with no
// surviving spec clears it.
void MlxKVCache::set_kv_quant_table(std::vector<std::optional<KvQuantSpec>> table) {
  if (table.size() != fa_layers_.size()) {
    ZO_WARN(kQuantLogTarget, "KV quant table length does not match layer count; ignoring table");
    return;
  }
  if (kv_quant_disabled_by_env()) {
    // An empty table must not use up the message, which is logged once per process because the
    // flag is static.
    const bool any = std::any_of(table.begin(), table.end(), [](const auto& s) { return s.has_value(); });
    static std::atomic<bool> logged{false};
    if (any && !logged.exchange(true)) {
      ZO_INFO(kQuantLogTarget, "ZO_KV_QUANT=0: KV-cache quantization disabled; ignoring quant table");
    }
    kv_quant_table_.reset();
    return;
  }
  bool any_left = false;
  for (size_t i = 0; i < table.size(); ++i) {
    if (!table[i]) continue;
    if (!is_supported_kv_quant_spec(*table[i])) {
      ZO_WARN(kQuantLogTarget, "unsupported KV quant spec; storing layer at full precision");
      table[i].reset();
      continue;
    }
    const ContiguousLayer* c = contiguous_layer(i);
    // append_quantized treats a spec on a ring layer as fatal, so such a spec has to be dropped
    // before the table is installed.
    if (c != nullptr && c->is_ring()) {
      ZO_WARN(kQuantLogTarget, "KV quant spec rejected for ring layer; storing full precision (layer {})", i);
      table[i].reset();
      continue;
    }
    any_left = true;
  }
  // A table whose specs were all dropped is stored as no table, which lets quant_spec_for answer
  // from its first test.
  if (any_left) {
    kv_quant_table_ = std::move(table);
  } else {
    kv_quant_table_.reset();
  }
  if (!kv_quant_table_) return;
  for (size_t i = 0; i < fa_layers_.size(); ++i) {
    // append_quantized can convert contiguous storage but aborts on paged storage, so paged layers
    // that carry a spec are converted now, before their next append.
    if ((*kv_quant_table_)[i] && paged_layer(i) != nullptr) {
      ZO_DEBUG(kQuantLogTarget, "demoting adopted paged layer to contiguous for KV quantization");
      demote_paged_layer_to_contiguous(i, seq_len_);
    }
  }
}

std::optional<KvQuantSpec> MlxKVCache::quant_spec_for(size_t layer) const {
  if (!kv_quant_table_ || layer >= kv_quant_table_->size()) return std::nullopt;
  return (*kv_quant_table_)[layer];
}

// Writes the new tokens at seq_len_ without advancing it, so each layer of one forward sees the
// same start. The slot decides the route: empty creates quantised storage, dense is converted,
// quantised is extended in place or grown. All routes end by dequantising the view that is
// returned.
KvPair MlxKVCache::append_quantized(size_t layer, const MlxArray& k, const MlxArray& v, const AppendGeometry& g,
                                    const KvQuantSpec& spec, bool retain_window, uint64_t window) {
  const uint64_t start = seq_len_;
  const uint64_t t = g.tokens;
  const uint64_t end = start + t;
  std::optional<FaLayerStorage>& slot = fa_layers_[layer];
  if (!slot) {
    QuantizedLayer q;
    q.n_kv_heads = g.n_kv_heads;
    q.head_dim = g.head_dim;
    q.dtype = g.dtype;
    q.kv.spec = spec;
    // Only a prefill at position 0 can be quantised whole, since its tokens fill the buffer from
    // slot 0. With exact_size_first, 300 tokens give capacity 300 and the next token grows it to
    // 512; without it, 512 slots are allocated at once.
    if (start == 0 && (t % kKvGrowthStep == 0 || switches_.exact_size_first)) {
      q.kv.k_quant = QuantizedTensorKV::from_quantized(k, i32(spec.bits), i32(spec.group_size));
      q.kv.v_quant = QuantizedTensorKV::from_quantized(v, i32(spec.bits), i32(spec.group_size));
      q.kv.capacity = t;
    } else {
      q.kv.capacity = round_up_step(end);
      q.kv.k_quant = QuantizedTensorKV::zero_buffers(g.n_kv_heads, q.kv.capacity, g.head_dim, g.dtype, i32(spec.bits),
                                                     i32(spec.group_size));
      q.kv.v_quant = QuantizedTensorKV::zero_buffers(g.n_kv_heads, q.kv.capacity, g.head_dim, g.dtype, i32(spec.bits),
                                                     i32(spec.group_size));
      // When start is not 0, the slots before it keep the zeros of the new buffers.
      q.kv.write_tokens(start, k, v);
    }
    slot = std::move(q);
    count_growth();
  } else if (ContiguousLayer* c = std::get_if<ContiguousLayer>(&*slot)) {
    // The spec arrived after the layer was stored dense: convert, keeping its tokens.
    if (c->is_ring()) ZO_FATAL(kKvCacheCheck, "ring layers never carry a KV quant spec (rejected at injection)");
    check_same_geometry(c->n_kv_heads, c->head_dim, c->dtype, g);
    QuantizedLayer q;
    q.n_kv_heads = g.n_kv_heads;
    q.head_dim = g.head_dim;
    q.dtype = g.dtype;
    q.kv.spec = spec;
    q.kv.capacity = round_up_step(end);
    q.kv.k_quant = QuantizedTensorKV::zero_buffers(g.n_kv_heads, q.kv.capacity, g.head_dim, g.dtype, i32(spec.bits),
                                                   i32(spec.group_size));
    q.kv.v_quant = QuantizedTensorKV::zero_buffers(g.n_kv_heads, q.kv.capacity, g.head_dim, g.dtype, i32(spec.bits),
                                                   i32(spec.group_size));
    // A replaced layer may hold fewer tokens than seq_len; only the held ones are carried.
    const uint64_t held = std::min(start, c->capacity);
    if (held > 0) q.kv.write_tokens(0, slice_tokens(c->k, 0, held), slice_tokens(c->v, 0, held));
    q.kv.write_tokens(start, k, v);
    slot = std::move(q);
    count_growth();
  } else {
    QuantizedLayer* stored = std::get_if<QuantizedLayer>(&*slot);
    if (stored == nullptr) ZO_FATAL(kKvCacheCheck, "quantized FA layers never take the paged route");
    QuantizedLayer& q = *stored;
    check_same_geometry(q.n_kv_heads, q.head_dim, q.dtype, g);
    assert_kv_quant_spec_unchanged(q.kv.spec, spec);
    // The views of the previous append cover an older range and are rebuilt below; releasing them
    // first means the layer does not hold them during the write.
    q.drop_views();
    // An append that ends exactly at the capacity still fits: end 512 in 512 slots does not grow.
    if (q.kv.capacity < end) {
      q.kv.ensure_capacity(round_up_step(end), q.n_kv_heads, q.head_dim, q.dtype);
      count_growth();
    }
    q.kv.write_tokens(start, k, v);
  }
  QuantizedLayer& q = std::get<QuantizedLayer>(*slot);
  // With end 11 and window 4 the view starts at token 7 and holds four tokens. The end >= window
  // test also keeps the unsigned subtraction from wrapping; a shorter history is returned whole.
  const uint64_t first = (retain_window && window > 0 && end >= window) ? end - window : 0;
  q.k_view = q.dequantize_k(first, end);
  q.v_view = q.dequantize_v(first, end);
  return {*q.k_view, *q.v_view};
}

// Does nothing for an index out of range, an empty slot or a layer that is not quantised, so
// callers need not test the storage kind first.
void MlxKVCache::demote_quantized_layer_to_dense(size_t layer) {
  if (layer >= fa_layers_.size() || !fa_layers_[layer]) return;
  QuantizedLayer* q = std::get_if<QuantizedLayer>(&*fa_layers_[layer]);
  if (q == nullptr) return;
  ZO_WARN(kQuantLogTarget, "demoting quantized KV layer to dense storage (ring engagement or spec retraction)");
  const uint64_t n = std::min(seq_len_, q->kv.capacity);
  // 300 held tokens round up to 512 slots and are copied into a zeroed buffer; 256 already match
  // the step, so the dequantised arrays become the storage themselves. With no tokens the capacity
  // is 0.
  const uint64_t c = n == 0 ? 0 : round_up_step(n);
  const AppendGeometry g{0, q->n_kv_heads, q->head_dim, q->dtype};
  MlxArray k = q->dequantize_k(0, n);
  MlxArray v = q->dequantize_v(0, n);
  ContiguousLayer s;
  if (n == 0 || n == c) {
    s.k = std::move(k);
    s.v = std::move(v);
  } else {
    s.k = write_tokens(zero_buffer(g, c), k, 0);
    s.v = write_tokens(zero_buffer(g, c), v, 0);
  }
  s.capacity = c;
  s.n_kv_heads = g.n_kv_heads;
  s.head_dim = g.head_dim;
  s.dtype = g.dtype;
  // This assignment destroys the layer q points to, so the arrays and geometry must have been
  // taken out of it before.
  fa_layers_[layer] = std::move(s);
}

}  // namespace zo::model
