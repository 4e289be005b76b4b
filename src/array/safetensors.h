// Whole-file safetensors loading into arrays.
//
// The header is validated first (safetensors_header.h: bounded parsing, offsets, sizes and
// dtypes checked before any allocation that depends on them). Every tensor whose data lies at an
// address its element type may be read from is read in place: its array's buffer is a private
// mapping of the file, which the process holds until the last tensor of the file is released
// (pages nobody writes stay the page cache's; a write copies its page and never reaches the
// file). The others are copied into arrays of their own. Mapped tensors count as active memory.
// "F8_E4M3"/"F8_E8M0" tensors load as Uint8 bytes; "F64" and unknown dtypes are refused.
// A file truncated while its tensors are held faults on the next read of the lost pages, as any
// mapped file does: files are replaced by renaming a new one into place, never rewritten.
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
