// Devices and streams, closures and compile, custom kernels by name.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "array/custom_kernel.h"
#include "array/device.h"
#include "array/ops.h"
#include "array/primitive.h"
#include "array/test_util.h"
#include "array/transforms.h"

namespace zo::array {
namespace {

using testing::values;

// The new stream becomes the default for a while, and the first one is put back before the test
// ends, so tests that run later on this thread start from the default found here.
TEST(Runtime, DevicesStreamsAndInfo) {
  Device gpu{Device::Type::gpu, 0};
  Stream s = default_stream(gpu);
  EXPECT_EQ(s.device, gpu);
  Stream n = new_stream(gpu);
  EXPECT_NE(n.index, s.index);
  set_default_stream(n);
  EXPECT_EQ(default_stream(gpu), n);
  // Another thread keeps its own default.
  Stream other;
  // The join comes before other is read, so the thread has finished its write and the captured
  // reference has not outlived its target.
  std::thread([&] { other = default_stream(gpu); }).join();
  EXPECT_EQ(other, s);
  set_default_stream(s);
  synchronize(n);
  auto info = device_info(gpu);
  // The count is asserted before the lookup, because operator[] on a missing key would add an
  // empty entry instead of reporting the absence.
  ASSERT_EQ(info.count("architecture"), 1u);
  EXPECT_EQ(std::get<std::string>(info["architecture"]), cpu_architecture());
  ASSERT_EQ(info.count("max_recommended_working_set_size"), 1u);
  // std::get throws when the variant holds another alternative, so this line also pins the stored
  // type to size_t.
  EXPECT_GT(std::get<size_t>(info["max_recommended_working_set_size"]), 0u);
  EXPECT_STREQ(version(), "0.32.3");
}

// Compiled closures trace the body once per input signature and replay the recorded graph.
TEST(Compile, ReplaysTheRecordedGraphPerSignature) {
  // Captured by reference, so each real execution of the body is counted here, while a replay
  // leaves the number as it is.
  int runs = 0;
  Closure body = [&](const std::vector<Array>& in) {
    ++runs;
    Array s = add(in[0], in[1]);
    return std::vector<Array>{s, multiply(exp(s), in[1])};
  };
  Closure c = compile(body, true);
  auto out = c({Array::scalar(2.0f), Array::scalar(3.0f)});
  EXPECT_EQ(out[0].item<float>(), 5.0f);
  EXPECT_EQ(out[1].item<float>(), std::exp(5.0f) * 3.0f);
  // Same shapes and dtypes with other values: 1 + -1 = 0 and exp(0) * -1 = -1. With runs still at
  // 1, these results come from the recorded graph fed with the new inputs.
  out = c({Array::scalar(1.0f), Array::scalar(-1.0f)});
  EXPECT_EQ(out[0].item<float>(), 0.0f);
  EXPECT_EQ(out[1].item<float>(), -1.0f);
  EXPECT_EQ(runs, 1);
  // Another shape or dtype is another signature.
  out = c({Array::from_vector<float>({1, 2}, {2}), Array::from_vector<float>({3, 4}, {2})});
  EXPECT_EQ(values(out[0]), (std::vector<double>{4, 6}));
  // The literals are double, not float, and this signature is traced on its own. The count of 3
  // stands for float scalars, float vectors of length 2 and this call.
  c({Array::scalar(1.0), Array::scalar(1.0)});
  EXPECT_EQ(runs, 3);
  // Back to the float vector signature after a different one was traced: the count stays at 3, so
  // an earlier recording outlives a later one.
  c({Array::from_vector<float>({0, 0}, {2}), Array::from_vector<float>({1, 1}, {2})});
  EXPECT_EQ(runs, 3);
  // With compile disabled the body runs on every call.
  disable_compile();
  EXPECT_FALSE(compile_enabled());
  // This signature was recorded by the first call, so with compile enabled the count would have
  // stayed at 3.
  c({Array::scalar(2.0f), Array::scalar(3.0f)});
  EXPECT_EQ(runs, 4);
  // The switch takes no closure as argument, so it is turned back on here rather than left off for
  // the tests that follow.
  enable_compile();
  EXPECT_TRUE(compile_enabled());
}

TEST(Compile, ReplayedGraphsGiveTheBodysBitsWhateverTheInputsLayout) {
  // The first call sees computed dense inputs, for which reshape and contiguous take shortcuts;
  // later calls bring a transposed view and a pending array, which need the nodes.
  Array w = Array::from_vector<float>({0.5f, -1.0f, 2.0f, 0.25f, 3.0f, -0.5f}, {3, 2});
  Array pending_const = multiply(w, Array::scalar(2.0f));  // captured, not yet computed
  Closure body = [&](const std::vector<Array>& in) {
    Array x = reshape(contiguous(in[0]), {3, 2});
    // x is 3 by 2 and the transposed w is 2 by 3, so the product is 3 by 3 and the scalar sum
    // broadcasts over it. The second output reads only the second input, which makes swapped slots
    // visible.
    return std::vector<Array>{add(matmul(x, transpose(w)), sum(pending_const)), reshape(in[1], {6})};
  };
  Closure c = compile(body, false);
  auto check = [&](const Array& x, const Array& y) {
    auto want = body({x, y});
    auto got = c({x, y});
    // A failed ASSERT leaves only this lambda, not the test; that is enough to keep the loop from
    // indexing past the shorter vector.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].shape(), want[i].shape());
      EXPECT_EQ(values(got[i]), values(want[i])) << i;
    }
  };
  Array dense = Array::from_vector<float>({1, 2, 3, 4, 5, 6}, {3, 2});
  check(dense, dense);
  // The transposed rows read {1, 2}, {3, 4}, {5, 6}, the same values as dense, while the buffer
  // holds 1, 3, 5, 2, 4, 6. A replay that took the dense shortcut would read the values in buffer
  // order.
  Array t = transpose(Array::from_vector<float>({1, 3, 5, 2, 4, 6}, {2, 3}));
  t.eval();
  check(t, t);
  // The sum is passed without an eval, so this is the pending input; the second slot gets the
  // transposed view.
  check(add(dense, Array::scalar(1.0f)), t);
  check(t, dense);  // the two inputs are other arrays than on the first call
}

TEST(Compile, BodiesThatReadValuesRunEveryCall) {
  int runs = 0;
  Closure body = [&](const std::vector<Array>& in) {
    ++runs;
    // The graph depends on a value: replaying it would keep the first call's branch.
    if (Array(in[0]).item<float>() > 0) return std::vector<Array>{add(in[0], in[0])};
    return std::vector<Array>{negative(in[0])};
  };
  Closure c = compile(body, false);
  EXPECT_EQ(c({Array::scalar(2.0f)})[0].item<float>(), 4.0f);
  // Both calls have the same signature. Replaying the first branch would give -3 + -3 = -6 here,
  // while the body's other branch gives 3.
  EXPECT_EQ(c({Array::scalar(-3.0f)})[0].item<float>(), 3.0f);
  EXPECT_EQ(runs, 2);
}

// The inner closure is called from the outer body, so it has to work while the outer one is being
// traced. Which slots share an array counts as part of the signature, besides shape and dtype.
TEST(Compile, NestedClosuresAndAliasedInputs) {
  int inner_runs = 0, outer_runs = 0;
  Closure inner = compile(
      [&](const std::vector<Array>& in) {
        ++inner_runs;
        return std::vector<Array>{multiply(in[0], in[1])};
      },
      false);
  Closure outer = compile(
      [&](const std::vector<Array>& in) {
        ++outer_runs;
        return std::vector<Array>{add(inner({in[0], in[1]})[0], in[1]), in[0]};
      },
      false);
  Array a = Array::scalar(3.0f), b = Array::scalar(4.0f);
  auto out = outer({a, a});  // one array in both slots
  // The outer body computes in[0] * in[1] + in[1], so one array in both slots gives 3 * 3 + 3 =
  // 12. Reusing this recording for {a, b} could tie both slots to one input; the next call must
  // give 3 * 4 + 4 = 16.
  EXPECT_EQ(out[0].item<float>(), 12.0f);
  out = outer({a, b});  // another signature: the slots now differ
  EXPECT_EQ(out[0].item<float>(), 16.0f);
  EXPECT_EQ(out[1].id(), a.id());  // an input passed through is the input itself
  out = outer({b, a});
  EXPECT_EQ(out[0].item<float>(), 15.0f);
  // Two traces for three calls: {b, a} has distinct slots like {a, b}, so it replays that graph
  // with the arrays exchanged, 4 * 3 + 3 = 15.
  EXPECT_EQ(outer_runs, 2);
  // The inner body ran once per outer trace. The outer replay does not enter it again.
  EXPECT_EQ(inner_runs, 2);
}

// Replayed chains of element-wise operations run as one fused pass with the bits of the
// separate nodes: SIMD and scalar sigmoid paths by input layout, broadcasts, dtype casts,
// comparisons, integers, a value used twice, and results used outside a chain.
TEST(Compile, FusedElementwiseChainsGiveTheBodysBits) {
  // The fixed seed gives the same inputs on every run, so a mismatch can be reproduced.
  std::mt19937 rng(7);
  using testing::bytes;
  using testing::random_array;
  struct Case {
    const char* name;
    std::vector<Array> inputs;
    std::function<std::vector<Array>(const std::vector<Array>&)> body;
    bool fused;  // the first output comes from a fused pass
  };
  const Dtype bf = Dtype::Bfloat16, f32 = Dtype::Float32;
  Array wide = random_array({3, 2 * 3000}, bf, rng);  // its halves are rows of a slice
  // The transpose has shape {3, 700}, matching the other input of its case, but neighbours along a
  // row lie 3 elements apart in the buffer.
  Array trans = transpose(random_array({700, 3}, f32, rng));
  trans.eval();
  std::vector<Case> cases = {
      {"gated activation over slices (bf16, SIMD sigmoid)",
       {slice(wide, {0, 0}, {3, 3000}), slice(wide, {0, 3000}, {3, 6000})},
       [](const std::vector<Array>& in) {
         return std::vector<Array>{multiply(multiply(in[0], sigmoid(in[0])), in[1])};
       },
       true},
      {"sum used twice, sigmoid of a transposed input (scalar path)",
       {trans, random_array({3, 700}, f32, rng)},
       [](const std::vector<Array>& in) {
         Array s = add(sigmoid(in[0]), in[1]);
         return std::vector<Array>{multiply(s, exp(negative(s)))};
       },
       true},
      {"broadcast row and scalar",
       {random_array({5, 1031}, f32, rng), random_array({1031}, f32, rng)},
       [](const std::vector<Array>& in) {
         // The {1031} input lines up with the last dimension and is repeated for each of the 5
         // rows. 1031 is odd, so a vector loop over a row would leave a tail.
         return std::vector<Array>{
             multiply(tanh(add(in[0], in[1])), Array::scalar(0.75f)),
         };
       },
       true},
      {"bf16 broadcast column, scalar constants promoted to float",
       {random_array({6, 513}, bf, rng), random_array({6, 1}, bf, rng)},
       [](const std::vector<Array>& in) {
         Array x = divide(subtract(in[0], in[1]), add(in[1], Array::scalar(3.0f)));
         return std::vector<Array>{astype(maximum(x, Array::scalar(-0.25f)), Dtype::Bfloat16)};
       },
       true},
      {"casts and a comparison",
       {random_array({4, 777}, bf, rng), random_array({4, 777}, f32, rng)},
       [=](const std::vector<Array>& in) {
         // For finite x the sum under rsqrt is at least 1, so the root sees neither zero nor a
         // negative number.
         Array x = astype(in[0], f32);
         Array y = astype(multiply(rsqrt(add(multiply(x, x), Array::scalar(1.0f))), in[1]), bf);
         Array keep = logical_not(less(in[1], Array::scalar(0.0f)));
         return std::vector<Array>{add(y, astype(astype(keep, f32), bf))};
       },
       true},
      {"a residual add between casts stays three fused operations",
       {random_array({4, 1000}, f32, rng), random_array({4, 1000}, bf, rng)},
       [=](const std::vector<Array>& in) { return std::vector<Array>{astype(add(in[0], astype(in[1], f32)), bf)}; },
       true},
      {"integers wrap",
       {random_array({2, 600}, Dtype::Int32, rng, -50, 50), random_array({2, 600}, Dtype::Int32, rng, -50, 50)},
       [](const std::vector<Array>& in) {
         // A sum of 8 times 2^28 is 2^31, which wraps to -2^31, and negating that wraps to -2^31
         // again. A sum of 9 wraps to -7 * 2^28, and its negation is 7 * 2^28.
         return std::vector<Array>{negative(multiply(add(in[0], in[1]), Array::scalar(int32_t(1 << 28))))};
       },
       true},
      {"a product's result, read twice and overwritten by the chain's output",
       {random_array({4, 64}, f32, rng), random_array({64, 1500}, f32, rng)},
       [](const std::vector<Array>& in) {
         // Two operations of the chain read p. If the output takes over its buffer, each element
         // must be read for both before its place is written.
         Array p = matmul(in[0], in[1]);
         return std::vector<Array>{multiply(sigmoid(p), subtract(p, Array::scalar(0.5f)))};
       },
       true},
      {"an intermediate that is also an output ends the chain",
       {random_array({2, 900}, bf, rng), random_array({2, 900}, bf, rng)},
       [](const std::vector<Array>& in) {
         // t and u are returned too, so their values must exist outside the pass; the maximum and
         // the sigmoid remain to be fused for the first output.
         Array t = subtract(in[0], in[1]);
         Array u = divide(exp(t), in[1]);
         return std::vector<Array>{sigmoid(maximum(u, t)), t, u};
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Closure compiled = compile(c.body, false);
    compiled(c.inputs);  // traces
    // The second call is the one examined, because the first runs the body to record it and only a
    // replay is expected to fuse.
    std::vector<Array> got = compiled(c.inputs);
    // has_primitive is tested first, so an array without a node counts as not fused and
    // primitive() is not called on it.
    EXPECT_EQ(got[0].has_primitive() && std::string(got[0].primitive().name()) == "FusedElementwise", c.fused);
    std::vector<Array> want = c.body(c.inputs);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].shape(), want[i].shape()) << i;
      EXPECT_EQ(got[i].dtype(), want[i].dtype()) << i;
      // Comparing bytes is stricter than comparing values: 0 and -0 differ, and NaNs must match
      // bit for bit.
      EXPECT_EQ(bytes(got[i]), bytes(want[i])) << i;
    }
  }
}

