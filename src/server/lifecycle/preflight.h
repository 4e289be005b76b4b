// The memory pre-flight of a model load: the peak device memory the server will hold once the
// new model is resident (weights, one eighth more, the KV block pool, fixed head-room, plus
// what is resident now), compared with the machine's working-set budget. A pure check.
//
// ZO_SERVER_LOAD_MEMORY_PREFLIGHT ("0", "false" or "off", trimmed, any case) switches it off;
// it is read on every load, as are the host values, so nothing is cached between loads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/result.h"
#include "core/manifest/kv_geometry.h"
#include "server/state/app_state.h"
#include "server/state/errors.h"

namespace zo::server::lifecycle {

// `sysctl -n KEY` as an unsigned decimal (an optional leading "+"); none when the program
// cannot run or prints anything else.
std::optional<std::uint64_t> sysctl_value(std::string_view key);

// The wired-memory floor of the host in bytes: iogpu.wired_limit_mb when set and not 0, else
// two thirds (below 36 GiB + 1 MiB of memory) or three quarters of hw.memsize in MiB; none
// without hw.memsize.
std::optional<std::uint64_t> iogpu_wired_limit_floor();

// The KV-relevant part of `dir`/model-manifest.json; none when the file is missing or
// unreadable, is not JSON, or lacks or mistypes a required key (nothing is reported).
std::optional<core::ManifestKvGeometry> manifest_kv_geometry(const std::filesystem::path& dir);

// The estimate of one model's peak: weights W + W/8 + the KV pool for `tokens` tokens + 512
// MiB, or W + W/8 + 768 MiB when the KV pool cannot be sized; none without weight files.
struct ModelMemoryEstimate {
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> kv_pool_bytes;
};
std::optional<ModelMemoryEstimate> estimate_model_memory(const std::filesystem::path& dir, std::uint64_t tokens);

// The load may go on, or 422 "insufficient_memory" with the projection. `memory_constrained`:
// the default model is stopped before the build, so its estimate leaves the baseline.
base::Result<void, state::ErrorReply> memory_preflight(const state::AppState& app, const std::filesystem::path& dir,
                                                       bool memory_constrained);

}  // namespace zo::server::lifecycle
