// Fixtures shared by the validation tests: temporary model directories with sparse data files,
// a valid two-layer base manifest and small editing helpers.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/check.h"
#include "base/temp_dir.h"
#include "core/manifest/validate.h"

namespace zo::core::validate_testing {

namespace fs = std::filesystem;
using R = NativeTensorRole;
using Shape = std::vector<std::uint64_t>;

inline constexpr std::uint64_t kFileSize = 1 << 20;  // sparse: no blocks are written

class TempDir : public base::TempDir {
 public:
  TempDir() : base::TempDir("zo-validate") {}
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path() / name, std::ios::binary) << text;
  }
  // A file of `size` bytes made by truncation, so it takes no disk space.
  void sparse(const std::string& name, std::uint64_t size) const {
    std::ofstream(path() / name, std::ios::binary).flush();
    fs::resize_file(path() / name, size);
  }
};

// Sets (or with nullptr unsets) a process environment variable for one scope. Validation reads
// its experimental switches from the environment itself, so tests go through the real one.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

inline NativeTensorSpec tensor(std::string name, R role, std::optional<std::uint32_t> layer, Shape shape) {
  NativeTensorSpec t;
  t.name = std::move(name);
  t.role = role;
  t.layer_index = layer;
  t.dtype = NativeTensorDataType::Bf16;
  t.shape = std::move(shape);
  t.file = "model.safetensors";
  t.length_bytes = 2;
  for (std::uint64_t d : t.shape) t.length_bytes *= d;
  return t;
}

// A dense two-layer model: H = 64, 4 query heads and 2 KV heads of 16, F = 128, V = 100.
inline NativeModelManifest base_manifest() {
  NativeModelManifest m;
  m.schema_version = kNativeManifestSchemaVersion;
  m.model_family = "qwen3";
  m.layer_count = 2;
  m.hidden_size = 64;
  m.intermediate_size = 128;
  m.attention_head_count = 4;
  m.attention_head_dim = 16;
  m.kv_head_count = 2;
  m.vocab_size = 100;
  m.tensors.push_back(tensor("embed", R::TokenEmbedding, std::nullopt, {100, 64}));
  for (std::uint32_t l = 0; l < 2; ++l) {
    const std::string p = "l" + std::to_string(l) + ".";
    m.tensors.push_back(tensor(p + "attn_norm", R::AttentionNorm, l, {64}));
    m.tensors.push_back(tensor(p + "q", R::AttentionQ, l, {64, 64}));
    m.tensors.push_back(tensor(p + "k", R::AttentionK, l, {32, 64}));
    m.tensors.push_back(tensor(p + "v", R::AttentionV, l, {32, 64}));
    m.tensors.push_back(tensor(p + "o", R::AttentionO, l, {64, 64}));
    m.tensors.push_back(tensor(p + "ffn_norm", R::FfnNorm, l, {64}));
    m.tensors.push_back(tensor(p + "gate", R::FfnGate, l, {128, 64}));
    m.tensors.push_back(tensor(p + "up", R::FfnUp, l, {128, 64}));
    m.tensors.push_back(tensor(p + "down", R::FfnDown, l, {64, 128}));
  }
  m.tensors.push_back(tensor("norm", R::FinalNorm, std::nullopt, {64}));
  m.tensors.push_back(tensor("head", R::LmHead, std::nullopt, {100, 64}));
  return m;
}

// The manifest with every plain-typed tensor's length_bytes set to what its shape and element
// type take, for fixtures that edit shapes or element types to test other rules.
inline NativeModelManifest with_fitted_lengths(NativeModelManifest m) {
  for (NativeTensorSpec& t : m.tensors) {
    std::uint64_t width = 0;
    switch (t.dtype) {
      case NativeTensorDataType::I8:
      case NativeTensorDataType::U8: width = 1; break;
      case NativeTensorDataType::F16:
      case NativeTensorDataType::Bf16: width = 2; break;
      case NativeTensorDataType::F32:
      case NativeTensorDataType::U32: width = 4; break;
      case NativeTensorDataType::I64: width = 8; break;
      default: continue;
    }
    t.length_bytes = width;
    for (std::uint64_t d : t.shape) t.length_bytes *= d;
  }
  return m;
}

inline NativeTensorSpec& named(NativeModelManifest& m, const std::string& name) {
  for (NativeTensorSpec& t : m.tensors) {
    if (t.name == name) return t;
  }
  ZO_CHECK(false);
  return m.tensors.front();
}

inline void erase(NativeModelManifest& m, const std::string& name) {
  std::erase_if(m.tensors, [&](const NativeTensorSpec& t) { return t.name == name; });
}

// Packed form of a [rows, cols] matrix: [rows, ceil(cols * bits / 32)] u32 words.
inline void quantize(NativeTensorSpec& t, std::uint32_t bits = 4, std::string mode = "affine") {
  if (t.quantization) t.shape.back() = t.shape.back() * 32 / t.quantization->bits;  // unpack
  t.dtype = NativeTensorDataType::U32;
  t.source_quantized = true;
  const std::uint32_t group_size = mode == "affine" ? 64u : 32u;  // read before `mode` is moved
  t.quantization = NativeTensorQuantization{std::move(mode), group_size, bits};
  t.shape.back() = (t.shape.back() * bits + 31) / 32;
  t.length_bytes = 4;
  for (std::uint64_t d : t.shape) t.length_bytes *= d;
}

inline std::string validate_message(const fs::path& dir, const NativeModelManifest& m) {
  auto r = validate_native_model_manifest(dir, m);
  if (r.ok()) return "ok";
  return r.error().kind == NativeModelError::Kind::InvalidManifest ? r.error().message : r.error().to_string();
}

// One case of a table: a change to the base manifest and the message it must produce.
struct Mutation {
  const char* what;
  std::function<void(NativeModelManifest&)> apply;
  std::string expected;
};

}  // namespace zo::core::validate_testing
