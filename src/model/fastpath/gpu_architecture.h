// The GPU architecture name and the GPU generation taken from it.
//
// The architecture name ("applegpu_g15s" and the like) comes from the array library's device
// information for GPU 0. The query goes through one process-wide, replaceable function so that
// the array binding layer can install the real query when it is linked in, and tests can
// install fakes. Until then the default query answers "MLX GPU architecture is unavailable",
// so the GPU generation is unknown and every host-dependent default takes its non-GPU branch.
// The array binding layer installs its device-information query here when it initialises, before
// the first switch with a host-dependent default is read.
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
