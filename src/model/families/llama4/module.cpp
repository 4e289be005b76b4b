// Llama 4: manifest family `llama4`.
// The Llama 4 module: the family's own decoder layer for its route, and the manifest structure
// that layer needs before the runner admits a pack.
#include <cmath>
#include <cstdint>
#include <vector>

#include "model/families/llama4/layer.h"
#include "model/hooks/family_hooks.h"

namespace zo::model::families {

// Lets through a manifest only if `llama4_layer` can run it. The first failing check returns, so a
// manifest with several faults reports just one of them.
base::Result<void, std::string> check_llama4_manifest(const core::NativeModelManifest& m) {
  using R = core::NativeTensorRole;
  // An absent layer_freq passes here and counts as 1 further down; a written 0 is refused.
  if (m.moe.is_written() && m.moe.layer_freq == 0u) {
    return base::err(std::string("llama4 moe.layer_freq must be greater than zero"));
  }
  if (m.no_rope_layer_interval != 0) {
    // The rotary-free layers divide the token position by this floor.
    if (m.attn_temperature_floor == 0u) {
      return base::err(std::string("llama4 attn_temperature_floor must be greater than zero"));
    }
    if (m.attn_temperature_scale && (!std::isfinite(*m.attn_temperature_scale) || *m.attn_temperature_scale < 0)) {
      return base::err(std::string("llama4 attn_temperature_scale must be finite and non-negative"));
    }
  }
  const std::uint32_t freq = m.moe.layer_freq.value_or(1);
  const bool experts = m.moe.expert_count.value_or(0) != 0 && freq != 0;
  for (std::uint32_t i = 0; i < m.layer_count; ++i) {
    std::vector<R> roles{R::FfnGate, R::FfnUp, R::FfnDown};
    // Mirrors the test in `llama4_layer`, so the roles asked for match the branch that will run:
    // freq 2 picks layers 1, 3, 5, and freq 1 picks every layer. The `freq != 0` inside `experts`
    // keeps the modulo from dividing by zero.
    if (experts && i % freq == freq - 1) {
      roles = {R::FfnGateInp, R::FfnSharedExpertGate, R::FfnSharedExpertUp, R::FfnSharedExpertDown};
    }
    for (R r : roles) ZO_RETURN_IF_ERROR(require_manifest_role(m, i, r));
  }
  return {};
}

const FamilyModule& llama4_module() {
  static const FamilyModule kModule{
      .family = "llama4",
      .route = core::LayerForwardRoute::Llama4,
      .layer = {.forward = llama4_layer, .check_manifest = check_llama4_manifest},
  };
  return kModule;
}

}  // namespace zo::model::families
