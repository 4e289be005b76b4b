// Pieces of manifest validation shared between its files (validate.cpp runs them in order).
// Not for use outside core/manifest: validate.h is the public entry.
//
// Every check returns the first violation it meets as an InvalidManifest error and never
// changes the manifest. Arithmetic on manifest numbers is done in 64 bits with explicit overflow
// handling: the manifest is untrusted input.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/text.h"
#include "core/manifest/artifacts.h"
#include "core/manifest/manifest.h"

namespace zo::core::validate_internal {

using Status = base::Result<void, NativeModelError>;
using Role = NativeTensorRole;
using RoleList = std::vector<Role>;  // one layer's roles, in manifest order (duplicates kept)

inline base::Err<NativeModelError> invalid(std::string message) {
  return base::err(NativeModelError::invalid_manifest(std::move(message)));
}

inline std::string num(std::uint64_t v) { return std::to_string(v); }

// Blank after trimming Unicode white space: a family or tensor name of no-break or ideographic
// spaces names nothing.
inline bool is_blank(std::string_view s) { return base::trim_unicode_white_space(s).empty(); }

inline bool has_role(const RoleList& roles, Role role) {
  for (Role r : roles) {
    if (r == role) return true;
  }
  return false;
}

// The role checks of the common rules. `name` is the text the message shows, chosen by the
// caller: normally the role's manifest spelling (role_spelling).
inline Status require_global_role(const RoleList& globals, Role role, std::string_view name) {
  if (has_role(globals, role)) return {};
  return invalid("manifest is missing required global tensor role " + std::string(name));
}
inline Status require_layer_role(const RoleList& roles, Role role, std::uint32_t layer, std::string_view name) {
  if (has_role(roles, role)) return {};
  return invalid("layer " + num(layer) + " is missing required tensor role " + std::string(name));
}

// Saturating unsigned 64-bit arithmetic for expected shapes built from manifest numbers.
inline std::uint64_t mul_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}
inline std::uint64_t add_sat(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? UINT64_MAX : out;
}

// The experimental switches of validation. They are read from the process environment on every
// validation (not through the cached switch registry) so that a long-lived process picks up a
// change between two model loads, and only the exact value "1" turns one on.
struct ExperimentalSwitches {
  bool affine_3bit = false;  // ZO_ENGINE_3BIT_EXPERIMENTAL
  bool affine_2bit = false;  // ZO_ENGINE_2BIT_EXPERIMENTAL
};
ExperimentalSwitches read_bit_width_switches();

// One tensor entry: name, duplicate, shape, length, file, quantized source and quantisation.
// `seen_names` collects the (untrimmed) names checked so far.
Status validate_tensor_entry(const std::filesystem::path& root_dir, const NativeTensorSpec& entry,
                             std::set<std::string>& seen_names, NativeTensorFormat format,
                             const ExperimentalSwitches& switches);

// The per-layer structure of one layer (after attention_norm was found): the general layer
// rules, or the nemotron_h / deepseek_v4 layer contracts for those families.
Status validate_layer_structure(const NativeModelManifest& m, std::uint32_t layer, const RoleList& roles);

// Whole-manifest contracts of two families.
Status validate_raro_viderev_manifest_contract(const NativeModelManifest& m);
Status validate_whisper_manifest(const std::filesystem::path& root_dir, const NativeModelManifest& m);

// Shape matchers of the tensor-shape rules. A packed-quantised entry (source_quantized with
// dtype u32) holds ceil(cols * bits / 32) words per row; `label` names the tensor in messages.
bool is_packed(const NativeTensorSpec& e);
base::Result<std::uint64_t, NativeModelError> expected_packed_cols(std::uint64_t n, const NativeTensorSpec& e);
Status expect_matrix_shape(const NativeTensorSpec& e, std::uint64_t rows, std::uint64_t cols, const std::string& label);
Status expect_vector_shape(const NativeTensorSpec& e, std::uint64_t n, const std::string& label);
Status expect_tensor_shape(const NativeTensorSpec& e, std::uint64_t a, std::uint64_t b, std::uint64_t c,
                           const std::string& label);

// The Deraz Ariz (qwen4_exp) contract: its configuration block, layer plan and every tensor's
// presence, absence and shape. Reads only the manifest; replaces the per-layer and shape rules
// for that family.
namespace qwen4_exp {
Status validate(const NativeModelManifest& m);
}  // namespace qwen4_exp

// The shapes every tensor must have given the manifest's geometry.
Status validate_native_model_tensor_shapes(const NativeModelManifest& m);

}  // namespace zo::core::validate_internal
