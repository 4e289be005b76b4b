// Gated activations of the feed-forward blocks: act(gate, up) between the gate/up projections
// and the down projection.
//
//   MlxArray h = layers::dense_ffn_activation(config, gate, up);   // family's activation
//
// The family decides the form: a family whose traits name the OAI form the clipped SwiGLU, a DeepSeek V4 block with a
// positive `swiglu_limit` the clamped SwiGLU, the Gemma families tanh-GELU(gate) * up, all
// others silu(gate) * up. Every fast form (compiled closures, the GELU kernel) falls back to
// plain operations; nothing here fails.
//
// Threads: any thread may call. Compiled closures are kept per thread in process-wide caches
// (one mutex each, held across look-up, compile and apply), because a compiled closure may be
// applied only on the thread that compiled it.
#pragma once

#include <cstddef>
#include <optional>

#include "mlx_sys/array.h"

namespace zo::model {
struct ModelConfig;
}

namespace zo::model::layers {

using mlx_sys::MlxArray;

MlxArray dense_ffn_activation(const ModelConfig& config, const MlxArray& gate, const MlxArray& up);

// tanh-GELU(gate) * up: the compiled fused graph, else the GELU kernel (same shape and float
// type, at most 2^31 - 1 elements), else plain operations.
MlxArray geglu(const MlxArray& gate, const MlxArray& up);

// silu(gate) * up through the thread's compiled closure (unless switched off or skipped for
// this thread's prefill), else the fused silu_mul.
MlxArray swiglu(const MlxArray& gate, const MlxArray& up);

// silu(min(gate, limit)) * clip(up, -limit, limit), op by op.
MlxArray v4_clamped_swiglu_imperative(const MlxArray& gate, const MlxArray& up, float limit);
// The same through a compiled closure keyed by (gate type, up type, limit, thread); nothing
// when compilation failed for that key (remembered) or the apply fails.
std::optional<MlxArray> try_compiled_v4_clamped_swiglu(const MlxArray& gate, const MlxArray& up, float limit);

// The GELU kernel; nothing when its input checks fail or it returns no output.
std::optional<MlxArray> gelu_approx_mul_metal(const MlxArray& gate, const MlxArray& up);

// Entries of the two closure caches (tests).
size_t swiglu_compile_cache_size();
size_t clamped_swiglu_compile_cache_size();

}  // namespace zo::model::layers
