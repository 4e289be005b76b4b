/*
 * Checks the array wrappers from the caller's side: the scalar cache, casts, activations,
 * last-axis slices, quantised products and custom kernels. The numeric tests build small arrays,
 * run a wrapper and compare the evaluated floats with a reference worked out in plain C++ or with
 * a more general wrapper. Refusals are compared as text, taken either from fatal_text around a
 * call that ends fatally or from the error value of a try_ form. Tests that provoke library errors
 * hold a QuietCaptureScope, so the text is stored without being echoed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <utility>
#include <vector>

#include "array/custom_kernel.h"
#include "array/ops.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/error.h"
#include "mlx_sys/fatal_testing.h"
#include "mlx_sys/metal.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/quantized.h"
#include "mlx_sys/stream.h"

namespace mlx_sys {
namespace {

// Casting to Float32 first lets one helper read arrays of other element types too. The floats are
// copied into a vector because f, which owns what d points into, ends with this function.
std::vector<float> values(const MlxArray& a) {
  MlxArray f = ops::astype(a, MlxDtype::Float32);
  eval({&f});
  auto d = f.data_f32();
  return std::vector<float>(d.begin(), d.end());
}

TEST(ScalarCache, SharesEntriesByBitsAndType) {
  size_t before = ops::cached_scalar_count();
  MlxArray a = ops::cached_scalar(MlxDtype::Float32, 1.0f);
  MlxArray b = ops::cached_scalar(MlxDtype::Float32, 1.0f);
  // Sharing an entry does not mean sharing a handle: each call hands out its own, so the entry
  // count below is what shows the reuse.
  EXPECT_NE(a.raw().ctx, b.raw().ctx);
  EXPECT_EQ(a.shape(), (std::vector<int32_t>{1}));
  (void)ops::cached_scalar(MlxDtype::Bfloat16, 1.0f);
  (void)ops::cached_scalar(MlxDtype::Float32, 0.0f);
  (void)ops::cached_scalar(MlxDtype::Float32, -0.0f);
  // The two equal Float32 requests add one entry and Bfloat16 1.0 a second. 0.0 and -0.0 add two
  // more, because they compare equal but differ in the sign bit. The sum holds only if nothing
  // earlier in the process has cached one of these four.
  EXPECT_EQ(ops::cached_scalar_count(), before + 4);
  EXPECT_EQ(ops::cached_scalar(MlxDtype::Bfloat16, 0.5f).dtype(), MlxDtype::Bfloat16);
}

TEST(DtypeHelpers, FloatingTypesAreTheThreeKernelFloats) {
  // Float64 is the row to watch: it is a floating type, yet it must be reported as not usable by
  // kernels, just like Complex64.
  const std::vector<std::pair<MlxDtype, bool>> cases = {
      {MlxDtype::Bool, false},    {MlxDtype::Uint8, false},     {MlxDtype::Uint16, false}, {MlxDtype::Uint32, false},
      {MlxDtype::Uint64, false},  {MlxDtype::Int8, false},      {MlxDtype::Int16, false},  {MlxDtype::Int32, false},
      {MlxDtype::Int64, false},   {MlxDtype::Float16, true},    {MlxDtype::Float32, true}, {MlxDtype::Float64, false},
      {MlxDtype::Bfloat16, true}, {MlxDtype::Complex64, false},
  };
  for (const auto& [t, floating] : cases) EXPECT_EQ(is_kernel_float(t), floating) << debug_name(t);
}

TEST(DtypeHelpers, CastKeepsAnArrayOfTheTargetTypeAndConvertsOthers) {
  // These three values need few significant bits, so Float16 and Bfloat16 hold them exactly and
  // the comparisons below can demand equality after each cast.
  const MlxArray f = MlxArray::from_f32_slice(std::vector<float>{1.5f, -2.0f, 3.25f});
  const MlxArray b = ops::astype(f, MlxDtype::Bfloat16);
  struct Case {
    const MlxArray* in;
    MlxDtype to;
    bool same;  // the input itself comes back, with no operation counted
  };
  const std::vector<Case> cases = {{&f, MlxDtype::Float32, true},
                                   {&b, MlxDtype::Bfloat16, true},
                                   {&b, MlxDtype::Float32, false},
                                   {&f, MlxDtype::Float16, false}};
  for (const Case& c : cases) {
    const uint64_t before = op_count::get();
    const MlxArray out = ops::cast_to(*c.in, c.to);
    EXPECT_EQ(out.dtype(), c.to);
    EXPECT_EQ(out.identity() == c.in->identity(), c.same) << debug_name(c.to);
    // The counter is compared before values() runs, since that helper calls astype itself and
    // could move the count.
    EXPECT_EQ(op_count::get() == before, c.same) << debug_name(c.to);
    EXPECT_EQ(values(out), (std::vector<float>{1.5f, -2.0f, 3.25f}));
  }
  const MlxArray from_bf16 = ops::to_f32(b);
  EXPECT_EQ(from_bf16.dtype(), MlxDtype::Float32);
  EXPECT_EQ(values(from_bf16), (std::vector<float>{1.5f, -2.0f, 3.25f}));
  EXPECT_EQ(ops::to_f32(f).identity(), f.identity());
}

TEST(Activations, MatchReferences) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-12.0f, 12.0f);
  std::vector<float> xs(64), gs(64);
  for (auto& v : xs) v = dist(rng);
  for (auto& v : gs) v = dist(rng);
  // Element 0 is fixed by hand so that both limits of swiglu_oai are reached whatever the
  // generator yields.
  xs[0] = -10.0f;
  gs[0] = 10.0f;
  MlxArray x = MlxArray::from_f32_slice(xs);
  MlxArray g = MlxArray::from_f32_slice(gs);
  auto gelu = values(ops::gelu(x));
  auto approx = values(ops::gelu_approx(x));
  auto silu = values(ops::silu(x));
  auto sw = values(ops::swiglu_oai(x, g));
  for (size_t i = 0; i < xs.size(); ++i) {
    // References are computed in double, which leaves the tolerances to cover the error of the
    // float implementation.
    double v = xs[i];
    EXPECT_NEAR(gelu[i], 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))), 1e-4);
    EXPECT_NEAR(approx[i], 0.5 * v * (1 + std::tanh(0.7978846 * (v + 0.044715 * v * v * v))), 1e-4);
    EXPECT_NEAR(silu[i], v / (1 + std::exp(-v)), 1e-4);
    // The gate is limited only from above, the linear part on both sides. For element 0 this gives
    // 7 / (1 + exp(-11.914)) * (-7 + 1), about -42.
    double gg = std::min<double>(gs[i], 7.0), l = std::clamp<double>(v, -7.0, 7.0);
    EXPECT_NEAR(sw[i], gg / (1 + std::exp(-1.702 * gg)) * (l + 1), 1e-3);
  }
  // Gate 10 is limited to 7, linear -10 to -7.
  EXPECT_NEAR(sw[0], 7.0 / (1 + std::exp(-1.702 * 7.0)) * -6.0, 1e-3);
  // A 0-d input takes the constants' shape [1].
  EXPECT_EQ(ops::gelu(MlxArray::from_f32(1.0f)).shape(), (std::vector<int32_t>{1}));
}

TEST(Activations, SliceLastDim) {
  MlxArray a = ops::reshape(ops::arange(0, 10, 1, MlxDtype::Float32), {2, 5});
  MlxArray s = ops::slice_last_dim(a, 1, 3);
  EXPECT_EQ(s.shape(), (std::vector<int32_t>{2, 2}));
  // The rows are 0 to 4 and 5 to 9, and stop is exclusive, so columns 1 and 2 give 1, 2, 6, 7. The
  // slice is made contiguous first because it can still have the strides of its parent, while
  // values() copies elements in memory order.
  EXPECT_EQ(values(ops::contiguous(s)), (std::vector<float>{1, 2, 6, 7}));
  EXPECT_EQ(fatal_text([] { ops::slice_last_dim(MlxArray::from_f32(1.0f), 0, 1); }),
            "slice_last_dim requires at least 1-dimensional array");
}

// Every rank takes the same slice as the general slice with the whole of every other axis,
// bounds at or beyond the inline rank included, and bounds counted from the end too.
TEST(Activations, SliceLastDimEqualsTheGeneralSliceAtEveryRank) {
  struct Case {
    size_t rank;
    int32_t start, stop;
  };
  for (const Case c : {Case{1, 1, 3}, Case{3, 0, 2}, Case{8, 1, 4}, Case{9, 2, 3}, Case{10, -3, -1}}) {
    SCOPED_TRACE(c.rank);
    std::vector<int32_t> shape(c.rank, 1);
    // Rank 3, for example, becomes {2, 1, 4} with 8 distinct elements, so a slice taken on a wrong
    // axis or with a wrong stride shows up in the values.
    shape[0] = 2;
    shape.back() = 4;
    if (c.rank == 1) shape = {4};
    int32_t count = 1;
    for (int32_t d : shape) count *= d;
    const MlxArray a = ops::reshape(ops::arange(0, count, 1, MlxDtype::Float32), shape);
    std::vector<int32_t> start(c.rank, 0), stop = shape, strides(c.rank, 1);
    // Only the last axis is narrowed. With length 4, bounds -3 and -1 mean 1 and 3, so both forms
    // must return columns 1 and 2.
    start.back() = c.start;
    stop.back() = c.stop;
    const MlxArray got = ops::slice_last_dim(a, c.start, c.stop);
    const MlxArray want = ops::slice(a, start, stop, strides);
    EXPECT_EQ(got.shape(), want.shape());
    EXPECT_EQ(values(ops::contiguous(got)), values(ops::contiguous(want)));
  }
}

TEST(Quantized, RoundTripAndMatmul) {
  std::mt19937 rng(3);
  std::normal_distribution<float> dist(0.0f, 1.0f);
  std::vector<float> w(8 * 64), xv(64);
  for (auto& v : w) v = dist(rng);
  for (auto& v : xv) v = dist(rng);
  MlxArray wa = ops::reshape(MlxArray::from_f32_slice(w), {8, 64});
  std::vector<MlxArray> q = ops::quantize(wa, 64, 4);
  ASSERT_EQ(q.size(), 3u);
  MlxArray back = ops::dequantize(q[0], q[1], &q[2], 64, 4);
  auto deq = values(back);
  // Each row of 64 is one group with its own scale and bias. Four bits give 15 steps, so a row
  // spanning about -3 to 3 has steps near 0.4 and errors near 0.2, inside the limit.
  for (size_t i = 0; i < w.size(); ++i) EXPECT_NEAR(deq[i], w[i], 0.5);
  MlxArray x = ops::reshape(MlxArray::from_f32_slice(xv), {1, 64});
  auto y =
      values(ops::quantized_matmul_with_mode(x, q[0], q[1], &q[2], 64, 4, QuantMode::Affine, ops::QmmRows::kAlone));
  ASSERT_EQ(y.size(), 8u);
  for (int r = 0; r < 8; ++r) {
    double ref = 0;
    // The reference multiplies the dequantised weights, not w, so quantisation loss stays out of
    // the comparison. The tolerance grows with the result: 0.01 near zero, 0.11 for a reference of
    // 10.
    for (int c = 0; c < 64; ++c) ref += double(deq[r * 64 + c]) * xv[c];
    EXPECT_NEAR(y[r], ref, 1e-2 * (1 + std::abs(ref)));
  }
  QuietCaptureScope quiet;
  std::string text =
      fatal_text([&] { ops::dequantize_with_mode(q[0], q[1], &q[2], 64, 4, QuantMode::Affine, MlxDtype(14)); });
  EXPECT_EQ(text, "mlx_dequantize failed: invalid mlx_dtype value");
  // A product that cannot be built names the library's entry whatever the rows' relation.
  const MlxArray narrow = ops::reshape(MlxArray::from_f32_slice(std::vector<float>(48, 1.0f)), {1, 48});
  // The weights have 64 columns and narrow has 48, so the product is refused for its shape in both
  // row modes.
  for (ops::QmmRows rows : {ops::QmmRows::kAlone, ops::QmmRows::kShared}) {
    text =
        fatal_text([&] { ops::quantized_matmul_with_mode(narrow, q[0], q[1], &q[2], 64, 4, QuantMode::Affine, rows); });
    EXPECT_EQ(text.rfind("mlx_quantized_matmul failed: ", 0), 0u) << text;
  }
}

TEST(Kernels, UnregisteredKernelIsRefusedOnceAndForAll) {
  QuietCaptureScope quiet;
  auto k = metal::MlxMetalKernel::try_new("zo_test_unregistered", {"x"}, {"y"}, "src", "", true);
  ASSERT_FALSE(k.ok());
  EXPECT_EQ(k.error().rfind("mlx_fast_metal_kernel_new failed: ", 0), 0u) << k.error();
  metal::LazyKernel lazy("zo_test_unregistered", {"x"}, {"y"}, "src", "", true);
  EXPECT_EQ(lazy.get(), nullptr);
  // Asking again after a failed build must give null again, not an error or a half-built kernel.
  EXPECT_EQ(lazy.get(), nullptr);
  // The explicit length 3 keeps the NUL inside the string; the literal alone would be cut to "a".
  // Such a name is fatal even from the try_ form, which otherwise returns its failures as values.
  EXPECT_EQ(fatal_text([] {
              (void)metal::MlxMetalKernel::try_new(std::string("a\0b", 3), {}, {}, "", "", true);
            }).rfind("Metal kernel name must not contain NUL bytes", 0),
            0u);
}

TEST(Kernels, RegisteredKernelRunsWithTemplateArgs) {
  // The callback stands in for the kernel's code. It checks that the template arguments arrive in
  // the order given, each with its own type, and returns x + x, hence 2, 4, 6.
  zo::array::register_custom_kernel("zo_test_double", [](const zo::array::CustomKernelCall& call) {
    EXPECT_EQ(call.template_args.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<bool>(call.template_args[0].value));
    EXPECT_TRUE(std::holds_alternative<int>(call.template_args[1].value));
    EXPECT_TRUE(std::holds_alternative<zo::array::Dtype>(call.template_args[2].value));
    return std::vector<zo::array::Array>{zo::array::add(call.inputs[0], call.inputs[0])};
  });
  auto k = metal::MlxMetalKernel::try_new("zo_test_double", {"x"}, {"y"}, "src", "", true);
  ASSERT_TRUE(k.ok()) << k.error();
  MlxArray x = MlxArray::from_f32_slice(std::vector<float>{1, 2, 3});
  auto out = k.value().try_apply_with_template_options({&x}, {{{3}, MlxDtype::Float32}},
                                                       {{"flag", true}, {"n", int32_t(3)}, {"T", MlxDtype::Float32}},
                                                       {3, 1, 1}, {32, 1, 1});
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(values(out.value()[0]), (std::vector<float>{2, 4, 6}));
  QuietCaptureScope quiet;
  // The bad type is refused while the call's configuration is assembled, so the text names the
  // config entry. The callback, which expects three template arguments, must not be reached with
  // this empty list.
  auto bad = k.value().try_apply_with_template_options({&x}, {{{3}, MlxDtype(14)}}, {}, {1, 1, 1}, {1, 1, 1});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "mlx_fast_metal_kernel_config_add_output_arg failed: invalid mlx_dtype value");
}

}  // namespace
}  // namespace mlx_sys
