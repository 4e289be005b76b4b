// Whole-file safetensors loading into arrays.
//
// The header is validated first (safetensors_header.h: bounded parsing, offsets, sizes and
// dtypes checked before any allocation that depends on them); then every tensor is copied
// from a read-only mapping of the file into its own evaluated array. Unaligned data offsets
// are fine. "F8_E4M3"/"F8_E8M0" tensors load as Uint8 bytes; "F64" and unknown dtypes are
// refused. Nothing refers to the file after the call returns.
#pragma once

#include <string>
#include <unordered_map>

#include "array/array.h"
#include "base/result.h"

namespace zo::array {

struct SafetensorsContents {
  std::unordered_map<std::string, Array> tensors;
  std::unordered_map<std::string, std::string> metadata;  // "__metadata__" texts
};

// Loads every tensor of the file at `path`. Errors: "[load_safetensors] ..." naming the path
// and the problem (system errors as "<description> (os error N)").
base::Result<SafetensorsContents> load_safetensors(const std::string& path);

}  // namespace zo::array
