// The module rows agree with the architecture registry and give their hooks in whole groups, so
// that generic code asking a route's module, or calling a hook once its partner answered, finds
// what it expects.
#include "model/runner/family_modules.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/manifest/architecture_registry.h"

namespace zo::model::families {
namespace {

// A module that owns a route is the registered family with that route, and the only module of
// it; the layer dispatch and the admission checks find it by the route.
TEST(FamilyModules, RouteOwnersAreTheirRegisteredFamilies) {
  std::set<core::LayerForwardRoute> owned;
  for (const FamilyModule* m : family_modules()) {
    const std::string family(m->family);
    const auto entry = core::architecture_entry_for_family(family);
    ASSERT_TRUE(entry.has_value()) << family;
    if (!m->route) continue;
    EXPECT_EQ(entry->traits.layer_forward_route, *m->route) << family;
    EXPECT_TRUE(owned.insert(*m->route).second) << family << " shares its route with another module";
    EXPECT_EQ(family_module(*m->route), m) << family;
  }
}

// The layer hooks are asked by the module's route, or by the configurations a module without a
// route takes, and the weight hook pairs together.
TEST(FamilyModules, LayerAndExpertHooksAreWhole) {
  for (const FamilyModule* m : family_modules()) {
    const std::string family(m->family);
    const LayerHooks& l = m->layer;
    if (l.takes != nullptr) {
      EXPECT_FALSE(m->route.has_value()) << family << " owns a route and takes other configurations too";
      EXPECT_NE(l.forward, nullptr) << family << " takes configurations but has no layer";
      EXPECT_EQ(l.check_manifest, nullptr) << family << " has a structure check no route asks";
    } else if (l.forward != nullptr || l.check_manifest != nullptr) {
      EXPECT_TRUE(m->route.has_value()) << family << " has layer hooks but owns no route";
    }
    if (l.standard_variant != nullptr) EXPECT_NE(l.takes, nullptr) << family << " has a variant nothing asks";
    const WeightHooks& w = m->weights;
    EXPECT_EQ(w.carries_layer_experts != nullptr, w.load_layer_experts != nullptr) << family;
    EXPECT_EQ(w.owns_layer_records != nullptr, w.load_layer_record != nullptr) << family;
  }
}

// The families whose layers run through their modules: the registry's Llama 4 and GPT-OSS rows.
TEST(FamilyModules, OwnLayersRunThroughTheirModules) {
  for (const char* family : {"llama4", "gpt_oss"}) {
    const auto entry = core::architecture_entry_for_family(family);
    ASSERT_TRUE(entry.has_value()) << family;
    const FamilyModule* m = family_module(entry->traits.layer_forward_route);
    ASSERT_NE(m, nullptr) << family;
    EXPECT_EQ(m->family, family);
    EXPECT_NE(m->layer.forward, nullptr) << family;
  }
}

// Every registered family on the Gemma 4 backbone runs the Gemma 4 module's layer and hands its
// variant to the standard layer's modes; the other standard-route families run the standard
// layer itself.
TEST(FamilyModules, Gemma4BackboneRunsTheGemma4Layer) {
  const FamilyModuleTable& table = family_module_table();
  const FamilyModule* gemma4 = nullptr;
  for (const FamilyModule* m : family_modules()) {
    if (m->family == "gemma4") gemma4 = m;
  }
  ASSERT_NE(gemma4, nullptr);
  struct Case {
    const char* family;
    bool gemma4_layer;
  };
  for (const Case& c :
       {Case{"gemma4", true}, Case{"gemma4_unified", true}, Case{"gemma4_vl", true}, Case{"gemma4_assistant", true},
        Case{"diffusion_gemma", true}, Case{"gemma3", false}, Case{"qwen3", false}, Case{"llama3", false}}) {
    const auto entry = core::architecture_entry_for_family(c.family);
    ASSERT_TRUE(entry.has_value()) << c.family;
    ASSERT_EQ(entry->traits.layer_forward_route, core::LayerForwardRoute::Standard) << c.family;
    ModelConfig config;
    config.model_family = c.family;
    config.family_facts = FamilyFacts::resolve(c.family);
    config.gemma4_family = entry->traits.unit_attention_scale;
    const LayerForwardFn layer = table.layer(config, core::LayerForwardRoute::Standard);
    if (c.gemma4_layer) {
      EXPECT_EQ(layer, gemma4->layer.forward) << c.family;
      EXPECT_EQ(table.standard_variant(config), gemma4->layer.standard_variant) << c.family;
    } else {
      EXPECT_EQ(layer, table.layer(core::LayerForwardRoute::Standard)) << c.family;
      EXPECT_EQ(table.standard_variant(config), nullptr) << c.family;
    }
  }
}

}  // namespace
}  // namespace zo::model::families
