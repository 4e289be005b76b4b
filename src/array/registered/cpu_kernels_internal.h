// Registration halves of cpu_kernels.cpp (element-wise kernels, quantised product kernels).
#pragma once

#include <string>

#include "array/custom_kernel.h"

namespace zo::array::registered::internal {

void register_elementwise_kernels();
void register_matvec_kernels();
void register_paged_attention_kernel();
void register_router_kernel();
void register_combine_kernels();
void register_gated_norm_kernels();
void register_post_input_kernels();

// The integer template argument `name` of a call; ZO_CHECK when missing.
int template_int(const CustomKernelCall& call, const std::string& name);

}  // namespace zo::array::registered::internal
