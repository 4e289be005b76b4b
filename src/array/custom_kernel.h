// Custom kernels by name.
//
// The engine ships GPU kernels as source text. Here a CustomKernel can be constructed from
// such a description (it always succeeds: nothing is compiled), and applying it runs the C++
// implementation registered under exactly the kernel's name; with none registered, applying
// fails with "[metal_kernel] No Metal back-end." so callers take their fallback path.
//
// Registering (usually from a static initialiser or a once-only setup function):
//   register_custom_kernel("my_kernel_v1", [](const CustomKernelCall& call) {
//     return std::vector<Array>{...};  // one array per output spec, lazily built from ops
//   });
// Implementations may build arrays with ops (lazy, evaluated with the caller's graph) or with
// their own Primitive. They must return arrays of exactly the requested shapes and dtypes.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "array/array.h"

namespace zo::array {

struct KernelTemplateArg {
  std::string name;
  std::variant<Dtype, int, bool> value;
};

// What an implementation receives for one application.
struct CustomKernelCall {
  const std::string& name;
  const std::vector<Array>& inputs;  // row-contiguous when the kernel asked for it
  const std::vector<Shape>& output_shapes;
  const std::vector<Dtype>& output_dtypes;
  const std::vector<KernelTemplateArg>& template_args;
  std::array<int, 3> grid;
  std::array<int, 3> threadgroup;
  std::optional<float> init_value;
};

using CustomKernelImpl = std::function<std::vector<Array>(const CustomKernelCall&)>;

// Registers (or replaces) the implementation for `name`. Thread-safe.
void register_custom_kernel(const std::string& name, CustomKernelImpl impl);
bool has_custom_kernel(const std::string& name);

class CustomKernel {
 public:
  CustomKernel(std::string name, std::vector<std::string> input_names, std::vector<std::string> output_names,
               std::string source, std::string header, bool ensure_row_contiguous, bool atomic_outputs);

  const std::string& name() const { return name_; }

  // Runs the registered implementation. Throws std::runtime_error "[metal_kernel] No Metal
  // back-end." when none is registered, std::invalid_argument when the output lists differ in
  // length or the implementation returns the wrong shapes or dtypes.
  std::vector<Array> operator()(const std::vector<Array>& inputs, const std::vector<Shape>& output_shapes,
                                const std::vector<Dtype>& output_dtypes, std::array<int, 3> grid,
                                std::array<int, 3> threadgroup, const std::vector<KernelTemplateArg>& template_args,
                                std::optional<float> init_value = std::nullopt) const;

 private:
  std::string name_;
  std::vector<std::string> input_names_, output_names_;
  std::string source_, header_;
  bool ensure_row_contiguous_;
  [[maybe_unused]] bool atomic_outputs_;  // kept for the kernel description; no CPU route reads it
};

}  // namespace zo::array
