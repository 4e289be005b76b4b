#include "array/fast.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <vector>

#include "array/elem_bridge.h"
#include "array/kernels/attention.h"
#include "array/kernels/attention_fast.h"
#include "array/kernels/elementwise_fast.h"
#include "array/kernels/gated_delta.h"
#include "array/kernels/norm.h"
#include "array/kernels/rope.h"
#include "array/kernels/utils.h"
#include "array/ops.h"
#include "array/ops_internal.h"
#include "array/primitive.h"
#include "array/primitives.h"
#include "array/thread_pool.h"
#include "array/trace.h"

namespace zo::array::fast {

namespace {

using detail::elem_of;

using detail::fail;

// ---- normalisation -------------------------------------------------------------------------

class Norm : public Primitive {
 public:
  Norm(bool centred, float eps, bool has_weight, bool has_bias)
      : centred_(centred), eps_(eps), has_weight_(has_weight), has_bias_(has_bias) {}
  const char* name() const override { return centred_ ? "LayerNorm" : "RMSNorm"; }
  bool dense_row_major_output() const override { return true; }

  // inputs: x (row-contiguous), [weight], [bias] (1-D, any stride)
  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array& y = out[0];
    y.set_data_new();
    if (y.size() == 0) return;
    const Array& x = in[0];
    kernels::NormArgs p;
    p.x = x.raw_data();
    p.x_elem = elem_of(x.dtype());
    p.D = x.shape(-1);
    p.x_row_stride = p.D;
    size_t k = 1;
    if (has_weight_) {
      p.weight = in[k].raw_data();
      p.w_elem = elem_of(in[k].dtype());
      p.w_stride = in[k].strides(0);
      ++k;
    }
    if (has_bias_) {
      p.bias = in[k].raw_data();
      p.b_elem = elem_of(in[k].dtype());
      p.b_stride = in[k].strides(0);
    }
    p.eps = eps_;
    p.y = y.raw_data();
    p.y_elem = elem_of(y.dtype());
    const int64_t rows = int64_t(x.size()) / p.D;
    const bool centred = centred_;
    parallel_for(rows, p.D * 4,
                 [&](int64_t b, int64_t e) { centred ? kernels::layer_norm(p, b, e) : kernels::rms_norm(p, b, e); });
  }

 private:
  bool centred_;
  float eps_;
  bool has_weight_, has_bias_;
};

Array norm(const char* op, bool centred, const Array& x, const std::optional<Array>& weight,
           const std::optional<Array>& bias, float eps) {
  detail::check_kernel_float(x, op, "x");
  if (x.ndim() == 0) fail(op, "Input must have at least 1 dimension but has 0.");
  Dtype out = x.dtype();
  std::vector<Array> inputs = {contiguous(x)};
  for (const auto* opt : {&weight, &bias}) {
    if (!opt->has_value()) continue;
    const Array& w = **opt;
    detail::check_kernel_float(w, op, opt == &weight ? "weight" : "bias");
    if (w.ndim() != 1 || w.shape(0) != x.shape(-1))
      fail(op, std::string(opt == &weight ? "weight" : "bias") +
                   " must have one dimension equal to the last dimension of x " + shape_text(x.shape()) +
                   " but has shape " + shape_text(w.shape()) + ".");
    out = promote_types(out, w.dtype());
    inputs.push_back(w);
  }
  return Array(x.shape(), out, std::make_shared<Norm>(centred, eps, weight.has_value(), bias.has_value()),
               std::move(inputs));
}

// ---- rotary embedding ----------------------------------------------------------------------

class Rope : public Primitive {
 public:
  Rope(int dims, bool traditional, float base, float scale, int offset, bool offset_array, bool has_freqs)
      : dims_(dims),
        traditional_(traditional),
        base_(base),
        scale_(scale),
        offset_(offset),
        offset_array_(offset_array),
        has_freqs_(has_freqs) {}
  const char* name() const override { return "RoPE"; }
  bool dense_row_major_output() const override { return true; }

