/*
 * Converts the small manifest enumerations to and from text and compares tensor entries. Writing
 * uses the enumerator's number as an index into a spelling table, and reading searches the same
 * table, so table order and declaration order must stay identical. Display names are derived from
 * the spellings and need no table.
 */
#include "core/manifest/tensor_spec.h"

#include <array>

#include "base/text.h"

namespace zo::core {
namespace {

// Entry i spells enumerator i: "bf16" at index 1 is Bf16. A new type needs its text at the
// matching position and a larger array length.
constexpr std::array<std::string_view, 11> kDtypeSpellings = {"f16", "bf16",  "f32",   "i8",    "i64",    "u8",
                                                              "u32", "q4_km", "q5_km", "q6_km", "q8_zero"};
constexpr std::array<std::string_view, 2> kFormatSpellings = {"safetensors", "gguf"};

// The index of the hit becomes the enumerator, so "u32" at index 6 gives U32. E cannot be deduced
// from the arguments, so callers name it.
template <class E, std::size_t N>
std::optional<E> find_spelling(const std::array<std::string_view, N>& table, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// The value must be a declared enumerator, because its number indexes the table directly.
std::string_view dtype_spelling(NativeTensorDataType dtype) { return kDtypeSpellings[static_cast<std::size_t>(dtype)]; }
std::string dtype_display_name(NativeTensorDataType dtype) { return display_name_from_spelling(dtype_spelling(dtype)); }
std::optional<NativeTensorDataType> dtype_from_spelling(std::string_view text) {
  return find_spelling<NativeTensorDataType>(kDtypeSpellings, text);
}

std::optional<NativeTensorDataType> dtype_from_safetensors(std::string_view text) {
  // Explicit pairs, so this order is free of the enum's. The packed types, such as Q4Km, have no
  // entry and cannot result from a header name.
  static constexpr std::pair<std::string_view, NativeTensorDataType> kNames[] = {
      {"F16", NativeTensorDataType::F16}, {"BF16", NativeTensorDataType::Bf16}, {"F32", NativeTensorDataType::F32},
      {"I8", NativeTensorDataType::I8},   {"I64", NativeTensorDataType::I64},   {"U8", NativeTensorDataType::U8},
      {"U32", NativeTensorDataType::U32}};
  for (const auto& [name, dtype] : kNames) {
    if (name == text) return dtype;
  }
  return std::nullopt;
}

std::string_view tensor_format_spelling(NativeTensorFormat format) {
  return kFormatSpellings[static_cast<std::size_t>(format)];
}
std::string tensor_format_display_name(NativeTensorFormat format) {
  return display_name_from_spelling(tensor_format_spelling(format));
}
std::optional<NativeTensorFormat> tensor_format_from_spelling(std::string_view text) {
  return find_spelling<NativeTensorFormat>(kFormatSpellings, text);
}

std::string debug_string(const NativeTensorQuantization& q) {
  // The mode is printed as a quoted, escaped text (mode strings come from manifests).
  return "NativeTensorQuantization { mode: " + base::debug_quote(q.mode) +
         ", group_size: " + std::to_string(q.group_size) + ", bits: " + std::to_string(q.bits) + " }";
}

bool same_binding(const NativeTensorSpec& a, const NativeTensorSpec& b) {
  return a.dtype == b.dtype && a.shape == b.shape && a.offset_bytes == b.offset_bytes &&
         a.length_bytes == b.length_bytes;
}

}  // namespace zo::core
