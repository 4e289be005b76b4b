// Custom kernels (mlx_sys::metal). On this host a kernel builds only when the runtime has a
// CPU implementation registered under its exact name; otherwise try_new returns an error
// and LazyKernel::get returns nothing for the rest of the process, so owners take their
// plain-operation fallback.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/result.h"
#include "mlx_sys/array.h"

namespace mlx_sys::metal {

struct KernelOutputSpec {
  std::vector<int32_t> shape;
  MlxDtype dtype;
};

// Tags: 0 element type, 1 integer, 2 boolean (the variant index).
struct KernelTemplateArg {
  std::string name;
  std::variant<MlxDtype, int32_t, bool> value;
};

class MlxMetalKernel {
 public:
  static zo::base::Result<MlxMetalKernel> try_new(const std::string& name, const std::vector<std::string>& inputs,
                                                  const std::vector<std::string>& outputs, const std::string& source,
                                                  const std::string& header, bool ensure_row_contiguous);
  // The fatal-on-failure form of try_new; `new` is a C++ keyword, hence the name.
  static MlxMetalKernel new_kernel(const std::string& name, const std::vector<std::string>& inputs,
                                   const std::vector<std::string>& outputs, const std::string& source,
                                   const std::string& header, bool ensure_row_contiguous);

  // REQUIRES: inputs non-empty, 1 to 5 outputs.
  zo::base::Result<std::vector<MlxArray>> try_apply_with_template_options(
      const std::vector<const MlxArray*>& inputs, const std::vector<KernelOutputSpec>& outputs,
      const std::vector<KernelTemplateArg>& template_args, std::array<int32_t, 3> grid,
      std::array<int32_t, 3> threadgroup) const;
  std::vector<MlxArray> apply_with_template(const std::vector<const MlxArray*>& inputs,
                                            const std::vector<KernelOutputSpec>& outputs,
                                            const std::vector<KernelTemplateArg>& template_args,
                                            std::array<int32_t, 3> grid, std::array<int32_t, 3> threadgroup) const;

  const std::string& name() const { return name_; }

 private:
  MlxMetalKernel(std::string name, mlx_fast_metal_kernel h) : name_(std::move(name)), handle_(h) {}
  std::string name_;
  mlx_fast_metal_kernel handle_;
};

// A kernel description built on first use; a failed build is final.
class LazyKernel {
 public:
  LazyKernel(std::string name, std::vector<std::string> inputs, std::vector<std::string> outputs, std::string source,
             std::string header, bool ensure_row_contiguous)
      : name_(std::move(name)),
        inputs_(std::move(inputs)),
        outputs_(std::move(outputs)),
        source_(std::move(source)),
        header_(std::move(header)),
        ensure_row_contiguous_(ensure_row_contiguous) {}

  const MlxMetalKernel* get();

 private:
  std::string name_;
  std::vector<std::string> inputs_, outputs_;
  std::string source_, header_;
  std::once_flag once_;
  std::optional<MlxMetalKernel> kernel_;
  bool ensure_row_contiguous_;
};

}  // namespace mlx_sys::metal