  // inputs: x (row-contiguous), [offset int32 (contiguous)], [freqs float32 (contiguous)]
  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array& y = out[0];
    y.set_data_new();
    if (y.size() == 0) return;
    const Array& x = in[0];
    kernels::RopeArgs p;
    p.x = x.raw_data();
    p.elem = elem_of(x.dtype());
    p.B = x.shape(0);
    p.S = x.shape(-2);
    p.D = x.shape(-1);
    p.H = int64_t(x.size()) / (p.B * p.S * p.D);
    p.dims = dims_;
    p.traditional = traditional_;
    p.base = base_;
    p.scale = scale_;
    size_t k = 1;
    if (offset_array_) {
      p.offsets = in[k].data<int32_t>();
      p.n_offsets = int64_t(in[k].size());
      ++k;
    } else {
      p.offsets = &offset_;
    }
    if (has_freqs_) p.freqs = in[k].data<float>();
    p.y = y.raw_data();
    // Cost per row: the bytes read and written are few next to the arithmetic (and the table
    // copy of a row's position), so the many rows of a batched decode step's queries and keys
    // split over the pool, while one decode row's heads stay on the caller.
    parallel_for(p.B * p.H * p.S, p.D * 16, [&](int64_t b, int64_t e) { kernels::rope(p, b, e); });
  }

 private:
  int dims_;
  bool traditional_;
  float base_, scale_;
  int32_t offset_;
  bool offset_array_, has_freqs_;
};

Array rope_impl(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
                const Array* offset_array, const std::optional<Array>& freqs) {
  const char* op = "rope";
  detail::check_kernel_float(x, op, "x");
  if (x.ndim() < 3) fail(op, "Input must have at least 3 dimensions but has " + std::to_string(x.ndim()) + ".");
  if (dims <= 0 || dims % 2 != 0 || dims > x.shape(-1))
    fail(op, "dims must be positive, even and at most the last dimension " + std::to_string(x.shape(-1)) + " but is " +
                 std::to_string(dims) + ".");
  std::vector<Array> inputs = {contiguous(x)};
  if (offset_array) {
    const Array& o = *offset_array;
    if (!is_integer(o.dtype())) fail(op, "offset must be an integer array.");
    if (o.size() != 1 && !(o.ndim() == 1 && o.shape(0) == x.shape(0)))
      fail(op, "offset must have shape (1) or (" + std::to_string(x.shape(0)) + ") but has shape " +
                   shape_text(o.shape()) + ".");
    inputs.push_back(contiguous(astype(o.ndim() == 1 ? o : reshape(o, {1}), Dtype::Int32)));
  }
  if (freqs) {
    const Array& f = *freqs;
    if (f.ndim() != 1 || f.shape(0) != dims / 2)
      fail(op, "freqs must be one-dimensional with dims / 2 = " + std::to_string(dims / 2) + " entries but has shape " +
                   shape_text(f.shape()) + ".");
    if (!is_floating(f.dtype())) fail(op, "freqs must be a floating point array.");
    inputs.push_back(contiguous(astype(f, Dtype::Float32)));
  }
  // A frequency table wins over a base; with neither the base is 10000.
  return Array(x.shape(), x.dtype(),
               std::make_shared<Rope>(dims, traditional, base.value_or(10000.0f), scale, offset,
                                      offset_array != nullptr, freqs.has_value()),
               std::move(inputs));
}

// ---- SwiGLU activation -----------------------------------------------------------------------

// Computes `prim` on evaluated inputs at once (inside a kernel): the array it returns is
// evaluated.
Array run_now(std::shared_ptr<Primitive> prim, const Shape& shape, Dtype dtype, std::vector<Array> inputs) {
  Array out(shape, dtype, prim, inputs);
  std::vector<Array> outs = {out};
  prim->eval_cpu(inputs, outs);
  outs[0].detach();
  return outs[0];
}

