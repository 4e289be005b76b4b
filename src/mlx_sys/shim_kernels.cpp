// Custom kernel entries. A kernel is built only when the runtime has a CPU implementation
// registered under its exact name; any other build fails like a kernel the library refuses,
// so its owner keeps its plain-operation fallback.
//
// The runtime's own kernel object would build for any name and only fail when applied. The
// refusal is made here, at build time, because several owners apply their kernel through
// apply_with_template, which ends the whole operation on an apply failure: a kernel with no CPU
// implementation that built successfully would crash those layers instead of sending them down
// their fallback, which a failed LazyKernel build does once and for the life of the process.
#include <vector>

#include "array/custom_kernel.h"
#include "base/mutex.h"
#include "mlx_sys/shim_internal.h"

namespace zo_shim {

struct KernelConfig {
  std::vector<za::Shape> output_shapes;
  std::vector<za::Dtype> output_dtypes;
  std::array<int, 3> grid{0, 0, 0};
  std::array<int, 3> threadgroup{0, 0, 0};
  std::vector<za::KernelTemplateArg> template_args;
  std::optional<float> init_value;
  bool verbose = false;
};

template <>
struct Kind<mlx_fast_metal_kernel> {
  using Obj = za::CustomKernel;
  static constexpr uint32_t magic = kMagicMetalKernel;
  static constexpr const char* name = "mlx_fast_metal_kernel";
  static constexpr const char* out = "expected a non-null mlx_fast_metal_kernel output";
};
template <>
struct Kind<mlx_fast_metal_kernel_config> {
  using Obj = KernelConfig;
  static constexpr uint32_t magic = kMagicMetalKernelConfig;
  static constexpr const char* name = "mlx_fast_metal_kernel_config";
  static constexpr const char* out = "expected a non-null mlx_fast_metal_kernel_config output";
};

}  // namespace zo_shim

using namespace zo_shim;

mlx_fast_metal_kernel mlx_fast_metal_kernel_new(const char* name, mlx_vector_string input_names,
                                                mlx_vector_string output_names, const char* source, const char* header,
                                                bool ensure_row_contiguous, bool atomic_outputs){ZO_SHIM_GUARD(
    mlx_fast_metal_kernel{nullptr},
    {
      std::string n = name ? name : "";
      const auto& in = unwrap_ref(input_names);
      const auto& out = unwrap_ref(output_names);
      std::string src = source ? source : "";
      std::string hdr = header ? header : "";
      if (!za::has_custom_kernel(n)) {
        fail("[metal_kernel] No Metal back-end: kernel '" + n + "' has no registered CPU implementation.");
      }
      // Kernel objects live until the process ends (there is no free entry). They stay listed in
      // a never-destroyed registry so that they remain reachable rather than leaked.
      auto* box = new Box<za::CustomKernel>{
          {kMagicMetalKernel}, za::CustomKernel(n, in, out, src, hdr, ensure_row_contiguous, atomic_outputs)};
      static zo::base::Mutex live_mutex;
      static auto* live ZO_PT_GUARDED_BY(live_mutex) = new std::vector<BoxHeader*>();
      {
        zo::base::MutexLock lock(live_mutex);
        live->push_back(box);
      }
      return mlx_fast_metal_kernel{static_cast<BoxHeader*>(box)};
    })}

mlx_fast_metal_kernel_config mlx_fast_metal_kernel_config_new() {
  ZO_SHIM_GUARD(mlx_fast_metal_kernel_config{nullptr}, {
    auto* box = new Box<KernelConfig>{{kMagicMetalKernelConfig}, KernelConfig{}};
    box->obj.template_args.reserve(12);  // a kernel call's usual template arguments fit
    return mlx_fast_metal_kernel_config{static_cast<BoxHeader*>(box)};
  })
}

void mlx_fast_metal_kernel_config_free(mlx_fast_metal_kernel_config cfg) { (void)typed_delete(cfg); }

int mlx_fast_metal_kernel_config_add_output_arg(mlx_fast_metal_kernel_config cfg, const int* shape, size_t size,
                                                int dtype) {
  ZO_SHIM_GUARD(1, {
    KernelConfig& c = unwrap_ref(cfg);
    // Copying `size` dimensions from a null pointer would read address zero and crash the
    // process, so a non-empty shape without its dimensions is refused as a failed call.
    if (size > 0 && shape == nullptr) fail("shape pointer is null for a non-empty shape");
    c.output_shapes.emplace_back(shape, shape + size);
    c.output_dtypes.push_back(check_dtype(dtype));
    return 0;
  })
}

int mlx_fast_metal_kernel_config_set_grid(mlx_fast_metal_kernel_config cfg, int x, int y, int z) {
  ZO_SHIM_GUARD(1, {
    unwrap_ref(cfg).grid = {x, y, z};
    return 0;
  })
}

int mlx_fast_metal_kernel_config_set_thread_group(mlx_fast_metal_kernel_config cfg, int x, int y, int z) {
  ZO_SHIM_GUARD(1, {
    unwrap_ref(cfg).threadgroup = {x, y, z};
    return 0;
  })
}

int mlx_fast_metal_kernel_config_add_template_arg_dtype(mlx_fast_metal_kernel_config cfg, const char* name, int dtype) {
  ZO_SHIM_GUARD(1, {
    KernelConfig& c = unwrap_ref(cfg);
    c.template_args.push_back({name ? name : "", check_dtype(dtype)});
    return 0;
  })
}

int mlx_fast_metal_kernel_config_add_template_arg_int(mlx_fast_metal_kernel_config cfg, const char* name, int value) {
  ZO_SHIM_GUARD(1, {
    unwrap_ref(cfg).template_args.push_back({name ? name : "", value});
    return 0;
  })
}

int mlx_fast_metal_kernel_config_add_template_arg_bool(mlx_fast_metal_kernel_config cfg, const char* name, bool value) {
  ZO_SHIM_GUARD(1, {
    unwrap_ref(cfg).template_args.push_back({name ? name : "", value});
    return 0;
  })
}

int mlx_fast_metal_kernel_apply(mlx_vector_array* res, mlx_fast_metal_kernel kernel, mlx_vector_array inputs,
                                mlx_fast_metal_kernel_config cfg, mlx_stream s) {
  ZO_SHIM_GUARD(1, {
    const KernelConfig& c = unwrap_ref(cfg);
    const za::CustomKernel& k = unwrap_ref(kernel);
    const auto& in = unwrap_ref(inputs);
    check_stream(s);
    set_slot(res, k(in, c.output_shapes, c.output_dtypes, c.grid, c.threadgroup, c.template_args, c.init_value));
    return 0;
  })
}
