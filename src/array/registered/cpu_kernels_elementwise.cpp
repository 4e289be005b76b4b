// Element-wise layer kernels: the scalar add-multiply, the tanh-GELU product, the packed
// gated activations (one primitive evaluates these four) and the experts' fused gate/up split or
// activation read through an order of the pairs. Each output element depends only on its own
// inputs, so work is split in element blocks.
#include <cmath>
#include <memory>

#include "array/elem_bridge.h"
#include "array/kernels/scalar_io.h"
#include "array/primitive.h"
#include "array/registered/cpu_kernels.h"
#include "array/registered/cpu_kernels_internal.h"
#include "array/thread_pool.h"

namespace zo::array::registered::internal {
namespace {

enum class Kind { kAddMulScalar, kGeluMul, kPackedSwiglu, kPackedGeglu };

// The tanh-GELU chain of the Gemma kernels: the clamped gate and every intermediate are rounded
// to the storage type E after each step (as op-by-op evaluation in E would store them), the
// final product is taken in float, and outside [-10, 10] the result saturates to g * v or 0.
template <Dtype E>
inline float gelu_mul_chain(float g, float v) {
  using kernels::round_to;
  const float gc = round_to<E>(std::fmin(std::fmax(g, -10.0f), 10.0f));
  const float half_c = round_to<E>(0.5f), one = round_to<E>(1.0f);
  const float k0 = round_to<E>(0.7978846f), k1 = round_to<E>(0.044715f);
  const float g2 = round_to<E>(gc * gc);
  const float g3 = round_to<E>(g2 * gc);
  const float cubic = round_to<E>(k1 * g3);
  const float inner = round_to<E>(gc + cubic);
  const float scaled = round_to<E>(k0 * inner);
  const float t = round_to<E>(std::tanh(scaled));
  const float onept = round_to<E>(one + t);
  const float half = round_to<E>(half_c * gc);
  const float act = round_to<E>(half * onept);
  float prod = act * v;
  prod = g > 10.0f ? g * v : prod;
  prod = g < -10.0f ? 0.0f : prod;
  return prod;
}

class LayerElementwise : public Primitive {
 public:
  LayerElementwise(Kind kind, int64_t hidden) : kind_(kind), hidden_(hidden) {}
  const char* name() const override { return "LayerElementwise"; }

  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override {
    Array& out = outputs[0];
    out.set_data_new();
    const Dtype e = detail::elem_of(out.dtype());
    kernels::dispatch_elem(e, [&](auto tag) { run<decltype(tag)::value>(inputs, out); });
  }

 private:
  template <Dtype E>
  void run(const std::vector<Array>& in, Array& out) {
    using kernels::load;
    using kernels::round_to;
    using kernels::store;
    const int64_t n = static_cast<int64_t>(out.size());
    void* y = out.raw_data();
    switch (kind_) {
      case Kind::kAddMulScalar: {
        const void* a = in[0].raw_data();
        const void* b = in[1].raw_data();
        const float s = load<E>(in[2].raw_data(), 0);
        parallel_for(n, 8, [&](int64_t i0, int64_t i1) {
          for (int64_t i = i0; i < i1; ++i) store<E>(y, i, round_to<E>(load<E>(a, i) + load<E>(b, i)) * s);
        });
        break;
      }
      case Kind::kGeluMul: {
        const void* g = in[0].raw_data();
        const void* v = in[1].raw_data();
        parallel_for(n, 8, [&](int64_t i0, int64_t i1) {
          for (int64_t i = i0; i < i1; ++i) store<E>(y, i, gelu_mul_chain<E>(load<E>(g, i), load<E>(v, i)));
        });
        break;
      }
      case Kind::kPackedSwiglu:
      case Kind::kPackedGeglu: {
        const void* gu = in[0].raw_data();
        const int64_t h = hidden_;
        const bool geglu = kind_ == Kind::kPackedGeglu;
        parallel_for(n, 8, [&](int64_t i0, int64_t i1) {
          for (int64_t i = i0; i < i1; ++i) {
            const int64_t gi = (i / h) * 2 * h + i % h;
            const float g = load<E>(gu, gi), u = load<E>(gu, gi + h);
            store<E>(y, i, geglu ? gelu_mul_chain<E>(g, u) : (g / (1.0f + std::exp(-g))) * u);
          }
        });
        break;
      }
    }
  }

