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

// The layer hooks are asked by the module's route alone, and the weight hook pairs together.
TEST(FamilyModules, LayerAndExpertHooksAreWhole) {
  for (const FamilyModule* m : family_modules()) {
    const std::string family(m->family);
    const LayerHooks& l = m->layer;
    if (l.forward != nullptr || l.check_manifest != nullptr) {
      EXPECT_TRUE(m->route.has_value()) << family << " has layer hooks but owns no route";
    }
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

}  // namespace
}  // namespace zo::model::families
