/*
 * Builds, checks, serializes and accounts for the per-layer state of one request. A state begins
 * in create at position 0 with empty caches. For storage, write_layer appends one record per
 * layer, and from_serialized_layers turns parsed records back into a state that must pass
 * validate_snapshot before it is returned. validate_snapshot looks at the state alone, while
 * rebind_for_model runs it first and then compares the layers with a model's weights before it
 * changes the binding. Position is the yardstick throughout: attention caches must hold exactly
 * that many rows, and recurrent arrays must exist exactly when it is above 0.
 */
#include "model/families/qwen4_exp/request_state.h"

#include "base/check.h"
#include "base/saturating.h"
#include "base/text.h"
#include "mlx_sys/ops.h"
#include "model/families/qwen4_exp/internal.h"
#include "model/families/qwen4_exp/trunk_weights.h"
#include "model/kv/kv_cache.h"
#include "model/layers/embedding.h"

namespace zo::model {
namespace {

using mlx_sys::is_kernel_float;
using mlx_sys::MlxArray;
using mlx_sys::MlxDtype;

base::Err<std::string> layer_fail(size_t i, const char* what) {
  return base::err("qwen4_exp layer " + std::to_string(i) + ": " + what);
}

// The presence byte comes first and is written even for an absent tensor, so a reader knows from
// it whether tensor data follows.
void put_flagged(std::vector<uint8_t>& out, const std::optional<MlxArray>& a) {
  kv_blob::put_u8(out, a ? 1 : 0);
  if (a) MlxKVCache::serialize_tensor(out, *a);
}

MlxArray to_array(const kv_blob::Tensor& t) {
  return MlxKVCache::mlx_array_from_owned_bytes(t.bytes, t.shape(), t.dtype_tag);
}
// An absent tensor stays absent instead of becoming an empty array, because validate_snapshot uses
// has_value as its presence test.
std::optional<MlxArray> to_array(const std::optional<kv_blob::Tensor>& t) {
  if (!t) return std::nullopt;
  return to_array(*t);
}

}  // namespace

Qwen4ExpResult<uint64_t> Qwen4ExpAttentionCache::token_count() const {
  if (!keys && !values) return uint64_t{0};
  if (!keys || !values) return base::err(std::string("qwen4_exp attention cache is missing paired K/V tensors"));
  // The rank is tested before shape()[1] is read, so neither this loop nor the comparison after it
  // can index past a shorter shape.
  for (const auto& [name, x] : {std::pair{"key cache", &*keys}, std::pair{"value cache", &*values}}) {
    if (x->ndim() != 4 || x->shape()[1] < 0) {
      return base::err("qwen4_exp attention " + std::string(name) + " shape " + base::shape_text(x->shape()) +
                       " does not match [batch, tokens, kv_heads, head_dim]");
    }
  }
  const int32_t tokens = keys->shape()[1];
  // Only the token axis is compared here. Batch, heads and head size need a model to compare with,
  // which is the part of expect_cache_layout.
  if (values->shape()[1] != tokens) {
    return base::err("qwen4_exp attention value cache shape " + base::shape_text(values->shape()) +
                     " does not match [batch, " + std::to_string(tokens) + ", kv_heads, head_dim]");
  }
  return static_cast<uint64_t>(tokens);
}

Qwen4ExpStatus expect_cache_layout(std::string_view subject, const MlxArray& a, int32_t batch, int32_t kv_heads,
                                   int32_t head_dim, MlxDtype dtype) {
  const std::vector<int32_t> sh = a.shape();
  // The rank test must stay first, since the four reads after it rely on it. The token count is
  // free: 0 passes, only a negative value fails.
  if (sh.size() != 4 || sh[0] != batch || sh[1] < 0 || sh[2] != kv_heads || sh[3] != head_dim) {
    return base::err("qwen4_exp attention " + std::string(subject) + " shape " + base::shape_text(sh) +
                     " does not match [" + std::to_string(batch) + ", tokens, " + std::to_string(kv_heads) + ", " +
                     std::to_string(head_dim) + "]");
  }
  if (!is_kernel_float(a.dtype())) {
    return base::err("qwen4_exp attention " + std::string(subject) + " dtype " + mlx_sys::debug_name(a.dtype()) +
                     " is not a floating dtype");
  }
  // A floating cache of another width is refused too: the dtype must equal the caller's exactly.
  if (a.dtype() != dtype)
    return base::err(std::string("qwen4_exp attention cache dtype mismatch must be finite and positive"));
  return {};
}

// The kind of mixer state follows the layer's weights: attention weights get an attention cache,
// anything else gets gated-delta state. rebind_for_model later refuses a state whose layers do not
// pair up with the weights in this way. Position keeps its default of 0.
Qwen4ExpState Qwen4ExpState::create(const std::vector<Qwen4ExpLayerWeights>& layers, uint64_t binding_id) {
  Qwen4ExpState s;
  s.binding_id = binding_id;
  s.layers.reserve(layers.size());
  for (const Qwen4ExpLayerWeights& l : layers) {
    Qwen4ExpLayerState ls;
    if (std::holds_alternative<Qwen4ExpAttention>(l.mixer)) {
      ls.mixer = Qwen4ExpAttentionCache{};
    } else {
      ls.mixer = Qwen4ExpGdnState{};
    }
    // The history has its full length from the start, before any token is absorbed, while the
    // convolution look-back stays absent; validate_snapshot requires it to be absent at position
    // 0.
    if (l.ple) {
      ls.ple =
          Qwen4ExpPleState{std::nullopt, NgramLayout::initial_history(l.ple->layout.order(), l.ple->layout.eos_token)};
    }
    s.layers.push_back(std::move(ls));
  }
  return s;
}

// The pointers refer to arrays inside this state, so they are valid only while the state lives and
// its layers are not changed.
std::vector<const MlxArray*> Qwen4ExpState::arrays() const {
  std::vector<const MlxArray*> out;
  for (const Qwen4ExpLayerState& l : layers) {
    if (const auto* g = std::get_if<Qwen4ExpGdnState>(&l.mixer)) {
      // The flag decides, not the optionals: arrays held while present is false are not listed.
      if (g->present) {
        if (g->conv) out.push_back(&*g->conv);
        if (g->recurrent) out.push_back(&*g->recurrent);
      }
    } else {
      const auto& a = std::get<Qwen4ExpAttentionCache>(l.mixer);
      for (const auto* x : {&a.keys, &a.values, &a.index.keys}) {
        if (*x) out.push_back(&**x);
      }
    }
    if (l.ple && l.ple->conv) out.push_back(&*l.ple->conv);
  }
  return out;
}

// Copies this state, then replaces only the attention caches with slices of the longer ones. For
// example, a state at position 5 viewed through one at 8 gives back = 3, so a cache of 8 rows is
// sliced to rows 0 to 4.
Qwen4ExpState Qwen4ExpState::with_caches_viewing(const Qwen4ExpState& later) const {
  // The position test keeps the unsigned subtraction below from wrapping around, and the layer
  // test keeps later.layers[i] in range.
  ZO_CHECK(later.layers.size() == layers.size() && later.position >= position);
  const uint64_t back = later.position - position;
  Qwen4ExpState s = *this;
  for (size_t i = 0; i < layers.size(); ++i) {
    auto* mine = std::get_if<Qwen4ExpAttentionCache>(&s.layers[i].mixer);
    // Gated-delta layers keep the arrays copied from this state. A recurrent state folds all
    // tokens together, so an earlier one cannot be cut out of a later one by rows.
    if (mine == nullptr) continue;
    // Throws if the other state holds a different mixer at this layer, so both states must stem
    // from the same model.
    const auto& theirs = std::get<Qwen4ExpAttentionCache>(later.layers[i].mixer);
    // Keys and values [1, t, kv heads, head dim], index keys [1, t, dim]: this state's rows are
    // the first t - back; none is an absent cache.
    auto view = [back](std::optional<MlxArray>& own, const std::optional<MlxArray>& longer) {
      own.reset();
      // When no row would remain the cache is left absent instead of becoming a zero-row slice,
      // because validate_snapshot wants no arrays at position 0.
      if (!longer || static_cast<uint64_t>(longer->shape()[1]) <= back) return;
      std::vector<int32_t> stop = longer->shape();
      // The cast keeps the value, since back is below an int32 row count at this point.
      stop[1] -= static_cast<int32_t>(back);
      own = mlx_sys::ops::slice(*longer, std::vector<int32_t>(stop.size(), 0), stop,
                                std::vector<int32_t>(stop.size(), 1));
    };
    view(mine->keys, theirs.keys);
    view(mine->values, theirs.values);
    view(mine->index.keys, theirs.index.keys);
  }
  return s;
}

Qwen4ExpStatus Qwen4ExpState::validate_snapshot(size_t layer_count, uint64_t pos) const {
  // Zero layers are refused even when both counts agree, so an empty record list cannot become a
  // valid state.
  if (layer_count != layers.size() || layer_count == 0) {
    return base::err(std::string("qwen4_exp snapshot layer count does not match the model"));
  }
  // The upper bound is 2^31, because token counts must fit the int32 axes of the arrays.
  if (pos != position || pos >= 2147483648ull) {
    return base::err(std::string("qwen4_exp snapshot position does not match the prefix"));
  }
  for (size_t i = 0; i < layers.size(); ++i) {
    const Qwen4ExpLayerState& l = layers[i];
    if (const auto* a = std::get_if<Qwen4ExpAttentionCache>(&l.mixer)) {
      // token_count also proves that keys and values are both present or both absent, which is why
      // the presence test below looks at the keys alone.
      ZO_TRY(const uint64_t kv_tokens, a->token_count());
      ZO_TRY(const uint64_t index_tokens, a->index.token_count());
      // Counts alone would not do: at position 0 a zero-row array also counts 0 tokens, yet the
      // cache has to be absent there.
      if (kv_tokens != pos || index_tokens != pos || a->keys.has_value() != (pos > 0) ||
          a->index.keys.has_value() != (pos > 0)) {
        return layer_fail(i, "QSA length does not match prefix");
      }
      for (const auto* x : {&a->keys, &a->values, &a->index.keys}) {
        if (*x && ((*x)->shape()[0] != 1 || !is_kernel_float((*x)->dtype()))) {
          return layer_fail(i, "invalid QSA cache batch or dtype");
        }
      }
    } else {
      const auto& g = std::get<Qwen4ExpGdnState>(l.mixer);
      if (g.present != (pos > 0)) return layer_fail(i, "GDN presence does not match prefix");
      if (g.present) {
        // The order matters: presence is tested before the optionals are dereferenced, and rank
        // before shape()[0] is read. The convolution state may have any kernel float dtype, but
        // the recurrent state must be Float32.
        const bool ok = g.conv && g.recurrent && g.conv->ndim() == 3 && g.recurrent->ndim() == 4 &&
                        g.conv->shape()[0] == 1 && g.recurrent->shape()[0] == 1 && is_kernel_float(g.conv->dtype()) &&
                        g.recurrent->dtype() == MlxDtype::Float32;
        if (!ok) return layer_fail(i, "invalid GDN cache layout");
      }
    }
    if (l.ple) {
      // Only the upper limit of the history is known here. The exact length depends on the model's
      // n-gram order and is checked in rebind_for_model.
      if (l.ple->conv.has_value() != (pos > 0) || l.ple->history.size() > kQwen4ExpMaxHistory) {
        return layer_fail(i, "incomplete PLE state");
      }
      if (l.ple->conv &&
          (l.ple->conv->ndim() != 3 || l.ple->conv->shape()[0] != 1 || !is_kernel_float(l.ple->conv->dtype()))) {
        return layer_fail(i, "invalid PLE cache layout");
      }
    }
  }
  return {};
}

void Qwen4ExpState::write_layer(size_t layer, std::vector<uint8_t>& out) const {
  ZO_CHECK(layer < layers.size());
  const Qwen4ExpLayerState& l = layers[layer];
  // The binding is repeated in each layer's record, which lets from_serialized_layers detect
  // records of different models mixed together. The position is not part of the record and has to
  // be supplied again on reading.
  kv_blob::put_u64(out, binding_id);
  if (const auto* g = std::get_if<Qwen4ExpGdnState>(&l.mixer)) {
    kv_blob::put_u8(out, 0);
    // One byte covers both tensors, so they are written together or not at all.
    const bool both = g->present && g->conv && g->recurrent;
    kv_blob::put_u8(out, both ? 1 : 0);
    if (both) {
      MlxKVCache::serialize_tensor(out, *g->conv);
      MlxKVCache::serialize_tensor(out, *g->recurrent);
    }
  } else {
    const auto& a = std::get<Qwen4ExpAttentionCache>(l.mixer);
    kv_blob::put_u8(out, 1);
    const bool both = a.keys && a.values;
    kv_blob::put_u8(out, both ? 1 : 0);
    if (both) {
      MlxKVCache::serialize_tensor(out, *a.keys);
      MlxKVCache::serialize_tensor(out, *a.values);
    }
    // The index keys carry their own flag, apart from the one shared by keys and values.
    put_flagged(out, a.index.keys);
  }
  kv_blob::put_u8(out, l.ple ? 1 : 0);
  if (!l.ple) return;
  put_flagged(out, l.ple->conv);
  // The count precedes the tokens so that a reader knows where the record ends: a history of 2
  // tokens takes 4 + 2 * 4 = 12 bytes.
  kv_blob::put_u32(out, static_cast<uint32_t>(l.ple->history.size()));
  for (uint32_t t : l.ple->history) kv_blob::put_u32(out, t);
}

base::Result<Qwen4ExpSerializedLayer, MlxKVCacheSerializeError> Qwen4ExpState::read_layer(kv_blob::ByteSource& in) {
  return kv_blob::read_deraz_ariz_record(in);
}

base::Result<Qwen4ExpState, MlxKVCacheSerializeError> Qwen4ExpState::from_serialized_layers(
    std::vector<Qwen4ExpSerializedLayer> records, uint64_t position) {
  Qwen4ExpState s;
  s.position = position;
  // The first record sets the binding that the others must match. With no records the binding
  // stays 0, and validate_snapshot then fails on the layer count.
  if (!records.empty()) s.binding_id = records.front().binding;
  for (size_t i = 0; i < records.size(); ++i) {
    Qwen4ExpSerializedLayer& r = records[i];
    if (r.binding != s.binding_id) return base::err(MlxKVCacheSerializeError::bad_tensor_rank(i));
    Qwen4ExpLayerState ls;
    if (r.attention) {
      // Compares the token axes on the raw records, before arrays are built, and looks at the
      // ranks first so that dims[1] means something. A pair in which both ranks are below 2 gets
      // past this test and is refused later by token_count.
      if (r.keys.has_value() != r.values.has_value() || (r.keys && (r.keys->rank >= 2) != (r.values->rank >= 2)) ||
          (r.keys && r.keys->rank >= 2 && r.keys->dims[1] != r.values->dims[1])) {
        return base::err(MlxKVCacheSerializeError::missing_linear_state(i));
      }
      ls.mixer = Qwen4ExpAttentionCache{to_array(r.keys), to_array(r.values), QsaIndexKeyCache{to_array(r.index_keys)}};
    } else {
      Qwen4ExpGdnState g;
      // Presence is taken from the convolution tensor alone. A record that has it but lacks the
      // recurrent tensor is marked present and then fails the layout test in validate_snapshot.
      g.present = r.conv.has_value();
      g.conv = to_array(r.conv);
      g.recurrent = to_array(r.recurrent);
      ls.mixer = std::move(g);
    }
    if (r.has_ple) ls.ple = Qwen4ExpPleState{to_array(r.ple_conv), std::move(r.history)};
    s.layers.push_back(std::move(ls));
  }
  if (auto v = s.validate_snapshot(records.size(), position); !v.ok()) {
    return base::err(MlxKVCacheSerializeError::flash_next(v.error()));
  }
  return s;
}

Qwen4ExpStatus Qwen4ExpState::rebind_for_model(const Qwen4ExpWeights& w, uint64_t new_binding) {
  // Must run first: the loop below indexes both layer lists with one counter, reads shape()[1] of
  // the keys and dereferences the gated-delta tensors, all of which rest on these checks.
  ZO_RETURN_IF_ERROR(validate_snapshot(w.layers.size(), position));
  const uint32_t zero = 0;
  // Embeds token 0 just to learn which dtype this model's activations have; the embedded values
  // are not used.
  const MlxDtype activation = forward::embed_tokens_arr(forward::token_ids_array(std::span<const uint32_t>(&zero, 1)),
                                                        w.embedding, w.stream_geometry.hidden)
                                  .dtype();
  for (size_t i = 0; i < layers.size(); ++i) {
    const Qwen4ExpLayerWeights& lw = w.layers[i];
    const Qwen4ExpLayerState& ls = layers[i];
    const bool attention = std::holds_alternative<Qwen4ExpAttention>(lw.mixer);
    // Once this passes, the std::get calls below on the weights and on the state name matching
    // alternatives.
    if (attention != std::holds_alternative<Qwen4ExpAttentionCache>(ls.mixer)) {
      return layer_fail(i, "attention branch differs from model");
    }
    if (attention) {
      const Qwen4ExpAttention& at = std::get<Qwen4ExpAttention>(lw.mixer);
      const auto& a = std::get<Qwen4ExpAttentionCache>(ls.mixer);
      for (const auto& [name, x] : {std::pair{"key cache", &a.keys}, std::pair{"value cache", &a.values}}) {
        if (!*x) continue;
        // A restored cache carries its own batch.
        const int32_t batch = (*x)->ndim() == 0 ? 0 : (*x)->shape()[0];
        ZO_RETURN_IF_ERROR(expect_cache_layout(name, **x, batch, at.config.kv_heads, at.config.head_dim, activation));
      }
      const int64_t kv_tokens = a.keys ? a.keys->shape()[1] : 0;
      const int64_t index_tokens = a.index.keys ? a.index.keys->shape()[1] : 0;
      if (kv_tokens != index_tokens) {
        return base::err("qwen4_exp QSA cache/index token mismatch: " + std::to_string(kv_tokens) + " vs " +
                         std::to_string(index_tokens));
      }
      if (a.index.keys) {
        const std::vector<int32_t> sh = a.index.keys->shape();
        if (sh.size() != 3 || sh[2] != at.indexer.config.head_dim) {
          return base::err("qwen4_exp QSA index cache shape " + base::shape_text(sh) + " does not match head_dim " +
                           std::to_string(at.indexer.config.head_dim));
        }
        if (a.index.keys->dtype() != activation) {
          return base::err(std::string("qwen4_exp QSA index cache dtype mismatch"));
        }
      }
    } else {
      const auto& g = std::get<Qwen4ExpGdnState>(ls.mixer);
      if (g.present) {
        ZO_RETURN_IF_ERROR(std::get<Qwen4ExpGdn>(lw.mixer).validate_state(*g.conv, *g.recurrent, 1, activation));
      }
    }
    if (lw.ple.has_value() != ls.ple.has_value()) return layer_fail(i, "PLE presence differs from model");
    if (lw.ple) {
      const NgramLayout& layout = lw.ple->layout;
      // An n-gram order of 3 needs exactly 2 history tokens, and each must be below the layout's
      // vocabulary size. Adding 1 to the size, instead of subtracting it from the order, avoids
      // unsigned wraparound.
      bool ok = ls.ple->history.size() + 1 == layout.order();
      for (uint32_t t : ls.ple->history) ok = ok && t < layout.vocab_size;
      if (!ok) return base::err(std::string("qwen4_exp ple n-gram history length or token is invalid for this model"));
      // With nothing absorbed, the history must equal what create would build for this model, so a
      // state made with another end-of-sequence token is caught here.
      if (position == 0 && ls.ple->history != NgramLayout::initial_history(layout.order(), layout.eos_token)) {
        return layer_fail(i, "fresh PLE history differs from model");
      }
      if (ls.ple->conv) {
        const Qwen4ExpPle& p = lw.ple->ple;
        ZO_RETURN_IF_ERROR(p.validate_history(*ls.ple->conv, 1));
        // The look-back is compared with the convolution weights' dtype, not with the activation
        // dtype used for the other caches.
        if (ls.ple->conv->dtype() != p.weights.conv1d.dtype()) {
          return base::err(std::string("qwen4_exp PLE cache dtype differs from convolution weights"));
        }
      }
    }
  }
  // The only write in the method, placed after every check so that an early return leaves the
  // state as it was.
  binding_id = new_binding;
  return {};
}

void Qwen4ExpState::add_usage(KvCacheUsage& u) const {
  using base::sat_add;
  for (const Qwen4ExpLayerState& layer : layers) {
    uint64_t recurrent_bytes = 0;
    if (const auto* a = std::get_if<Qwen4ExpAttentionCache>(&layer.mixer)) {
      const uint64_t bytes = sat_add(sat_add(optional_array_bytes(a->keys), optional_array_bytes(a->values)),
                                     optional_array_bytes(a->index.keys));
      u.full_attention_layers = sat_add(u.full_attention_layers, 1);
      // Added once per attention layer, so 3 such layers at position 100 contribute 300 tokens.
      // Logical and capacity bytes grow by the same amount, the size of the arrays held.
      u.capacity_tokens = sat_add(u.capacity_tokens, position);
      u.logical_bytes = sat_add(u.logical_bytes, bytes);
      u.capacity_bytes = sat_add(u.capacity_bytes, bytes);
    } else {
      const auto& g = std::get<Qwen4ExpGdnState>(layer.mixer);
      recurrent_bytes = sat_add(optional_array_bytes(g.conv), optional_array_bytes(g.recurrent));
    }
    // A look-back counts as recurrent on either kind of layer, so an attention layer that has one
    // is counted both as a full-attention layer and as a linear-state layer.
    if (layer.ple) recurrent_bytes = sat_add(recurrent_bytes, optional_array_bytes(layer.ple->conv));
    u.linear_state_bytes = sat_add(u.linear_state_bytes, recurrent_bytes);
    if (recurrent_bytes > 0) u.linear_state_layers = sat_add(u.linear_state_layers, 1);
  }
}

std::shared_ptr<const Qwen4ExpState> qwen4_exp_state(const MlxKVCache& cache) {
  // The cast yields null both for an empty pointer and for another family's state, so callers must
  // test the result.
  return std::dynamic_pointer_cast<const Qwen4ExpState>(cache.family_state());
}

void set_qwen4_exp_state(MlxKVCache& cache, std::shared_ptr<const Qwen4ExpState> state,
                         std::vector<std::shared_ptr<const Qwen4ExpState>> rollback) {
  // The move iterators convert the vector to pointers of the base type while moving each one out
  // of rollback.
  cache.set_family_state(std::move(state),
                         {std::make_move_iterator(rollback.begin()), std::make_move_iterator(rollback.end())});
}

base::Result<std::shared_ptr<const KvFamilyState>, MlxKVCacheSerializeError> read_qwen4_exp_state(
    std::vector<Qwen4ExpSerializedLayer> records, uint64_t position) {
  ZO_TRY(Qwen4ExpState state, Qwen4ExpState::from_serialized_layers(std::move(records), position));
  return std::shared_ptr<const KvFamilyState>(std::make_shared<const Qwen4ExpState>(std::move(state)));
}

}  // namespace zo::model
