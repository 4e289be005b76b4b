/*
 * Checks the sizes and weight arrays of a model's layers and turns them into the records the trunk
 * runs on, then serves two jobs at run time: checking carried state and hashing tokens to table
 * rows. A `create` function takes sizes in wide or unsigned types, bounds them, compares arrays
 * with the shapes they imply, and narrows to int32_t at the end. The bounds come first because
 * later products, casts and array comparisons rely on them. The first failed check returns its
 * message and nothing is built. The array checks meet in `check_projection`, `check_gain` and
 * `require_float_shape`, which look at shape, dtype and quantisation fields but not at element
 * values.
 */
#include "model/families/qwen4_exp/trunk_types.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/env.h"
#include "base/text.h"
#include "mlx_sys/ops.h"
#include "model/families/qwen4_exp/internal.h"
#include "model/fastpath/switches.h"

namespace zo::model {
namespace {

using mlx_sys::is_kernel_float;
using mlx_sys::MlxDtype;
using qwen4_exp::detail::fail;
using qwen4_exp::detail::kI32Max;

// Zero is refused along with sizes past the signed 32-bit range, so a value that passes can be a
// divisor and can be cast to int32_t without loss.
bool in_i32(uint64_t v) { return v >= 1 && v <= static_cast<uint64_t>(kI32Max); }
std::string dims_text(std::initializer_list<int64_t> dims) { return base::shape_text(std::vector<int64_t>(dims)); }

// The message forms of the residual checks and of the indexer's (which name "QSA" and word the
// quantisation failure differently).
struct CheckTexts {
  std::string prefix;  // "qwen4_exp " or "qwen4_exp QSA "
  // Changes the wording of the quantisation message; the other texts differ through `prefix`
  // alone.
  bool qsa = false;
  std::string shape(std::string_view name, const std::vector<int32_t>& actual, const std::string& expected) const {
    return prefix + std::string(name) + " shape " + base::shape_text(actual) + " does not match " + expected;
  }
  std::string dtype(std::string_view name, MlxDtype t) const {
    return prefix + std::string(name) + " dtype " + mlx_sys::debug_name(t) + " is not a floating dtype";
  }
  std::string quantization(std::string_view name, const QuantizedWeight& w) const {
    if (qsa) {
      return prefix + std::string(name) + " has invalid quantization group_size=" + std::to_string(w.group_size) +
             " bits=" + std::to_string(w.bits);
    }
    return prefix + std::string(name) + " quantization is invalid: group_size=" + std::to_string(w.group_size) +
           ", bits=" + std::to_string(w.bits);
  }
  std::string bias(std::string_view name) const { return prefix + std::string(name) + " must not carry a linear bias"; }
};

const CheckTexts kResidualTexts{"qwen4_exp ", false};
const CheckTexts kQsaTexts{"qwen4_exp QSA ", true};
// Serves the attention layer's two gain checks. Its projections go through `validate_projection`,
// so their messages carry the plain "qwen4_exp " prefix.
const CheckTexts kAttentionTexts{"qwen4_exp attention ", false};

// The rank is tested before `shape[0]` is read, so a scalar or a matrix gives a shape error. Shape
// comes before dtype, which settles the message when both are wrong.
Qwen4ExpStatus check_gain(const CheckTexts& texts, const MlxArray& gain, std::string_view name, int64_t length) {
  const std::vector<int32_t> shape = gain.shape();
  if (shape.size() != 1 || shape[0] != length) return fail(texts.shape(name, shape, dims_text({length})));
  if (!is_kernel_float(gain.dtype())) return fail(texts.dtype(name, gain.dtype()));
  return {};
}

// The projection rules over the last two axes; `lead` are the expected leading dimensions.
Qwen4ExpStatus check_projection(const CheckTexts& texts, const QuantizedWeight& w, std::string_view name,
                                const std::vector<int64_t>& lead, int64_t rows, int64_t columns) {
  // A linear bias is a separate thing from the quantisation `biases` tested further down: the
  // first is refused in every case, the second is required for affine weights.
  if (w.bias) return fail(texts.bias(name));
  std::vector<int64_t> expected = lead;
  expected.push_back(rows);
  expected.push_back(columns);
  const std::string expected_text = base::shape_text(expected);
  const std::vector<int32_t> shape = w.weight.shape();
  const size_t rank = lead.size() + 2;
  // Leading axes are compared only once the rank matches, and the `||` in the test after the loop
  // stops before `shape[rank - 2]` when it doesn't. That order keeps the indexing in range for an
  // array of too low a rank.
  bool lead_ok = shape.size() == rank;
  for (size_t i = 0; lead_ok && i < lead.size(); ++i) lead_ok = shape[i] == lead[i];
  if (!lead_ok || shape[rank - 2] != rows) return fail(texts.shape(name, shape, expected_text));
  // Missing scales mark a dense weight: its last axis is then the real column count, and
  // quantisation biases without scales are an error.
  if (!w.scales) {
    if (shape[rank - 1] != columns || w.biases) return fail(texts.shape(name, shape, expected_text));
    if (!is_kernel_float(w.weight.dtype())) return fail(texts.dtype(name, w.weight.dtype()));
    return {};
  }
  const MlxArray& scales = *w.scales;
  // A weight with no mode name is treated as affine, so the two MXFP modes have to be named.
  const bool affine = w.mode.empty() || w.mode == "affine";
  if (affine) {
    const bool bits_ok = w.bits == 2 || w.bits == 3 || w.bits == 4 || w.bits == 5 || w.bits == 6 || w.bits == 8;
    const bool group_ok = w.group_size == 32 || w.group_size == 64 || w.group_size == 128;
    // The presence of `biases` is tested before it is dereferenced. Biases must match the scales
    // in shape and dtype, which is why the scale shape check at the end needs no counterpart for
    // them.
    if (!bits_ok || !group_ok || !w.biases || w.biases->shape() != scales.shape() ||
        w.biases->dtype() != scales.dtype() || !is_kernel_float(scales.dtype())) {
      return fail(texts.quantization(name, w));
    }
  } else if ((w.mode == "mxfp4" && w.bits == 4) || (w.mode == "mxfp8" && w.bits == 8)) {
    // The MXFP modes fix the group at 32 and take uint8 scales with no biases. The bit width was
    // already tied to the mode name by the branch condition.
    if (w.group_size != 32 || w.biases || scales.dtype() != MlxDtype::Uint8) return fail(texts.quantization(name, w));
  } else {
    return fail(texts.quantization(name, w));
  }
  // From here the weight is quantised, so its last axis counts packed 32-bit words and not
  // columns.
  if (columns < 1 || rows < 1 || w.weight.dtype() != MlxDtype::Uint32) return fail(texts.quantization(name, w));
  // A row must fill whole words. With 4 bits and 4096 columns, 16384 bits make 512 words, so the
  // stored last axis has to be 512; with 5 bits and 64 columns, 320 bits make 10 words. The
  // product is taken in 64 bits because 8 bits times a large column count exceeds 32.
  const int64_t packed_bits = static_cast<int64_t>(w.bits) * columns;
  if (packed_bits > std::numeric_limits<uint32_t>::max() || packed_bits % 32 != 0 ||
      packed_bits != 32 * static_cast<int64_t>(shape[rank - 1])) {
    return fail(texts.shape(name, shape, expected_text));
  }
  const std::vector<int32_t> sshape = scales.shape();
  // There is one scale per group in each row: 4096 columns in groups of 64 need 64 scales.
  // Multiplying back, instead of dividing, also refuses a column count that is not a multiple of
  // the group size.
  bool scales_ok = sshape.size() == rank && sshape[rank - 2] == rows &&
                   static_cast<int64_t>(sshape[rank - 1]) * w.group_size == columns;
  for (size_t i = 0; scales_ok && i < lead.size(); ++i) scales_ok = sshape[i] == lead[i];
  if (!scales_ok) return fail(texts.shape(name, sshape, expected_text));
  return {};
}

}  // namespace

// Both factors are bounded before the product is formed, and `||` keeps that order. Two values
// below 2^31 multiply to less than 2^62, so the 64-bit product can't overflow before it is
// compared. Callers may then store streams x hidden as an int32_t width.
base::Result<void, Qwen4ExpResidualError> qwen4_exp_check_stream_layout(int64_t streams, int64_t hidden) {
  if (streams < 1 || hidden < 1 || streams > kI32Max || hidden > kI32Max || streams * hidden > kI32Max) {
    return fail("qwen4_exp stream layout is invalid: streams=" + std::to_string(streams) +
                ", hidden=" + std::to_string(hidden));
  }
  return {};
}

Qwen4ExpStatus validate_gain(const MlxArray& gain, std::string_view name, int64_t length) {
  return check_gain(kResidualTexts, gain, name, length);
}

// The empty `lead` list demands a plain matrix of rank 2; a stack of matrices goes through
// `validate_expert`.
Qwen4ExpStatus validate_projection(const QuantizedWeight& weight, std::string_view name, int64_t rows,
                                   int64_t columns) {
  return check_projection(kResidualTexts, weight, name, {}, rows, columns);
}

Qwen4ExpStatus validate_expert(const QuantizedWeight& weight, std::string_view name, int64_t experts, int64_t rows,
                               int64_t columns) {
  // The packed matrix, the scales and the biases each hold one matrix per expert along their
  // first axis; expert 0 then passes the projection rules.
  const std::optional<MlxArray> packed = weight.weight;
  // Absent scales or biases are skipped here; whether they may be absent is left to the projection
  // rules. The rank test must come before the slicing below, which reads `shape[1]` and
  // `shape[2]`.
  for (const std::optional<MlxArray>* a : {&packed, &weight.scales, &weight.biases}) {
    if (!*a) continue;
    const std::vector<int32_t> shape = (*a)->shape();
    if (shape.size() != 3 || shape[0] != experts) {
      return fail("qwen4_exp " + std::string(name) + ": expected " + std::to_string(experts) +
                  " expert matrices, got " + base::shape_text(shape));
    }
  }
  // Takes the first matrix along the expert axis and drops that axis, turning [E, R, C] into [R,
  // C]. It needs at least one expert, which `Qwen4ExpMoe::create` ensures before it calls.
  auto first = [](const MlxArray& a) {
    const std::vector<int32_t> shape = a.shape();
    return mlx_sys::ops::reshape(mlx_sys::ops::slice(a, {0, 0, 0}, {1, shape[1], shape[2]}, {1, 1, 1}),
                                 {shape[1], shape[2]});
  };
  // Copying the whole record keeps mode, bits, group size and any linear bias, so the projection
  // rules see them unchanged. One expert is enough because the matrices of one array share their
  // shape and dtype, and no element values are checked.
  QuantizedWeight expert0 = weight;
  expert0.weight = first(weight.weight);
  if (weight.scales) expert0.scales = first(*weight.scales);
  if (weight.biases) expert0.biases = first(*weight.biases);
  return check_projection(kResidualTexts, expert0, name, {}, rows, columns);
}

// The finite test is needed beside the sign test: NaN compares false with everything, so `eps <=
// 0.0f` alone would let it through, and infinity as well.
Qwen4ExpStatus qwen4_exp_check_eps(float eps) {
  if (!std::isfinite(eps) || eps <= 0.0f) {
    return fail("qwen4_exp residual norm eps " + base::float_display(eps) + " must be finite and positive");
  }
  return {};
}

// `tap.width` is taken as given, so the caller must have set it from a layout that passed
// `qwen4_exp_check_stream_layout`. The read pair narrows W to R and widens back to W, hence the
// swapped sizes. A tap without `write_inject` passes.
Qwen4ExpStatus qwen4_exp_check_gated_residual(const Qwen4ExpGatedResidual& tap, int64_t low_rank) {
  if (low_rank < 1 || low_rank > kI32Max) {
    return fail("qwen4_exp residual low rank " + std::to_string(low_rank) + " is invalid");
  }
  ZO_RETURN_IF_ERROR(qwen4_exp_check_eps(tap.eps));
  ZO_RETURN_IF_ERROR(check_gain(kResidualTexts, tap.norm, "norm gain", tap.width));
  ZO_RETURN_IF_ERROR(validate_projection(tap.read_down, "read_down", low_rank, tap.width));
  ZO_RETURN_IF_ERROR(validate_projection(tap.read_up, "read_up", tap.width, low_rank));
  if (tap.write_inject) {
    ZO_RETURN_IF_ERROR(validate_projection(*tap.write_inject, "write_inject", tap.streams, tap.width));
  }
  return {};
}

// Takes 64-bit sizes so that an oversized configuration value reaches the checks instead of being
// cut down on the way in. A geometry error prints all seven sizes, whichever rule failed.
base::Result<QsaConfig, QsaError> QsaConfig::create(uint64_t query_heads, uint64_t key_heads, uint64_t head_dim,
                                                    uint64_t rotary_dim, uint64_t ratio, uint64_t budget,
                                                    uint64_t hidden, float rms_eps, float rope_base) {
  auto geometry = [&] {
    return fail("qwen4_exp QSA geometry is invalid: query_heads=" + std::to_string(query_heads) +
                ", key_heads=" + std::to_string(key_heads) + ", head_dim=" + std::to_string(head_dim) +
                ", rotary_dim=" + std::to_string(rotary_dim) + ", ratio=" + std::to_string(ratio) +
                ", budget=" + std::to_string(budget) + ", hidden=" + std::to_string(hidden));
  };
  // One key head is the only accepted count, so it is not stored and the row counts use
  // `query_heads + 1`. The rotary width is even because channels are rotated in pairs. Both `ratio
  // > 0` and the other zero tests stand before the `%`, which would otherwise divide by zero.
  const bool shaped = query_heads > 0 && key_heads == 1 && head_dim > 0 && rotary_dim > 0 && rotary_dim % 2 == 0 &&
                      ratio > 0 && rotary_dim <= head_dim && budget > 0 && hidden > 0 && budget % ratio == 0;
  if (!shaped) return geometry();
  if (!std::isfinite(rms_eps) || rms_eps <= 0.0f) return fail("qwen4_exp QSA rms_eps must be finite and positive");
  if (!std::isfinite(rope_base) || rope_base <= 0.0f)
    return fail("qwen4_exp QSA rope_base must be finite and positive");
  // Sizes that fit the runtime's 32-bit shapes, the joined query-and-key projection included.
  uint64_t rows = 0;
  // Four query heads of 128 values give (4 + 1) x 128 = 640 rows. For the largest 64-bit head
  // count the `+ 1` wraps to zero and the multiplication reports no overflow; the
  // `in_i32(query_heads)` test refuses that case. `rotary_dim` needs no range test of its own,
  // being at most `head_dim`.
  const bool rows_overflow = __builtin_mul_overflow(query_heads + 1, head_dim, &rows);
  if (rows_overflow || !in_i32(query_heads) || !in_i32(head_dim) || !in_i32(ratio) || !in_i32(budget) ||
      !in_i32(hidden) || rows > static_cast<uint64_t>(kI32Max)) {
    return geometry();
  }
  QsaConfig c;
  c.query_heads = static_cast<int32_t>(query_heads);
  c.head_dim = static_cast<int32_t>(head_dim);
  c.rotary_dim = static_cast<int32_t>(rotary_dim);
  c.ratio = static_cast<int32_t>(ratio);
  c.budget = static_cast<int32_t>(budget);
  // Exact and at least 1, since the budget is a positive multiple of the ratio: 2048 tokens at 16
  // per block are 128 blocks.
  c.budget_blocks = static_cast<int32_t>(budget / ratio);
  c.hidden = static_cast<int32_t>(hidden);
  c.rms_eps = rms_eps;
  c.rope_base = rope_base;
  return c;
}

// Expects a configuration from `QsaConfig::create`, which has bounded the same row count. The two
// gains have the length of one head, not of the whole projection.
Qwen4ExpStatus qsa_check_indexer_weights(const QsaIndexerWeights& w, const QsaConfig& c) {
  const int64_t rows = (static_cast<int64_t>(c.query_heads) + 1) * c.head_dim;
  ZO_RETURN_IF_ERROR(check_projection(kQsaTexts, w.qk_proj, "index_qk_proj", {}, rows, c.hidden));
  ZO_RETURN_IF_ERROR(check_gain(kQsaTexts, w.q_norm, "q_norm", c.head_dim));
  return check_gain(kQsaTexts, w.k_norm, "k_norm", c.head_dim);
}

// The zero tests precede `query_heads % kv_heads`, so the remainder never divides by zero. Errors
// in the head layout are reported ahead of errors in the floats, and width overflow comes last.
base::Result<Qwen4ExpAttentionConfig, Qwen4ExpAttentionError> Qwen4ExpAttentionConfig::create(
    uint32_t hidden, uint32_t query_heads, uint32_t kv_heads, uint32_t head_dim, uint32_t rotary_dim, float rope_base,
    float rms_eps) {
  const auto geometry = [&] {
    return fail("qwen4_exp attention geometry is invalid: hidden=" + std::to_string(hidden) +
                ", query_heads=" + std::to_string(query_heads) + ", kv_heads=" + std::to_string(kv_heads) +
                ", head_dim=" + std::to_string(head_dim) + ", rotary_dim=" + std::to_string(rotary_dim));
  };
  // The head layout first, then the two epsilons, then the widths the projections must fit.
  if (rotary_dim > head_dim || hidden == 0 || query_heads == 0 || kv_heads == 0 || head_dim == 0 || rotary_dim == 0 ||
      rotary_dim % 2 != 0 || query_heads % kv_heads != 0) {
    return geometry();
  }
  if (!std::isfinite(rms_eps) || rms_eps <= 0.0f)
    return fail("qwen4_exp attention rms_eps must be finite and positive");
  if (!std::isfinite(rope_base) || rope_base <= 0.0f) {
    return fail("qwen4_exp attention rope_base must be finite and positive");
  }
  // Widening one factor first makes the multiplication 64-bit, where two 32-bit values can't
  // overflow. The limit on `q_dim` is strict because 2^30 would double to 2^31, one more than
  // int32_t holds.
  const uint64_t q_dim = static_cast<uint64_t>(query_heads) * head_dim;
  const uint64_t kv_dim = static_cast<uint64_t>(kv_heads) * head_dim;
  // The gated query projection is twice the query width: it too must fit a signed 32-bit size.
  if (!in_i32(hidden) || !in_i32(query_heads) || !in_i32(kv_heads) || !in_i32(head_dim) ||
      q_dim >= (uint64_t{1} << 30) || kv_dim > static_cast<uint64_t>(kI32Max)) {
    return geometry();
  }
  Qwen4ExpAttentionConfig c;
  c.hidden = static_cast<int32_t>(hidden);
  c.query_heads = static_cast<int32_t>(query_heads);
  c.kv_heads = static_cast<int32_t>(kv_heads);
  c.head_dim = static_cast<int32_t>(head_dim);
  c.rotary_dim = static_cast<int32_t>(rotary_dim);
  c.rope_base = rope_base;
  c.rms_eps = rms_eps;
  // Exact, as the remainder was checked. With 32 query heads, 8 key-value heads and a head size of
  // 128: `groups` is 4, `q_dim` 4096, `kv_dim` 1024, `q_gate_dim` 8192 and `scale` about 0.088.
  c.groups = static_cast<int32_t>(query_heads / kv_heads);
  c.q_dim = static_cast<int32_t>(q_dim);
  c.kv_dim = static_cast<int32_t>(kv_dim);
  c.q_gate_dim = static_cast<int32_t>(2 * q_dim);
  c.scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
  return c;
}

// Main layer and indexer must agree on the input width and on the rotary width. Their head counts
// and head sizes may differ. The indexer's own weights are not looked at here;
// `qsa_check_indexer_weights` covers them.
Qwen4ExpResult<Qwen4ExpAttention> Qwen4ExpAttention::create(const Qwen4ExpAttentionConfig& c,
                                                            Qwen4ExpAttentionWeights w, QsaIndexer indexer) {
  if (indexer.config.hidden != c.hidden) {
    return fail("qwen4_exp attention indexer hidden_size " + std::to_string(indexer.config.hidden) +
                " does not match main " + std::to_string(c.hidden));
  }
  if (indexer.config.rotary_dim != c.rotary_dim) {
    return fail("qwen4_exp attention indexer rotary_dim " + std::to_string(indexer.config.rotary_dim) +
                " does not match main " + std::to_string(c.rotary_dim));
  }
  // `q_proj` produces twice the query width, for queries and gate, while `o_proj` takes the single
  // width, so the two differ by more than a transpose.
  ZO_RETURN_IF_ERROR(validate_projection(w.q_proj, "q_proj", c.q_gate_dim, c.hidden));
  ZO_RETURN_IF_ERROR(validate_projection(w.k_proj, "k_proj", c.kv_dim, c.hidden));
  ZO_RETURN_IF_ERROR(validate_projection(w.v_proj, "v_proj", c.kv_dim, c.hidden));
  ZO_RETURN_IF_ERROR(validate_projection(w.o_proj, "o_proj", c.hidden, c.q_dim));
  ZO_RETURN_IF_ERROR(check_gain(kAttentionTexts, w.q_norm, "q_norm", c.head_dim));
  ZO_RETURN_IF_ERROR(check_gain(kAttentionTexts, w.k_norm, "k_norm", c.head_dim));
  return Qwen4ExpAttention{c, std::move(w), std::move(indexer)};
}

// Names match exactly, including case, so "SiLU" is an error. An absent name selects Silu, but an
// empty one that is present does not.
Qwen4ExpResult<GdnGateActivation> GdnGateActivation::from_name(const std::optional<std::string>& name) {
  if (!name || *name == "silu") return GdnGateActivation{GdnGateActivation::Silu};
  if (*name == "sigmoid") return GdnGateActivation{GdnGateActivation::Sigmoid};
  return fail("qwen4_exp output_gate_type must be \"sigmoid\" or \"silu\", got " + base::debug_quote(*name));
}

// The whole shape is compared, rank included. A failure prints both shape and dtype, so one
// message serves either cause.
Qwen4ExpStatus require_float_shape(std::string_view name, const MlxArray& array, const std::vector<int32_t>& expected) {
  const std::vector<int32_t> shape = array.shape();
  if (shape == expected && is_kernel_float(array.dtype())) return {};
  return fail("qwen4_exp " + std::string(name) + ": expected floating " + base::shape_text(expected) + ", got " +
              base::shape_text(shape) + " " + mlx_sys::debug_name(array.dtype()));
}

Qwen4ExpResult<Qwen4ExpGdn> Qwen4ExpGdn::create(const Qwen4ExpGdnGeometry& g, uint32_t hidden,
                                                GdnGateActivation activation, Qwen4ExpGdnWeights w, float eps) {
  // `g.key_heads` is known to be nonzero by the time the remainder is taken. The scale fields and
  // `full_attention_interval` of the geometry are stored as given.
  const bool ok = in_i32(hidden) && in_i32(g.value_heads) && in_i32(g.key_heads) && in_i32(g.key_head_dim) &&
                  in_i32(g.value_head_dim) && in_i32(g.conv_kernel) && g.value_heads % g.key_heads == 0 &&
                  std::isfinite(eps) && eps > 0.0f;
  if (!ok) return fail("invalid qwen4_exp GDN geometry or epsilon");
  // Each size is below 2^31, so the products and the sum fit 64 bits.
  const uint64_t key_dim = static_cast<uint64_t>(g.key_heads) * g.key_head_dim;
  const uint64_t value_dim = static_cast<uint64_t>(g.value_heads) * g.value_head_dim;
  // Queries and keys share one width and values have their own. With 16 heads of 128 on both
  // sides, 2 x 2048 + 2048 = 6144 rows. Bounding this sum also bounds `value_dim`, which is part
  // of it, and lets `validate_state` recompute it in 32 bits.
  const uint64_t qkv_rows = 2 * key_dim + value_dim;
  if (qkv_rows > static_cast<uint64_t>(kI32Max)) return fail("qwen4_exp GDN width overflow");
  const auto rows = static_cast<int64_t>(qkv_rows);
  const auto vd = static_cast<int64_t>(value_dim);
  const int64_t h = hidden;
  ZO_RETURN_IF_ERROR(validate_projection(w.in_proj_qkv, "GDN qkv", rows, h));
  ZO_RETURN_IF_ERROR(validate_projection(w.in_proj_z, "GDN gate", vd, h));
  ZO_RETURN_IF_ERROR(validate_projection(w.in_proj_a, "GDN decay", g.value_heads, h));
  ZO_RETURN_IF_ERROR(validate_projection(w.in_proj_b, "GDN beta", g.value_heads, h));
  ZO_RETURN_IF_ERROR(validate_projection(w.out_proj, "GDN output", h, vd));
  const auto heads = static_cast<int32_t>(g.value_heads);
  // The convolution is depthwise: one filter of `conv_kernel` taps for each query, key and value
  // channel, with a last axis of 1.
  ZO_RETURN_IF_ERROR(require_float_shape("GDN convolution", w.conv1d,
                                         {static_cast<int32_t>(rows), static_cast<int32_t>(g.conv_kernel), 1}));
  ZO_RETURN_IF_ERROR(require_float_shape("GDN norm", w.norm, {static_cast<int32_t>(g.value_head_dim)}));
  ZO_RETURN_IF_ERROR(require_float_shape("GDN A_log", w.a_log, {heads}));
  ZO_RETURN_IF_ERROR(require_float_shape("GDN dt_bias", w.dt_bias, {heads}));
  return Qwen4ExpGdn{g, static_cast<int32_t>(hidden), activation, std::move(w), eps};
}

Qwen4ExpStatus Qwen4ExpGdn::validate_state(const MlxArray& conv, const MlxArray& recurrent, uint64_t batch,
                                           MlxDtype input) const {
  // The batch is bounded before the cast, so a huge count can't turn into a small or negative one
  // that happens to match an array.
  if (batch >= (uint64_t{1} << 31)) return fail("qwen4_exp GDN state batch exceeds i32");
  if (batch == 0) return fail("qwen4_exp GDN state batch must be positive");
  const auto b = static_cast<int32_t>(batch);
  const auto hv = static_cast<int32_t>(geometry.value_heads), hk = static_cast<int32_t>(geometry.key_heads);
  const auto dk = static_cast<int32_t>(geometry.key_head_dim), dv = static_cast<int32_t>(geometry.value_head_dim);
  const int32_t channels = hv * dv + 2 * hk * dk;
  // The convolution carries the `conv_kernel - 1` inputs before the chunk: a kernel of 4 keeps 3
  // rows, a kernel of 1 keeps none and expects an axis of length 0.
  ZO_RETURN_IF_ERROR(
      require_float_shape("GDN conv state", conv, {b, static_cast<int32_t>(geometry.conv_kernel) - 1, channels}));
  ZO_RETURN_IF_ERROR(require_float_shape("GDN recurrent state", recurrent, {b, hv, dv, dk}));
  // The two states follow different dtype rules. The convolution rows have to match the input's
  // dtype, while the recurrent state is float32 whatever the input is.
  if (conv.dtype() != input || recurrent.dtype() != MlxDtype::Float32)
    return fail("qwen4_exp GDN state dtype mismatch");
  return {};
}

Qwen4ExpResult<Qwen4ExpMoe> Qwen4ExpMoe::create(uint64_t hidden, uint64_t intermediate, int64_t shared_intermediate,
                                                uint64_t expert_count, uint64_t experts_per_token, bool norm_topk_prob,
                                                Qwen4ExpMoeWeights w) {
  // `shared_intermediate` is signed and is tested here only against zero. A negative or oversized
  // value fails the shared projection checks below, because no array axis can equal it; that is
  // what makes its later cast to int32_t lossless.
  if (!in_i32(hidden) || !in_i32(intermediate) || !in_i32(expert_count) || !in_i32(experts_per_token) ||
      shared_intermediate == 0 || experts_per_token > expert_count) {
    return fail("invalid qwen4_exp MoE dimensions");
  }
  const auto h = static_cast<int64_t>(hidden);
  const auto i = static_cast<int64_t>(intermediate);
  const auto e = static_cast<int64_t>(expert_count);
  const int64_t s = shared_intermediate;
  ZO_RETURN_IF_ERROR(validate_projection(w.router, "MoE router", e, h));
  ZO_RETURN_IF_ERROR(validate_projection(w.shared_gate, "MoE shared gate", s, h));
  ZO_RETURN_IF_ERROR(validate_projection(w.shared_up, "MoE shared up", s, h));
  ZO_RETURN_IF_ERROR(validate_projection(w.shared_down, "MoE shared down", h, s));
  ZO_RETURN_IF_ERROR(validate_projection(w.shared_gate_inp, "MoE shared router", 1, h));
  if (w.experts.resident) {
    const Qwen4ExpResidentExperts& x = *w.experts.resident;
    ZO_RETURN_IF_ERROR(validate_expert(x.gate, "MoE expert gate", e, i, h));
    ZO_RETURN_IF_ERROR(validate_expert(x.up, "MoE expert up", e, i, h));
    ZO_RETURN_IF_ERROR(validate_expert(x.down, "MoE expert down", e, h, i));
  }
  Qwen4ExpMoe moe;
  moe.hidden = static_cast<int32_t>(hidden);
  moe.intermediate = static_cast<int32_t>(intermediate);
  moe.shared_intermediate = static_cast<int32_t>(shared_intermediate);
  moe.expert_count = static_cast<int32_t>(expert_count);
  moe.experts_per_token = static_cast<int32_t>(experts_per_token);
  moe.norm_topk_prob = norm_topk_prob;
  moe.selected_experts = base::env_equals("ZO_MLX_FLASH_NEXT_SELECTED_EXPERTS", "1");
  moe.selected_prefill = base::env_equals("ZO_MLX_FLASH_NEXT_SELECTED_PREFILL", "1");
  moe.prefill_expert_sort = fastpath::flash_next_prefill_expert_sort_enabled();
  moe.weights = std::move(w);
  return moe;
}

namespace {

// The per-layer embedding's depthwise filter: exactly [W, K, 1] and floating.
Qwen4ExpStatus validate_conv_weight(const MlxArray& weight, int64_t width, uint64_t kernel) {
  const std::vector<int32_t> conv = weight.shape();
  const std::vector<int64_t> expected{width, static_cast<int64_t>(kernel), 1};
  if (conv.size() != 3 || conv[0] != width || conv[1] != static_cast<int64_t>(kernel) || conv[2] != 1) {
    return fail(kResidualTexts.shape("conv_weight", conv, base::shape_text(expected)));
  }
  if (!is_kernel_float(weight.dtype())) return fail(kResidualTexts.dtype("conv_weight", weight.dtype()));
  return {};
}

}  // namespace

// The batch is compared as an unsigned 64-bit value, without narrowing it first. With a kernel of
// 1, `history_rows` is 0 and the array must still be present in the shape [batch, 0, width].
Qwen4ExpStatus Qwen4ExpPle::validate_history(const MlxArray& conv, uint64_t batch) const {
  const std::vector<int64_t> want{static_cast<int64_t>(batch), history_rows, width};
  const std::vector<int32_t> shape = conv.shape();
  const bool fits =
      shape.size() == 3 && static_cast<uint64_t>(shape[0]) == batch && shape[1] == history_rows && shape[2] == width;
  if (!fits) return fail(kResidualTexts.shape("ple conv history", shape, base::shape_text(want)));
  if (!is_kernel_float(conv.dtype())) return fail(kResidualTexts.dtype("ple conv history", conv.dtype()));
  return {};
}

Qwen4ExpResult<Qwen4ExpPle> Qwen4ExpPle::create(uint64_t streams, uint64_t hidden, uint64_t embed_dim, uint64_t kernel,
                                                uint64_t ngram_size, Qwen4ExpPleWeights w, float eps) {
  // A value past INT64_MAX would turn negative in a plain cast. Clamped, it stays far above the
  // 32-bit limit and the layout check refuses it, printing the clamped number.
  const auto s = static_cast<int64_t>(std::min<uint64_t>(streams, INT64_MAX));
  const auto h = static_cast<int64_t>(std::min<uint64_t>(hidden, INT64_MAX));
  ZO_RETURN_IF_ERROR(qwen4_exp_check_stream_layout(s, h));
  if (!in_i32(embed_dim)) return fail("qwen4_exp ple embedding dim " + std::to_string(embed_dim) + " is invalid");
  // `in_i32(kernel)` has to come first: a kernel of 0 would make `kernel - 1` wrap. With both
  // factors below 2^31 the 64-bit product can't overflow.
  if (!in_i32(kernel) || ngram_size > static_cast<uint64_t>(kI32Max) ||
      (kernel - 1) * ngram_size > static_cast<uint64_t>(kI32Max)) {
    return fail("qwen4_exp ple convolution geometry is invalid: kernel=" + std::to_string(kernel) +
                ", dilation=" + std::to_string(ngram_size));
  }
  ZO_RETURN_IF_ERROR(qwen4_exp_check_eps(eps));
  const int64_t width = s * h;
  const auto e = static_cast<int64_t>(embed_dim);
  ZO_RETURN_IF_ERROR(validate_gain(w.norm_key, "norm_key_gain", width));
  ZO_RETURN_IF_ERROR(validate_gain(w.norm_query, "norm_query_gain", width));
  ZO_RETURN_IF_ERROR(validate_gain(w.norm_conv, "norm_conv_gain", width));
  // Keys come out at the full width W, spanning the streams, and values at the width H of one
  // stream.
  ZO_RETURN_IF_ERROR(validate_projection(w.key_proj, "key_proj", width, e));
  ZO_RETURN_IF_ERROR(validate_projection(w.value_proj, "value_proj", h, e));
  ZO_RETURN_IF_ERROR(validate_conv_weight(w.conv1d, width, kernel));
  Qwen4ExpPle ple;
  ple.streams = static_cast<int32_t>(s);
  ple.hidden = static_cast<int32_t>(h);
  ple.width = static_cast<int32_t>(width);
  ple.embed_dim = static_cast<int32_t>(embed_dim);
  ple.kernel = static_cast<int32_t>(kernel);
  ple.dilation = static_cast<int32_t>(ngram_size);
  // The samples a causal dilated filter reaches back over: a kernel of 3 with an n-gram size of 3
  // gives (3 - 1) x 3 = 6 rows. `validate_history` holds carried state to this number.
  ple.history_rows = static_cast<int32_t>((kernel - 1) * ngram_size);
  ple.eps = eps;
  ple.weights = std::move(w);
  return ple;
}

// Establishes what `lookup_rows` relies on without testing again: nonzero moduli, contiguous head
// ranges that end within the table, and multipliers small enough for the hash.
Qwen4ExpResult<NgramLayout> NgramLayout::create(uint64_t vocab_size, uint32_t eos_token,
                                                std::vector<uint64_t> multipliers, uint64_t heads_per_ngram,
                                                std::vector<uint64_t> head_vocab_sizes,
                                                std::vector<uint64_t> head_offsets, uint64_t table_rows) {
  // An EOS id below `vocab_size` also proves the vocabulary nonempty, so `vocab_size - 1` below
  // can't wrap. Two multipliers are the minimum because heads exist from the 2-gram upwards.
  if (eos_token >= vocab_size || heads_per_ngram == 0 || multipliers.size() < 2) {
    return fail("invalid Deraz Ariz n-gram vocabulary, EOS or order");
  }
  // Each order from 2 to n has its own group of heads: three multipliers and 4 heads per n-gram
  // make 8 heads, 0 to 3 for pairs and 4 to 7 for triples.
  uint64_t heads = 0;
  if (__builtin_mul_overflow(heads_per_ngram, static_cast<uint64_t>(multipliers.size() - 1), &heads)) {
    return fail("n-gram head count overflow");
  }
  if (head_vocab_sizes.size() != heads || head_offsets.size() != heads) {
    return fail("n-gram head buffers do not match orders and heads_per_ngram");
  }
  // Tests the multiplier against the largest token id, the worst case for a product in the hash.
  // The comparison with INT64_MAX must precede the signed cast.
  for (uint64_t m : multipliers) {
    int64_t product = 0;
    if (m == 0 || m > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_mul_overflow(static_cast<int64_t>(m), static_cast<int64_t>(vocab_size - 1), &product)) {
      return fail("n-gram multiplier exceeds the signed hash domain");
    }
  }
  // `next` is where the following head has to start. Sizes {5, 7} need offsets {0, 5} and end at
  // 12, so `table_rows` must be at least 12; spare rows after the last head are allowed.
  uint64_t next = 0;
  for (size_t i = 0; i < heads; ++i) {
    if (head_vocab_sizes[i] == 0 || head_offsets[i] != next)
      return fail("n-gram head ranges must be nonempty and contiguous");
    if (__builtin_add_overflow(next, head_vocab_sizes[i], &next)) return fail("n-gram head range overflow");
    if (next > table_rows) return fail("n-gram head range exceeds table rows");
  }
  NgramLayout layout;
  layout.vocab_size = vocab_size;
  layout.eos_token = eos_token;
  layout.multipliers = std::move(multipliers);
  layout.heads_per_ngram = heads_per_ngram;
  layout.head_vocab_sizes = std::move(head_vocab_sizes);
  layout.head_offsets = std::move(head_offsets);
  return layout;
}

// An order of 0 gives an empty history, where `order - 1` would wrap to a huge length.
std::vector<uint32_t> NgramLayout::initial_history(size_t order, uint32_t fill) {
  return std::vector<uint32_t>(order > 0 ? order - 1 : 0, fill);
}

Qwen4ExpResult<std::pair<std::vector<uint64_t>, std::vector<uint32_t>>> NgramLayout::lookup_rows(
    const std::vector<uint32_t>& history, std::span<const uint32_t> tokens) const {
  const size_t n = multipliers.size();
  // The history must hold exactly n - 1 tokens, or the loop over `k` would read past it. Checking
  // the ids against the vocabulary before any hashing means a bad token yields an error and no
  // partial result.
  bool valid = history.size() + 1 == n;
  for (uint32_t t : history) valid = valid && t < vocab_size;
  for (uint32_t t : tokens) valid = valid && t < vocab_size;
  if (!valid) return fail("invalid n-gram history or input token");
  const uint64_t heads = head_offsets.size();
  uint64_t count = 0;
  if (__builtin_mul_overflow(heads, static_cast<uint64_t>(tokens.size()), &count)) {
    return fail("n-gram row count overflow");
  }
  std::vector<uint64_t> rows;
  // Reserving the full count up front turns a failed or impossible allocation into an error
  // result, and the later `push_back` calls stay within that capacity.
  try {
    rows.reserve(count);
  } catch (const std::exception&) {
    return fail("cannot allocate n-gram lookup rows");
  }
  std::vector<uint32_t> h = history;
  for (uint32_t t : tokens) {
    // The hash grows by one older token per order, so pairs and triples share work. With
    // multipliers {3, 5, 7}, token 2, history {4, 1}, one head per n-gram, sizes {10, 10} and
    // offsets {0, 10}: 6 xor 20 = 18 gives row 8, then 18 xor 7 = 21 gives row 10 + 1 = 11. The
    // history becomes {2, 4}.
    uint64_t hash = static_cast<uint64_t>(t) * multipliers[0];
    for (size_t k = 1; k < n; ++k) {
      hash ^= static_cast<uint64_t>(h[k - 1]) * multipliers[k];
      for (uint64_t j = (k - 1) * heads_per_ngram; j < k * heads_per_ngram; ++j) {
        rows.push_back(head_offsets[j] + hash % head_vocab_sizes[j]);
      }
    }
    // The reset follows the row computation, so the EOS token itself is still hashed with the
    // tokens before it; the tokens after it see a history filled with EOS.
    if (t == eos_token) {
      std::fill(h.begin(), h.end(), eos_token);
    } else if (!h.empty()) {
      // Moves each token one slot towards the older end and drops the oldest. Source and
      // destination overlap, so the copy runs from the back; a forward copy would spread the
      // newest token over the history. Slot 0 is written afterwards, once its old value has moved.
      std::copy_backward(h.begin(), h.end() - 1, h.end());
      h[0] = t;
    }
  }
  // The caller's history is left unchanged. Passing the returned one with the next chunk gives the
  // same rows as hashing both chunks in one call.
  return std::make_pair(std::move(rows), std::move(h));
}

}  // namespace zo::model
