/*
 * Checks the flat entry that reshapes a projection into heads, normalises it and applies the
 * rotary embedding. A Call holds the inputs, run sends them through the entry, and reference
 * computes the expected values with plain operations. The tests cover which route the environment
 * switches select, which arguments are rejected with which text, and what adds an entry to the
 * compile caches. Routes and cache sizes are state kept outside the tests, so a route is read
 * right after its call and cache sizes are compared as differences.
 */
#include "mlx_sys/fast.h"
#include "mlx_sys/fused_test_util.h"
#include "mlx_sys/shim_fused_testing.h"

namespace mlx_sys {
namespace {

using namespace fused_test;
using zo_shim::fused_cache_entries;
using zo_shim::FusedCache;

// The default projection width is kHeads * kDim = 32.
constexpr int32_t kHeads = 2, kDim = 16;

// Inputs of one call. The defaults give a rotation driven by base, with no weight and no
// frequencies; an empty optional reaches the entry as a null handle.
struct Call {
  explicit Call(MlxArray x_in, std::optional<MlxArray> w = std::nullopt) : x(std::move(x_in)), weight(std::move(w)) {}
  MlxArray x;
  std::optional<MlxArray> weight, freqs;
  int32_t dims = kDim;
  // Kept apart from base because the entry takes both a flag and a value; reference passes nullopt
  // when this is false.
  bool has_base = true;
  float eps = 1e-6f, base = 10000.0f;
  int32_t offset = 0;
};

// heads and head_dim can be overridden to provoke argument errors, but dims stays at 16 unless the
// Call changes it.
Outcome run(const Call& c, int32_t heads = kHeads, int32_t head_dim = kDim) {
  return call_entry(1, [&](mlx_array* o) {
    return zo_mlx_qk_norm_rope_bhsd_from_proj(o, c.x.raw(), c.weight ? c.weight->raw() : mlx_array{nullptr}, heads,
                                              head_dim, c.dims, 0, c.has_base ? 1 : 0, c.eps, c.base, c.offset,
                                              c.freqs ? c.freqs->raw() : mlx_array{nullptr}, mlx_stream{nullptr});
  });
}

// Reshape, transpose, norm and rotate with plain operations.
MlxArray reference(const Call& c) {
  std::vector<int32_t> s = c.x.shape();
  // For example, {2, 3, 32} becomes {2, 3, 2, 16} and then {2, 2, 3, 16}. The head sizes are fixed
  // here, so only calls of width 32 can be compared.
  MlxArray r = ops::transpose(ops::reshape(c.x, {s[0], s[1], kHeads, kDim}), {0, 2, 1, 3});
  MlxArray n = fast::rms_norm(r, c.weight ? &*c.weight : nullptr, c.eps);
  return fast::rope(n, c.dims, false, c.has_base ? std::optional<float>(c.base) : std::nullopt, 1.0f, c.offset,
                    c.freqs ? &*c.freqs : nullptr);
}

// Geometric series from 1 up to just below 500. For n = 8 it runs 1, about 2.17, and so on to
// about 230, one value per rotated pair of a 16-wide head.
MlxArray periods(int32_t n) {
  std::vector<float> v;
  for (int32_t i = 0; i < n; ++i) v.push_back(std::pow(500.0f, float(i) / float(n)));
  return MlxArray::from_f32_slice(v);
}

TEST(FusedQkNormRope, RoutesMatchPlainOperations) {
  QuietCaptureScope quiet;
  // A null switch means the variable is unset. The rows show that the qwen switch enables only the
  // base route, and that "True" does not count as on.
  struct Route {
    const char* name;
    const char* compiled_switch;  // ZO_MLX_COMPILED_QK_NORM_ROPE
    const char* qwen_switch;      // ZO_MLX_QWEN_COMPILED_QK_NORM_ROPE
    bool weight, base, freqs;
    // The two lengths need separate columns: a base call with one row stays uncompiled even when
    // switched on, while a frequency call compiles at both lengths.
    const char* route_s1;  // route taken with one row
    const char* route_s3;  // route taken with three rows
  } routes[] = {
      {"switches off", nullptr, nullptr, true, true, false, "uncompiled", "uncompiled"},
      {"base", "1", nullptr, true, true, false, "uncompiled", "compiled_base"},
      {"base via qwen switch", nullptr, "yes", true, true, false, "uncompiled", "compiled_base"},
      {"freqs", "on", nullptr, true, false, true, "compiled_freqs", "compiled_freqs"},
      {"freqs via qwen switch only", nullptr, "1", true, false, true, "uncompiled", "uncompiled"},
      {"base and freqs", "1", nullptr, true, true, true, "uncompiled", "uncompiled"},
      {"no weight", "1", nullptr, false, true, false, "uncompiled", "uncompiled"},
      {"mixed-case switch is off", "True", nullptr, true, true, false, "uncompiled", "uncompiled"},
  };
  uint32_t seed = 40;
  for (const Route& r : routes) {
    // Both variables are set or cleared for each row, so values inherited from the environment
    // cannot change the route.
    EnvScope a("ZO_MLX_COMPILED_QK_NORM_ROPE",
               r.compiled_switch ? std::optional<std::string>(r.compiled_switch) : std::nullopt);
    EnvScope b("ZO_MLX_QWEN_COMPILED_QK_NORM_ROPE",
               r.qwen_switch ? std::optional<std::string>(r.qwen_switch) : std::nullopt);
    for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16}) {
      for (int32_t s : {1, 3}) {
        // Stepping by 3 keeps seeds distinct: the first input uses 43 and its weight 44, the next
        // 46 and 47.
        Call c{random_array({2, s, kHeads * kDim}, t, seed += 3)};
        if (r.weight) c.weight = random_array({kDim}, t, seed + 1, 0.5f);
        if (r.freqs) c.freqs = periods(kDim / 2);
        c.has_base = r.base;
        // A nonzero offset makes a route that ignored it fail the value comparison.
        c.offset = 5;
        Outcome o = run(c);
        std::string what = std::string(r.name) + " " + debug_name(t) + " S=" + std::to_string(s);
        ASSERT_EQ(o.rc, 0) << what << ": " << o.error.value_or("");
        EXPECT_EQ(zo_shim::fused_thread_stats().last_route, s == 1 ? r.route_s1 : r.route_s3) << what;
        expect_close(o.out[0], reference(c), tol_for(t), what);
      }
    }
  }
}

