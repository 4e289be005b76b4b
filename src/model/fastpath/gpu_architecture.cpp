/*
 * Keeps one process-wide atomic function pointer that answers for the GPU architecture, and parses
 * a generation number from the text it returns.
 */
#include "model/fastpath/gpu_architecture.h"

#include <atomic>

#include "model/fastpath/parse.h"

namespace zo::model::hardware {
namespace {

base::Result<std::string> no_gpu_architecture() { return base::err(kGpuArchitectureUnavailable); }

std::atomic<GpuArchitectureQuery> g_query{&no_gpu_architecture};

}  // namespace

GpuArchitectureQuery set_gpu_architecture_query(GpuArchitectureQuery query) {
  GpuArchitectureQuery previous = g_query.exchange(query ? query : &no_gpu_architecture);
  // The built-in default is reported as nullptr, so a caller can hand the returned value back to
  // restore the earlier state.
  return previous == &no_gpu_architecture ? nullptr : previous;
}

base::Result<std::string> gpu_device_architecture() { return g_query.load()(); }

std::optional<std::uint32_t> gpu_generation(std::string_view architecture) {
  const auto g = architecture.rfind('g');
  if (g == std::string_view::npos) return std::nullopt;
  std::size_t end = g + 1;
  while (end < architecture.size() && architecture[end] >= '0' && architecture[end] <= '9') ++end;
  // For "applegpu_g15s" g is 9 and end stops at 12, so "15" is parsed and gives 15.
  return fastpath::parse_u32_digits(architecture.substr(g + 1, end - g - 1));
}

std::optional<std::uint32_t> current_gpu_generation() {
  const auto arch = gpu_device_architecture();
  if (!arch.ok()) return std::nullopt;
  return gpu_generation(*arch);
}

}  // namespace zo::model::hardware
