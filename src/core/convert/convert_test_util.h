// Fixtures of the conversion tests: safetensors files written from a list of (name, dtype,
// shape) with zero-filled data, raw headers for malformed cases, and checkpoint directories.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "core/convert/safetensors_scan.h"
#include "core/manifest/validate_test_util.h"

namespace zo::core::convert_testing {

namespace fs = std::filesystem;
using validate_testing::TempDir;

struct StTensor {
  std::string name;
  std::string dtype = "BF16";
  std::vector<std::uint64_t> shape = {4};
};

inline std::uint64_t dtype_bytes(const std::string& dtype) {
  if (dtype == "F32" || dtype == "U32" || dtype == "I32") return 4;
  if (dtype == "BF16" || dtype == "F16") return 2;
  if (dtype == "I64") return 8;
  return 1;
}

// A file of the 8-byte length, `header` verbatim and `data_bytes` zero bytes.
inline void write_raw_safetensors(const fs::path& path, const std::string& header, std::uint64_t data_bytes = 0) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  const std::uint64_t n = header.size();
  for (int b = 0; b < 8; ++b) f.put(static_cast<char>(n >> (8 * b)));
  f << header;
  f.close();
  fs::resize_file(path, 8 + n + data_bytes);
}

// The tensors in the given order, back to back.
inline void write_safetensors(const fs::path& path, const std::vector<StTensor>& tensors) {
  base::json::Value header = base::json::Value::object();
  std::uint64_t offset = 0;
  for (const StTensor& t : tensors) {
    std::uint64_t bytes = dtype_bytes(t.dtype);
    base::json::Value shape = base::json::Value::array();
    for (std::uint64_t d : t.shape) {
      shape.push_back(base::json::Value(d));
      bytes *= d;
    }
    base::json::Value entry = base::json::Value::object();
    entry.set("dtype", t.dtype);
    entry.set("shape", std::move(shape));
    base::json::Value range = base::json::Value::array();
    range.push_back(base::json::Value(offset));
    range.push_back(base::json::Value(offset + bytes));
    entry.set("data_offsets", std::move(range));
    header.set(t.name, std::move(entry));
    offset += bytes;
  }
  write_raw_safetensors(path, base::json::write(header), offset);
}

// A tensor with its bytes.
struct StTensorBytes {
  std::string name;
  std::string dtype;
  std::vector<std::uint64_t> shape;
  std::string bytes;
};

// `path` holding the tensors back to back with their bytes; their header entries, with the file
// name relative to the file's directory and absolute offsets.
inline std::vector<SafetensorEntry> write_safetensors_bytes(const fs::path& path,
                                                            const std::vector<StTensorBytes>& tensors) {
  base::json::Value header = base::json::Value::object();
  std::uint64_t at = 0;
  for (const StTensorBytes& t : tensors) {
    base::json::Value e = base::json::Value::object();
    e.set("dtype", t.dtype);
    base::json::Value shape = base::json::Value::array();
    for (std::uint64_t d : t.shape) shape.push_back(base::json::Value(d));
    e.set("shape", std::move(shape));
    base::json::Value range = base::json::Value::array();
    range.push_back(base::json::Value(at));
    range.push_back(base::json::Value(at + t.bytes.size()));
    e.set("data_offsets", std::move(range));
    header.set(t.name, std::move(e));
    at += t.bytes.size();
  }
  const std::string text = base::json::write(header);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  for (int b = 0; b < 8; ++b) f.put(static_cast<char>(static_cast<std::uint64_t>(text.size()) >> (8 * b)));
  f << text;
  std::vector<SafetensorEntry> out;
  std::uint64_t offset = 8 + text.size();
  for (const StTensorBytes& t : tensors) {
    f << t.bytes;
    out.push_back({t.name, t.dtype, t.shape, path.filename(), offset, t.bytes.size()});
    offset += t.bytes.size();
  }
  return out;
}

}  // namespace zo::core::convert_testing
