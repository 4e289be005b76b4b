#include "array/kernels/gated_delta.h"

#include <algorithm>

namespace zo::array::kernels {

void gated_delta_update(const GatedDeltaArgs& a, int64_t p0, int64_t p1) {
  const int64_t Dk = a.Dk, Dv = a.Dv;
  for (int64_t pair = p0; pair < p1; ++pair) {
    const int64_t b = pair / a.Hv, h = pair % a.Hv;
    const int64_t hk = h * a.Hk / a.Hv;
    float* S = a.state_out + pair * Dv * Dk;
    std::copy(a.state + pair * Dv * Dk, a.state + (pair + 1) * Dv * Dk, S);
    for (int64_t t = 0; t < a.T; ++t) {
      const int64_t bt = b * a.T + t;
      const float* q = a.q + (bt * a.Hk + hk) * Dk;
      const float* k = a.k + (bt * a.Hk + hk) * Dk;
      const float* v = a.v + (bt * a.Hv + h) * Dv;
      const float g = a.g[bt * a.Hv + h];
      const float beta = a.beta[bt * a.Hv + h];
      float* y = a.y + (bt * a.Hv + h) * Dv;
      for (int64_t j = 0; j < Dv; ++j) {
        float* row = S + j * Dk;
        float kv = 0.0f;
        for (int64_t i = 0; i < Dk; ++i) {
          row[i] *= g;
          kv += row[i] * k[i];
        }
        const float delta = (v[j] - kv) * beta;
        float out = 0.0f;
        for (int64_t i = 0; i < Dk; ++i) {
          row[i] += delta * k[i];
          out += row[i] * q[i];
        }
        y[j] = out;
      }
    }
  }
}

}  // namespace zo::array::kernels