TEST(FusedQkNormRope, ArgumentErrors) {
  QuietCaptureScope quiet;
  // The last case fails because 2 * 32 is 64, not 60. Zero heads would also mismatch the width, so
  // that case fixes the order of the checks too.
  struct Case {
    std::vector<int32_t> shape;
    int32_t heads, head_dim;
    const char* text;
  } cases[] = {
      {{1, 64}, 2, 32, "qk_norm_rope expects [B, S, H * D] projection"},
      {{1, 1, 1, 64}, 2, 32, "qk_norm_rope expects [B, S, H * D] projection"},
      {{1, 1, 64}, 0, 32, "qk_norm_rope expects positive head dimensions"},
      {{1, 4, 60}, 2, 32, "qk_norm_rope projection width does not match heads * head_dim"},
  };
  for (const Case& c : cases) {
    Outcome o = run(Call{random_array(c.shape, MlxDtype::Float32, 1)}, c.heads, c.head_dim);
    EXPECT_EQ(o.rc, 1);
    // call_entry plants a marker text first, so a match proves that this call recorded the error.
    EXPECT_EQ(o.error, std::optional<std::string>(c.text));
    EXPECT_TRUE(o.out[0].is_empty());
  }
  // Counterexample with a matching width of 64, showing that the rejections above come from the
  // arguments.
  Call ok{random_array({1, 1, 64}, MlxDtype::Float32, 2)};
  ok.dims = 32;
  EXPECT_EQ(run(ok, 2, 32).rc, 0);
}

TEST(FusedQkNormRope, CompileCacheKeys) {
  QuietCaptureScope quiet;
  EnvScope on("ZO_MLX_COMPILED_QK_NORM_ROPE", "1");
  auto base_call = [](int32_t s, float eps, int32_t offset) {
    Call c{random_array({1, s, kHeads * kDim}, MlxDtype::Float32, 3), random_array({kDim}, MlxDtype::Float32, 4)};
    c.eps = eps;
    c.offset = offset;
    c.base = 12345.0f;
    return c;
  };
  // Order matters, since each step counts on the entries left by earlier ones. Changing eps or the
  // shape adds an entry; changing only the offset reuses the first.
  struct Step {
    const char* name;
    Call call;
    size_t added;
  } steps[] = {
      {"first shape", base_call(4, 1e-6f, 0), 1},
      {"another offset", base_call(4, 1e-6f, 9), 0},
      {"another eps", base_call(4, 1e-5f, 0), 1},
      {"another shape", base_call(6, 1e-6f, 0), 1},
  };
  for (const Step& s : steps) {
    size_t before = fused_cache_entries(FusedCache::kQkNormRopeBase);
    Outcome o = run(s.call);
    ASSERT_EQ(o.rc, 0) << s.name;
    // Matters most for the reused entry, which must rotate by offset 9 although it was compiled
    // during a call with offset 0.
    expect_close(o.out[0], reference(s.call), tol_for(MlxDtype::Float32), s.name);
    EXPECT_EQ(fused_cache_entries(FusedCache::kQkNormRopeBase) - before, s.added) << s.name;
  }
  Call f = base_call(4, 1e-6f, 0);
  f.has_base = false;
  f.freqs = periods(kDim / 2);
  // Frequency calls have their own cache. Two calls differing only in offset, 0 and then 3, must
  // add one entry in total.
  size_t before = fused_cache_entries(FusedCache::kQkNormRopeFreqs);
  ASSERT_EQ(run(f).rc, 0);
  f.offset = 3;
  ASSERT_EQ(run(f).rc, 0);
  EXPECT_EQ(fused_cache_entries(FusedCache::kQkNormRopeFreqs) - before, 1u);
}

}  // namespace
}  // namespace mlx_sys
