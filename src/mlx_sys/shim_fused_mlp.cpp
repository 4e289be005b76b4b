// Feed-forward layers whose gate and up weights are two quantised matrices: the whole GELU
// layer compiled, gate/up matmuls followed by the gated activation, and the gate/up pair
// alone (plain, on the gate/up stream pair, or compiled per input shape).
#include <mutex>
#include <tuple>

#include "mlx_sys/shim_fused_internal.h"
#include "mlx_sys/zo_shim_fused.h"

namespace zo_shim::fused {
namespace {

// Both keys end with the products' rows' relation: it decides whether the runtime may run the
// rows on its int8 few-row kernel, so graphs for rows decoded together and for rows that are
// each their own position must not share a compiled closure.
struct SplitMlpKey {
  // One group size and bit width cover the gate, up and down matrices alike; the graph has no way
  // to mix them.
  int32_t group_size;
  int32_t bits;
  // Part of the key because one-row and longer inputs with the same settings can need different
  // closures: at group size 32 and 4 bits a single row is shapeless, while 128 rows are shaped.
  bool shapeless;
  uint64_t shape_hash;  // 0 when shapeless
  bool shared_rows;
  bool operator==(const SplitMlpKey&) const = default;
};
struct SplitMlpKeyHash {
  // The entry sets shape_hash to 0 for shapeless keys. Filling in the real hash there would give
  // each sequence length its own entry and lose the sharing.
  size_t operator()(const SplitMlpKey& k) const {
    return key_hash(uint64_t(k.group_size), uint64_t(k.bits), uint64_t(k.shapeless), k.shape_hash,
                    uint64_t(k.shared_rows));
  }
};
// No shapeless flag is needed, because this graph is always compiled for an exact input shape.
struct DualKey {
  int32_t group_size;
  int32_t bits;
  uint64_t shape_hash;
  bool shared_rows;
  bool operator==(const DualKey&) const = default;
};
struct DualKeyHash {
  size_t operator()(const DualKey& k) const {
    return key_hash(uint64_t(k.group_size), uint64_t(k.bits), k.shape_hash, uint64_t(k.shared_rows));
  }
};

CompileCache<SplitMlpKey, SplitMlpKeyHash>& get_compiled_qgelu_approx_split_mlp() {
  static auto* cache = new CompileCache<SplitMlpKey, SplitMlpKeyHash>;
  return *cache;
}
CompileCache<DualKey, DualKeyHash>& get_compiled_dual_gate_up_qmm() {
  // Separate from the whole-layer cache: the two graphs differ in inputs and outputs, so an equal
  // configuration must not find the other's closure.
  static auto* cache = new CompileCache<DualKey, DualKeyHash>;
  return *cache;
}

// The gate/up stream pair: gate matmuls on the first, up matmuls on the second.
const std::pair<StreamValue, StreamValue>& dual_gate_up_streams() {
  static std::once_flag once;
  static std::pair<StreamValue, StreamValue>* pair = nullptr;
  // Concurrent first callers wait for one pair; if making it throws, call_once leaves the flag
  // unset and a later call tries again.
  std::call_once(once, [] { pair = new std::pair<StreamValue, StreamValue>(new_gpu_stream_pair()); });
  return *pair;
}

// [x, gate w/s/b, up w/s/b, down w/s/b] -> [down(GELU(gate(x)) × up(x))], all affine.
za::Closure split_mlp_graph(int group_size, int bits, za::QmmRows rows) {
  // Reads ten arrays by position, so the entry's vector must keep the order x, gate, up, down,
  // with weight, scales and biases in each group. Only settings are captured; weights stay inputs,
  // which lets layers of equal configuration share the closure.
  return [group_size, bits, rows](const std::vector<za::Array>& in) -> std::vector<za::Array> {
    za::Array gate = qmm(in.at(0), in.at(1), in.at(2), in.at(3), group_size, bits, "affine", rows);
    za::Array up = qmm(in.at(0), in.at(4), in.at(5), in.at(6), group_size, bits, "affine", rows);
    // GELU is applied to the gate product only, with its constants made in that product's own
    // dtype.
    za::Array h = gelu_mul_with(make_gelu_constants(gate.dtype()), gate, up);
    // The gated product has the same rows as x, so the same rows' relation holds for the down
    // product.
    return {qmm(h, in.at(7), in.at(8), in.at(9), group_size, bits, "affine", rows)};
  };
}

// [x, gate w/s/b, up w/s/b] -> [gate(x), up(x)], affine.
za::Closure dual_gate_up_graph(int group_size, int bits, za::QmmRows rows) {
  return [group_size, bits, rows](const std::vector<za::Array>& in) -> std::vector<za::Array> {
    // Gate must come first: the entry moves result 0 into the gate slot and result 1 into the up
    // slot.
    return {qmm(in.at(0), in.at(1), in.at(2), in.at(3), group_size, bits, "affine", rows),
            qmm(in.at(0), in.at(4), in.at(5), in.at(6), group_size, bits, "affine", rows)};
  };
}

// kSilu picks the activation and also the size check: the SiLU form returns 1 for a group size or
// bit width below 1, the GELU form passes the values on to qmm_rule.
template <bool kSilu>
int dual_qmm_act(mlx_array* out, mlx_array x, mlx_array gate_w, mlx_array gate_scales, mlx_array gate_biases,
                 mlx_array up_w, mlx_array up_scales, mlx_array up_biases, int group_size, int bits, bool shared_rows,
                 mlx_stream s) {
  // Biases are optional here, unlike in the gate/up pair entries below, and reach qmm_rule as an
  // empty optional when absent. Both products are built before out is written. The gate takes the
  // activation and up is the plain factor, so swapping the two changes the result.
  ZO_SHIM_GUARD(1, {
    if (kSilu && (group_size < 1 || bits < 1)) return 1;
    const za::Array& xa = unwrap_ref(x);
    const za::Array& gw = unwrap_ref(gate_w);
    const za::Array& gs = unwrap_ref(gate_scales);
    std::optional<za::Array> gb = opt_array(gate_biases);
    const za::Array& uw = unwrap_ref(up_w);
    const za::Array& us = unwrap_ref(up_scales);
    std::optional<za::Array> ub = opt_array(up_biases);
    check_stream(s);
    za::Array gate = qmm_rule(xa, gw, gs, gb, group_size, bits, rows_of(shared_rows));
    za::Array up = qmm_rule(xa, uw, us, ub, group_size, bits, rows_of(shared_rows));
    set_slot(out, kSilu ? silu_mul_impl(gate, up) : gelu_approx_mul_impl(gate, up));
    return 0;
  })
}

// gate(x), up(x) in affine mode. The runtime runs every stream's work on its one executor in
// dependency order, so the stream-pair route computes the two products one after the other
// and gives exactly the single-stream results.
void dual_affine(mlx_array* out_gate, mlx_array* out_up, mlx_array x, mlx_array gate_w, mlx_array gate_scales,
                 mlx_array gate_biases, mlx_array up_w, mlx_array up_scales, mlx_array up_biases, int group_size,
                 int bits, bool shared_rows) {
  // Callers must have checked that both bias handles are set, as they are unwrapped below as
  // required arrays with no optional form.
  const za::Array& xa = unwrap_ref(x);
  const za::QmmRows rows = rows_of(shared_rows);
  za::Array gate =
      qmm(xa, unwrap_ref(gate_w), unwrap_ref(gate_scales), unwrap_ref(gate_biases), group_size, bits, "affine", rows);
  za::Array up =
      qmm(xa, unwrap_ref(up_w), unwrap_ref(up_scales), unwrap_ref(up_biases), group_size, bits, "affine", rows);
  // Both slots are written after both products exist, so a failure in the up product cannot leave
  // a new gate beside an old up.
  set_slot(out_gate, std::move(gate));
  set_slot(out_up, std::move(up));
}

// consult_switch separates the two public forms: true returns 1 unless the environment variable is
// on, false skips that one test. The other conditions apply to both.
int compiled_dual_gate_up_qmm_body(bool consult_switch, mlx_array* out_gate, mlx_array* out_up, mlx_array x,
                                   mlx_array gate_w, mlx_array gate_scales, mlx_array gate_biases, mlx_array up_w,
                                   mlx_array up_scales, mlx_array up_biases, int group_size, int bits,
                                   bool shared_rows) {
  // A shape such as [1, 1, C] returns 1 because it has a single row, while [1, 2, C] goes on to
  // the cache. The vector holds seven arrays in the order dual_gate_up_graph indexes. The key must
  // carry everything the builder captures, or a cached closure would be reused with the wrong
  // settings.
  ZO_SHIM_GUARD(1, {
    if (consult_switch && !env_flag_truthy("ZO_MLX_COMPILED_DUAL_GATE_UP")) return 1;
    if (group_size < 1 || bits < 1 || gate_biases.ctx == nullptr || up_biases.ctx == nullptr) return 1;
    const za::Array& xa = unwrap_ref(x);
    if (xa.ndim() < 2 || dim(xa, -2) < 2) return 1;  // prefill (multi-row) inputs only
    DualKey key{group_size, bits, shape_hash(xa.shape()), shared_rows};
    const za::Closure& fn = get_compiled_dual_gate_up_qmm().get(
        key, /*shapeless=*/false, [&] { return dual_gate_up_graph(group_size, bits, rows_of(shared_rows)); });
    std::vector<za::Array> in{xa,
                              unwrap_ref(gate_w),
                              unwrap_ref(gate_scales),
                              unwrap_ref(gate_biases),
                              unwrap_ref(up_w),
                              unwrap_ref(up_scales),
                              unwrap_ref(up_biases)};
    auto res = call_compiled(fn, std::move(in), 2);
    if (!res) return 1;
    set_slot(out_gate, std::move((*res)[0]));
    set_slot(out_up, std::move((*res)[1]));
    return 0;
  })
}

}  // namespace

size_t split_mlp_cache_size() { return get_compiled_qgelu_approx_split_mlp().size(); }
size_t dual_gate_up_cache_size() { return get_compiled_dual_gate_up_qmm().size(); }

}  // namespace zo_shim::fused

