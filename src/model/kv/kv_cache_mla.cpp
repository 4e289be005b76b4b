// The latent cache of multi-head latent attention layers: one latent row [kv_lora_rank] and
// one rotary-key row [qk_rope_head_dim] per token, grown in steps of 256 tokens.
#include "base/check.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/switches.h"
#include "model/kv/kv_cache.h"

namespace zo::model {

namespace {

namespace ops = mlx_sys::ops;

// Rounds a token count up to a multiple of 256: 1 and 256 both give 256, 257 gives 512, and 0
// stays 0.
uint64_t mla_round_up_256(uint64_t n) { return (n + 255) / 256 * 256; }

// Puts `rows` into token slots [start, end) across the full width. The update comes back as a new
// array and leaves `store` as it was, so the result must be assigned back.
MlxArray mla_write_rows(const MlxArray& store, const MlxArray& rows, uint64_t start, uint64_t end) {
  const int32_t width = store.shape()[3];
  return ops::slice_update(store, rows, {0, 0, static_cast<int32_t>(start), 0},
                           {1, 1, static_cast<int32_t>(end), width}, {1, 1, 1, 1});
}

MlxArray mla_rows(const MlxArray& store, uint64_t end) {
  const int32_t width = store.shape()[3];
  return ops::slice(store, {0, 0, 0, 0}, {1, 1, static_cast<int32_t>(end), width}, {1, 1, 1, 1});
}

}  // namespace

// Writes at seq_len(), which is read here but not moved. Every layer of one forward pass must
// therefore append before advance() runs, or a later layer would write past the earlier ones. The
// returned pair covers tokens 0 to `end`, not just the new ones.
std::pair<MlxArray, MlxArray> MlxKVCache::append_mla(size_t layer, const MlxArray& latent, const MlxArray& k_pe) {
  if (layer >= layer_count()) {
    ZO_FATAL_TEXT("GLM MLA cache layer " + std::to_string(layer) + " out of bounds for " +
                  std::to_string(layer_count()) + " layers");
  }
  const std::vector<int32_t> ls = latent.shape(), ks = k_pe.shape();
  if (ls.size() != 4) ZO_FATAL_TEXT("GLM MLA latent cache append expects [1, 1, tokens, kv_lora_rank]");
  if (ks.size() != 4) ZO_FATAL_TEXT("GLM MLA rope-key cache append expects [1, 1, tokens, qk_rope_head_dim]");
  if (ls[0] != 1 || ks[0] != 1) ZO_FATAL_TEXT("GLM MLA cache supports batch=1 only");
  if (ls[1] != 1) ZO_FATAL_TEXT("GLM MLA latent cache stores one latent head");
  if (ks[1] != 1) ZO_FATAL_TEXT("GLM MLA rope-key cache stores one RoPE head");
  if (ls[2] != ks[2]) ZO_FATAL_TEXT("GLM MLA cache append requires matching latent/k_pe token counts");
  if (ls[2] <= 0 || ls[3] <= 0 || ks[3] <= 0)
    ZO_FATAL_TEXT("GLM MLA cache append requires positive tokens and dimensions");
  if (latent.dtype() != k_pe.dtype()) ZO_FATAL_TEXT("GLM MLA cache append requires matching latent/k_pe dtypes");

  const uint64_t start = seq_len(), end = start + static_cast<uint64_t>(ls[2]);
  std::optional<GlmMlaLayerCache>& slot = mla_layer_mut(layer);
  if (!slot) {
    const uint64_t capacity = mla_round_up_256(end);
    GlmMlaLayerCache c;
    c.kv_lora_rank = ls[3];
    c.qk_rope_head_dim = ks[3];
    c.dtype = latent.dtype();
    count_growth();
    // The incoming arrays can serve as the store only when they begin at token 0. With the switch
    // on, a first append of 300 tokens gets 300 slots; otherwise it gets a buffer of 512.
    if (start == 0 && (fastpath::exact_size_first_kv_enabled() || capacity == end)) {
      c.latent = latent;
      c.rope_k = k_pe;
      c.token_slots = end;
      slot = std::move(c);
      return {latent, k_pe};
    }
    const int32_t cap = static_cast<int32_t>(capacity);
    // A layer first written at a later position keeps zeros in the slots below `start`.
    c.latent = mla_write_rows(ops::zeros({1, 1, cap, ls[3]}, c.dtype), latent, start, end);
    c.rope_k = mla_write_rows(ops::zeros({1, 1, cap, ks[3]}, c.dtype), k_pe, start, end);
    c.token_slots = capacity;
    slot = std::move(c);
    return {mla_rows(slot->latent, end), mla_rows(slot->rope_k, end)};
  }
  GlmMlaLayerCache& c = *slot;
  if (c.kv_lora_rank != ls[3]) ZO_FATAL_TEXT("GLM MLA cache append cannot change kv_lora_rank for an existing layer");
  if (c.qk_rope_head_dim != ks[3]) {
    ZO_FATAL_TEXT("GLM MLA cache append cannot change qk_rope_head_dim for an existing layer");
  }
  if (c.dtype != latent.dtype()) ZO_FATAL_TEXT("GLM MLA cache append cannot change dtype for an existing layer");
  // Growth copies every old slot into a larger zeroed buffer before the new rows go in. A store of
  // exactly 300 slots that receives one more token has end = 301, so it moves to 512 slots and the
  // first 300 are copied.
  if (c.token_slots < end) {
    const int32_t cap = static_cast<int32_t>(mla_round_up_256(end));
    c.latent = mla_write_rows(ops::zeros({1, 1, cap, ls[3]}, c.dtype), c.latent, 0, c.token_slots);
    c.rope_k = mla_write_rows(ops::zeros({1, 1, cap, ks[3]}, c.dtype), c.rope_k, 0, c.token_slots);
    c.token_slots = static_cast<uint64_t>(cap);
    count_growth();
  }
  c.latent = mla_write_rows(c.latent, latent, start, end);
  c.rope_k = mla_write_rows(c.rope_k, k_pe, start, end);
  // The unused slots past `end` are cut off, so attention does not see the zero padding.
  return {mla_rows(c.latent, end), mla_rows(c.rope_k, end)};
}

}  // namespace zo::model
