#include "model/runner/family_modules.h"

#include <vector>

#include "model/families/layer_routes.h"
#include "model/hooks/layer_graph.h"

namespace zo::model::families {

// The module rows, each defined in its family's folder. Where two modules could answer the same
// question (a trunk, a head), the earlier row wins.
const FamilyModule& qwen4_exp_module();
const FamilyModule& deepseek_v4_module();
const FamilyModule& gemma4_module();
const FamilyModule& llama4_module();
const FamilyModule& gpt_oss_module();

namespace {

// The KV blob reads the records of the first module that gives a reader.
bool install_blob_readers(std::span<const FamilyModule* const> modules) {
  for (const FamilyModule* m : modules) {
    if (m->kv_state.read_blob_state == nullptr) continue;
    install_kv_family_state_reader(m->kv_state.read_blob_state);
    return true;
  }
  return false;
}

// The table's parts, built once.
struct TableParts {
  std::vector<RouteLayer> layers;
  std::vector<const WeightHooks*> weight_hooks;
  FamilyModuleTable table;

  explicit TableParts(std::span<const FamilyModule* const> modules) {
    const std::span<const RouteLayer> simple = simple_family_layers();
    layers.assign(simple.begin(), simple.end());
    for (const FamilyModule* m : modules) {
      // A route a family module owns runs its own layer.
      if (m->route && m->layer.forward != nullptr) layers.push_back({*m->route, m->layer.forward});
      weight_hooks.push_back(&m->weights);
    }
    table.modules = modules;
    table.layers = layers;
    table.linear_attention_layer = hybrid_linear_layer;
    table.weight_hooks = weight_hooks;
  }
};

}  // namespace

std::span<const FamilyModule* const> family_modules() {
  static const FamilyModule* const kModules[] = {&qwen4_exp_module(), &deepseek_v4_module(), &gemma4_module(),
                                                 &llama4_module(), &gpt_oss_module()};
  [[maybe_unused]] static const bool kReadersInstalled = install_blob_readers(kModules);
  return kModules;
}

const FamilyModuleTable& family_module_table() {
  static const TableParts kParts(family_modules());
  return kParts.table;
}

const FamilyModule* family_module(core::LayerForwardRoute route) { return family_module_table().module(route); }

const RequestHooks* cursor_road(const ExecutionModel& model, const SamplingParams& params, bool greedy) {
  return family_module_table().cursor_road(model, params, greedy);
}

}  // namespace zo::model::families
