// The linear-attention kernel warm-up a runner runs while it is built: the gated-delta decode
// kernel, its two-token window form and the causal convolution, once each on zeros, so the
// first request does not pay for building them. Results are discarded; a failure is logged
// and never stops construction.
//
//   const KernelWarmupOutcome o = warm_up_linear_attention_kernels(config);
//
// It runs for every runner of a model with gated-delta layers, also for one built on weights
// shared with an earlier runner (only the generation warm-ups are skipped then).
#pragma once

#include <cstdint>
#include <string>

#include "model/config/model_config.h"

namespace zo::model {

enum class KernelWarmupOutcome : std::uint8_t {
  NotApplicable,  // no gated-delta layers, a state-space family, or ZO_MLX_LOAD_KERNEL_WARMUP off
  Warmed,         // logged "warmed linear-attention Metal kernels at model load"
  Failed,         // logged "linear-attention kernel warm-up failed; first request pays the lazy compile"
};

// Whether the warm-up applies to `config` (switch included).
bool linear_attention_kernel_warmup_applies(const ModelConfig& config);

// Runs the three kernels in order, stopping at the first failure, and logs the outcome. A key
// head dimension that is not a multiple of 32 runs none of them and still logs the success
// event. `failure`, when given, receives the failure message.
KernelWarmupOutcome warm_up_linear_attention_kernels(const ModelConfig& config, std::string* failure = nullptr);

}  // namespace zo::model