// inputs: gate, up (one shape; float32 or bfloat16, the output's type, or float32 inputs of a
// bfloat16 output: those are rounded to bfloat16 as they are read, the bits a cast would give).
// Rows of contiguous values (a dense array, or the halves of a packed gate/up product) go
// through the same SIMD sigmoid and products as the Unary and Binary kernels run on such rows
// (silu_mul_dense_fast); other layouts run those kernels themselves. Every value depends on its
// own gate and up only.
class SiluMul : public Primitive {
 public:
  const char* name() const override { return "SiluMul"; }
  bool dense_row_major_output() const override { return true; }

  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array& y = out[0];
    // A float32 input of a bfloat16 result, cast as AsType would cast it.
    auto cast = [&](const Array& a) {
      return a.dtype() == y.dtype() ? a : run_now(std::make_shared<AsType>(), a.shape(), y.dtype(), {a});
    };
    int64_t sg = 0, su = 0;
    if (!kernels::is_strided_rows(in[0], sg) || !kernels::is_strided_rows(in[1], su)) {
      const Array g = cast(in[0]), u = cast(in[1]);
      const Array s = run_now(std::make_shared<Unary>(UnaryOp::Sigmoid), g.shape(), g.dtype(), {g});
      const Array gs = run_now(std::make_shared<Binary>(BinaryOp::Multiply), g.shape(), g.dtype(), {g, s});
      std::vector<Array> outs = {y};
      Binary(BinaryOp::Multiply).eval_cpu({gs, u}, outs);
      return;
    }
    const Array& g = in[0];
    const Array& u = in[1];
    y.set_data_new();
    if (y.size() == 0) return;
    const Dtype e = elem_of(y.dtype()), ge = elem_of(g.dtype()), ue = elem_of(u.dtype());
    const bool same = ge == e && ue == e;
    const int64_t item = int64_t(y.itemsize()), cols = y.shape(-1);
    const int64_t g_item = int64_t(g.itemsize()), u_item = int64_t(u.itemsize());
    const auto* gp = static_cast<const char*>(g.raw_data());
    const auto* up = static_cast<const char*>(u.raw_data());
    auto* yp = static_cast<char*>(y.raw_data());
    // The pool cost of the sigmoid (its exp and division weigh about 16 values streamed) and
    // of the two products: a decode step's row of a few thousand values goes to a few threads.
    parallel_for(int64_t(y.size()), 22 * item, [&](int64_t i0, int64_t i1) {
      // The part of each row in [i0, i1).
      for (int64_t i = i0; i < i1;) {
        const int64_t r = i / cols, c = i % cols, n = std::min(cols - c, i1 - i);
        const char* gr = gp + (r * sg + c) * g_item;
        const char* ur = up + (r * su + c) * u_item;
        if (same) {
          kernels::silu_mul_dense_fast(e, gr, ur, yp + i * item, n);
        } else {
          kernels::silu_mul_bf16_fast(ge, gr, ue, ur, yp + i * item, n);
        }
        i += n;
      }
    });
  }
};

// A bfloat16 gate or up that is a pending cast of a float32 array of its shape (a product's
// float32 output) is read through: SiluMul rounds the float32 values as it reads them, with
// the bits the cast gives, and the cast's own pass over memory is left out (it still runs if
// anything else needs its result).
Array read_through_cast(const Array& a) {
  const Array* in = detail::pending_cast_input(a, Dtype::Float32, Dtype::Bfloat16);
  return in != nullptr && in->shape() == a.shape() ? *in : a;
}

// ---- attention -----------------------------------------------------------------------------

// A row-major copy of the 4-d array `a` in `buf`; *ptr and st describe it.
void plain_rows(const Array& a, std::vector<char>& buf, const void** ptr, int64_t* st) {
  buf.resize(a.nbytes());
  const Strides dst = row_major_strides(a.shape());
  kernels::copy_strided(static_cast<const char*>(a.raw_data()), a.strides(), buf.data(), dst, a.shape(), a.itemsize());
  *ptr = buf.data();
  for (int d = 0; d < 4; ++d) st[d] = dst[size_t(d)];
}

