/*
 * Builds custom kernels through the MLX C interface and runs them on the thread's GPU stream.
 * try_new turns names and source into a kernel handle, and try_apply_with_template_options gathers
 * inputs, output specs, template arguments and sizes into a config, applies the kernel and unpacks
 * its outputs. Error capture is prepared ahead of the runtime calls so that last_error_message can
 * describe a failure. The try_ forms return most failures to the caller, while new_kernel and
 * apply_with_template make them fatal.
 */
#include "mlx_sys/metal.h"

#include "mlx_sys/error.h"
#include "mlx_sys/stream.h"

namespace mlx_sys::metal {

using zo::base::err;

namespace {

// The C interface takes NUL-terminated text, so "ab\0cd" would arrive as "ab" and silently name
// something else. This is fatal even when reached from a try_ method, not a returned error.
void require_no_nul(const std::string& text, const char* what) {
  if (text.find('\0') != std::string::npos) fatal(std::string(what) + " must not contain NUL bytes");
}

// Owns the handle for one scope, so each return path of try_new frees it. Pass it by reference, as
// fill_names does, because a copy would free the same handle twice.
struct StringVec {
  mlx_vector_string h = mlx_vector_string_new();
  ~StringVec() { mlx_vector_string_free(h); }
};

// Appends in the given order, which is the order in which the kernel's arguments are matched to
// the arrays passed later.
void fill_names(StringVec& vec, const std::vector<std::string>& names) {
  for (const std::string& n : names) {
    require_no_nul(n, "Metal kernel argument names");
    prepare_error_capture();
    if (mlx_vector_string_append_value(vec.h, n.c_str()) != 0) fail_operation("mlx_vector_string_append_value");
  }
}

// Starts with a null handle and frees only a real one, so the early return after a failed creation
// has nothing to release.
struct Config {
  mlx_fast_metal_kernel_config h{nullptr};
  ~Config() {
    if (h.ctx) mlx_fast_metal_kernel_config_free(h);
  }
};

}  // namespace

zo::base::Result<MlxMetalKernel> MlxMetalKernel::try_new(const std::string& name,
                                                         const std::vector<std::string>& inputs,
                                                         const std::vector<std::string>& outputs,
                                                         const std::string& source, const std::string& header,
                                                         bool ensure_row_contiguous) {
  prepare_error_capture();
  require_no_nul(name, "Metal kernel name");
  require_no_nul(source, "Metal kernel source");
  require_no_nul(header, "Metal kernel header");
  StringVec in, out;
  fill_names(in, inputs);
  fill_names(out, outputs);
  mlx_fast_metal_kernel k = mlx_fast_metal_kernel_new(name.c_str(), in.h, out.h, source.c_str(), header.c_str(),
                                                      ensure_row_contiguous, false);
  // Creation returns a handle rather than a status code, so a null ctx is the only sign of
  // failure.
  if (k.ctx == nullptr) return err(last_error_message("mlx_fast_metal_kernel_new"));
  return MlxMetalKernel(name, k);
}

MlxMetalKernel MlxMetalKernel::new_kernel(const std::string& name, const std::vector<std::string>& inputs,
                                          const std::vector<std::string>& outputs, const std::string& source,
                                          const std::string& header, bool ensure_row_contiguous) {
  auto k = try_new(name, inputs, outputs, source, header, ensure_row_contiguous);
  if (!k.ok()) fatal(k.error());
  return std::move(k).value();
}

zo::base::Result<std::vector<MlxArray>> MlxMetalKernel::try_apply_with_template_options(
    const std::vector<const MlxArray*>& inputs, const std::vector<KernelOutputSpec>& outputs,
    const std::vector<KernelTemplateArg>& template_args, std::array<int32_t, 3> grid,
    std::array<int32_t, 3> threadgroup) const {
  prepare_error_capture();
  mlx_stream s = default_gpu_raw();
  MlxVectorArray in(mlx_vector_array_new());
  // Inputs carry no names here: position i in this vector feeds the i-th input name given at
  // construction.
  for (const MlxArray* a : inputs) {
    prepare_error_capture();
    if (mlx_vector_array_append_value(in.raw(), a->raw()) != 0) fail_operation("mlx_vector_array_append_value");
  }
  Config cfg;
  cfg.h = mlx_fast_metal_kernel_config_new();
  if (cfg.h.ctx == nullptr) return err(last_error_message("mlx_fast_metal_kernel_config_new"));
  for (const KernelOutputSpec& o : outputs) {
    prepare_error_capture();
    if (mlx_fast_metal_kernel_config_add_output_arg(cfg.h, o.shape.data(), o.shape.size(), int(o.dtype)) != 0) {
      return err(last_error_message("mlx_fast_metal_kernel_config_add_output_arg"));
    }
  }
  for (const KernelTemplateArg& t : template_args) {
    require_no_nul(t.name, "Metal kernel template argument names");
    prepare_error_capture();
    // get_if tests the type actually held, so a bool is not taken for an integer. With bool and
    // int32_t ruled out, only MlxDtype is left and the std::get in the last branch cannot throw.
    if (const bool* b = std::get_if<bool>(&t.value)) {
      if (mlx_fast_metal_kernel_config_add_template_arg_bool(cfg.h, t.name.c_str(), *b) != 0) {
        return err(last_error_message("mlx_fast_metal_kernel_config_add_template_arg_bool"));
      }
    } else if (const int32_t* i = std::get_if<int32_t>(&t.value)) {
      if (mlx_fast_metal_kernel_config_add_template_arg_int(cfg.h, t.name.c_str(), *i) != 0) {
        return err(last_error_message("mlx_fast_metal_kernel_config_add_template_arg_int"));
      }
    } else if (mlx_fast_metal_kernel_config_add_template_arg_dtype(cfg.h, t.name.c_str(),
                                                                   int(std::get<MlxDtype>(t.value))) != 0) {
      return err(last_error_message("mlx_fast_metal_kernel_config_add_template_arg_dtype"));
    }
  }
  prepare_error_capture();
  if (mlx_fast_metal_kernel_config_set_grid(cfg.h, grid[0], grid[1], grid[2]) != 0) {
    return err(last_error_message("mlx_fast_metal_kernel_config_set_grid"));
  }
  prepare_error_capture();
  if (mlx_fast_metal_kernel_config_set_thread_group(cfg.h, threadgroup[0], threadgroup[1], threadgroup[2]) != 0) {
    return err(last_error_message("mlx_fast_metal_kernel_config_set_thread_group"));
  }
  MlxVectorArray out(mlx_vector_array_new());
  prepare_error_capture();
  // The entry wants a pointer to the handle, so it gets a local copy; the results are read back
  // through `out`, which still owns the vector.
  mlx_vector_array slot = out.raw();
  if (mlx_fast_metal_kernel_apply(&slot, handle_, in.raw(), cfg.h, s) != 0) {
    return err(last_error_message("MLX Metal kernel '" + name_ + "' apply"));
  }
  size_t n = mlx_vector_array_size(out.raw());
  // The size call has no status code and signals failure with the largest size_t. Without this
  // test the loop would treat that as a count.
  if (n == size_t(-1)) return err(last_error_message("MLX Metal kernel '" + name_ + "' output size"));
  std::vector<MlxArray> result;
  for (size_t i = 0; i < n; ++i) {
    prepare_error_capture();
    // A new handle belongs to this loop until emplace_back gives it to an MlxArray, so the failure
    // path must free it itself.
    mlx_array a = mlx_array_new();
    if (mlx_vector_array_get(&a, out.raw(), i) != 0) {
      mlx_array_free(a);
      return err(last_error_message("mlx_vector_array_get"));
    }
    result.emplace_back(a);
  }
  return result;
}

std::vector<MlxArray> MlxMetalKernel::apply_with_template(const std::vector<const MlxArray*>& inputs,
                                                          const std::vector<KernelOutputSpec>& outputs,
                                                          const std::vector<KernelTemplateArg>& template_args,
                                                          std::array<int32_t, 3> grid,
                                                          std::array<int32_t, 3> threadgroup) const {
  auto r = try_apply_with_template_options(inputs, outputs, template_args, grid, threadgroup);
  if (!r.ok()) fatal(r.error());
  return std::move(r).value();
}

// call_once makes concurrent first callers wait for a single build. The lambda returns normally on
// failure too, which uses up the flag, so later calls skip the build and get null. The pointer
// refers to storage inside this object and must not outlive it.
const MlxMetalKernel* LazyKernel::get() {
  std::call_once(once_, [this] {
    auto k = MlxMetalKernel::try_new(name_, inputs_, outputs_, source_, header_, ensure_row_contiguous_);
    if (k.ok()) kernel_.emplace(std::move(k).value());
  });
  return kernel_ ? &*kernel_ : nullptr;
}

}  // namespace mlx_sys::metal
