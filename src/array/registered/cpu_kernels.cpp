/*
 * Registers the CPU kernels group by group, once per process, and provides their lookup of integer
 * template arguments.
 */
#include "array/registered/cpu_kernels.h"

#include <mutex>

#include "array/registered/cpu_kernels_internal.h"
#include "base/check.h"

namespace zo::array::registered {

namespace internal {

// Name and type must both match: an argument of this name holding a non-int is skipped and ends in
// the failed check.
int template_int(const CustomKernelCall& call, const std::string& name) {
  for (const auto& arg : call.template_args) {
    if (arg.name == name && std::holds_alternative<int>(arg.value)) return std::get<int>(arg.value);
  }
  ZO_CHECK_MSG(false, call.name + ": template argument " + name + " missing");
  return 0;
}

}  // namespace internal

void register_layer_cpu_kernels() {
  static std::once_flag once;
  // Concurrent callers block here until the first finishes, so none returns before registration is
  // complete.
  std::call_once(once, [] {
    internal::register_elementwise_kernels();
    internal::register_matvec_kernels();
    internal::register_paged_attention_kernel();
    internal::register_router_kernel();
    internal::register_combine_kernels();
    internal::register_gated_norm_kernels();
    internal::register_post_input_kernels();
  });
}

}  // namespace zo::array::registered
