// The weighted-sum kernels of the mixture-of-experts combination: out[row, h] = the sum over the
// k selected experts, in ascending order, of y[row, k', h] x w[row, k'] (times the selected
// expert's scale for the scaled kernel), plus shared_out[row, h] for the with-shared kernel;
// float32 accumulation, one conversion to the output type at the store. Every input keeps its
// own element type (float16, bfloat16 or float32). Rows are independent, so work is split in
// rows; a row is converted to float one expert and one slice of columns at a time and accumulated
// column by column, which adds in the same order as the per-element loop.
#include <algorithm>
#include <memory>
#include <vector>

#include "array/elem_bridge.h"
#include "array/kernels/scalar_io.h"
#include "array/primitive.h"
#include "array/registered/cpu_kernels.h"
#include "array/registered/cpu_kernels_internal.h"
#include "array/thread_pool.h"

namespace zo::array::registered::internal {
namespace {

enum class CombineKind { kPlain, kWithShared, kScaled };

// n values of p from element `base` on, as float.
void combine_load_row(Dtype e, const void* p, int64_t base, int64_t n, float* out) {
  kernels::dispatch_elem(e, [&](auto tag) {
    constexpr Dtype E = decltype(tag)::value;
    for (int64_t i = 0; i < n; ++i) out[i] = kernels::load<E>(p, base + i);
  });
}

class MoeWeightedSum : public Primitive {
 public:
  MoeWeightedSum(CombineKind kind, int64_t k, int64_t hidden) : kind_(kind), k_(k), hidden_(hidden) {}
  const char* name() const override { return "MoeWeightedSum"; }

  // inputs: down_out [rows, k, hidden], top_k_weights [rows, k], then shared_out [rows, hidden]
  // (with shared) or top_k_indices [rows, k] and expert_scale [E] (scaled).
  void eval_cpu(const std::vector<Array>& in, std::vector<Array>& out) override {
    Array& o = out[0];
    o.set_data_new();
    if (o.size() == 0) return;
    using detail::elem_of;
    const int64_t k = k_, h = hidden_, rows = static_cast<int64_t>(o.size()) / h;
    const Dtype ye = elem_of(in[0].dtype()), we = elem_of(in[1].dtype()), oe = elem_of(o.dtype());
    const void* y = in[0].raw_data();
    const void* w = in[1].raw_data();
    const void* shared = kind_ == CombineKind::kWithShared ? in[2].raw_data() : nullptr;
    const Dtype se = kind_ == CombineKind::kWithShared ? elem_of(in[2].dtype()) : Dtype::Float32;
    const uint32_t* indices = kind_ == CombineKind::kScaled ? in[2].data<uint32_t>() : nullptr;
    const Array* scale = kind_ == CombineKind::kScaled ? &in[3] : nullptr;
    const Dtype ce = scale != nullptr ? elem_of(scale->dtype()) : Dtype::Float32;
    const int64_t experts = scale != nullptr ? static_cast<int64_t>(scale->size()) : 0;
    void* dst = o.raw_data();
    parallel_for(rows, k * h * 4, [&](int64_t r0, int64_t r1) {
      std::vector<float> wt(static_cast<size_t>(k));
      // Columns in slices of a fixed width held in local arrays, so that the loops over a slice
      // compile to vector code.
      constexpr int64_t kSlice = 256;
      float acc[kSlice], term[kSlice];
      for (int64_t r = r0; r < r1; ++r) {
        combine_load_row(we, w, r * k, k, wt.data());
        for (int64_t c0 = 0; c0 < h; c0 += kSlice) {
          const int64_t n = std::min(kSlice, h - c0);
          std::fill(acc, acc + kSlice, 0.0f);
          std::fill(term + n, term + kSlice, 0.0f);  // a last, narrower slice
          for (int64_t j = 0; j < k; ++j) {
            const float f = wt[static_cast<size_t>(j)];
            combine_load_row(ye, y, (r * k + j) * h + c0, n, term);
            if (indices != nullptr) {
              const int64_t e = indices[r * k + j];
              // An index outside the scale table gives that expert no scale (0), never a read
              // out of bounds.
              const float scale_e = e < experts ? kernels::load_dyn(ce, scale->raw_data(), e) : 0.0f;
              for (int64_t i = 0; i < kSlice; ++i) acc[i] += term[i] * f * scale_e;
            } else {
              for (int64_t i = 0; i < kSlice; ++i) acc[i] += term[i] * f;
            }
          }
          if (shared != nullptr) {
            combine_load_row(se, shared, r * h + c0, n, term);
            for (int64_t i = 0; i < kSlice; ++i) acc[i] += term[i];
          }
          kernels::dispatch_elem(oe, [&](auto tag) {
            constexpr Dtype E = decltype(tag)::value;
            for (int64_t i = 0; i < n; ++i) kernels::store<E>(dst, r * h + c0 + i, acc[i]);
          });
        }
      }
    });
  }

 private:
  CombineKind kind_;
  int64_t k_, hidden_;
};

void register_combine(const char* name, CombineKind kind) {
  register_custom_kernel(name, [kind](const CustomKernelCall& call) {
    const int64_t k = template_int(call, "TopK"), hidden = template_int(call, "HiddenDim");
    return std::vector<Array>{Array(call.output_shapes[0], call.output_dtypes[0],
                                    std::make_shared<MoeWeightedSum>(kind, k, hidden), call.inputs)};
  });
}

}  // namespace

void register_combine_kernels() {
  register_combine(kMoeWeightedSumKernel, CombineKind::kPlain);
  register_combine(kGemma4MoeWeightedSumKernel, CombineKind::kPlain);
  register_combine(kMoeWeightedSumSharedKernel, CombineKind::kWithShared);
  register_combine(kGemma4MoeWeightedScaledSumKernel, CombineKind::kScaled);
}

}  // namespace zo::array::registered::internal
