/*
 * Runs the feed-forward kernels directly and compares them with the same computation built from
 * library operations. Inputs and quantised weights come from fixed seeds, so a failure can be
 * repeated. Most comparisons allow a tolerance that depends on the element type, since a kernel
 * and a chain of library calls may round at different points. Exact comparison is kept for runs
 * that must perform identical arithmetic, and there it reveals which arithmetic a kernel chose.
 */
#include "model/layers/layer_kernels.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "array/kernels/quantized_int8.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/row_sharing.h"
#include "model/layers/layer_test_util.h"

namespace zo::model::layers {
namespace {

using namespace testing;
using mlx_sys::metal::KernelTemplateArg;

// The reference product for the kernels below. It declares the rows unrelated, so the reference
// doesn't ask for the treatment of shared rows.
MlxArray qmm(const MlxArray& x, const QuantArrays& w, int group, int bits) {
  return ops::quantized_matmul_with_mode(x, w.w, w.scales, &w.biases, group, bits, mlx_sys::QuantMode::Affine,
                                         ops::QmmRows::kAlone);
}

TEST(CpuKernelsTest, PackedActivationsEqualTheirHalves) {
  std::mt19937 rng(51);
  for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16, MlxDtype::Float16}) {
    // The packed array is 48 wide: columns 0 to 23 are the gate and 24 to 47 the values it
    // multiplies.
    const int32_t h = 24;
    MlxArray gu = random_array({2, 3, 2 * h}, t, rng, -12, 12);
    MlxArray g = ops::slice_last_dim(gu, 0, h), u = ops::slice_last_dim(gu, h, 2 * h);
    // One grid thread per output element: 2 * 3 * 24 = 144.
    const int32_t n = 2 * 3 * h;
    std::vector<KernelTemplateArg> args = {{"T", t}, {"HiddenDim", h}, {"ElementCount", n}};
    MlxArray sw = layer_kernel(LayerKernel::kPackedSwiglu)
                      .apply_with_template({&gu}, {{{2, 3, h}, t}}, args, {n, 1, 1}, {256, 1, 1})[0];
    EXPECT_LT(max_abs_diff(sw, ops::multiply(ops::silu(g), u)), tolerance(t, 100));
    MlxArray ge = layer_kernel(LayerKernel::kPackedGeglu)
                      .apply_with_template({&gu}, {{{2, 3, h}, t}}, args, {n, 1, 1}, {256, 1, 1})[0];
    // The halves are slices that skip over each other's columns in memory. They are made
    // contiguous for a kernel that is told an element count but no stride.
    MlxArray gc = ops::contiguous(g), uc = ops::contiguous(u);
    MlxArray direct = layer_kernel(LayerKernel::kGeluMul)
                          .apply_with_template({&gc, &uc}, {{{2, 3, h}, t}}, {{"T", t}, {"ElementCount", n}}, {n, 1, 1},
                                               {256, 1, 1})[0];
    EXPECT_EQ(max_abs_diff(ge, direct), 0.0f);  // the same chain on the same values
    EXPECT_LT(max_abs_diff(ge, ops::multiply(ops::gelu_approx(gc), uc)), tolerance(t, 150));
  }
}

// With shared rows switched to the int8 kernel from 2 rows, the prefill dual kernels' products
// take int8 activations exactly where the "SharedRows" argument shares the rows; without it the
// rows are each their own position.
TEST(CpuKernelsTest, DualKernelsTakeTheRowsRelationGiven) {
  // Without int8 dot products the shared case could not differ from the baseline, and its
  // inequality check would fail for no useful reason.
  if (array::kernels::qmm_int8_choices_for_test() == 0) GTEST_SKIP() << "no int8 dot products on this CPU";
  struct Case {
    const char* name;
    // An optional keeps an argument given as false apart from one that is not passed at all; both
    // must behave as unrelated rows.
    std::optional<bool> shared_rows;  // the "SharedRows" argument, if given
    bool int8;
  };
  const Case cases[] = {
      {"shared", true, true},
      {"alone", false, false},
      {"no argument", std::nullopt, false},
  };
  std::mt19937 rng(53);
  const MlxDtype t = MlxDtype::Bfloat16;
  // At 4 bits a 32-bit word holds 8 values, so 128 inputs pack into 16 columns. They form 128 / 64
  // = 2 groups, and the mask for one value is 15.
  const int32_t f = 128, e = 40, group = 64, bits = 4, rows = 6;
  QuantArrays gate = random_quant(e, f, group, bits, t, rng), up = random_quant(e, f, group, bits, t, rng);
  const MlxArray x = random_array({rows, f}, t, rng);
  auto run = [&](LayerKernel kernel, std::optional<bool> shared_rows) {
    std::vector<KernelTemplateArg> args = {
        {"OutT", t},          {"Leading", rows},         {"OutDim", e},  {"PackedCols", f / 8}, {"InputDim", f},
        {"GroupSize", group}, {"GroupCount", f / group}, {"Bits", bits}, {"PackFactor", 8},     {"QuantMask", 15}};
    if (shared_rows) args.push_back({"SharedRows", *shared_rows});
    // kQwenPrefillDual writes the two products separately while the other kernel combines them
    // into one output. The comparison reads output 0 in both cases.
    const bool pair = kernel == LayerKernel::kQwenPrefillDual;
    const std::vector<mlx_sys::metal::KernelOutputSpec> outs(pair ? 2 : 1, {{rows, e}, t});
    return host(layer_kernel(kernel).apply_with_template(
        {&x, &gate.w, &gate.scales, &gate.biases, &up.w, &up.scales, &up.biases}, outs, args, {128, 1, 1},
        {32, 1, 1})[0]);
  };
  // Lowers the row minimum to 2 for the rest of the scope, so the 6 rows used here qualify. It
  // must be in place before the first run.
  const array::kernels::ScopedQmmInt8SharedMinRowsForTest shared_min_rows(2);
  for (LayerKernel kernel : {LayerKernel::kQwenPrefillDual, LayerKernel::kGemmaDualGateUp}) {
    // The baseline passes the argument as false, and each case is compared with it bit for bit.
    const std::vector<float> alone = run(kernel, false);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const std::vector<float> got = run(kernel, c.shared_rows);
      if (c.int8) {
        // Rounding the activations to int8 changes the result, so a difference in any element
        // shows that the int8 path was taken. Equality in the other branch shows that it was not.
        EXPECT_NE(got, alone);
      } else {
        EXPECT_EQ(got, alone);
      }
    }
  }
}