using namespace zo_shim;
using namespace zo_shim::fused;

// Returns 1 with out unwritten when the switch is off, a size is below 1, a bias is missing or the
// shape is not admitted; the caller must then produce the layer's result by other means.
int zo_mlx_compiled_gelu_approx_split_mlp(mlx_array* out, mlx_array x, mlx_array gate_w, mlx_array gate_scales,
                                          mlx_array gate_biases, mlx_array up_w, mlx_array up_scales,
                                          mlx_array up_biases, mlx_array down_w, mlx_array down_scales,
                                          mlx_array down_biases, int group_size, int bits, bool shared_rows) {
  // A graph is shapeless for a single row, or at group size 64 with 4 bits whatever the row count.
  // At group size 32 and 4 bits, [1, 1, C] is shapeless and [1, 128, C] is not. An input with
  // fewer than two dimensions gets rows 0, so it is not taken for a single row. The key stores
  // hash 0 in the shapeless case, so later lengths find the same closure.
  ZO_SHIM_GUARD(1, {
    if (!compiled_qgelu_mlp_env_enabled()) return 1;
    if (group_size < 1 || bits < 1) return 1;
    if (gate_biases.ctx == nullptr || up_biases.ctx == nullptr || down_biases.ctx == nullptr) return 1;
    const za::Array& xa = unwrap_ref(x);
    const bool multi_dim = xa.ndim() >= 2;
    const int32_t rows = multi_dim ? dim(xa, -2) : 0;
    const bool shapeless = (multi_dim && rows == 1) || (group_size == 64 && bits == 4);
    if (!shapeless) {
      // The narrow switch admits exactly 128 rows at 4 bits with a group size other than 64. At
      // group size 32, 128 rows pass with it, but 127 rows need the broader switch below.
      bool admitted = bits == 4 && group_size != 64 && multi_dim && rows == 128 &&
                      env_flag_truthy("ZO_MLX_COMPILED_QGELU_ZOQ_P128");
      // The broader switch admits any shaped input, and it is read only when the narrow case has
      // not already passed.
      if (!admitted && !env_flag_truthy("ZO_MLX_COMPILED_QGELU_PREFILL_SHAPED")) return 1;
    }
    SplitMlpKey key{group_size, bits, shapeless, shapeless ? 0 : shape_hash(xa.shape()), shared_rows};
    const za::Closure& fn = get_compiled_qgelu_approx_split_mlp().get(
        key, shapeless, [&] { return split_mlp_graph(group_size, bits, rows_of(shared_rows)); });
    std::vector<za::Array> in{xa,
                              unwrap_ref(gate_w),
                              unwrap_ref(gate_scales),
                              unwrap_ref(gate_biases),
                              unwrap_ref(up_w),
                              unwrap_ref(up_scales),
                              unwrap_ref(up_biases),
                              unwrap_ref(down_w),
                              unwrap_ref(down_scales),
                              unwrap_ref(down_biases)};
    auto res = call_compiled(fn, std::move(in), 1);
    if (!res) return 1;
    set_slot(out, std::move((*res)[0]));
    return 0;
  })
}

