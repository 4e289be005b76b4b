// Devices and streams, closures and compile, custom kernels by name.
#include <gtest/gtest.h>

#include <thread>

#include "array/custom_kernel.h"
#include "array/device.h"
#include "array/ops.h"
#include "array/test_util.h"
#include "array/transforms.h"

namespace zo::array {
namespace {

using testing::values;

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
  std::thread([&] { other = default_stream(gpu); }).join();
  EXPECT_EQ(other, s);
  set_default_stream(s);
  synchronize(n);
  auto info = device_info(gpu);
  ASSERT_EQ(info.count("architecture"), 1u);
  EXPECT_EQ(std::get<std::string>(info["architecture"]), cpu_architecture());
  ASSERT_EQ(info.count("max_recommended_working_set_size"), 1u);
  EXPECT_GT(std::get<size_t>(info["max_recommended_working_set_size"]), 0u);
  EXPECT_STREQ(version(), "0.32.3");
}

TEST(Runtime, CompiledClosureRerunsBody) {
  int runs = 0;
  Closure body = [&](const std::vector<Array>& in) {
    ++runs;
    return std::vector<Array>{add(in[0], in[1]), multiply(in[0], in[1])};
  };
  Closure c = compile(body, true);
  auto out = c({Array::scalar(2.0f), Array::scalar(3.0f)});
  EXPECT_EQ(out[0].item<float>(), 5.0f);
  EXPECT_EQ(out[1].item<float>(), 6.0f);
  c({Array::scalar(1.0f), Array::scalar(1.0f)});
  EXPECT_EQ(runs, 2);
  disable_compile();
  EXPECT_FALSE(compile_enabled());
  enable_compile();
  EXPECT_TRUE(compile_enabled());
}

TEST(Runtime, CustomKernelRunsRegisteredImplementationOrFails) {
  CustomKernel missing("not_registered_kernel", {"x"}, {"y"}, "source", "", true, false);
  try {
    missing({Array::scalar(1.0f)}, {{1}}, {Dtype::Float32}, {1, 1, 1}, {1, 1, 1}, {});
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "[metal_kernel] No Metal back-end.");
  }
  register_custom_kernel("scale_by_template", [](const CustomKernelCall& call) {
    int factor = 0;
    Dtype t = Dtype::Float32;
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
  EXPECT_EQ(values(out[0]), (std::vector<double>{0, 6, 3, 9}));
  EXPECT_THROW(k({x}, {{3}}, {Dtype::Bfloat16}, {4, 1, 1}, {32, 1, 1}, {{"F", 3}, {"T", Dtype::Bfloat16}}),
               std::invalid_argument);
}

}  // namespace
}  // namespace zo::array