TEST(CpuKernelsTest, QuantisedProductKernelsEqualTheLibraryProduct) {
  std::mt19937 rng(52);
  for (int bits : {4, 8}) {
    for (MlxDtype t : {MlxDtype::Float32, MlxDtype::Bfloat16}) {
      // The number of 32-bit words per weight row: 128 * 4 / 32 = 16 at 4 bits and 32 at 8 bits.
      const int32_t f = 128, e = 40, group = 64, c = f * bits / 32;
      QuantArrays gate = random_quant(e, f, group, bits, t, rng), up = random_quant(e, f, group, bits, t, rng);
      // The packing arguments follow from the bit width: 8 values per word with mask 15 at 4 bits,
      // 4 values with mask 255 at 8 bits. The same list serves the four kernels below.
      std::vector<KernelTemplateArg> args = {{"OutT", t},
                                             {"OutDim", e},
                                             {"PackedCols", c},
                                             {"InputDim", f},
                                             {"GroupSize", group},
                                             {"GroupCount", f / group},
                                             {"Bits", bits},
                                             {"PackFactor", 32 / bits},
                                             {"QuantMask", (1 << bits) - 1}};
      MlxArray x = random_array({1, 1, f}, t, rng);
      // The grid is 40 * 256 threads in groups of 256, which makes one group per output column.
      // Output 0 is the gate product and output 1 the up product.
      auto gu = layer_kernel(LayerKernel::kQwenGateUp)
                    .apply_with_template({&x, &gate.w, &gate.scales, &gate.biases, &up.w, &up.scales, &up.biases},
                                         {{{1, 1, e}, t}, {{1, 1, e}, t}}, args, {e * 256, 1, 1}, {256, 1, 1});
      EXPECT_LT(max_abs_diff(gu[0], qmm(x, gate, group, bits)), tolerance(t, 4));
      EXPECT_LT(max_abs_diff(gu[1], qmm(x, up, group, bits)), tolerance(t, 4));
      MlxArray res = random_array({1, 1, e}, t, rng);
      // The gate weight stands in for a down projection here: the kernel needs a matrix from 128
      // to 40 columns and a residual of width 40, whatever their role.
      MlxArray down = layer_kernel(LayerKernel::kQwenDownResidual)
                          .apply_with_template({&x, &gate.w, &gate.scales, &gate.biases, &res}, {{{1, 1, e}, t}}, args,
                                               {e * 256, 1, 1}, {256, 1, 1})[0];
      EXPECT_LT(max_abs_diff(down, ops::add(qmm(x, gate, group, bits), res)), tolerance(t, 4));
      // Prefill dual kernels over 13 rows.
      MlxArray xr = random_array({13, f}, t, rng);
      auto dual = layer_kernel(LayerKernel::kQwenPrefillDual)
                      .apply_with_template({&xr, &gate.w, &gate.scales, &gate.biases, &up.w, &up.scales, &up.biases},
                                           {{{13, e}, t}, {{13, e}, t}}, args, {32 * 2, 5, 1}, {32, 1, 1});
      EXPECT_LT(max_abs_diff(dual[1], qmm(xr, up, group, bits)), tolerance(t, 4));
      // This kernel returns the gated product directly, so there are no separate gate and up
      // outputs to compare.
      MlxArray geglu =
          layer_kernel(LayerKernel::kGemmaDualGateUp)
              .apply_with_template({&xr, &gate.w, &gate.scales, &gate.biases, &up.w, &up.scales, &up.biases},
                                   {{{13, e}, t}}, args, {128 * 5, 1, 1}, {128, 1, 1})[0];
      // The reference stays in float32 through the activation and the final multiply. Rounding the
      // products to bfloat16 first would add an error that the tolerance of 4 is not meant to
      // cover.
      MlxArray gf = qmm(ops::astype(xr, MlxDtype::Float32), gate, group, bits);
      MlxArray uf = qmm(ops::astype(xr, MlxDtype::Float32), up, group, bits);
      EXPECT_LT(max_abs_diff(geglu, ops::multiply(ops::gelu_approx(gf), uf)), tolerance(t, 4));
    }
  }
}

}  // namespace
}  // namespace zo::model::layers
