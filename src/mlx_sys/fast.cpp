/*
 * Wraps the library's fast normalisation, rope, attention and gated-delta entries as functions on
 * MlxArray. The norm and both rope forms hand run_op an entry name and a lambda that fills the
 * output handle. Attention and gated delta do these steps themselves, because their try_ forms
 * must return a failure as a value: count the operation, install the error handler, take the GPU
 * stream, create output handles, then wrap or free them by the return code. The plain attention
 * functions call the try_ form and make its error fatal, also inside a closure body.
 */
#include "mlx_sys/fast.h"

#include "mlx_sys/op_wrapper.h"

namespace mlx_sys::fast {

using internal::opt_raw;
using internal::run_op;

namespace {
// An absent value travels as 0.0 with a false flag, so the receiver can tell it from a real 0.0.
mlx_optional_float opt_float(std::optional<float> v) { return {v.value_or(0.0f), v.has_value()}; }
// Process-wide mode texts whose addresses are passed across the flat interface.
const char* mask_causal() {
  static const char* text = "causal";
  return text;
}
const char* mask_empty() {
  static const char* text = "";
  return text;
}
}  // namespace

MlxArray rms_norm(const MlxArray& x, const MlxArray* weight, float eps) {
  return run_op("mlx_fast_rms_norm",
                [&](mlx_array* out, mlx_stream s) { return mlx_fast_rms_norm(out, x.raw(), opt_raw(weight), eps, s); });
}

MlxArray rope(const MlxArray& x, int32_t dims, bool traditional, std::optional<float> base, float scale, int32_t offset,
              const MlxArray* freqs) {
  return run_op("mlx_fast_rope", [&](mlx_array* out, mlx_stream s) {
    return mlx_fast_rope(out, x.raw(), dims, traditional, opt_float(base), scale, offset, opt_raw(freqs), s);
  });
}

// Takes the offset as an array instead of an integer. The traditional flag is fixed to false and
// the scale to 1.0, so callers needing other values must use rope.
MlxArray rope_dynamic(const MlxArray& x, int32_t dims, std::optional<float> base, const MlxArray& offset,
                      const MlxArray* freqs) {
  return run_op("mlx_fast_rope_dynamic", [&](mlx_array* out, mlx_stream s) {
    return mlx_fast_rope_dynamic(out, x.raw(), dims, false, opt_float(base), 1.0f, offset.raw(), opt_raw(freqs), s);
  });
}

zo::base::Result<MlxArray> try_scaled_dot_product_attention(const MlxArray& q, const MlxArray& k, const MlxArray& v,
                                                            float scale, const MaskMode& mask, const MlxArray* sinks) {
  // Counted before the installation and the call, so attempts that fail are counted as well.
  op_count::add();
  // The handler must be registered before the entry is called, otherwise its error text would not
  // be recorded for the result below. A refused version gate throws from here, even though this is
  // a try_ form.
  install_recoverable_error_handler();
  mlx_stream s = default_gpu_raw();
  // A causal mask is announced by the mode text alone and an array mask by m alone; with no mask
  // neither carries anything.
  const char* mode = mask.kind == MaskMode::Kind::Causal ? mask_causal() : mask_empty();
  mlx_array m = mask.kind == MaskMode::Kind::Array ? opt_raw(mask.array) : mlx_array{nullptr};
  mlx_array out = mlx_array_new();
  if (mlx_fast_scaled_dot_product_attention(&out, q.raw(), k.raw(), v.raw(), scale, mode, m, opt_raw(sinks), false,
                                            s) == 0) {
    // The MlxArray takes over the handle. On failure nobody does, which is why it is freed by hand
    // below.
    return MlxArray(out);
  }
  mlx_array_free(out);
  return zo::base::err(last_error_message("mlx_fast_scaled_dot_product_attention"));
}

namespace {
// fatal does not return, so the value is moved out only when there is one.
MlxArray or_fatal(zo::base::Result<MlxArray> r) {
  if (!r.ok()) fatal(r.error());
  return std::move(r).value();
}
}  // namespace

MlxArray scaled_dot_product_attention(const MlxArray& q, const MlxArray& k, const MlxArray& v, float scale,
                                      bool causal) {
  return or_fatal(
      try_scaled_dot_product_attention(q, k, v, scale, causal ? MaskMode::causal() : MaskMode::none(), nullptr));
}

MlxArray scaled_dot_product_attention_with_mask(const MlxArray& q, const MlxArray& k, const MlxArray& v, float scale,
                                                const MaskMode& mask) {
  return or_fatal(try_scaled_dot_product_attention(q, k, v, scale, mask, nullptr));
}

MlxArray scaled_dot_product_attention_with_mask_and_sinks(const MlxArray& q, const MlxArray& k, const MlxArray& v,
                                                          float scale, const MaskMode& mask, const MlxArray* sinks) {
  return or_fatal(try_scaled_dot_product_attention(q, k, v, scale, mask, sinks));
}

namespace {

// The argument checks of the gated-delta bindings: the error text, or empty.
std::string gated_delta_argument_error(const MlxArray& q, const MlxArray& k, const MlxArray& v, const MlxArray& g,
                                       const MlxArray& beta, const MlxArray& state) {
  auto qs = q.shape();
  auto vs = v.shape();
  // This check must come first: the indexing below needs four axes, and hv % hk is undefined if hk
  // is zero.
  auto positive4 = [](const std::vector<int32_t>& s) {
    if (s.size() != 4) return false;
    for (int32_t d : s) {
      if (d < 1) return false;
    }
    return true;
  };
  if (!positive4(qs) || !positive4(vs)) return "gated_delta_update requires positive rank-four Q/K/V shapes";
  const int32_t b = qs[0], t = qs[1], hk = qs[2], dk = qs[3], hv = vs[2], dv = vs[3];
  // k must equal q in every axis, and the value heads must be a multiple of the key heads. For q
  // {1, 4, 2, 64} and v {1, 4, 6, 128}, 6 % 2 is 0, g and beta must be {1, 4, 6}, and state {1, 6,
  // 128, 64}.
  bool ok = k.shape() == qs && vs[0] == b && vs[1] == t && hv % hk == 0 &&
            g.shape() == std::vector<int32_t>{b, t, hv} && beta.shape() == std::vector<int32_t>{b, t, hv} &&
            state.shape() == std::vector<int32_t>{b, hv, dv, dk};
  if (!ok) return "gated_delta_update has incompatible tensor shapes";
  // Types are checked last, so an array wrong in both shape and type is reported for its shape.
  for (const MlxArray* a : {&q, &k, &v, &g, &beta, &state}) {
    if (a->dtype() != MlxDtype::Float32) return "gated_delta_update binding requires float32 tensors";
  }
  return {};
}

// One gated-delta call through the shim; the tape slot stays empty unless asked for.
zo::base::Result<GatedDeltaWithTape> run_gated_delta(const MlxArray& q, const MlxArray& k, const MlxArray& v,
                                                     const MlxArray& g, const MlxArray& beta, const MlxArray& state,
                                                     bool with_tape) {
  // Returns before counting and before the library is involved, so refused arguments change
  // neither the operation count nor the stored error text.
  if (std::string e = gated_delta_argument_error(q, k, v, g, beta, state); !e.empty()) return zo::base::err(e);
  op_count::add();
  install_recoverable_error_handler();
  mlx_stream s = default_gpu_raw();
  // All three handles are created in both modes, so each path below has to free each one or hand
  // it to an MlxArray.
  mlx_array out = mlx_array_new(), new_state = mlx_array_new(), tape = mlx_array_new();
  const char* entry = with_tape ? "zo_mlx_gated_delta_update_tape" : "zo_mlx_gated_delta_update";
  const int rc = with_tape ? zo_mlx_gated_delta_update_tape(&out, &new_state, &tape, q.raw(), k.raw(), v.raw(), g.raw(),
                                                            beta.raw(), state.raw(), s)
                           : zo_mlx_gated_delta_update(&out, &new_state, q.raw(), k.raw(), v.raw(), g.raw(), beta.raw(),
                                                       state.raw(), s);
  if (rc != 0) {
    mlx_array_free(out);
    mlx_array_free(new_state);
    mlx_array_free(tape);
    return zo::base::err(last_error_message(entry));
  }
  GatedDeltaWithTape r{MlxArray(out), MlxArray(new_state), {}};
  if (with_tape) {
    // The tape is handed over only if it was requested; otherwise its unused handle is freed and
    // r.tape stays empty.
    r.tape = MlxArray(tape);
  } else {
    mlx_array_free(tape);
  }
  return r;
}

}  // namespace

zo::base::Result<std::pair<MlxArray, MlxArray>> try_gated_delta_update(const MlxArray& q, const MlxArray& k,
                                                                       const MlxArray& v, const MlxArray& g,
                                                                       const MlxArray& beta, const MlxArray& state) {
  // An error goes straight back to the caller; otherwise the output and the state are moved out
  // and the empty tape is dropped.
  ZO_TRY(GatedDeltaWithTape r, run_gated_delta(q, k, v, g, beta, state, false));
  return std::make_pair(std::move(r.y), std::move(r.state));
}

zo::base::Result<GatedDeltaWithTape> try_gated_delta_update_with_tape(const MlxArray& q, const MlxArray& k,
                                                                      const MlxArray& v, const MlxArray& g,
                                                                      const MlxArray& beta, const MlxArray& state) {
  return run_gated_delta(q, k, v, g, beta, state, true);
}

}  // namespace mlx_sys::fast
