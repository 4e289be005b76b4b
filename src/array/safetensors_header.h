// Bounded, validating reader of safetensors headers.
//
// A safetensors file is an 8-byte little-endian header length N, N bytes of JSON mapping each
// tensor name to {"dtype", "shape", "data_offsets": [begin, end]} (offsets relative to the
// data that follows the header) plus an optional "__metadata__" object of texts, then the raw
// tensor bytes.
//
// The reader trusts nothing in the file: every read is bounds-checked against the given
// bytes, nesting depth and rank are limited, sizes are checked for overflow, and memory use
// grows only with what the header actually contains (never with a number found in it).
// Failures are values with a text that names the problem and the tensor.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace zo::array {

// Element types a safetensors dtype text maps to, as element-type codes of the array
// library (Bool 0, Uint8 1, Uint16 2, Uint32 3, Uint64 4, Int8 5, Int16 6, Int32 7, Int64 8,
// Float16 9, Float32 10, Bfloat16 12) and the element size in bytes.
struct SafetensorsDtype {
  int32_t code = 0;
  int32_t size = 0;
};

// "BOOL", "U8"/"UINT8", "F8_E4M3", "F8_E8M0" (both kept as raw bytes, Uint8), "U16"/"UINT16",
// "U32"/"UINT32", "U64"/"UINT64", "I8"/"INT8", "I16"/"INT16", "I32"/"INT32", "I64"/"INT64",
// "F16"/"FLOAT16", "F32"/"FLOAT32", "BF16"/"BFLOAT16". Anything else (among them "F64") is
// unsupported: returns false.
bool parse_safetensors_dtype(std::string_view text, SafetensorsDtype* out);

struct SafetensorsEntry {
  std::string name;
  std::string dtype_text;
  SafetensorsDtype dtype;
  std::vector<int32_t> shape;
  uint64_t begin = 0;  // absolute byte offsets in the file
  uint64_t end = 0;
};

struct SafetensorsIndex {
  std::vector<SafetensorsEntry> tensors;  // in the header's order
  std::map<std::string, std::string> metadata;
  uint64_t data_base = 0;  // 8 + header length
};

// Largest rank accepted for a tensor.
inline constexpr size_t kSafetensorsMaxRank = 64;

// Reads and validates the header of a file whose first `size` bytes are at `file`. Checks:
// the length prefix fits the file, the header is a JSON object, each entry has a supported
// dtype, a shape of non-negative dimensions up to 2^31 - 1 whose byte size does not overflow,
// data_offsets [begin, end] with begin <= end inside the data area and end - begin equal to
// the byte size, names are unique, and no two tensors' byte ranges overlap.
base::Result<SafetensorsIndex> parse_safetensors_header(const uint8_t* file, uint64_t size);

}  // namespace zo::array