class Attention : public Primitive {
 public:
  Attention(float scale, kernels::MaskKind mask, bool has_sinks) : scale_(scale), mask_(mask), has_sinks_(has_sinks) {}
  const char* name() const override { return "ScaledDotProductAttention"; }
  bool dense_row_major_output() const override { return true; }

  // inputs: q, k, v (any strides), [mask broadcast to [B, Hq, S, L]], [sinks [Hq]]
  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array& o = out[0];
    o.set_data_new();
    if (o.size() == 0) return;
    kernels::AttentionArgs p;
    auto bind = [](const Array& a, const void** ptr, Dtype* e, int64_t* st) {
      *ptr = a.raw_data();
      *e = elem_of(a.dtype());
      for (int d = 0; d < 4; ++d) st[d] = a.strides(d);
    };
    bind(in[0], &p.q, &p.q_elem, p.q_strides);
    bind(in[1], &p.k, &p.k_elem, p.k_strides);
    bind(in[2], &p.v, &p.v_elem, p.v_strides);
    p.B = in[0].shape(0);
    p.Hq = in[0].shape(1);
    p.S = in[0].shape(2);
    p.D = in[0].shape(3);
    p.Hkv = in[1].shape(1);
    p.L = in[1].shape(2);
    p.Dv = in[2].shape(3);
    p.scale = scale_;
    p.mask = mask_;
    size_t k = 3;
    if (mask_ == kernels::MaskKind::boolean || mask_ == kernels::MaskKind::additive) {
      const Array& m = in[k++];
      p.mask_data = m.raw_data();
      p.mask_elem = elem_of(m.dtype());
      for (int d = 0; d < 4; ++d) p.mask_strides[d] = m.strides(d);
    }
    if (has_sinks_) {
      p.sinks = in[k].raw_data();
      p.sinks_elem = elem_of(in[k].dtype());
      p.sinks_stride = in[k].strides(0);
    }
    p.out = o.raw_data();
    p.out_elem = elem_of(o.dtype());
    // The SIMD kernel reads keys and values whose head dimension is contiguous: others are
    // copied into plain rows first (an exact copy), so a row's result does not depend on how
    // its keys and values are laid out, nor on their float type (read as float32 either way).
    std::vector<char> k_rows, v_rows;
    if (!kernels::attention_fast_supported(p)) {
      if (p.k_strides[3] != 1) plain_rows(in[1], k_rows, &p.k, p.k_strides);
      if (p.v_strides[3] != 1) plain_rows(in[2], v_rows, &p.v, p.v_strides);
    }
    const int64_t rows = p.B * p.Hq * p.S;
    if (kernels::attention_fast_supported(p)) {
      kernels::attention_parallel(p);
    } else {
      parallel_for(rows, p.L * (p.D + p.Dv) * 2, [&](int64_t b, int64_t e) { kernels::attention(p, b, e); });
    }
  }

 private:
  float scale_;
  kernels::MaskKind mask_;
  bool has_sinks_;
};

