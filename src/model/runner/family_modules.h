// The runner's family-module table: every family module's row and every route's layer, built once
// for the process. The weight load hands it to the weights it gives (ModelWeights::family_modules),
// through which the layers beneath ask the families.
#pragma once

#include <span>

#include "model/hooks/family_hooks.h"

namespace zo::model::families {

// The table, with the KV blob's family-state reader installed the first time it is asked for.
const FamilyModuleTable& family_module_table();

// The table's lookups, for the runner's own checks.
std::span<const FamilyModule* const> family_modules();
const FamilyModule* family_module(core::LayerForwardRoute route);
const RequestHooks* cursor_road(const ExecutionModel& model, const SamplingParams& params, bool greedy);

}  // namespace zo::model::families
