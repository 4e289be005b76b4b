// The per-layer role check the runner's admission checks (runner/manifest_checks.cpp) and the
// families' own structure checks (LayerHooks::check_manifest) share. It sits beneath both, so no
// family library needs a symbol of the runner's.
#include <algorithm>
#include <string>

#include "core/manifest/tensor_role.h"
#include "model/hooks/family_hooks.h"

namespace zo::model {

base::Result<void, std::string> require_manifest_role(const core::NativeModelManifest& m, std::uint32_t layer,
                                                      core::NativeTensorRole role) {
  const bool present = std::any_of(m.tensors.begin(), m.tensors.end(),
                                   [&](const auto& t) { return t.layer_index == layer && t.role == role; });
  if (present) return {};
  return base::err(m.model_family + " layer " + std::to_string(layer) + " is missing required tensor role " +
                   core::role_display_name(role));
}

}  // namespace zo::model
