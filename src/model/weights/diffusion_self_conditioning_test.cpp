// Taking the block-diffusion self-conditioning block out of the loaded tensor map: absent
// without its layerless pre-norm, each of the four tensors required once it is there.
#include "model/weights/diffusion_self_conditioning.h"

#include <gtest/gtest.h>

#include "mlx_sys/ops.h"

namespace zo::model {
namespace {

using R = core::NativeTensorRole;

// A manifest entry plus a small plain tensor of that name in the map.
struct SelfConditioningFixture {
  std::vector<core::NativeTensorSpec> specs;
  LoadedTensors tensors;

  void add(R role, std::optional<uint32_t> layer = std::nullopt) {
    core::NativeTensorSpec s;
    s.name = "sc" + std::to_string(specs.size()) + ".weight";
    s.role = role;
    s.layer_index = layer;
    s.dtype = core::NativeTensorDataType::F32;
    tensors.emplace(s.name, mlx_sys::ops::zeros({2, 2}, mlx_sys::MlxDtype::Float32));
    specs.push_back(std::move(s));
  }
  std::string load() {
    auto r = load_diffusion_self_conditioning_weights(specs, tensors);
    if (!r.ok()) return r.error().to_string();
    return r.value() ? "loaded" : "absent";
  }
};

TEST(DiffusionSelfConditioningWeights, PresenceFollowsTheLayerlessPreNorm) {
  struct Case {
    const char* name;
    std::vector<std::pair<R, std::optional<uint32_t>>> entries;
    const char* want;
  };
  const Case cases[] = {
      {"no entries", {}, "absent"},
      {"a pre-norm with a layer does not count",
       {{R::DiffusionSelfConditionPreNorm, 0}, {R::DiffusionSelfConditionGate, std::nullopt}},
       "absent"},
      {"without up_proj",
       {{R::DiffusionSelfConditionPreNorm, std::nullopt},
        {R::DiffusionSelfConditionGate, std::nullopt},
        {R::DiffusionSelfConditionDown, std::nullopt}},
       "required tensor role missing: diffusion_self_conditioning.up_proj[None]"},
      {"without gate_proj",
       {{R::DiffusionSelfConditionPreNorm, std::nullopt},
        {R::DiffusionSelfConditionUp, std::nullopt},
        {R::DiffusionSelfConditionDown, std::nullopt}},
       "required tensor role missing: diffusion_self_conditioning.gate_proj[None]"},
      {"all four",
       {{R::DiffusionSelfConditionPreNorm, std::nullopt},
        {R::DiffusionSelfConditionGate, std::nullopt},
        {R::DiffusionSelfConditionUp, std::nullopt},
        {R::DiffusionSelfConditionDown, std::nullopt}},
       "loaded"},
  };
  for (const Case& c : cases) {
    SelfConditioningFixture f;
    for (const auto& [role, layer] : c.entries) f.add(role, layer);
    EXPECT_EQ(f.load(), c.want) << c.name;
  }
  // The loaded block takes its four tensors out of the map.
  SelfConditioningFixture whole;
  for (R r : {R::DiffusionSelfConditionPreNorm, R::DiffusionSelfConditionGate, R::DiffusionSelfConditionUp,
              R::DiffusionSelfConditionDown}) {
    whole.add(r);
  }
  ASSERT_EQ(whole.load(), "loaded");
  EXPECT_TRUE(whole.tensors.empty());
}

}  // namespace
}  // namespace zo::model
