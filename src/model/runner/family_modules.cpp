#include "model/hooks/family_hooks.h"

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

}  // namespace

std::span<const FamilyModule* const> family_modules() {
  static const FamilyModule* const kModules[] = {&qwen4_exp_module(), &deepseek_v4_module(), &gemma4_module(),
                                                 &llama4_module(), &gpt_oss_module()};
  [[maybe_unused]] static const bool kReadersInstalled = install_blob_readers(kModules);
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

const WeightHooks* layer_expert_hooks(TensorSpecs specs, LayerSelector layer) {
  for (const FamilyModule* f : family_modules()) {
    if (f->weights.carries_layer_experts != nullptr && f->weights.carries_layer_experts(specs, layer))
      return &f->weights;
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

bool family_trunk_present(const ModelWeights& weights) {
  for (const FamilyModule* m : family_modules()) {
    if (m->request.trunk_present != nullptr && m->request.trunk_present(weights)) return true;
  }
  return false;
}

bool family_cursor_head_present(const ModelWeights& weights) {
  for (const FamilyModule* m : family_modules()) {
    if (m->request.cursor_head_present != nullptr && m->request.cursor_head_present(weights)) return true;
  }
  return false;
}

std::optional<uint32_t> verifier_schedule_code(const ModelWeights& weights) {
  for (const FamilyModule* m : family_modules()) {
    if (m->request.verifier_schedule_code == nullptr) continue;
    if (std::optional<uint32_t> code = m->request.verifier_schedule_code(weights)) return code;
  }
  return std::nullopt;
}

std::optional<base::Result<void, std::string>> bind_restored_family_state(const RunnerPrefixCaches& caches,
                                                                          MlxKVCache& cache, uint64_t expected) {
  for (const FamilyModule* m : family_modules()) {
    if (m->kv_state.bind_restored == nullptr) continue;
    if (auto bound = m->kv_state.bind_restored(caches, cache, expected)) return bound;
  }
  // A state no module knows fits no model.
  if (cache.family_state() != nullptr)
    return base::Result<void, std::string>(base::err(std::string("snapshot family does not match the model")));
  return std::nullopt;
}

}  // namespace zo::model::families
