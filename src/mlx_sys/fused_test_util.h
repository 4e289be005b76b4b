// Helpers of the fused-entry tests: random arrays, quantised weights, value comparison with
// tolerances per element type, switch scopes and entry-call helpers.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mlx_sys/error.h"
#include "mlx_sys/fused_ops.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "mlx_sys/stream.h"
#include "mlx_sys/zo_shim_fused.h"

namespace mlx_sys::fused_test {

inline MlxArray random_array(const std::vector<int32_t>& shape, MlxDtype dtype, uint32_t seed, float scale = 1.0f) {
  size_t n = 1;
  for (int32_t d : shape) n *= size_t(d);
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, scale);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  MlxArray f = MlxArray::from_raw_data(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.data()), v.size() * sizeof(float)), shape,
      MlxDtype::Float32);
  return dtype == MlxDtype::Float32 ? f : ops::astype(f, dtype);
}

inline std::vector<float> values(const MlxArray& a) {
  MlxArray f = ops::contiguous(ops::astype(a, MlxDtype::Float32));
  eval({&f});
  auto sp = f.data_f32();
  return std::vector<float>(sp.begin(), sp.end());
}

// Tolerances that fit the element type of the compared results.
struct Tol {
  float atol, rtol;
};
inline Tol tol_for(MlxDtype t) { return t == MlxDtype::Float32 ? Tol{2e-4f, 2e-4f} : Tol{5e-2f, 5e-2f}; }

inline void expect_close(const MlxArray& got, const MlxArray& want, Tol tol, const std::string& what) {
  ASSERT_FALSE(got.is_empty()) << what;
  ASSERT_EQ(got.shape(), want.shape()) << what;
  std::vector<float> g = values(got), w = values(want);
  size_t bad = 0;
  float worst = 0;
  for (size_t i = 0; i < g.size(); ++i) {
    float d = std::fabs(g[i] - w[i]);
    if (!(d <= tol.atol + tol.rtol * std::fabs(w[i]))) {
      ++bad;
      worst = std::max(worst, d);
    }
  }
  EXPECT_EQ(bad, 0u) << what << ": worst difference " << worst;
}

inline void expect_equal_values(const MlxArray& got, const MlxArray& want, const std::string& what) {
  ASSERT_EQ(got.shape(), want.shape()) << what;
  EXPECT_EQ(values(got), values(want)) << what;
}

// A quantised projection: affine (with biases) or, without biases, the mode of the rule.
struct QW {
  MlxArray w, scales;
  std::optional<MlxArray> biases;
  const MlxArray* b() const { return biases ? &*biases : nullptr; }
  mlx_array braw() const { return biases ? biases->raw() : mlx_array{nullptr}; }
};

// Plain quantised matmul of x by the weight `q`.
inline MlxArray ref_qmm(const MlxArray& x, const QW& q, int32_t gs, int32_t bits) {
  return ops::quantized_matmul_with_mode(x, q.w, q.scales, q.b(), gs, bits,
                                         ops::quant_mode_index(q.biases.has_value(), gs, bits), ops::QmmRows::kAlone);
}

inline QW quantize_weight(const MlxArray& w, int32_t group_size, int32_t bits, bool with_biases) {
  if (with_biases) {
    auto parts = ops::quantize(w, group_size, bits);
    return QW{parts[0], parts[1], parts[2]};
  }
  const char* mode = (group_size == 32 && bits == 4)   ? "mxfp4"
                     : (group_size == 32 && bits == 8) ? "mxfp8"
                     : (group_size == 16 && bits == 4) ? "nvfp4"
                                                       : "affine";
  MlxVectorArray vec;
  mlx_vector_array slot = vec.raw();
  EXPECT_EQ(
      mlx_quantize(&slot, w.raw(), {group_size, true}, {bits, true}, mode, mlx_array{nullptr}, mlx_stream{nullptr}), 0);
  auto parts = vec.to_vec();
  return QW{parts[0], parts[1], std::nullopt};
}

// Random [out, in] float weight quantised.
inline QW random_qw(int32_t out, int32_t in, int32_t group_size, int32_t bits, bool with_biases, uint32_t seed) {
  return quantize_weight(random_array({out, in}, MlxDtype::Float32, seed, 0.2f), group_size, bits, with_biases);
}

// Sets (or unsets, with nullopt) one environment variable for a scope.
class EnvScope {
 public:
  EnvScope(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~EnvScope() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  EnvScope(const EnvScope&) = delete;
  EnvScope& operator=(const EnvScope&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Outcome of one flat call: status, the outputs (owned), and the thread's error text after.
struct Outcome {
  int rc = -1;
  std::vector<MlxArray> out;
  std::optional<std::string> error;
};

// Runs `call(slots)` with n empty slots; an earlier marker text distinguishes "no text
// recorded" (the marker survives) from a recorded failure.
template <class Call>
Outcome call_entry(size_t n, Call&& call) {
  install_recoverable_error_handler();
  poison_slot("<earlier>");
  std::vector<mlx_array> slots(n, mlx_array{nullptr});
  Outcome o;
  o.rc = call(slots.data());
  for (mlx_array h : slots) o.out.emplace_back(h);
  o.error = take_last_error();
  return o;
}

inline bool declined(const Outcome& o) { return o.rc == 1 && o.error == std::optional<std::string>("<earlier>"); }

}  // namespace mlx_sys::fused_test