int zo_mlx_dual_qmm_swiglu(mlx_array* out, mlx_array x, mlx_array gate_w, mlx_array gate_scales, mlx_array gate_biases,
                           mlx_array up_w, mlx_array up_scales, mlx_array up_biases, int group_size, int bits,
                           bool shared_rows, mlx_stream s) {
  // true selects silu_mul_impl and the size check ahead of the products.
  return dual_qmm_act<true>(out, x, gate_w, gate_scales, gate_biases, up_w, up_scales, up_biases, group_size, bits,
                            shared_rows, s);
}

int zo_mlx_dual_qmm_geglu(mlx_array* out, mlx_array x, mlx_array gate_w, mlx_array gate_scales, mlx_array gate_biases,
                          mlx_array up_w, mlx_array up_scales, mlx_array up_biases, int group_size, int bits,
                          bool shared_rows, mlx_stream s) {
  // false selects gelu_approx_mul_impl, with no size check before qmm_rule.
  return dual_qmm_act<false>(out, x, gate_w, gate_scales, gate_biases, up_w, up_scales, up_biases, group_size, bits,
                             shared_rows, s);
}

// The two decode nodes below stand where a Mac runs the model layer's custom Metal decode
// kernels: this runtime has none, and a decode step's quantised products must still run near
// memory bandwidth, which one token's experts and dense block reach only as one node each. Both
// are bit for bit the separate steps, so a decline changes no result (zo_shim_fused.h).
int zo_mlx_moe_decode_experts(mlx_array* out, mlx_array x, mlx_array gate_w, mlx_array gate_scales,
                              mlx_array gate_biases, mlx_array up_w, mlx_array up_scales, mlx_array up_biases,
                              mlx_array down_w, mlx_array down_scales, mlx_array down_biases, mlx_array indices,
                              mlx_array weights, int group_size, int bits, const char* mode, int out_dtype,
                              mlx_stream s) {
  // The support test is asked before the node is built, and a negative answer becomes a return of
  // 1 with out unwritten. A null mode means affine. The stream and the output dtype are checked
  // before the arrays are unwrapped.
  ZO_SHIM_GUARD(1, {
    if (group_size < 1 || bits < 1) return 1;
    check_stream(s);
    const za::Dtype od = check_dtype(out_dtype);
    auto stack = [](mlx_array w, mlx_array sc, mlx_array b) {
      // Missing biases become an empty optional, while weight and scales are unwrapped as required
      // arrays.
      return za::QuantizedStack{unwrap_ref(w), unwrap_ref(sc), opt_array(b)};
    };
    const za::QuantizedStack gate = stack(gate_w, gate_scales, gate_biases);
    const za::QuantizedStack up = stack(up_w, up_scales, up_biases);
    const za::QuantizedStack down = stack(down_w, down_scales, down_biases);
    const za::Array& xa = unwrap_ref(x);
    const za::Array& ia = unwrap_ref(indices);
    const za::Array& wa = unwrap_ref(weights);
    const std::string m = mode != nullptr ? mode : "affine";
    if (!za::moe_decode_experts_supported(xa, gate, up, down, ia, wa, m, od)) return 1;
    set_slot(out, za::moe_decode_experts(xa, gate, up, down, ia, wa, group_size, bits, m, od));
    return 0;
  })
}

