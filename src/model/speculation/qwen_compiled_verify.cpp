#include "model/speculation/qwen_compiled_verify.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <functional>
#include <initializer_list>
#include <limits>
#include <map>
#include <tuple>
#include <vector>

#include "base/env.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "mlx_sys/closure.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/forward_error.h"
#include "model/forward/layer_dispatch.h"
#include "model/forward/layer_geometry.h"
#include "model/forward/verify_window.h"
#include "model/hooks/family_hooks.h"
#include "model/layers/attention.h"
#include "model/layers/attention_projection.h"
#include "model/layers/compile_cache.h"
#include "model/layers/embedding.h"
#include "model/layers/family.h"
#include "model/layers/ffn.h"
#include "model/layers/fused_ops.h"
#include "model/layers/layer_scopes.h"
#include "model/layers/masks.h"
#include "model/layers/rope.h"
#include "model/layers/utils.h"
#include "model/linear_attention/core.h"
#include "model/linear_attention/inputs.h"
#include "model/speculation/mtp_cycle.h"
#include "model/speculation/mtp_head.h"
#include "model/vision/qwen3_vl_weights.h"

namespace zo::model::forward {

namespace ops = mlx_sys::ops;
using fastpath::ThreadFlag;
using mlx_sys::MlxDtype;

namespace {

constexpr const char* kWholeVerifyLogTarget = "vi_vazare_rur::whole_verify";
// Free key slots beyond the window's start that a full-attention buffer keeps, so that windows
// of a few tokens write into buffers of the same capacity for a while (buffers grow by 256).
constexpr uint64_t kWholeVerifyKvHeadroom = 262;

// (configuration serial, layer (0 for the whole window), window length, thread, the products'
// rows' relation). Outside the exact scopes a window's quantised products may take shared int8
// rows, inside them each row alone; a closure replays the products it was traced with, so a
// closure traced for one relation must not answer a window of the other.
using VerifyKey = std::tuple<uint64_t, uint64_t, int32_t, uint64_t, layers::QmmRows>;

struct VerifyClosureCache {
  base::Mutex mu;
  bool poisoned ZO_GUARDED_BY(mu) = false;  // an exception escaped while the lock was held
  std::map<VerifyKey, std::optional<mlx_sys::MlxClosure>> entries ZO_GUARDED_BY(mu);  // none: a remembered failure
  uint64_t compiles ZO_GUARDED_BY(mu) = 0;
  uint64_t applications ZO_GUARDED_BY(mu) = 0;
  std::atomic<bool> fail_compiles{false};
};

// Created once and never destroyed (threads may outlive static destruction).
VerifyClosureCache& verify_closure_cache(QwenVerifyCache which) {
  static VerifyClosureCache* const caches = new VerifyClosureCache[2];
  return caches[static_cast<int>(which)];
}

// Applies the closure of `key`, compiling `body` on a miss; everything under the cache's lock.
// A failed compile (reported through `compile_failed` with the compiler's text) or a failed
// first application is remembered as none; a later failed application keeps the entry.
std::optional<layers::Outputs> apply_verify_closure(QwenVerifyCache which, const VerifyKey& key,
                                                    const layers::Inputs& inputs, layers::GraphBody body,
                                                    const std::function<void(const std::string&)>& compile_failed) {
  VerifyClosureCache& cache = verify_closure_cache(which);
  base::PoisoningMutexLock locked(cache.mu, &cache.poisoned);
  if (cache.poisoned) return std::nullopt;
  if (auto it = cache.entries.find(key); it != cache.entries.end()) {
    if (!it->second) return std::nullopt;
    ++cache.applications;
    return layers::try_apply_with_abort_safety(*it->second, inputs);
  }
  ++cache.compiles;
  mlx_sys::MlxClosure plain = mlx_sys::MlxClosure::new_dyn(std::move(body));
  std::optional<mlx_sys::MlxClosure> compiled;
  std::string error = "compilation refused";
  if (!cache.fail_compiles.load(std::memory_order_relaxed)) {
    auto r = plain.compile(false);
    if (r.ok()) {
      compiled.emplace(std::move(r).value());
    } else {
      error = r.error();
    }
  }
  if (!compiled) {
    compile_failed(error);
    cache.entries.emplace(key, std::nullopt);
    return std::nullopt;
  }
  ++cache.applications;
  std::optional<layers::Outputs> out = layers::try_apply_with_abort_safety(*compiled, inputs);
  if (!out) {
    cache.entries.emplace(key, std::nullopt);
    return std::nullopt;
  }
  cache.entries.emplace(key, std::move(compiled));
  return out;
}

bool is_qwen3_5(const ModelConfig& config) { return config.traits_ignoring_case().linear_hybrid_tuning; }

// The first layer the whole-window closure cannot build.
std::optional<size_t> first_unbuildable_layer(const ModelConfig& config, const ModelWeights& weights,
                                              const MlxKVCache& cache) {
  for (size_t i = 0; i < weights.layers.size(); ++i) {
    const LayerWeights& l = weights.layers[i];
    if (l.router_proj || l.ffn_post_norm || l.per_layer_gate || l.layer_scalar) return i;
    if (i >= cache.layer_count()) return i;
    if (!is_full_attention_layer(config, i)) {
      if (!l.linear_attention) return i;
      const LinearStateRef s = cache.linear_state(i);
      if (!s.conv || !s.recurrent) return i;
    } else if (l.linear_attention || !cache.logical_layer_kv(i)) {
      return i;
    }
  }
  return std::nullopt;
}

// Writes the eligibility line once per process while ZO_MLX_MTP_WHOLE_VERIFY_DEBUG is set.
std::atomic<bool> g_debug_line_written{false};

bool debug_line_pending(uint64_t n) {
  return n > 1 && !g_debug_line_written.load(std::memory_order_relaxed) &&
         base::env_var_now("ZO_MLX_MTP_WHOLE_VERIFY_DEBUG").has_value();
}

void write_debug_line(const WholeVerifyEligibility& e) {
  if (g_debug_line_written.exchange(true)) return;
  const std::string line = e.debug_line() + "\n";
  if (std::fputs(line.c_str(), stderr) == EOF || std::fflush(stderr) != 0) {
    ZO_FATAL_TEXT("failed to write the whole-verify debug line");
  }
}

struct AttentionLayerOut {
  MlxArray hidden, keys, values;
};

// A plain full-attention layer over the window with fixed-capacity K/V buffers: the window's
// keys and values are written at `start` and every query row sees the buffer up to its own
// position. None for a layer the closure does not build. The whole window runs outside the
// layer-wise verify, its rows each their own position.
std::optional<AttentionLayerOut> whole_verify_attention_layer(const ModelConfig& config, const LayerWeights& layer,
                                                              size_t il, const MlxArray& hidden,
                                                              const MlxArray& key_buffer, const MlxArray& value_buffer,
                                                              const MlxArray& cos, const MlxArray& sin,
                                                              const MlxArray& start, int32_t n) {
  const LayerGeometry g = layer_geometry(config, il);
  // Besides the plain-layer conditions, a zero head size (the key-head count divides by it) and
  // a missing output projection (read below) are layers this body cannot build.
  if (g.window || g.kv_source || config.gemma_family || n < 2 || n > 4 || g.head_dim <= 0) return std::nullopt;
  if (layer.router_proj || layer.ffn_post_norm || layer.per_layer_gate || layer.layer_scalar || !layer.o_proj) {
    return std::nullopt;
  }
  const float eps = config.rms_norm_eps;
  const int32_t heads = static_cast<int32_t>(config.attention_head_count);
  const int32_t d = g.head_dim;
  const MlxArray x = mlx_sys::fast::rms_norm(hidden, &layer.attn_norm, eps);
  layers::QkvProjection p =
      layers::qkv_project_inner(config, layer, x, d, false, false, nullptr, eps, nullptr, layers::QmmRows::kAlone);
  const int32_t kv_heads = p.k.shape().at(2) / d;
  MlxArray values = layers::prepare_value_bhsd_from_proj(p.v, g.v_norm, kv_heads, d, n, eps);
  MlxArray q = layers::qk_norm_bhsd_from_proj(p.q, layer.q_norm ? &*layer.q_norm : nullptr, heads, d, n, eps);
  MlxArray k = layers::qk_norm_bhsd_from_proj(p.k, layer.k_norm ? &*layer.k_norm : nullptr, kv_heads, d, n, eps);
  if (g.rope_dims > 0) {
    q = ops::astype(layers::apply_neox_rope_cos_sin(q, g.rope_dims, cos, sin), p.q.dtype());
    k = ops::astype(layers::apply_neox_rope_cos_sin(k, g.rope_dims, cos, sin), p.k.dtype());
  }
  // The buffers keep the cache's element type; a slice update of another type fails the window.
  if (k.dtype() != key_buffer.dtype()) k = ops::astype(k, key_buffer.dtype());
  if (values.dtype() != value_buffer.dtype()) values = ops::astype(values, value_buffer.dtype());
  MlxArray keys = ops::slice_update_dynamic(key_buffer, k, start);
  MlxArray all_values = ops::slice_update_dynamic(value_buffer, values, start);
  const MlxArray mask = layers::fixed_capacity_causal_mask(start, n, keys.shape().at(2));
  const MlxArray attn = layers::full_precision_attention_with_window(q, keys, all_values, n, &mask, std::nullopt, false,
                                                                     config.attention_scale);
  const MlxArray rows = layers::flatten_attention_output_bhsd(attn, n, heads, d);
  const MlxArray* post_norm = layer.attn_post_norm ? &*layer.attn_post_norm : nullptr;
  const MlxArray o = layers::attention_output_projection_with_post_norm_policy(
      rows, p.gate ? &*p.gate : nullptr, *layer.o_proj, post_norm, false, eps, layers::QmmRows::kAlone);
  auto [h, normed] = layers::fused::add_rms_norm_pair(hidden, o, layer.ffn_norm, eps);
  MlxArray out = layers::ffn_swiglu_plus_residual(config, layer, normed, il, h, layers::QmmRows::kAlone);
  return AttentionLayerOut{std::move(out), std::move(keys), std::move(all_values)};
}

// Inputs: ids [n], start [1], then per layer (K buffer, V buffer, cos, sin) or (conv, recurrent).
// Outputs: logits, post-norm hidden, then per layer (K, V) or (conv, recurrent, three stash
// arrays); an empty list for a layer it cannot build.
std::vector<MlxArray> whole_verify_body(const ModelConfig& config, const ModelWeights& weights, int32_t n,
                                        const mlx_sys::MlxVectorArray& in) {
  fastpath::ScopedThreadFlag trace(ThreadFlag::kQwenLinearMtpWholeVerifyTrace, true);
  const int32_t hidden_size = static_cast<int32_t>(config.hidden_size);
  const MlxArray start = in.get(1);
  MlxArray hidden =
      prepare_embedded(config, embed_tokens_arr(in.get(0), weights.embedding, hidden_size), static_cast<uint64_t>(n));
  // A scratch cache for the window, over a private block pool when the FA block pool is on.
  MlxKVCache scratch = new_mtp_draft_cache(weights.layers.size());
  scratch.begin_linear_prefix_capture();
  std::vector<MlxArray> layer_outputs;
  size_t next = 2;
  layers::clear_pending_prefill_ffn();
  for (size_t il = 0; il < weights.layers.size(); ++il) {
    const LayerWeights& layer = weights.layers[il];
    if (!is_full_attention_layer(config, il)) {
      scratch.set_linear_state(il, in.get(next), in.get(next + 1));
      next += 2;
      hidden = layer_forward(families::family_modules_of(weights), config, layer, hidden, scratch, il, 0, nullptr,
                             nullptr, layers::QmmRows::kAlone);
      const LinearStateRef s = scratch.linear_state(il);
      std::optional<LinearProjectionStash> stash = scratch.linear_mtp_projection_stash(il);
      if (!s.conv || !s.recurrent || !stash) return {};
      for (const MlxArray* a :
           std::initializer_list<const MlxArray*>{&*s.conv, &*s.recurrent, &stash->a, &stash->b, &stash->c}) {
        layer_outputs.push_back(*a);
      }
    } else {
      std::optional<AttentionLayerOut> a = whole_verify_attention_layer(
          config, layer, il, hidden, in.get(next), in.get(next + 1), in.get(next + 2), in.get(next + 3), start, n);
      next += 4;
      if (!a) return {};
      hidden = std::move(a->hidden);
      layer_outputs.push_back(std::move(a->keys));
      layer_outputs.push_back(std::move(a->values));
    }
  }
  if (!weights.final_norm) ZO_FATAL_TEXT(kNoFinalNormMessage);
  MlxArray post_norm = mlx_sys::fast::rms_norm(hidden, &*weights.final_norm, config.rms_norm_eps);
  MlxArray logits = lm_head_verify_window_projection(post_norm, weights.lm_head, config.traits(),
                                                     static_cast<uint64_t>(n), config.hidden_size);
  if (logits.dtype() != MlxDtype::Float32) logits = ops::astype(logits, MlxDtype::Float32);
  logits = ops::reshape(layers::apply_final_logit_softcap(config, logits), {n, -1});
  std::vector<MlxArray> out;
  out.reserve(2 + layer_outputs.size());
  out.push_back(std::move(logits));
  out.push_back(std::move(post_norm));
  for (MlxArray& a : layer_outputs) out.push_back(std::move(a));
  return out;
}

// Inputs: hidden [1, T, hidden], conv state, recurrent state. Outputs: the new hidden state and
// the five arrays of the functional verify; empty when the layer or window does not fit. `rows`:
// the window's rows' relation, for every product.
std::vector<MlxArray> linear_verify_layer_body(const ModelConfig& config, const LayerWeights& layer, size_t il,
                                               layers::QmmRows rows, const mlx_sys::MlxVectorArray& in) {
  fastpath::ScopedThreadFlag trace(ThreadFlag::kQwenLinearMtpWholeVerifyTrace, true);
  const MlxArray x = in.get(0);
  if (layer.router_proj || layer.ffn_post_norm || config.gemma_family || x.ndim() < 2) return {};
  const int32_t t = x.shape()[1];
  if (!fastpath::qwen_linear_mtp_verify_seq_contains(static_cast<uint64_t>(t))) return {};
  const float eps = config.rms_norm_eps;
  namespace la = linear_attention;
  std::optional<la::LaNormBinding> fuse, exact;
  if (fastpath::should_qwen_la_norm_qkvz_fuse(config.traits_ignoring_case(), t)) {
    fuse = la::LaNormBinding{layer.attn_norm, eps};
  } else if (fastpath::qwen_linear_mtp_exact_active()) {
    exact = la::LaNormBinding{layer.attn_norm, eps};
  }
  const MlxArray normed = (fuse || exact) ? x : mlx_sys::fast::rms_norm(x, &layer.attn_norm, eps);
  std::optional<la::LinearAttentionVerifyOutput> v = [&] {
    la::ScopedLaNormBinding fuse_scope(la::LaNormSlot::kNormQkvzFuse, fuse);
    la::ScopedLaNormBinding exact_scope(la::LaNormSlot::kExactAttnNorm, exact);
    return la::linear_attention_forward_verify_functional(config, layer, normed, il, in.get(1), in.get(2), rows);
  }();
  if (!v) return {};
  // Residual, post-attention norm, dense feed-forward plus residual.
  auto [h, n] = la::qwen_linear_attn_residual_ffn_norm(x, v->output, layer.ffn_norm, false, eps);
  MlxArray out = layers::ffn_swiglu_plus_residual(config, layer, n, il, h, rows);
  return {std::move(out),    std::move(v->conv_state), std::move(v->recurrent_state),
          std::move(v->qkv), std::move(v->a),          std::move(v->tape)};
}

}  // namespace

bool WholeVerifyEligibility::eligible() const {
  return flag && target && family && seq && linear && moe == 0 && !geglu && pli == 0 && !global_swa && !protected_swa &&
         !kv_quant && !vision && weight_layers == config_layers && !layer_cfg_bad && !bad_layer;
}

std::string WholeVerifyEligibility::debug_line() const {
  auto b = [](bool v) { return v ? "true" : "false"; };
  return fmt::format(
      "ZO_WHOLE_VERIFY_DEBUG eligible={} flag={} target={} family={} seq={} linear={} moe={} geglu={} pli={} "
      "global_swa={} protected_swa={} kv_quant={} vision={} layers={}/{} layer_cfg_bad={} bad_layer={}",
      b(eligible()), b(flag), b(target), b(family), b(seq), b(linear), moe, b(geglu), pli, b(global_swa),
      b(protected_swa), b(kv_quant), b(vision), weight_layers, config_layers, b(layer_cfg_bad),
      bad_layer ? fmt::format("Some({})", *bad_layer) : std::string("None"));
}

WholeVerifyEligibility whole_verify_eligibility(const ModelConfig& config, const ModelWeights& weights, uint64_t n,
                                                const MlxKVCache& cache) {
  WholeVerifyEligibility e;
  e.flag = fastpath::mtp_whole_verify_compile_enabled();
  e.target = fastpath::thread_flag(ThreadFlag::kQwenLinearMtpTargetVerify);
  e.family = is_qwen3_5(config);
  e.seq = fastpath::qwen_linear_mtp_verify_seq_contains(n);
  e.linear = config.linear_attention.has_value();
  e.moe = config.expert_count;
  e.geglu = config.gemma_family;
  e.pli = config.hidden_size_per_layer_input;
  e.global_swa = config.sliding_window.has_value();
  e.protected_swa = config.ocr_sliding_window.has_value();
  e.kv_quant = std::any_of(config.kv_quant_specs.begin(), config.kv_quant_specs.end(),
                           [](const std::optional<KvQuantSpec>& s) { return s.has_value(); });
  e.vision = family_weights_as<Qwen3VlModelWeights>(weights).vision != nullptr && cache.mrope_position_delta() != 0;
  e.weight_layers = weights.layers.size();
  e.config_layers = config.layer_count;
  e.layer_cfg_bad = std::any_of(config.layers.begin(), config.layers.end(), [](const LayerConfig& l) {
    return l.sliding_window.has_value() || l.kv_shared_source.has_value();
  });
  e.bad_layer = first_unbuildable_layer(config, weights, cache);
  return e;
}

std::optional<WholeVerifyResult> try_whole_compiled_qwen_verify(const ModelConfig& config, const ModelWeights& weights,
                                                                const MlxArray& ids, uint64_t n, MlxKVCache& cache,
                                                                uint64_t start) {
  const bool debug = debug_line_pending(n);
  if (!fastpath::mtp_whole_verify_compile_enabled() && !debug) return std::nullopt;
  const WholeVerifyEligibility e = whole_verify_eligibility(config, weights, n, cache);
  if (debug) write_debug_line(e);
  if (!e.eligible() || start > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::nullopt;
  const auto window = static_cast<int32_t>(n);
  const auto at = static_cast<int32_t>(start);

  // Inputs, owned here; the closure reads them by position.
  std::vector<MlxArray> owned;
  owned.reserve(2 + 4 * weights.layers.size());
  owned.push_back(ops::astype(ops::reshape(ids, {-1}), MlxDtype::Uint32));
  owned.push_back(mtp_int32_scalar(at));
  size_t expected = 2;
  for (size_t il = 0; il < weights.layers.size(); ++il) {
    if (is_full_attention_layer(config, il)) {
      std::optional<KvPair> kv = cache.prepare_whole_verify_layer_kv(il, start + kWholeVerifyKvHeadroom);
      if (!kv) return std::nullopt;
      // The rotation of the window's own sequence end, as the layer-wise verify rotates it
      // (dynamic rotary scaling moves the base once the sequence passes the original context).
      const LayerGeometry g = layer_geometry(config, il, start + n);
      owned.push_back(std::move(kv->k));
      owned.push_back(std::move(kv->v));
      auto [cos, sin] = layers::build_neox_rope_cos_sin(at, window, g.rope_dims, g.rope_theta, g.rope_freqs);
      owned.push_back(std::move(cos));
      owned.push_back(std::move(sin));
      expected += 2;
    } else {
      const LinearStateRef s = cache.linear_state(il);
      if (!s.conv || !s.recurrent) return std::nullopt;
      owned.push_back(*s.conv);
      owned.push_back(*s.recurrent);
      expected += 5;
    }
  }
  layers::Inputs inputs;
  inputs.reserve(owned.size());
  for (const MlxArray& a : owned) inputs.push_back(&a);

  const ModelConfig* c = &config;
  const ModelWeights* w = &weights;
  layers::GraphBody body = [c, w, window](const mlx_sys::MlxVectorArray& in) {
    return whole_verify_body(*c, *w, window, in);
  };
  const VerifyKey key{config.config_serial, 0, window, base::current_thread_number(), layers::QmmRows::kAlone};
  std::optional<layers::Outputs> out =
      apply_verify_closure(QwenVerifyCache::kWholeVerify, key, inputs, std::move(body), [n](const std::string& error) {
        ZO_WARN(kWholeVerifyLogTarget,
                "whole target-verifier compile failed; using imperative fallback error=\"{}\" seq={}", error, n);
      });
  if (!out || out->size() != expected || !cache.linear_capture_active()) return std::nullopt;

  size_t next = 2;
  for (size_t il = 0; il < weights.layers.size(); ++il) {
    std::vector<MlxArray>& o = *out;
    if (is_full_attention_layer(config, il)) {
      cache.set_layer_kv_logical(il, o[next], o[next + 1], cache.seq_len());
      next += 2;
    } else {
      cache.set_linear_state(il, o[next], o[next + 1]);
      cache.set_linear_mtp_projection_stash(il, o[next + 2], o[next + 3], o[next + 4]);
      next += 5;
    }
  }
  return WholeVerifyResult{std::move((*out)[0]), std::move((*out)[1])};
}

std::optional<MlxArray> try_compiled_qwen_linear_verify_layer(const ModelConfig& config, const LayerWeights& layer,
                                                              size_t layer_index, const MlxArray& hidden,
                                                              MlxKVCache& cache, layers::QmmRows rows) {
  if (!fastpath::thread_flag(ThreadFlag::kQwenLinearMtpTargetVerify) ||
      fastpath::thread_flag(ThreadFlag::kQwenLinearMtpWholeVerifyTrace)) {
    return std::nullopt;
  }
  if (!fastpath::mtp_linear_layer_compile_env() && !fastpath::qwen_linear_throughput_mtp_enabled()) {
    return std::nullopt;
  }
  // The window length is the input's second dimension; an input without one has no window.
  if (!is_qwen3_5(config) || hidden.ndim() < 2) return std::nullopt;
  const int32_t t = hidden.shape()[1];
  if (t < 2 || !fastpath::qwen_linear_mtp_verify_seq_contains(static_cast<uint64_t>(t))) return std::nullopt;
  if (!layer.linear_attention || layer.router_proj || layer.ffn_post_norm) return std::nullopt;
  // A layer index past the cache's layers has no states to read (an out-of-range read).
  if (!cache.linear_capture_active() || layer_index >= cache.layer_count()) return std::nullopt;
  const LinearStateRef s = cache.linear_state(layer_index);
  if (!s.conv || !s.recurrent) return std::nullopt;
  const MlxArray conv = *s.conv;
  const MlxArray recurrent = *s.recurrent;

  const ModelConfig* c = &config;
  const LayerWeights* l = &layer;
  layers::GraphBody body = [c, l, layer_index, rows](const mlx_sys::MlxVectorArray& in) {
    return linear_verify_layer_body(*c, *l, layer_index, rows, in);
  };
  const VerifyKey key{config.config_serial, layer_index, t, base::current_thread_number(), rows};
  std::optional<layers::Outputs> out =
      apply_verify_closure(QwenVerifyCache::kLayerVerify, key, {&hidden, &conv, &recurrent}, std::move(body),
                           [layer_index, t](const std::string& error) {
                             ZO_WARN(kWholeVerifyLogTarget,
                                     "linear target-verifier layer compile failed; using imperative fallback "
                                     "error=\"{}\" layer_idx={} seq={}",
                                     error, layer_index, t);
                           });
  if (!out || out->size() != 6) return std::nullopt;
  std::vector<MlxArray>& o = *out;
  cache.set_linear_state(layer_index, o[1], o[2]);
  cache.set_linear_mtp_tape_stash(layer_index, o[3], o[4], o[5]);
  return std::move(o[0]);
}

QwenVerifyCacheStats qwen_verify_cache_stats(QwenVerifyCache which) {
  VerifyClosureCache& cache = verify_closure_cache(which);
  base::MutexLock lock(cache.mu);
  QwenVerifyCacheStats s;
  s.entries = cache.entries.size();
  for (const auto& [key, entry] : cache.entries) s.failed += entry ? 0 : 1;
  s.compiles = cache.compiles;
  s.applications = cache.applications;
  return s;
}

void set_qwen_verify_compile_failure_for_testing(QwenVerifyCache which, bool fail) {
  verify_closure_cache(which).fail_compiles.store(fail, std::memory_order_relaxed);
}

}  // namespace zo::model::forward
