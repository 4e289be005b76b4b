// The per-step Metal dispatch trace a runner may report. No runner on this platform
// dispatches Metal kernels, so the record carries nothing yet.
#pragma once

namespace zo::core {

struct MetalDispatchTrace {};

}  // namespace zo::core