int zo_mlx_ffn_decode_block(mlx_array* out, mlx_array residual, mlx_array attn, mlx_array norm_weight, float eps,
                            mlx_array gate_w, mlx_array gate_scales, mlx_array gate_biases, mlx_array up_w,
                            mlx_array up_scales, mlx_array up_biases, mlx_array down_w, mlx_array down_scales,
                            mlx_array down_biases, int group_size, int bits, const char* mode, mlx_stream s) {
  // up_w alone decides whether there is an up matrix: when its handle is null, up stays empty and
  // up_scales and up_biases are not looked at. eps goes only to the node itself, so the support
  // test cannot depend on it.
  ZO_SHIM_GUARD(1, {
    if (group_size < 1 || bits < 1) return 1;
    check_stream(s);
    auto matrix = [](mlx_array w, mlx_array sc, mlx_array b) {
      return za::QuantizedStack{unwrap_ref(w), unwrap_ref(sc), opt_array(b)};
    };
    const za::QuantizedStack gate = matrix(gate_w, gate_scales, gate_biases);
    const za::QuantizedStack down = matrix(down_w, down_scales, down_biases);
    std::optional<za::QuantizedStack> up;
    if (up_w.ctx != nullptr) up = matrix(up_w, up_scales, up_biases);
    const za::Array& ra = unwrap_ref(residual);
    const za::Array& aa = unwrap_ref(attn);
    const za::Array& nw = unwrap_ref(norm_weight);
    const std::string m = mode != nullptr ? mode : "affine";
    if (!za::ffn_decode_block_supported(ra, aa, nw, gate, up, down, m)) return 1;
    set_slot(out, za::ffn_decode_block(ra, aa, nw, eps, gate, up, down, group_size, bits, m));
    return 0;
  })
}

