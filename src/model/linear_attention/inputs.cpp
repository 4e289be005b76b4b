#include "model/linear_attention/inputs.h"

#include "core/manifest/architecture_registry.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/fused_ops.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/predicates.h"
#include "model/fastpath/switches.h"
#include "model/fastpath/thread_scopes.h"
#include "model/forward/forward_error.h"
#include "model/layers/compile_cache.h"
#include "model/layers/ffn_schema.h"
#include "model/layers/projection.h"
#include "model/layers/weight_keyed_cache.h"
#include "model/profile/forward_profile.h"

namespace zo::model::linear_attention {

namespace ops = mlx_sys::ops;

namespace {

thread_local std::optional<LaNormBinding> la_norm_qkvz_fuse;
thread_local std::optional<LaNormBinding> la_exact_attn_norm;
thread_local layers::WeightKeyedCache<QuantizedWeight> prefill_la_contiguous_weights;

std::optional<LaNormBinding>& la_binding_slot(LaNormSlot slot) {
  return slot == LaNormSlot::kNormQkvzFuse ? la_norm_qkvz_fuse : la_exact_attn_norm;
}

const QuantizedWeight& require_split(const std::optional<QuantizedWeight>& w, const char* what,
                                     base::CallerSite where = {}) {
  if (!w) base::fatal_text_at(std::string("split linear attention must have ") + what + " projection", where);
  return *w;
}

bool packed_la_outputs_match_cfg(const LinearAttentionInputs& in, const MlxArray& x, const LinearAttentionConfig& c) {
  const int32_t s = x.shape()[1];
  const int32_t hv = static_cast<int32_t>(c.num_value_heads), dv = static_cast<int32_t>(c.value_head_dim);
  const int32_t cd = static_cast<int32_t>(2 * c.num_key_heads * c.key_head_dim + c.num_value_heads * c.value_head_dim);
  return in.qkv.shape() == std::vector<int32_t>{1, s, cd} && in.z.shape() == std::vector<int32_t>{1, s, hv, dv} &&
         in.a.shape() == std::vector<int32_t>{1, s, hv} && in.b.shape() == std::vector<int32_t>{1, s, hv};
}

// The direct native entry over both packed weights; none when it declines.
std::optional<LinearAttentionInputs> direct_packed_inputs(const LinearAttentionConfig& c, const MlxArray& x,
                                                          const QuantizedWeight& qkvz, const QuantizedWeight& ba,
                                                          bool profiling, layers::QmmRows qmm_rows) {
  using P = LinearAttentionFastPath;
  record_linear_attention_fast_path(P::DirectInputs, {.attempts = 1});
  if (profiling) {
    record_linear_attention_fast_path(P::DirectInputs, {.profile_blocked = 1});
    return std::nullopt;
  }
  auto fallback = [] {
    record_linear_attention_fast_path(P::DirectInputs, {.fallbacks = 1});
    return std::nullopt;
  };
  if (!qkvz.is_fused_qmm_quantized() || !ba.is_fused_qmm_quantized()) return fallback();
  const bool mixed = qkvz.scales && ba.scales && (qkvz.group_size != ba.group_size || qkvz.bits != ba.bits);
  const int32_t rows = x.ndim() < 2 ? 1 : x.shape()[1];
  if (mixed && rows < 2) return fallback();
  const QuantizedWeight& main = qkvz.scales ? qkvz : ba;
  const int32_t gs = main.group_size, bits = main.bits;
  const int32_t ba_gs = mixed ? ba.group_size : gs, ba_bits = mixed ? ba.bits : bits;
  auto opt = [](const std::optional<MlxArray>& a) { return a ? &*a : nullptr; };
  std::optional<mlx_sys::ops::LinearAttentionInputs> r;
  const int32_t hk = static_cast<int32_t>(c.num_key_heads), hv = static_cast<int32_t>(c.num_value_heads);
  const int32_t dk = static_cast<int32_t>(c.key_head_dim), dv = static_cast<int32_t>(c.value_head_dim);
  if (rows >= fastpath::kLongPrefillTokens && fastpath::qwen_packed_la_inputs_compile_enabled() && qkvz.scales &&
      ba.scales && qkvz.biases.has_value() == ba.biases.has_value()) {
    r = ops::qwen_linear_attention_inputs_packed_compiled(x, qkvz.weight, *qkvz.scales, opt(qkvz.biases), ba.weight,
                                                          *ba.scales, opt(ba.biases), hk, hv, dk, dv, gs, bits, ba_gs,
                                                          ba_bits, qmm_rows);
  } else {
    r = ops::qwen_linear_attention_inputs_packed(x, qkvz.weight, opt(qkvz.scales), opt(qkvz.biases), ba.weight,
                                                 opt(ba.scales), opt(ba.biases), hk, hv, dk, dv, gs, bits, ba_gs,
                                                 ba_bits, qmm_rows);
  }
  if (!r) return fallback();
  LinearAttentionInputs out{std::move(r->qkv), std::move(r->z), std::move(r->a), std::move(r->b)};
  if (!packed_la_outputs_match_cfg(out, x, c)) return fallback();
  record_linear_attention_direct_cpp_inputs_hit();
  return out;
}

// The qkvz and ba weights joined row-wise: the prebuilt join, else the pair joined now into
// `joined`; nullptr when they cannot be joined.
const QuantizedWeight* joined_qkvz_ba(const QuantizedWeight& qkvz, const QuantizedWeight& ba,
                                      const std::optional<QuantizedWeight>& prebuilt,
                                      std::optional<QuantizedWeight>& joined) {
  if (prebuilt) return &*prebuilt;
  joined = qkvz.concat_output_rows(ba);
  return joined ? &*joined : nullptr;
}

// Both projections as one product of the weights joined row-wise (rows of qkvz, then of ba),
// the result cut back into the two; nothing when the pair cannot be joined or the product's
// width is not the two widths together.
std::optional<LinearAttentionInputs> fused_qkvz_ba_inputs(const LinearAttentionConfig& c, const MlxArray& x,
                                                          const QuantizedWeight& qkvz, const QuantizedWeight& ba,
                                                          const std::optional<QuantizedWeight>& prebuilt,
                                                          layers::QmmRows rows) {
  std::optional<QuantizedWeight> joined;
  const QuantizedWeight* fused = joined_qkvz_ba(qkvz, ba, prebuilt, joined);
  const std::vector<int32_t> s = x.shape();
  if (fused == nullptr || s.size() < 2) return std::nullopt;
  const int32_t hk = static_cast<int32_t>(c.num_key_heads), hv = static_cast<int32_t>(c.num_value_heads);
  const int32_t dk = static_cast<int32_t>(c.key_head_dim), dv = static_cast<int32_t>(c.value_head_dim);
  const int32_t n = hv / hk, qkvz_width = 2 * hk * (dk + n * dv), ba_width = 2 * n * hk;
  const MlxArray mixed = layers::qw_with_policy(x, *fused, false, rows);
  const std::vector<int32_t> ms = mixed.shape();
  if (ms.size() != 3 || ms.back() != qkvz_width + ba_width) return std::nullopt;
  const MlxArray qkvz_part = ops::slice(mixed, {0, 0, 0}, {ms[0], ms[1], qkvz_width}, {1, 1, 1});
  const MlxArray ba_part = ops::slice(mixed, {0, 0, qkvz_width}, {ms[0], ms[1], qkvz_width + ba_width}, {1, 1, 1});
  return split_packed_qkvz_ba_projection(c, qkvz_part, ba_part);
}

MlxArray rms_normed(const MlxArray& x, const LaNormBinding& b) { return mlx_sys::fast::rms_norm(x, &b.weight, b.eps); }

// The product of RMS-norm(x): one fused native operation for an affine or MXFP4 weight, else the
// norm and then the product. Both round as the norm followed by the product.
MlxArray qw_rms_norm_qmm(const MlxArray& x, const LaNormBinding& norm, const QuantizedWeight& w, layers::QmmRows rows) {
  const mlx_sys::QuantMode mode = w.mlx_quantization_mode();
  if (!w.scales || mode == mlx_sys::QuantMode::Mxfp8 || mode == mlx_sys::QuantMode::Nvfp4) {
    return layers::qw_with_policy(rms_normed(x, norm), w, false, rows);
  }
  // The rows' relation qw_with_policy would give the product.
  if (fastpath::qwen_linear_mtp_exact_active()) rows = layers::QmmRows::kAlone;
  return mlx_sys::ops::rms_norm_quantized_matmul(x, norm.weight, w.weight, *w.scales, w.biases ? &*w.biases : nullptr,
                                                 w.group_size, w.bits, norm.eps, rows);
}

// Keys of the exact scope's compiled graphs (with the compile salt and the rows' relation).
constexpr uint64_t kTagFusedUnpack = 0x6c61'7166'7573'6e30ull;        // joined product, no bound norm
constexpr uint64_t kTagFusedUnpackNormed = 0x6c61'7166'7573'6e31ull;  // joined product of the bound norm
constexpr uint64_t kTagSplitUnpack = 0x6c61'7173'706c'6974ull;        // unpacking the two parts

uint64_t rows_tag(layers::QmmRows rows) { return rows == layers::QmmRows::kShared ? 0x5eedull : 0; }

std::optional<LinearAttentionInputs> inputs_of(std::optional<layers::Outputs> out) {
  if (!out || out->size() != 4) return std::nullopt;
  return LinearAttentionInputs{std::move((*out)[0]), std::move((*out)[1]), std::move((*out)[2]), std::move((*out)[3])};
}

// The joined product's two column ranges: the q/k/v/z part and the b/a part after it; nothing
// when the product is not [B, S, qkvz_width + ba_width].
std::optional<std::pair<MlxArray, MlxArray>> cut_joined_product(const MlxArray& mixed, int32_t qkvz_width,
                                                                int32_t ba_width) {
  const std::vector<int32_t> ms = mixed.shape();
  if (ms.size() != 3 || ms.back() != qkvz_width + ba_width) return std::nullopt;
  return std::pair{ops::slice(mixed, {0, 0, 0}, {ms[0], ms[1], qkvz_width}, {1, 1, 1}),
                   ops::slice(mixed, {0, 0, qkvz_width}, {ms[0], ms[1], qkvz_width + ba_width}, {1, 1, 1})};
}

// The compiled graph of the bound norm (when `normed`), the joined product and the unpacking.
// Inputs: x, the norm weight when normed, then the joined weight's arrays; outputs qkv, z, a, b
// (none when the product's width is not the two widths together).
layers::GraphBody compiled_fused_qkvz_ba_qmm_unpack(const LinearAttentionConfig& la, layers::QuantInputSlot slot,
                                                    bool normed, float eps, layers::QmmRows rows, int32_t qkvz_width,
                                                    int32_t ba_width) {
  return [la, slot, normed, eps, rows, qkvz_width, ba_width](const mlx_sys::MlxVectorArray& in) {
    MlxArray h = in.get(0);
    if (normed) {
      const MlxArray w = in.get(1);
      h = mlx_sys::fast::rms_norm(h, &w, eps);
    }
    auto parts = cut_joined_product(layers::qw_with_policy(h, slot.rebuild(in), false, rows), qkvz_width, ba_width);
    if (!parts) return std::vector<MlxArray>{};
    LinearAttentionInputs r = split_packed_qkvz_ba_projection(la, parts->first, parts->second);
    return std::vector<MlxArray>{std::move(r.qkv), std::move(r.z), std::move(r.a), std::move(r.b)};
  };
}

// The compiled graph unpacking the joined product's two parts. Inputs: the q/k/v/z part and the
// b/a part; outputs qkv, z, a, b.
layers::GraphBody compiled_split_packed_qkvz_ba_projection(const LinearAttentionConfig& la) {
  return [la](const mlx_sys::MlxVectorArray& in) {
    LinearAttentionInputs r = split_packed_qkvz_ba_projection(la, in.get(0), in.get(1));
    return std::vector<MlxArray>{std::move(r.qkv), std::move(r.z), std::move(r.a), std::move(r.b)};
  };
}

// The exact scope's projection of a verify window [1, S, hidden] (2 <= S <= the verify limit)
// through the pair joined row-wise: one compiled graph of the bound norm, the product and the
// unpacking when the joined weight has scales and no biases; else the product, then a compiled
// unpacking of its two parts; else the plain unpacking. The graphs compute what the operations
// do one by one. Nothing when the pair cannot be joined or the product's width is not theirs.
std::optional<LinearAttentionInputs> exact_fused_inputs(const ModelConfig& config, const LinearAttentionConfig& c,
                                                        const MlxArray& x, const QuantizedWeight& qkvz,
                                                        const QuantizedWeight& ba,
                                                        const std::optional<QuantizedWeight>& prebuilt,
                                                        layers::QmmRows rows) {
  std::optional<QuantizedWeight> joined;
  const QuantizedWeight* fused = joined_qkvz_ba(qkvz, ba, prebuilt, joined);
  const std::vector<int32_t> s = x.shape();
  if (fused == nullptr || s.size() != 3 || s[0] != 1) return std::nullopt;
  const int32_t seq = s[1];
  const int32_t hk = static_cast<int32_t>(c.num_key_heads), hv = static_cast<int32_t>(c.num_value_heads);
  const int32_t dk = static_cast<int32_t>(c.key_head_dim), dv = static_cast<int32_t>(c.value_head_dim);
  const int32_t n = hv / hk, qkvz_width = 2 * hk * (dk + n * dv), ba_width = 2 * n * hk;
  const uint64_t serial = config.config_serial ^ rows_tag(rows);
  if (fused->scales && !fused->biases) {
    const std::optional<LaNormBinding>& norm = la_exact_attn_norm;
    layers::InputList list{x};
    if (norm) list.push_back(norm->weight);
    const layers::QuantInputSlot slot = *layers::push_quant_inputs(list, fused);
    const bool normed = norm.has_value();
    const float eps = normed ? norm->eps : 0.0f;
    const uint64_t salt =
        serial ^ compile_quant_contract_salt({fused}) ^ (normed ? kTagFusedUnpackNormed : kTagFusedUnpack);
    if (auto r = inputs_of(layers::apply_layer_dense_ffn_prefill_min(
            salt, 0, seq, 2, layers::borrow(list),
            compiled_fused_qkvz_ba_qmm_unpack(c, slot, normed, eps, rows, qkvz_width, ba_width)))) {
      return r;
    }
  }
  const MlxArray h = apply_bound_exact_attn_norm(x);
  auto parts = cut_joined_product(layers::qw_with_policy(h, *fused, false, rows), qkvz_width, ba_width);
  if (!parts) return std::nullopt;
  if (auto r = inputs_of(layers::apply_layer_dense_ffn_prefill_min(serial ^ kTagSplitUnpack, 0, seq, 2,
                                                                   {&parts->first, &parts->second},
                                                                   compiled_split_packed_qkvz_ba_projection(c)))) {
    return r;
  }
  return split_packed_qkvz_ba_projection(c, parts->first, parts->second);
}

// Both projections as one product over the pair joined row-wise: in the exact scope, for one
// sequence and a verify window (2 <= S <= the verify limit), through the exact scope's compiled
// graphs; otherwise the plain joined product and unpacking. None when the pair cannot be joined
// or the product's width is not theirs.
std::optional<LinearAttentionInputs> linear_attention_inputs_fused_qmm(
    const ModelConfig& config, const LinearAttentionConfig& c, const MlxArray& x, const QuantizedWeight& qkvz,
    const QuantizedWeight& ba, const std::optional<QuantizedWeight>& prebuilt, layers::QmmRows rows) {
  const std::vector<int32_t> s = x.shape();
  if (s.size() < 2) return std::nullopt;
  const bool exact = fastpath::qwen_linear_mtp_exact_active();
  if (s[0] == 1 && exact && s[1] >= 2 && static_cast<uint64_t>(s[1]) <= fastpath::qwen_linear_mtp_max_verify_seq()) {
    return exact_fused_inputs(config, c, x, qkvz, ba, prebuilt, rows);
  }
  return fused_qkvz_ba_inputs(c, x, qkvz, ba, prebuilt, rows);
}

}  // namespace

void set_qwen_la_norm_qkvz_fuse_weights(std::optional<LaNormBinding> binding) {
  la_norm_qkvz_fuse = std::move(binding);
}

void set_qwen_la_exact_attn_norm(std::optional<LaNormBinding> binding) { la_exact_attn_norm = std::move(binding); }

MlxArray apply_bound_exact_attn_norm(const MlxArray& x) {
  return la_exact_attn_norm ? rms_normed(x, *la_exact_attn_norm) : x;
}

ScopedLaNormBinding::ScopedLaNormBinding(LaNormSlot slot, std::optional<LaNormBinding> binding)
    : slot_(slot), previous_(std::move(la_binding_slot(slot))) {
  set(std::move(binding));
}

ScopedLaNormBinding::~ScopedLaNormBinding() { set(std::move(previous_)); }

void ScopedLaNormBinding::set(std::optional<LaNormBinding> binding) const {
  if (slot_ == LaNormSlot::kNormQkvzFuse) {
    set_qwen_la_norm_qkvz_fuse_weights(std::move(binding));
  } else {
    set_qwen_la_exact_attn_norm(std::move(binding));
  }
}

bool la_norm_bound(LaNormSlot slot) { return la_binding_slot(slot).has_value(); }

QuantizedWeight cached_prefill_la_contiguous_weight(const QuantizedWeight& weight) {
  if (const QuantizedWeight* hit = prefill_la_contiguous_weights.find(weight)) return *hit;
  return prefill_la_contiguous_weights.insert(weight, contiguous_affine_weight(weight));
}

LinearAttentionInputs split_packed_qkvz_ba_projection(const LinearAttentionConfig& c, const MlxArray& qkvz,
                                                      const MlxArray& ba) {
  const std::vector<int32_t> s = qkvz.shape();
  const int32_t b = s[0], t = s[1];
  const int32_t hk = static_cast<int32_t>(c.num_key_heads), hv = static_cast<int32_t>(c.num_value_heads);
  const int32_t dk = static_cast<int32_t>(c.key_head_dim), dv = static_cast<int32_t>(c.value_head_dim);
  const int32_t n = hv / hk, group = 2 * dk + 2 * n * dv;
  const MlxArray g = ops::reshape(qkvz, {b, t, hk, group});
  auto cols = [&](const MlxArray& a, int32_t lo, int32_t hi) {
    return ops::slice(a, {0, 0, 0, lo}, {b, t, hk, hi}, {1, 1, 1, 1});
  };
  const MlxArray q = ops::reshape(cols(g, 0, dk), {b, t, hk * dk});
  const MlxArray k = ops::reshape(cols(g, dk, 2 * dk), {b, t, hk * dk});
  const MlxArray v = ops::reshape(cols(g, 2 * dk, 2 * dk + n * dv), {b, t, hv * dv});
  MlxArray z = ops::reshape(cols(g, 2 * dk + n * dv, group), {b, t, hv, dv});
  const MlxArray gba = ops::reshape(ba, {b, t, hk, 2 * n});
  MlxArray bb = ops::reshape(cols(gba, 0, n), {b, t, hv});
  MlxArray aa = ops::reshape(cols(gba, n, 2 * n), {b, t, hv});
  return {ops::concatenate({&q, &k, &v}, 2), std::move(z), std::move(aa), std::move(bb)};
}

LinearAttentionInputs linear_attention_inputs(const ModelConfig& config, const LinearAttentionWeights& w,
                                              const MlxArray& x_in, bool profiling, layers::QmmRows rows) {
  const LinearAttentionConfig& c = *config.linear_attention;
  MlxArray x = x_in;
  const int64_t s = x.shape()[1];
  const bool long_prefill = s >= fastpath::kLongPrefillTokens;
  if (long_prefill && fastpath::qwen_prefill_eval_la_input_enabled()) mlx_sys::eval({&x});
  if (long_prefill && fastpath::qwen_prefill_contiguous_la_input_enabled() &&
      config.traits_ignoring_case().prefill_tuning == core::PrefillTuning::QwenHybrid) {
    x = ops::contiguous(x);
  }
  if (!w.in_proj_qkvz || !w.in_proj_ba) {
    // The layer hands x over raw while either norm is bound, so the split products normalise
    // it too (the fused binding is set for long prefills whatever the weights' form); without
    // this they would project un-normalised rows, a plainly wrong result.
    const MlxArray xs = la_norm_qkvz_fuse    ? rms_normed(x, *la_norm_qkvz_fuse)
                        : la_exact_attn_norm ? rms_normed(x, *la_exact_attn_norm)
                                             : x;
    const int32_t hv = static_cast<int32_t>(c.num_value_heads), dv = static_cast<int32_t>(c.value_head_dim);
    const std::vector<int32_t> xs_shape = xs.shape();
    // Profile stages 3 to 6: one per product.
    const auto product = [&](const QuantizedWeight& weight, std::size_t stage) {
      const ProfileClock::time_point t = ProfileClock::now();
      MlxArray y = layers::qw_with_policy(xs, weight, false, rows);
      linear_attention_profile_eval_elapsed(profiling, stage, t, {&y});
      return y;
    };
    MlxArray qkv = product(require_split(w.in_proj_qkv, "qkv"), 3);
    MlxArray z = ops::reshape(product(require_split(w.in_proj_z, "z"), 4), {xs_shape[0], xs_shape[1], hv, dv});
    MlxArray a = product(require_split(w.in_proj_a, "a"), 5);
    MlxArray b = product(require_split(w.in_proj_b, "b"), 6);
    return LinearAttentionInputs{std::move(qkv), std::move(z), std::move(a), std::move(b)};
  }
  // Long prefills may run on the layer's 2-bit copies of the pair (both or neither).
  const bool q2 = s >= fastpath::kLongPrefillTokens && fastpath::qwen_la_prefill_q2_proj_enabled() &&
                  w.prefill_q2_qkvz && w.prefill_q2_ba;
  // Long prefills may also read contiguous copies of the pair, kept per thread.
  std::optional<QuantizedWeight> contiguous_qkvz, contiguous_ba;
  if (long_prefill && fastpath::qwen_prefill_contiguous_la_weights_enabled()) {
    contiguous_qkvz = cached_prefill_la_contiguous_weight(q2 ? *w.prefill_q2_qkvz : *w.in_proj_qkvz);
    contiguous_ba = cached_prefill_la_contiguous_weight(q2 ? *w.prefill_q2_ba : *w.in_proj_ba);
  }
  const QuantizedWeight& qkvz = contiguous_qkvz ? *contiguous_qkvz : q2 ? *w.prefill_q2_qkvz : *w.in_proj_qkvz;
  const QuantizedWeight& ba = contiguous_ba ? *contiguous_ba : q2 ? *w.prefill_q2_ba : *w.in_proj_ba;
  const bool norm_fused = la_norm_qkvz_fuse.has_value();
  const bool exact = fastpath::qwen_linear_mtp_exact_active();
  // Rows the exact scope keeps on the products of single rows: decode steps and verify windows.
  const bool exact_rows = exact && static_cast<uint64_t>(s) <= fastpath::qwen_linear_mtp_max_verify_seq();
  const bool exact_window = exact_rows && s >= 2;
  // The loader's joined weight belongs to the loaded pair, not to the 2-bit copies: using it
  // with them would project through other weights than the chosen pair.
  const std::optional<QuantizedWeight>& prebuilt = q2 ? std::nullopt : w.fused_qkvz_ba_prefill;
  if (!norm_fused && !profiling && exact_window && qkvz.matching_mxfp4_quant(ba)) {
    if (auto r = linear_attention_inputs_fused_qmm(config, c, x, qkvz, ba, prebuilt, rows)) return std::move(*r);
  }
  if (!norm_fused) x = apply_bound_exact_attn_norm(x);
  if (!norm_fused && !profiling && !exact_rows && s > 1 && fastpath::qwen_la_fused_qkvz_ba_qmm_enabled() &&
      (qkvz.matching_affine_quant(ba) || qkvz.matching_mxfp4_quant(ba))) {
    if (auto r = linear_attention_inputs_fused_qmm(config, c, x, qkvz, ba, prebuilt, rows)) return std::move(*r);
  }
  if (!norm_fused && !exact_rows) {
    const bool qwen_direct =
        config.traits().qwen_linear_direct && fastpath::qwen_direct_cpp_linear_attention_inputs_enabled();
    if (qwen_direct || fastpath::direct_cpp_linear_attention_inputs_enabled()) {
      if (auto r = direct_packed_inputs(c, x, qkvz, ba, profiling, rows)) return std::move(*r);
    }
  }
  // The bound norm applies to both products. Profile stages 1 and 2: the two products.
  const auto product = [&](const QuantizedWeight& weight) {
    return norm_fused ? qw_rms_norm_qmm(x, *la_norm_qkvz_fuse, weight, rows)
                      : layers::qw_with_policy(x, weight, false, rows);
  };
  const ProfileClock::time_point t1 = ProfileClock::now();
  const MlxArray mixed_qkvz = product(qkvz);
  linear_attention_profile_eval_elapsed(profiling, 1, t1, {&mixed_qkvz});
  const ProfileClock::time_point t2 = ProfileClock::now();
  const MlxArray mixed_ba = product(ba);
  linear_attention_profile_eval_elapsed(profiling, 2, t2, {&mixed_ba});
  return split_packed_qkvz_ba_projection(c, mixed_qkvz, mixed_ba);
}

}  // namespace zo::model::linear_attention
