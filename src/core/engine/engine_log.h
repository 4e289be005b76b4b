// Log target of the engine core; events are a fixed message followed by key=value fields.
#pragma once

#include "base/log.h"

namespace zo::core {

inline constexpr const char* kEngineLogTarget = "zo_engine_core::engine";

}  // namespace zo::core
