#include "array/kernels/gated_delta.h"

#include <algorithm>

namespace zo::array::kernels {

namespace {

// The two dot products of a state row run as kLanes independent partial sums over i mod
// kLanes (so the compiler can keep them in vector registers without reassociating one float
// sum), added pairwise at the end. The order is fixed: every route gives the same bits.
constexpr int64_t kLanes = 8;

float lane_total(const float* acc) {
  return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// row <- g * row; returns row . k.
float decay_dot(float* __restrict row, const float* __restrict k, float g, int64_t n) {
  float acc[kLanes] = {};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int64_t l = 0; l < kLanes; ++l) {
      const float r = row[i + l] * g;
      row[i + l] = r;
      acc[l] += r * k[i + l];
    }
  }
  for (; i < n; ++i) {
    row[i] *= g;
    acc[i % kLanes] += row[i] * k[i];
  }
  return lane_total(acc);
}

// row <- row + delta * k; returns row . q.
float update_dot(float* __restrict row, const float* __restrict k, const float* __restrict q, float delta, int64_t n) {
  float acc[kLanes] = {};
  int64_t i = 0;
  for (; i + kLanes <= n; i += kLanes) {
    for (int64_t l = 0; l < kLanes; ++l) {
      const float r = row[i + l] + delta * k[i + l];
      row[i + l] = r;
      acc[l] += r * q[i + l];
    }
  }
  for (; i < n; ++i) {
    row[i] += delta * k[i];
    acc[i % kLanes] += row[i] * q[i];
  }
  return lane_total(acc);
}

}  // namespace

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
        const float kv = decay_dot(row, k, g, Dk);
        const float delta = (v[j] - kv) * beta;
        if (a.tape != nullptr) a.tape[(bt * a.Hv + h) * Dv + j] = delta;
        y[j] = update_dot(row, k, q, delta, Dk);
      }
    }
  }
}

}  // namespace zo::array::kernels
