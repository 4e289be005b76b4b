// The gated output norm kernels of the linear-attention layers:
//   gate:      out[i] = T(silu(gate[i]) * normed[i])                      (element-wise)
//   full gate: out = T(silu(g) * x * rsqrt(sum(x²) / HeadDim + eps) * w)  (one row per head)
// with silu(g) = g / (1 + exp(-g)) in float32. The form g * sigmoid(g) gives different low
// bits (and so different generated tokens); it is not used. The row sum is the kernel's
// 256-slot tree (strides 128 down to 1, slots at and above HeadDim hold zero), so a row's
// result does not depend on how rows are split between threads.
#include <cmath>
#include <memory>
#include <vector>

#include "array/elem_bridge.h"
#include "array/kernels/scalar_io.h"
#include "array/primitive.h"
#include "array/registered/cpu_kernels.h"
#include "array/registered/cpu_kernels_internal.h"
#include "array/thread_pool.h"
#include "base/check.h"

namespace zo::array::registered::internal {
namespace {

using kernels::load_dyn;
using kernels::store_dyn;

inline float silu_div(float g) { return g / (1.0f + std::exp(-g)); }

constexpr int kFullGateLanes = 256;

// inputs: normed, gate (one element count); output in the call's type.
class GatedNormGate : public Primitive {
 public:
  const char* name() const override { return "GatedNormGate"; }

  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array& y = out[0];
    y.set_data_new();
    const Dtype ne = detail::elem_of(in[0].dtype()), ge = detail::elem_of(in[1].dtype());
    const Dtype ye = detail::elem_of(y.dtype());
    const void* n = in[0].raw_data();
    const void* g = in[1].raw_data();
    void* yp = y.raw_data();
    parallel_for(static_cast<int64_t>(y.size()), 24, [&](int64_t i0, int64_t i1) {
      for (int64_t i = i0; i < i1; ++i) store_dyn(ye, yp, i, silu_div(load_dyn(ge, g, i)) * load_dyn(ne, n, i));
    });
  }
};

// inputs: hidden, gate, weight [HeadDim], eps (float32 [1]); output hidden's shape and type.
class GatedNormFullGate : public Primitive {
 public:
  explicit GatedNormFullGate(int head_dim) : head_dim_(head_dim) {}
  const char* name() const override { return "GatedNormFullGate"; }

  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array& y = out[0];
    y.set_data_new();
    const int64_t d = head_dim_;
    const int64_t rows = d == 0 ? 0 : static_cast<int64_t>(y.size()) / d;
    const Dtype xe = detail::elem_of(in[0].dtype()), ge = detail::elem_of(in[1].dtype());
    const Dtype we = detail::elem_of(in[2].dtype()), ye = detail::elem_of(y.dtype());
    const void* x = in[0].raw_data();
    const void* g = in[1].raw_data();
    const void* w = in[2].raw_data();
    const float eps = static_cast<const float*>(in[3].raw_data())[0];
    void* yp = y.raw_data();
    parallel_for(rows, 24 * d, [&](int64_t r0, int64_t r1) {
      float slots[kFullGateLanes];
      for (int64_t r = r0; r < r1; ++r) {
        const int64_t base = r * d;
        for (int lane = 0; lane < kFullGateLanes; ++lane) {
          const float v = lane < d ? load_dyn(xe, x, base + lane) : 0.0f;
          slots[lane] = v * v;
        }
        for (int stride = kFullGateLanes / 2; stride > 0; stride /= 2) {
          for (int lane = 0; lane < stride; ++lane) slots[lane] += slots[lane + stride];
        }
        const float inv = 1.0f / std::sqrt(slots[0] / static_cast<float>(d) + eps);
        for (int64_t lane = 0; lane < d; ++lane) {
          const float v = load_dyn(xe, x, base + lane);
          store_dyn(ye, yp, base + lane, silu_div(load_dyn(ge, g, base + lane)) * v * inv * load_dyn(we, w, lane));
        }
      }
    });
  }

 private:
  int head_dim_;
};

}  // namespace

void register_gated_norm_kernels() {
  register_custom_kernel(kLinearAttentionRmsNormGateKernel, [](const CustomKernelCall& call) {
    return std::vector<Array>{
        Array(call.output_shapes[0], call.output_dtypes[0], std::make_shared<GatedNormGate>(), call.inputs)};
  });
  register_custom_kernel(kLinearAttentionRmsNormFullGateKernel, [](const CustomKernelCall& call) {
    const int head_dim = template_int(call, "HeadDim");
    ZO_CHECK_MSG(head_dim >= 1 && head_dim <= kFullGateLanes, call.name + ": HeadDim outside 1..256");
    return std::vector<Array>{Array(call.output_shapes[0], call.output_dtypes[0],
                                    std::make_shared<GatedNormFullGate>(head_dim), call.inputs)};
  });
}

}  // namespace zo::array::registered::internal
