// The fused single-token router kernel: the k largest of E float32 logits, picked one at a time
// (the larger value wins, equal values go to the lower expert index), in descending order, and
// the softmax over the picked logits.
#include <cmath>
#include <memory>
#include <vector>

#include "array/primitive.h"
#include "array/registered/cpu_kernels.h"
#include "array/registered/cpu_kernels_internal.h"

namespace zo::array::registered::internal {
namespace {

class FusedMoeRouter : public Primitive {
 public:
  FusedMoeRouter(int experts, int k) : experts_(experts), k_(k) {}
  const char* name() const override { return "FusedMoeRouter"; }

  void eval_cpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override {
    const auto* logits = static_cast<const float*>(inputs[0].raw_data());
    outputs[0].set_data_new();
    outputs[1].set_data_new();
    auto* indices = static_cast<uint32_t*>(outputs[0].raw_data());
    auto* weights = static_cast<float*>(outputs[1].raw_data());
    std::vector<float> live(logits, logits + experts_);
    for (int j = 0; j < k_; ++j) {
      int best = 0;
      for (int e = 1; e < experts_; ++e) {
        if (live[static_cast<size_t>(e)] > live[static_cast<size_t>(best)]) best = e;
      }
      indices[j] = static_cast<uint32_t>(best);
      live[static_cast<size_t>(best)] = -1e38f;
    }
    float top = -1e38f, sum = 0.0f;
    for (int j = 0; j < k_; ++j) top = std::fmax(top, logits[indices[j]]);
    for (int j = 0; j < k_; ++j) sum += (weights[j] = std::exp(logits[indices[j]] - top));
    for (int j = 0; j < k_; ++j) weights[j] /= sum;
  }

 private:
  int experts_;
  int k_;
};

}  // namespace

void register_router_kernel() {
  // Input logits_in: float32 with E values; outputs indices_out (uint32) and weights_out
  // (float32), k values each.
  register_custom_kernel(kMoeRouterFusedKernel, [](const CustomKernelCall& call) {
    const int experts = template_int(call, "NumExperts"), k = template_int(call, "TopK");
    return Array::make_arrays(call.output_shapes, call.output_dtypes, std::make_shared<FusedMoeRouter>(experts, k),
                              call.inputs);
  });
}

}  // namespace zo::array::registered::internal