TEST(Runtime, CustomKernelRunsRegisteredImplementationOrFails) {
  CustomKernel missing("not_registered_kernel", {"x"}, {"y"}, "source", "", true, false);
  try {
    // An unknown name is accepted by the constructor and fails at the call. FAIL is reached only
    // when the call returns normally.
    missing({Array::scalar(1.0f)}, {{1}}, {Dtype::Float32}, {1, 1, 1}, {1, 1, 1}, {});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[metal_kernel] No Metal back-end.");
  }
  register_custom_kernel("scale_by_template", [](const CustomKernelCall& call) {
    int factor = 0;
    Dtype t = Dtype::Float32;
    // Arguments are matched by name, so their order does not matter and the extra "flag" entry is
    // passed over.
    for (const auto& arg : call.template_args) {
      if (arg.name == "F") factor = std::get<int>(arg.value);
      if (arg.name == "T") t = std::get<Dtype>(arg.value);
    }
    EXPECT_TRUE(call.inputs[0].is_evaluated() || call.inputs[0].has_primitive());
    EXPECT_EQ(call.grid[0], 4);
    Array y = astype(multiply(call.inputs[0], Array::scalar(static_cast<float>(factor))), t);
    return std::vector<Array>{reshape(y, call.output_shapes[0])};
  });
  EXPECT_TRUE(has_custom_kernel("scale_by_template"));
  CustomKernel k("scale_by_template", {"x"}, {"y"}, "source", "", true, false);
  Array x = transpose(reshape(arange(0, 4, 1, Dtype::Float32), {2, 2}));
  auto out =
      k({x}, {{4}}, {Dtype::Bfloat16}, {4, 1, 1}, {32, 1, 1}, {{"F", 3}, {"T", Dtype::Bfloat16}, {"flag", true}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].dtype(), Dtype::Bfloat16);
  // The view reads {0, 2}, {1, 3}, and times 3 this flattens to 0, 6, 3, 9. Reading the buffer
  // without regard to the transpose would give 0, 3, 6, 9.
  EXPECT_EQ(values(out[0]), (std::vector<double>{0, 6, 3, 9}));
  // The four computed elements cannot take the requested shape {3}, so the call must throw.
  EXPECT_THROW(k({x}, {{3}}, {Dtype::Bfloat16}, {4, 1, 1}, {32, 1, 1}, {{"F", 3}, {"T", Dtype::Bfloat16}}),
               std::invalid_argument);
}

}  // namespace
}  // namespace zo::array
