// The safetensors header scan of a checkpoint directory: every tensor's name, element type,
// shape and byte range, read from the file headers alone (no tensor data is touched).
//
// A safetensors file is an unsigned 64-bit little-endian header length N, N bytes of JSON (an
// object of tensor name -> {"dtype", "shape", "data_offsets"}, plus an ignored "__metadata__"),
// then the data area. Offsets in the header are relative to the data area; SafetensorEntry holds
// them absolute.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"
#include "core/convert/convert_error.h"

namespace zo::core {

// Headers larger than this are refused (64 MiB), which also bounds the buffer a scan allocates.
inline constexpr std::uint64_t kMaxSafetensorsHeaderBytes = 64ull << 20;
// The side file the DeepSeek V4 repack writes; never collected as checkpoint input.
inline constexpr const char* kDeepseekV4SideFileName = "model-deepseek-v4-zo.safetensors";

struct SafetensorEntry {
  std::string name;
  std::string dtype;                 // as written ("BF16", "U32", "F8_E4M3", ...), unchecked
  std::vector<std::uint64_t> shape;  // outermost first; empty for a scalar
  std::filesystem::path file;        // relative to the model directory (as given when outside it)
  std::uint64_t offset = 0;          // absolute: 8 + N + start
  std::uint64_t length = 0;          // end - start

  bool operator==(const SafetensorEntry&) const = default;
};

// Every "*.safetensors" file under `model_dir`, recursively, in listing order. Skipped: files under
// a top-level "assistant" directory and the DeepSeek V4 side file. Symbolic links count as files
// (hub cache snapshots link their blobs) and are never descended into. No index file is read.
// Errors: ReadFile naming the directory or entry that could not be listed.
base::Result<std::vector<std::filesystem::path>, ConvertError> find_safetensors_files(
    const std::filesystem::path& model_dir);

// Appends the files under `dir` to `out`; `root` is the model directory the "assistant" rule and
// relative paths refer to.
base::Result<void, ConvertError> collect_safetensors(const std::filesystem::path& dir,
                                                     const std::filesystem::path& root,
                                                     std::vector<std::filesystem::path>& out);

// The entries of every file in the order given and, within a file, in byte order of tensor
// names. The first failure is returned and nothing else: ReadFile (open or short read),
// InvalidSafetensorsHeader (length out of range, malformed entry, offset overflow, end before
// start) or ParseJson (header text). Offsets are not checked against the file size here.
base::Result<std::vector<SafetensorEntry>, ConvertError> parse_all_safetensors_headers(
    const std::filesystem::path& root, const std::vector<std::filesystem::path>& files);

}  // namespace zo::core
