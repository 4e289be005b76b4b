#include "model/hooks/family_hooks.h"

namespace zo::model::families {

// The module rows, each defined in its family's folder. Where two modules could answer the same
// question (a trunk, a head), the earlier row wins.
const FamilyModule& qwen4_exp_module();
const FamilyModule& deepseek_v4_module();

std::span<const FamilyModule* const> family_modules() {
  static const FamilyModule* const kModules[] = {&qwen4_exp_module(), &deepseek_v4_module()};
  return kModules;
}

const FamilyModule* family_module(core::LayerForwardRoute route) {
  for (const FamilyModule* m : family_modules()) {
    if (m->route == route) return m;
  }
  return nullptr;
}

const FamilyModule* trunk_module(const ModelConfig& config) {
  for (const FamilyModule* m : family_modules()) {
    if (m->trunk.runs != nullptr && m->trunk.runs(config)) return m;
  }
  return nullptr;
}

const WeightHooks* layer_record_hooks(const core::NativeModelManifest& m) {
  for (const FamilyModule* f : family_modules()) {
    if (f->weights.owns_layer_records != nullptr && f->weights.owns_layer_records(m)) return &f->weights;
  }
  return nullptr;
}

const RequestHooks* cursor_road(const ExecutionModel& model, const SamplingParams& params, bool greedy) {
  for (const FamilyModule* f : family_modules()) {
    if (f->request.cursor_eligible != nullptr && f->request.cursor_eligible(model, params, greedy)) return &f->request;
  }
  return nullptr;
}

const DraftHeadHooks* draft_head(const ModelWeights& weights) {
  for (const FamilyModule* m : family_modules()) {
    if (m->draft_head.present != nullptr && m->draft_head.present(weights)) return &m->draft_head;
  }
  return nullptr;
}

}  // namespace zo::model::families
