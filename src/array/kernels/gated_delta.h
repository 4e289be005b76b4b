// Gated delta-rule recurrence of linear attention (float32, contiguous inputs).
//
//   q, k   [B, T, Hk, Dk]     v [B, T, Hv, Dv]     g, beta [B, T, Hv]
//   state  [B, Hv, Dv, Dk]    (row j of head h is the Dk-vector S[j])
//   y      [B, T, Hv, Dv]     state_out like state
//
// Value head h reads key head h * Hk / Hv. Per token t and value row j:
//   S[j] <- g * S[j];  kv = S[j] . k;  S[j] <- S[j] + beta * (v[j] - kv) * k;  y[j] = S[j] . q
// With a tape, tape[b, t, h, j] receives the step's delta (v[j] - kv) * beta: with the keys and
// decays it rebuilds the state after any prefix (S <- g * S + delta * k per step).
#pragma once

#include <cstdint>

namespace zo::array::kernels {

struct GatedDeltaArgs {
  const float* q = nullptr;
  const float* k = nullptr;
  const float* v = nullptr;
  const float* g = nullptr;
  const float* beta = nullptr;
  const float* state = nullptr;
  int64_t B = 1, T = 1, Hk = 1, Hv = 1, Dk = 0, Dv = 0;
  float* y = nullptr;
  float* state_out = nullptr;
  float* tape = nullptr;  // optional [B, T, Hv, Dv]
};

// Runs the recurrence for (batch row, value head) pairs [p0, p1) of the B * Hv pairs.
void gated_delta_update(const GatedDeltaArgs& args, int64_t p0, int64_t p1);

}  // namespace zo::array::kernels
