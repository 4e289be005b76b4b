/*
 * Checks Qwen3-VL image payloads against the prompt length and their own geometry, and turns a
 * failed check into text. The container check runs the per-image check on each image in list order
 * and stops at the first error, then makes sure no two images share a placeholder. The per-image
 * check moves from simple zero and range tests to derived patch and token counts, and later steps
 * divide by values that earlier steps proved nonzero.
 */
#include "core/multimodal/qwen3_vl_inputs.h"

#include <unordered_set>

#include "base/text.h"

namespace zo::core {

namespace {
using QErr = Qwen3VlRuntimeInputError;
using QKind = QErr::Kind;
}  // namespace

// Builds the readable text. Only the fields belonging to the current kind are used: the index and
// prompt length for a range error, detail for a geometry error.
std::string Qwen3VlRuntimeInputError::message() const {
  switch (kind) {
    case QKind::PlaceholderOutOfRange:
      return "qwen3_vl image placeholder_index " + std::to_string(placeholder_index) + " out of prompt range [0, " +
             std::to_string(prompt_len) + ")";
    case QKind::EmptyPatches: return "qwen3_vl image patches empty";
    case QKind::ZeroSoftTokens: return "qwen3_vl soft_token_count must be > 0";
    case QKind::InvalidGeometry: return "qwen3_vl geometry invalid: " + detail;
  }
  // Reached only if kind holds a value with no case above. Leaving out a default label lets
  // compilers warn when a new kind is not handled.
  return {};
}

// Renders the kind with its arguments, for example PlaceholderOutOfRange(12, 10). Detail goes
// through debug_quote here, whereas message() appends it as it is.
std::string Qwen3VlRuntimeInputError::debug_string() const {
  switch (kind) {
    case QKind::PlaceholderOutOfRange:
      return "PlaceholderOutOfRange(" + std::to_string(placeholder_index) + ", " + std::to_string(prompt_len) + ")";
    case QKind::EmptyPatches: return "EmptyPatches";
    case QKind::ZeroSoftTokens: return "ZeroSoftTokens";
    case QKind::InvalidGeometry: return "InvalidGeometry(" + base::debug_quote(detail) + ")";
  }
  return {};
}

base::Result<void, QErr> Qwen3VlImageRuntimeInput::validate(std::uint64_t prompt_len) const {
  using std::to_string;
  const Qwen3VlImageRuntimeInput& it = *this;
  if (it.soft_token_count == 0) return base::err(QErr{QKind::ZeroSoftTokens, 0, 0, {}});
  if (it.patches.empty()) return base::err(QErr{QKind::EmptyPatches, 0, 0, {}});
  // The index is zero-based, so with a prompt length of 10, index 9 passes and 10 fails. An empty
  // prompt rejects every index.
  if (it.placeholder_index >= prompt_len) {
    return base::err(QErr{QKind::PlaceholderOutOfRange, it.placeholder_index, prompt_len, {}});
  }
  if (it.num_patches == 0 || it.patch_dim == 0)
    return base::err(QErr::geometry("num_patches and patch_dim must be > 0"));
  // Must stay ahead of the geometry below, where patch_size and spatial_merge_size are divisors
  // and a zero would be undefined behaviour.
  if (it.grid_t == 0 || it.patch_size == 0 || it.temporal_patch_size == 0 || it.spatial_merge_size == 0) {
    return base::err(QErr::geometry("grid_t, patch_size, temporal_patch_size, and spatial_merge_size must be > 0"));
  }
  if (it.height % it.patch_size != 0 || it.width % it.patch_size != 0) {
    return base::err(QErr::geometry(to_string(it.height) + "x" + to_string(it.width) +
                                    " is not divisible by patch_size " + to_string(it.patch_size)));
  }
  const std::uint32_t grid_h = it.height / it.patch_size;
  const std::uint32_t grid_w = it.width / it.patch_size;
  const std::uint32_t merge = it.spatial_merge_size;
  if (grid_h % merge != 0 || grid_w % merge != 0) {
    return base::err(QErr::geometry("patch grid " + to_string(grid_h) + "x" + to_string(grid_w) +
                                    " is not divisible by spatial_merge_size " + to_string(merge)));
  }
  // Products in 64 bits, then checked against the 32-bit width they are defined in.
  const std::uint64_t grid_th = std::uint64_t{it.grid_t} * grid_h;
  // The second product is formed only when the first fits in 32 bits, so it cannot wrap in 64.
  // Otherwise UINT64_MAX stands in, which forces the overflow error next.
  const std::uint64_t patch_count = grid_th <= UINT32_MAX ? grid_th * grid_w : UINT64_MAX;
  if (patch_count > UINT32_MAX) {
    return base::err(QErr::geometry("grid " + to_string(it.grid_t) + "x" + to_string(grid_h) + "x" + to_string(grid_w) +
                                    " overflows the patch count"));
  }
  // Also catches a zero height or width: 0 passes the divisibility tests and gives a patch count
  // of 0, which cannot equal the nonzero num_patches.
  if (it.num_patches != patch_count) {
    return base::err(QErr::geometry("num_patches " + to_string(it.num_patches) + " != grid_t*grid_h*grid_w " +
                                    to_string(patch_count)));
  }
  // The merged count is at most the patch count, which fits in 32 bits here.
  const std::uint64_t merged = std::uint64_t{it.grid_t} * (grid_h / merge) * (grid_w / merge);
  if (merged > UINT32_MAX) return base::err(QErr::geometry("soft token count overflow"));
  // For example, 448x672 with patch_size 16, merge 2 and grid_t 1 gives a 28x42 grid, 1176 patches
  // and 14*21 = 294 soft tokens.
  if (it.soft_token_count != merged) {
    return base::err(QErr::geometry("soft_token_count " + to_string(it.soft_token_count) +
                                    " != grid_t*(grid_h/merge)*(grid_w/merge) " + to_string(merged)));
  }
  const std::uint64_t expected_len = std::uint64_t{it.num_patches} * it.patch_dim;
  if (it.patches.size() != expected_len) {
    return base::err(QErr::geometry("patches len " + to_string(it.patches.size()) + " != num_patches*patch_dim " +
                                    to_string(expected_len)));
  }
  return {};
}

base::Result<void, QErr> Qwen3VlRuntimeInputs::validate_for_prompt_len(std::uint64_t prompt_len) const {
  std::unordered_set<std::uint64_t> starts;
  for (const Qwen3VlImageRuntimeInput& it : images) {
    ZO_RETURN_IF_ERROR(it.validate(prompt_len));
    // insert() reports false in second when the index is already in the set, so the later of two
    // images sharing a placeholder triggers the error.
    if (!starts.insert(it.placeholder_index).second) {
      return base::err(QErr::geometry("placeholder_index " + std::to_string(it.placeholder_index) +
                                      " is used by more than one image"));
    }
  }
  return {};
}

}  // namespace zo::core
