// The per-request state of a Deraz Ariz (qwen4_exp) trunk: per layer the attention caches (keys,
// values and the sparse indexer's raw keys) or the gated-delta convolution and recurrent states,
// and for layers with per-layer embeddings their convolution look-back and n-gram history; plus
// the id of the model the state belongs to and the number of tokens it has absorbed.
//
// The state lives in the request's MlxKVCache as its family state (kv/kv_family_state.h), an
// immutable value: every trunk forward builds a new one and the cache swaps it in, so a failed
// forward leaves the old one untouched. Its
// layer records travel in the KV blob (layer kind 4):
//   u64 binding, u8 mixer (0 gated-delta, 1 attention);
//   gated-delta: u8 has_states [conv tensor, recurrent tensor];
//   attention:   u8 has_kv [keys tensor, values tensor], u8 has_index [index-keys tensor];
//   u8 has_ple [u8 has_conv [tensor], u32 n (<= 1024), n u32 history tokens, newest first].
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "mlx_sys/array.h"
#include "model/families/qwen4_exp/trunk_types.h"
#include "model/kv/blob/kv_blob_format.h"
#include "model/kv/kv_family_state.h"

namespace zo::model {

class MlxKVCache;
struct Qwen4ExpLayerWeights;
struct Qwen4ExpWeights;

// keys, values [1, tokens, kv heads, head dim] (normed and rotated keys); the index cache's
// keys [1, tokens, indexer head dim] (raw indexer keys). Absent: 0 tokens.
struct Qwen4ExpAttentionCache {
  std::optional<mlx_sys::MlxArray> keys;
  std::optional<mlx_sys::MlxArray> values;
  QsaIndexKeyCache index;

  // The tokens the keys and values hold (0 when both are absent): both present or both absent,
  // each [batch, tokens, kv heads, head dim], with one token count.
  Qwen4ExpResult<uint64_t> token_count() const;
};

// An attention forward's result: the grown cache (keys and values always present) and the
// branch output [b, s, hidden].
struct Qwen4ExpAttentionOutput {
  Qwen4ExpAttentionCache cache;
  mlx_sys::MlxArray output;
};

// A key or value cache `a` laid out for `batch` sequences of `kv_heads` heads of `head_dim`:
// [batch, tokens, kv_heads, head_dim] ("qwen4_exp attention {subject} shape {shape} does not
// match [{batch}, tokens, {kv_heads}, {head_dim}]"), floating ("... dtype {dtype} is not a
// floating dtype") and of `dtype` ("qwen4_exp attention cache dtype mismatch must be finite and
// positive").
Qwen4ExpStatus expect_cache_layout(std::string_view subject, const mlx_sys::MlxArray& a, int32_t batch,
                                   int32_t kv_heads, int32_t head_dim, mlx_sys::MlxDtype dtype);

// conv [1, K - 1, C] floating, recurrent [1, Hv, Dv, Dk] float32; both set once present.
struct Qwen4ExpGdnState {
  bool present = false;
  std::optional<mlx_sys::MlxArray> conv;
  std::optional<mlx_sys::MlxArray> recurrent;
};

// conv [1, L, W] after the first chunk; history: n-gram size - 1 tokens, newest first.
struct Qwen4ExpPleState {
  std::optional<mlx_sys::MlxArray> conv;
  std::vector<uint32_t> history;
};

struct Qwen4ExpLayerState {
  std::variant<Qwen4ExpAttentionCache, Qwen4ExpGdnState> mixer;
  std::optional<Qwen4ExpPleState> ple;
};

inline constexpr uint32_t kQwen4ExpMaxHistory = 1024;

// One layer record as read, before it becomes a Qwen4ExpLayerState. The record type belongs to
// the blob format library, which parses every layer kind of a blob without depending on the
// family libraries above it.
using Qwen4ExpSerializedLayer = kv_blob::DerazArizRecord;

struct Qwen4ExpState final : KvFamilyState {
  std::vector<Qwen4ExpLayerState> layers;
  uint64_t binding_id = 0;
  uint64_t position = 0;

  Qwen4ExpState() = default;
  Qwen4ExpState(const Qwen4ExpState&) = default;
  Qwen4ExpState& operator=(const Qwen4ExpState&) = default;
  Qwen4ExpState(Qwen4ExpState&&) = default;
  Qwen4ExpState& operator=(Qwen4ExpState&&) = default;

  std::string_view family_label() const override { return "Deraz Ariz"; }
  uint64_t absorbed_tokens() const override { return position; }
  // An attention record holds one row per absorbed token; gated-delta states and
  // per-layer-embedding look-backs are recurrent state.
  void add_usage(KvCacheUsage& u) const override;

  // Position 0: empty caches, gated-delta states absent, per-layer-embedding histories of
  // end-of-sequence tokens.
  static Qwen4ExpState create(const std::vector<Qwen4ExpLayerWeights>& layers, uint64_t binding_id);
  // Every live array, layer by layer.
  std::vector<const mlx_sys::MlxArray*> arrays() const override;
  // This state with its attention caches set to views of the leading rows of `later`'s caches
  // (its own caches are not read and may have been dropped), so that a rollback point holds no
  // second copy of the keys and values. Attention caches hold one row per absorbed token.
  // REQUIRES: `later` is a later state of the same request (position >= this one's).
  Qwen4ExpState with_caches_viewing(const Qwen4ExpState& later) const;
  // The invariants of a state at `position` for a model of `layer_count` layers
  // ("qwen4_exp snapshot ..." / "qwen4_exp layer {i}: ..." texts).
  Qwen4ExpStatus validate_snapshot(size_t layer_count, uint64_t position) const override;
  // Appends layer `layer`'s record. REQUIRES: layer < layers.size().
  void write_layer(size_t layer, std::vector<uint8_t>& out) const override;
  // Reads one layer record written by write_layer ("kv-cache payload ..." errors).
  static base::Result<Qwen4ExpSerializedLayer, MlxKVCacheSerializeError> read_layer(kv_blob::ByteSource& in);
  // A state from the layer records of a blob, checked with validate_snapshot.
  static base::Result<Qwen4ExpState, MlxKVCacheSerializeError> from_serialized_layers(
      std::vector<Qwen4ExpSerializedLayer> records, uint64_t position);
  // Checks the state against a model and binds it to `binding_id`; unchanged on failure.
  Qwen4ExpStatus rebind_for_model(const Qwen4ExpWeights& weights, uint64_t binding_id);
};

// The cache's Deraz Ariz state, or null when it holds none.
std::shared_ptr<const Qwen4ExpState> qwen4_exp_state(const MlxKVCache& cache);
// Swaps `state` in, with the states a trim can go back to (MlxKVCache::set_family_state).
void set_qwen4_exp_state(MlxKVCache& cache, std::shared_ptr<const Qwen4ExpState> state,
                         std::vector<std::shared_ptr<const Qwen4ExpState>> rollback);
// The blob's reader of Deraz Ariz records (kv/kv_family_state.h).
base::Result<std::shared_ptr<const KvFamilyState>, MlxKVCacheSerializeError> read_qwen4_exp_state(
    std::vector<Qwen4ExpSerializedLayer> records, uint64_t position);

}  // namespace zo::model
