// Tensor entries of the native manifest: one `NativeTensorSpec` per stored tensor, with the small
// enumerations and records it uses.
//
// Entries are plain values: copying one is a deep copy of all twelve fields. Nothing here checks
// values against the model directory; validation does that after reading.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/manifest/tensor_role.h"

namespace zo::core {

// Element type of a tensor's stored bytes. Manifest spellings in declaration order: "f16",
// "bf16", "f32", "i8", "i64", "u8", "u32", "q4_km", "q5_km", "q6_km", "q8_zero".
enum class NativeTensorDataType : std::uint8_t {
  F16,
  Bf16,
  F32,
  I8,
  I64,
  U8,
  U32,
  Q4Km,
  Q5Km,
  Q6Km,
  Q8Zero,
};

// Container format of a pack's data files: "safetensors" or "gguf".
enum class NativeTensorFormat : std::uint8_t {
  Safetensors,
  Gguf,
};

std::string_view dtype_spelling(NativeTensorDataType dtype);
std::string dtype_display_name(NativeTensorDataType dtype);  // "Bf16", "Q8Zero"
std::optional<NativeTensorDataType> dtype_from_spelling(std::string_view text);
// The plain element types by their safetensors header names: "F16", "BF16", "F32", "I8", "I64",
// "U8", "U32"; none for every other name.
std::optional<NativeTensorDataType> dtype_from_safetensors(std::string_view text);

std::string_view tensor_format_spelling(NativeTensorFormat format);
std::string tensor_format_display_name(NativeTensorFormat format);  // "Safetensors", "Gguf"
std::optional<NativeTensorFormat> tensor_format_from_spelling(std::string_view text);

// Quantisation parameters of a packed tensor ("quantization").
struct NativeTensorQuantization {
  std::string mode;  // "affine", "mxfp4", "mxfp8", ...; validation decides what is accepted
  std::uint32_t group_size = 0;
  std::uint32_t bits = 0;

  bool operator==(const NativeTensorQuantization&) const = default;
};

// Message form: NativeTensorQuantization { mode: "mxfp4", group_size: 32, bits: 4 }.
std::string debug_string(const NativeTensorQuantization& q);

// A second byte range holding a tensor's packed source form ("quantized_source").
struct NativeQuantizedTensorSource {
  std::string format;
  std::string file;                // relative to the model directory
  std::uint64_t offset_bytes = 0;  // defaults to 0 when the key is missing
  std::uint64_t length_bytes = 0;

  bool operator==(const NativeQuantizedTensorSource&) const = default;
};

// One element of the manifest's "tensors" list. Field order is the declaration, write and
// positional order.
struct NativeTensorSpec {
  std::string name;
  NativeTensorRole role = NativeTensorRole::Other;
  std::optional<std::uint32_t> layer_index;
  NativeTensorDataType dtype = NativeTensorDataType::F32;
  std::optional<std::string> source_tensor_type;  // carried through unchanged
  bool source_quantized = false;
  std::optional<NativeTensorQuantization> quantization;
  std::optional<NativeQuantizedTensorSource> quantized_source;
  std::vector<std::uint64_t> shape;  // outermost first
  std::string file;                  // relative to the model directory
  std::uint64_t offset_bytes = 0;
  std::uint64_t length_bytes = 0;  // occupies [offset_bytes, offset_bytes + length_bytes)

  bool operator==(const NativeTensorSpec&) const = default;
};

// Two entries bind the same bytes when dtype, shape, offset and length agree; name, role, layer,
// file and the quantisation fields are not compared.
bool same_binding(const NativeTensorSpec& a, const NativeTensorSpec& b);

}  // namespace zo::core