  Kind kind_;
  int64_t hidden_;
};

// out[pair, h] for pair < k, h < I from gate_up [.., P, 2I] of one token: the pair's row is
// s = inv_order[pair], its gate gate_up[s, h] and its up gate_up[s, I + h]. The split kernel
// writes gate and up as they are (two outputs); the activation kernel writes the tanh-GELU
// product, rounded to gate_up's type T as the unfused chain stores it, in the output type. A
// row number outside gate_up reads as gate and up of zero, never out of bounds.
class MoeFusedUnsort : public Primitive {
 public:
  MoeFusedUnsort(bool geglu, int64_t hidden) : geglu_(geglu), hidden_(hidden) {}
  const char* name() const override { return "MoeFusedUnsort"; }

  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    for (Array& o : out) o.set_data_new();
    const int64_t n = static_cast<int64_t>(out[0].size());
    if (n == 0) return;
    const int64_t h = hidden_;
    const int64_t rows = static_cast<int64_t>(in[0].size()) / (2 * h);
    const uint32_t* order = in[1].data<uint32_t>();
    const void* gu = in[0].raw_data();
    using detail::elem_of;
    const Dtype te = elem_of(in[0].dtype()), oe = elem_of(out[0].dtype());
    kernels::dispatch_elem(te, [&](auto ttag) {
      constexpr Dtype T = decltype(ttag)::value;
      kernels::dispatch_elem(oe, [&](auto otag) {
        constexpr Dtype O = decltype(otag)::value;
        using kernels::load;
        using kernels::round_to;
        using kernels::store;
        void* y0 = out[0].raw_data();
        void* y1 = out.size() > 1 ? out[1].raw_data() : nullptr;
        parallel_for(n, 8, [&](int64_t i0, int64_t i1) {
          for (int64_t i = i0; i < i1; ++i) {
            const int64_t s = order[i / h], c = i % h;
            const bool inside = s < rows;
            const float g = inside ? load<T>(gu, s * 2 * h + c) : 0.0f;
            const float u = inside ? load<T>(gu, s * 2 * h + h + c) : 0.0f;
            if (!geglu_) {
              store<O>(y0, i, g);
              store<O>(y1, i, u);
              continue;
            }
            // Inside [-10, 10] the chain's product is rounded to T; outside it saturates.
            const float p = gelu_mul_chain<T>(g, u);
            store<O>(y0, i, g > 10.0f || g < -10.0f ? p : round_to<T>(p));
          }
        });
      });
    });
  }

 private:
  bool geglu_;
  int64_t hidden_;
};

void register_unsort(const char* name, bool geglu) {
  register_custom_kernel(name, [geglu](const CustomKernelCall& call) {
    return Array::make_arrays(call.output_shapes, call.output_dtypes,
                              std::make_shared<MoeFusedUnsort>(geglu, template_int(call, "HiddenDim")), call.inputs);
  });
}

void register_kind(const char* name, Kind kind) {
  register_custom_kernel(name, [kind](const CustomKernelCall& call) {
    const int64_t hidden =
        (kind == Kind::kPackedSwiglu || kind == Kind::kPackedGeglu) ? template_int(call, "HiddenDim") : 0;
    return std::vector<Array>{Array(call.output_shapes[0], call.output_dtypes[0],
                                    std::make_shared<LayerElementwise>(kind, hidden), call.inputs)};
  });
}

}  // namespace

void register_elementwise_kernels() {
  register_kind(kAddMulScalarKernel, Kind::kAddMulScalar);
  register_kind(kGemmaGeluMulKernel, Kind::kGeluMul);
  register_kind(kQwenPackedSwigluKernel, Kind::kPackedSwiglu);
  register_kind(kGemmaPackedGegluKernel, Kind::kPackedGeglu);
  register_unsort(kMoeFusedGateUpUnsortKernel, false);
  register_unsort(kMoeFusedActivationUnsortKernel, true);
}

}  // namespace zo::array::registered::internal