int zo_mlx_dual_affine_qmm(mlx_array* out_gate, mlx_array* out_up, mlx_array x, mlx_array gate_w, mlx_array gate_scales,
                           mlx_array gate_biases, mlx_array up_w, mlx_array up_scales, mlx_array up_biases,
                           int group_size, int bits, bool shared_rows, mlx_stream s) {
  // Any one of three switches opens this entry, but only the dual-stream one changes the route
  // that is noted. With just ZO_MLX_DUAL_AFFINE_QMM on, the route is caller_stream. Both routes
  // reach the same dual_affine call.
  ZO_SHIM_GUARD(1, {
    if (!env_flag_truthy("ZO_MLX_DUAL_AFFINE_QMM") && !env_flag_truthy("ZO_MLX_QWEN_PREFILL_DUAL_AFFINE_QMM") &&
        !dual_stream_gate_up_env_enabled()) {
      return 1;
    }
    if (group_size <= 0 || bits <= 0 || gate_biases.ctx == nullptr || up_biases.ctx == nullptr) return 1;
    check_stream(s);
    if (dual_stream_gate_up_env_enabled()) {
      (void)dual_gate_up_streams();
      // The pair is only brought into being here; dual_affine takes no stream.
      note_route("dual_stream");
    } else {
      note_route("caller_stream");
    }
    dual_affine(out_gate, out_up, x, gate_w, gate_scales, gate_biases, up_w, up_scales, up_biases, group_size, bits,
                shared_rows);
    return 0;
  })
}

int zo_mlx_dual_stream_affine_qmm(mlx_array* out_gate, mlx_array* out_up, mlx_array x, mlx_array gate_w,
                                  mlx_array gate_scales, mlx_array gate_biases, mlx_array up_w, mlx_array up_scales,
                                  mlx_array up_biases, int group_size, int bits, bool shared_rows) {
  // Reads no switch, so calling it is itself the choice of the stream pair. The null test on the
  // biases has to come before dual_affine, which unwraps them as required.
  ZO_SHIM_GUARD(1, {
    if (group_size <= 0 || bits <= 0 || gate_biases.ctx == nullptr || up_biases.ctx == nullptr) return 1;
    (void)dual_gate_up_streams();
    note_route("dual_stream");
    dual_affine(out_gate, out_up, x, gate_w, gate_scales, gate_biases, up_w, up_scales, up_biases, group_size, bits,
                shared_rows);
    return 0;
  })
}

int zo_mlx_dual_affine_qmm_forced(mlx_array* out_gate, mlx_array* out_up, mlx_array x, mlx_array gate_w,
                                  mlx_array gate_scales, mlx_array gate_biases, mlx_array up_w, mlx_array up_scales,
                                  mlx_array up_biases, int group_size, int bits, bool shared_rows, mlx_stream s) {
  // Also reads no switch, and notes caller_stream even when the dual-stream variable is on. Unlike
  // the stream-pair entry, it checks s and does not create the pair.
  ZO_SHIM_GUARD(1, {
    if (group_size <= 0 || bits <= 0 || gate_biases.ctx == nullptr || up_biases.ctx == nullptr) return 1;
    check_stream(s);
    note_route("caller_stream");
    dual_affine(out_gate, out_up, x, gate_w, gate_scales, gate_biases, up_w, up_scales, up_biases, group_size, bits,
                shared_rows);
    return 0;
  })
}

int zo_mlx_compiled_dual_gate_up_qmm(mlx_array* out_gate, mlx_array* out_up, mlx_array x, mlx_array gate_w,
                                     mlx_array gate_scales, mlx_array gate_biases, mlx_array up_w, mlx_array up_scales,
                                     mlx_array up_biases, int group_size, int bits, bool shared_rows) {
  return compiled_dual_gate_up_qmm_body(true, out_gate, out_up, x, gate_w, gate_scales, gate_biases, up_w, up_scales,
                                        up_biases, group_size, bits, shared_rows);
}

int zo_mlx_compiled_dual_gate_up_qmm_forced(mlx_array* out_gate, mlx_array* out_up, mlx_array x, mlx_array gate_w,
                                            mlx_array gate_scales, mlx_array gate_biases, mlx_array up_w,
                                            mlx_array up_scales, mlx_array up_biases, int group_size, int bits,
                                            bool shared_rows) {
  // false skips the variable only; missing biases, sizes below 1 and single-row inputs still
  // return 1.
  return compiled_dual_gate_up_qmm_body(false, out_gate, out_up, x, gate_w, gate_scales, gate_biases, up_w, up_scales,
                                        up_biases, group_size, bits, shared_rows);
}
