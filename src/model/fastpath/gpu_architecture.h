// The GPU architecture name and the GPU generation taken from it.
//
// On Apple GPUs the architecture name ("applegpu_g15s" and the like) of the array library's
// device information for GPU 0 carries the GPU generation that sets a few defaults (the
// activation element type, the prefill dequant-dense mode and its minimum rows). The CPU
// runtime's device reports an architecture of the CPU's own ("cpu:x86_64:...:simd512"), which
// names no GPU generation, so the query used here is one process-wide, replaceable function whose
// default answers "MLX GPU architecture is unavailable": the generation is unknown and every
// host-dependent default takes its non-GPU branch (Bfloat16, Off, 1024 rows), rather than read a
// generation out of a CPU model name. Tests install fakes to exercise the GPU branches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace zo::model::hardware {

// The error text of the default query.
inline constexpr const char* kGpuArchitectureUnavailable = "MLX GPU architecture is unavailable";

using GpuArchitectureQuery = base::Result<std::string> (*)();

// Installs `query` (nullptr restores the default) and returns the one it replaces. Switches
// that already read their host-dependent default keep it (see fastpath/switch_cell.h).
GpuArchitectureQuery set_gpu_architecture_query(GpuArchitectureQuery query);

// Runs the installed query: the architecture text, or the query's error text. Never fails
// otherwise and changes nothing.
base::Result<std::string> gpu_device_architecture();

// The number after the last "g" of the architecture text: the run of ASCII digits right after
// it as an unsigned 32-bit integer. nullopt without a "g", when no digit follows the last one
// (even if an earlier "g" has digits) or when the run overflows 32 bits.
std::optional<std::uint32_t> gpu_generation(std::string_view architecture);

// gpu_generation of the installed query's answer; nullopt when the query fails.
std::optional<std::uint32_t> current_gpu_generation();

}  // namespace zo::model::hardware
