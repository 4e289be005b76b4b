// Safetensors loaders of the array wrappers (namespace mlx_sys::io).
//
// load_safetensors reads a whole file through the runtime. load_safetensors_mmap_filtered
// validates the header itself, copies only the selected tensors into new arrays with
// positioned reads bounded by the file size (a truncated or hostile file gives an error text,
// never a fault), and refuses a file whose size or modification time changed during the call.
#pragma once

#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "base/result.h"
#include "mlx_sys/array.h"

namespace mlx_sys::io {

enum class SafetensorsFilter { Only = 0, Except = 1, All = 2 };

struct FileState {
  uint64_t size = 0;
  std::optional<timespec> mtime;
};

using TensorMap = std::unordered_map<std::string, MlxArray>;

zo::base::Result<TensorMap> load_safetensors(const std::string& path);
zo::base::Result<TensorMap> load_safetensors_mmap_filtered(const std::string& path, SafetensorsFilter filter,
                                                           const std::set<std::string>& names);
zo::base::Status ensure_unchanged_since(const std::string& path, const FileState& before);
std::optional<MlxDtype> parse_safetensors_dtype(const std::string& text);

}  // namespace mlx_sys::io
