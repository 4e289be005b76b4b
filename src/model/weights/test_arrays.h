// Small helpers shared by the weight-loading tests: random arrays, values, temporary folders.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <unistd.h>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/log.h"
#include "base/temp_dir.h"
#include "base/text.h"
#include "core/manifest/tensor_spec.h"
#include "mlx_sys/io.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"

namespace zo::model::testing {

using mlx_sys::MlxArray;

// A float32 array of the given shape with values uniform in [-1, 1) from `seed`.
inline MlxArray random_f32(const std::vector<int32_t>& shape, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  size_t n = 1;
  for (int32_t d : shape) n *= static_cast<size_t>(d);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return mlx_sys::ops::reshape(MlxArray::from_f32_slice(v), shape);
}

// The row-major float values of any array (cast and made contiguous first).
inline std::vector<float> values_f32(const MlxArray& a) {
  MlxArray f = mlx_sys::ops::contiguous(mlx_sys::ops::astype(a, mlx_sys::MlxDtype::Float32));
  mlx_sys::eval({&f});
  auto s = f.data_f32();
  return {s.begin(), s.end()};
}

// A manifest entry (plain unless quantization is given).
inline core::NativeTensorSpec spec(std::string name, core::NativeTensorRole role, std::optional<uint32_t> layer,
                                   std::optional<core::NativeTensorQuantization> q = std::nullopt) {
  core::NativeTensorSpec s;
  s.name = std::move(name);
  s.role = role;
  s.layer_index = layer;
  s.source_quantized = q.has_value();
  s.quantization = std::move(q);
  return s;
}

// One tensor of a hand-written safetensors file.
struct RawTensor {
  std::string name;
  std::string dtype;  // "F32", "U32", ...
  std::vector<int64_t> shape;
  std::string bytes;
};

// The bytes of a safetensors file holding `tensors` in order.
inline std::string safetensors_bytes(const std::vector<RawTensor>& tensors) {
  std::string header = "{";
  std::string data;
  for (const RawTensor& t : tensors) {
    if (header.size() > 1) header += ",";
    header += "\"" + t.name + "\":{\"dtype\":\"" + t.dtype + "\",\"shape\":[";
    for (size_t i = 0; i < t.shape.size(); ++i) header += (i ? "," : "") + std::to_string(t.shape[i]);
    header += "],\"data_offsets\":[" + std::to_string(data.size()) + "," +
              std::to_string(data.size() + t.bytes.size()) + "]}";
    data += t.bytes;
  }
  header += "}";
  header.append((8 - header.size() % 8) % 8, ' ');
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>(header.size() >> (8 * i));
  return out + header + data;
}

// The safetensors file at `path`, read back, changed by `edit` and written again (tensors in
// name order).
inline void rewrite_sidecar(const std::filesystem::path& path,
                            const std::function<void(std::vector<RawTensor>&)>& edit) {
  auto loaded = mlx_sys::io::load_safetensors(path.string());
  ASSERT_TRUE(loaded.ok());
  std::vector<RawTensor> tensors;
  for (auto& [name, a] : *loaded) {
    mlx_sys::eval({&a});
    using D = mlx_sys::MlxDtype;
    const D t = a.dtype();
    const std::string dtype = t == D::Uint32 ? "U32" : t == D::Uint8 ? "U8" : t == D::Float32 ? "F32" : "BF16";
    std::vector<int64_t> shape;
    for (int32_t d : a.shape()) shape.push_back(d);
    std::span<const uint8_t> bytes = a.data_bytes();
    tensors.push_back({name, dtype, shape, std::string(bytes.begin(), bytes.end())});
  }
  std::sort(tensors.begin(), tensors.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  edit(tensors);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << safetensors_bytes(tensors);
}

// Captures every event of the "zo_mlx" and "vi_vazare_rur" targets while alive.
class LogCapture {
 public:
  LogCapture() : sink_(std::tmpfile()) {
    base::install_logging(*base::LogFilter::parse("zo_mlx=trace,vi_vazare_rur=trace"), {.stream = sink_});
  }
  ~LogCapture() {
    base::shutdown_logging();
    std::fclose(sink_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() {
    std::fflush(sink_);
    std::rewind(sink_);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, sink_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  std::FILE* sink_;
};

// `n` little-endian float32 or uint32 values as bytes.
inline std::string f32_bytes(size_t n, float value) {
  std::vector<float> v(n, value);
  return std::string(reinterpret_cast<const char*>(v.data()), n * 4);
}
inline std::string u32_bytes(size_t n, uint32_t value) {
  std::vector<uint32_t> v(n, value);
  return std::string(reinterpret_cast<const char*>(v.data()), n * 4);
}

// Writes `bytes` to the file at `p`, replacing it.
inline void put_text(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Every file of the pack directory `plain` stored as a model-hub blob under `blobs` (named by
// the SHA-256 of its bytes) and linked from `snapshot` by a relative link "../../blobs/<digest>",
// as the hub's local cache lays out a snapshot.
inline void link_pack_into_snapshot(const std::filesystem::path& plain, const std::filesystem::path& blobs,
                                    const std::filesystem::path& snapshot) {
  std::filesystem::create_directories(blobs);
  std::filesystem::create_directories(snapshot);
  for (const auto& e : std::filesystem::directory_iterator(plain)) {
    std::ifstream in(e.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    const std::string blob = base::sha256_hex(bytes);
    put_text(blobs / blob, bytes);
    std::filesystem::create_symlink(std::filesystem::path("../../blobs") / blob, snapshot / e.path().filename());
  }
}

// A fresh directory under the system temporary folder, removed with its contents.
using TempDir = base::TempDir;

// The error text of a failed result ("<ok>" when it succeeded).
inline std::string error_text(const auto& result) {
  if (result.ok()) return "<ok>";
  if constexpr (std::is_same_v<std::decay_t<decltype(result.error())>, base::OsError>) {
    return result.error().message;
  } else {
    return result.error().to_string();
  }
}

}  // namespace zo::model::testing