Array sdpa(const Array& q, const Array& k, const Array& v, float scale, const std::string& mode,
           const std::optional<Array>& mask, const std::optional<Array>& sinks) {
  const char* op = "scaled_dot_product_attention";
  detail::check_kernel_float(q, op, "queries");
  detail::check_kernel_float(k, op, "keys");
  detail::check_kernel_float(v, op, "values");
  if (q.ndim() != 4 || k.ndim() != 4 || v.ndim() != 4)
    fail(op, "queries, keys and values must have 4 dimensions but have shapes " + shape_text(q.shape()) + ", " +
                 shape_text(k.shape()) + " and " + shape_text(v.shape()) + ".");
  const int B = q.shape(0), Hq = q.shape(1), S = q.shape(2), D = q.shape(3);
  const int Hkv = k.shape(1), L = k.shape(2);
  if (k.shape(3) != D)
    fail(op, "The query head dimension " + std::to_string(D) + " does not match the key head dimension " +
                 std::to_string(k.shape(3)) + ".");
  if (k.shape(0) != B || v.shape(0) != B) fail(op, "queries, keys and values must have the same batch size.");
  if (v.shape(1) != Hkv || v.shape(2) != L)
    fail(op, "keys " + shape_text(k.shape()) + " and values " + shape_text(v.shape()) +
                 " must have the same number of heads and length.");
  if (Hkv == 0 || Hq % Hkv != 0)
    fail(op, "The number of query heads " + std::to_string(Hq) +
                 " must be a multiple of the number of key/value heads " + std::to_string(Hkv) + ".");
  std::vector<Array> inputs = {q, k, v};
  kernels::MaskKind kind = kernels::MaskKind::none;
  if (mode == "causal") {
    if (mask) fail(op, "A mask array cannot be combined with the \"causal\" mask mode.");
    kind = kernels::MaskKind::causal;
  } else if (!mode.empty()) {
    fail(op, "Invalid mask mode \"" + mode + "\"; expected \"causal\" or \"\".");
  } else if (mask) {
    const Array& m = *mask;
    const Shape target = {B, Hq, S, L};
    bool fits = m.ndim() <= 4;
    for (int d = 1; fits && d <= m.ndim(); ++d) fits = m.shape(-d) == 1 || m.shape(-d) == target[4 - d];
    if (!fits)
      fail(op, "The mask with shape " + shape_text(m.shape()) + " cannot be broadcast to " + shape_text(target) + ".");
    if (m.dtype() == Dtype::Bool) {
      kind = kernels::MaskKind::boolean;
      inputs.push_back(broadcast_to(m, target));
    } else if (detail::is_kernel_float(m.dtype())) {
      kind = kernels::MaskKind::additive;
      inputs.push_back(broadcast_to(m, target));
    } else {
      fail(op, "The mask must be a boolean or floating point array but has dtype " +
                   std::string(dtype_short_name(m.dtype())) + ".");
    }
  }
  if (sinks) {
    const Array& s = *sinks;
    detail::check_kernel_float(s, op, "sinks");
    if (s.ndim() != 1 || s.shape(0) != Hq)
      fail(op, "sinks must have shape (" + std::to_string(Hq) + ") but has shape " + shape_text(s.shape()) + ".");
    inputs.push_back(s);
  }
  const Dtype out = promote_types(promote_types(q.dtype(), k.dtype()), v.dtype());
  return Array({B, Hq, S, v.shape(3)}, out, std::make_shared<Attention>(scale, kind, sinks.has_value()),
               std::move(inputs));
}

// ---- gated delta ---------------------------------------------------------------------------

class GatedDelta : public Primitive {
 public:
  const char* name() const override { return "GatedDeltaUpdate"; }

  // inputs: q, k, v, g, beta, state (float32, row-contiguous); outputs: y, state
  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    out[0].set_data_new();
    out[1].set_data_new();
    kernels::GatedDeltaArgs a;
    a.q = in[0].data<float>();
    a.k = in[1].data<float>();
    a.v = in[2].data<float>();
    a.g = in[3].data<float>();
    a.beta = in[4].data<float>();
    a.state = in[5].data<float>();
    a.B = in[0].shape(0);
    a.T = in[0].shape(1);
    a.Hk = in[0].shape(2);
    a.Dk = in[0].shape(3);
    a.Hv = in[2].shape(2);
    a.Dv = in[2].shape(3);
    a.y = out[0].data<float>();
    a.state_out = out[1].data<float>();
    if (out.size() > 2) {
      out[2].set_data_new();
      a.tape = out[2].data<float>();
    }
    if (out[1].size() == 0) return;
    parallel_for(a.B * a.Hv, a.T * a.Dv * a.Dk * 8,
                 [&](int64_t b, int64_t e) { kernels::gated_delta_update(a, b, e); });
  }
};

