/*
 * Keeps a process-wide table from kernel name to C++ implementation and applies a kernel by
 * looking its name up there. Registration and lookup may come from different threads and share one
 * mutex. The name is resolved at each application, not at construction, so a kernel object may
 * exist before its implementation is registered. What an implementation returns is checked against
 * the requested specs before the caller sees it.
 */
#include "array/custom_kernel.h"

#include <map>
#include <stdexcept>

#include "array/ops.h"
#include "base/mutex.h"

namespace zo::array {
namespace {

// The CPU implementations by kernel name.
struct Registry {
  base::Mutex mu;
  std::map<std::string, CustomKernelImpl> kernels ZO_GUARDED_BY(mu);
};

Registry& registry() {
  static auto* r = new Registry();  // never destroyed: kernels may run while statics go
  return *r;
}

}  // namespace

// A second registration under the same name replaces the first; applications that have already
// copied the old one finish with it.
void register_custom_kernel(const std::string& name, CustomKernelImpl impl) {
  Registry& r = registry();
  base::MutexLock lock(r.mu);
  r.kernels[name] = std::move(impl);
}

bool has_custom_kernel(const std::string& name) {
  Registry& r = registry();
  base::MutexLock lock(r.mu);
  return r.kernels.count(name) != 0;
}

CustomKernel::CustomKernel(std::string name, std::vector<std::string> input_names,
                           std::vector<std::string> output_names, std::string source, std::string header,
                           bool ensure_row_contiguous, bool atomic_outputs)
    : name_(std::move(name)),
      input_names_(std::move(input_names)),
      output_names_(std::move(output_names)),
      source_(std::move(source)),
      header_(std::move(header)),
      ensure_row_contiguous_(ensure_row_contiguous),
      atomic_outputs_(atomic_outputs) {}

std::vector<Array> CustomKernel::operator()(const std::vector<Array>& inputs, const std::vector<Shape>& output_shapes,
                                            const std::vector<Dtype>& output_dtypes, std::array<int, 3> grid,
                                            std::array<int, 3> threadgroup,
                                            const std::vector<KernelTemplateArg>& template_args,
                                            std::optional<float> init_value) const {
  // Tested before the lookup, so mismatched lists are reported even when no implementation is
  // registered.
  if (output_shapes.size() != output_dtypes.size())
    throw std::invalid_argument("[metal_kernel] The number of output shapes and output dtypes must match.");
  // Copied out under the lock and called after it is released: an implementation may itself
  // register or apply kernels, and a slow one doesn't hold up other threads.
  CustomKernelImpl impl;
  {
    Registry& r = registry();
    base::MutexLock lock(r.mu);
    auto it = r.kernels.find(name_);
    if (it != r.kernels.end()) impl = it->second;
  }
  // An empty std::function stored under the name ends here too.
  if (!impl) throw std::runtime_error("[metal_kernel] No Metal back-end.");
  std::vector<Array> in;
  in.reserve(inputs.size());
  for (const auto& a : inputs) in.push_back(ensure_row_contiguous_ ? contiguous(a) : a);
  // Name, inputs, shapes, dtypes and template arguments are held by reference, `in` being a local,
  // so an implementation must copy whatever its lazy nodes need after it returns.
  CustomKernelCall call{name_, in, output_shapes, output_dtypes, template_args, grid, threadgroup, init_value};
  std::vector<Array> out = impl(call);
  if (out.size() != output_shapes.size())
    throw std::invalid_argument("[metal_kernel] Kernel '" + name_ + "' returned " + std::to_string(out.size()) +
                                " outputs, expected " + std::to_string(output_shapes.size()) + ".");
  for (size_t i = 0; i < out.size(); ++i) {
    // The null test comes first so that shape and dtype are asked only of real arrays.
    if (out[i].is_null() || out[i].shape() != output_shapes[i] || out[i].dtype() != output_dtypes[i])
      throw std::invalid_argument("[metal_kernel] Kernel '" + name_ + "' output " + std::to_string(i) +
                                  " does not match its shape and dtype.");
  }
  return out;
}

}  // namespace zo::array
