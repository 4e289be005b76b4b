// Facts of a model directory that the model lifecycle and the metrics page read on every call,
// never cached: the bytes of its weight files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

namespace zo::server::state {

// The sum of the sizes of the regular files directly in `dir` whose extension is exactly
// "safetensors" (symbolic links never count, whatever they point to; unreadable entries are
// skipped), saturating. None when the directory cannot be listed or the sum is 0.
std::optional<std::uint64_t> model_weight_bytes(const std::filesystem::path& dir);

}  // namespace zo::server::state