// (y, state[, tape]) after checking the shapes and types.
std::vector<Array> gated_delta_outputs(const Array& q, const Array& k, const Array& v, const Array& g,
                                       const Array& beta, const Array& state, bool tape) {
  const char* op = "gated_delta_update";
  if (q.ndim() != 4 || v.ndim() != 4) fail(op, "q and v must have 4 dimensions.");
  const int B = q.shape(0), T = q.shape(1), Hk = q.shape(2), Dk = q.shape(3);
  const int Hv = v.shape(2), Dv = v.shape(3);
  if (k.shape() != q.shape() || v.shape(0) != B || v.shape(1) != T || Hk == 0 || Hv % Hk != 0 ||
      g.shape() != Shape{B, T, Hv} || beta.shape() != Shape{B, T, Hv} || state.shape() != Shape{B, Hv, Dv, Dk})
    fail(op, "Incompatible shapes: q " + shape_text(q.shape()) + ", k " + shape_text(k.shape()) + ", v " +
                 shape_text(v.shape()) + ", g " + shape_text(g.shape()) + ", beta " + shape_text(beta.shape()) +
                 ", state " + shape_text(state.shape()) + ".");
  for (const Array* a : {&q, &k, &v, &g, &beta, &state})
    if (a->dtype() != Dtype::Float32) fail(op, "All inputs must be float32.");
  std::vector<Shape> shapes{v.shape(), state.shape()};
  std::vector<Dtype> dtypes{Dtype::Float32, Dtype::Float32};
  if (tape) {
    shapes.push_back(v.shape());
    dtypes.push_back(Dtype::Float32);
  }
  return Array::make_arrays(
      shapes, dtypes, std::make_shared<GatedDelta>(),
      {contiguous(q), contiguous(k), contiguous(v), contiguous(g), contiguous(beta), contiguous(state)});
}

}  // namespace

Array rms_norm(const Array& x, const std::optional<Array>& weight, float eps) {
  return norm("rms_norm", false, x, weight, std::nullopt, eps);
}

Array layer_norm(const Array& x, const std::optional<Array>& weight, const std::optional<Array>& bias, float eps) {
  return norm("layer_norm", true, x, weight, bias, eps);
}

Array silu_mul(const Array& gate, const Array& up) {
  const Dtype t = gate.dtype();
  if (gate.shape() == up.shape() && up.dtype() == t && (t == Dtype::Float32 || t == Dtype::Bfloat16) &&
      kernels::elementwise_fast_available())
    return Array(gate.shape(), t, std::make_shared<SiluMul>(), {read_through_cast(gate), read_through_cast(up)});
  return multiply(multiply(gate, sigmoid(gate)), up);
}

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, int offset,
           const std::optional<Array>& freqs) {
  return rope_impl(x, dims, traditional, base, scale, offset, nullptr, freqs);
}

Array rope(const Array& x, int dims, bool traditional, std::optional<float> base, float scale, const Array& offset,
           const std::optional<Array>& freqs) {
  return rope_impl(x, dims, traditional, base, scale, 0, &offset, freqs);
}

Array scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                   const std::string& mask_mode, const std::optional<Array>& mask,
                                   const std::optional<Array>& sinks) {
  return sdpa(q, k, v, scale, mask_mode, mask, sinks);
}

base::Result<Array> try_scaled_dot_product_attention(const Array& q, const Array& k, const Array& v, float scale,
                                                     const std::string& mask_mode, const std::optional<Array>& mask,
                                                     const std::optional<Array>& sinks) {
  try {
    return sdpa(q, k, v, scale, mask_mode, mask, sinks);
  } catch (const std::exception& e) {
    return base::err(std::string(e.what()));
  }
}

std::pair<Array, Array> gated_delta_update(const Array& q, const Array& k, const Array& v, const Array& g,
                                           const Array& beta, const Array& state) {
  std::vector<Array> outs = gated_delta_outputs(q, k, v, g, beta, state, false);
  return {outs[0], outs[1]};
}

std::vector<Array> gated_delta_update_with_tape(const Array& q, const Array& k, const Array& v, const Array& g,
                                                const Array& beta, const Array& state) {
  return gated_delta_outputs(q, k, v, g, beta, state, true);
}

}  // namespace zo::array::fast
