/*
 * Computes the gated product for a single-position step through a cached compiled graph. The hook
 * passes the configuration's serial down as the cache salt, the function below it supplies the
 * two-input body, and the decode entry decides whether the cache is tried. An empty result travels
 * back up unchanged.
 */
#include "model/families/gemma4/gemma4_graphs.h"

#include <vector>

#include "model/fastpath/switches.h"
#include "model/layers/fused_ops.h"
#include "model/layers/moe_graphs.h"

namespace zo::model::families {

namespace {

// Its label and switch keep the family's name.
const layers::CompileCacheKind kPerLayerInputGateKind{.label = "gemma4_per_layer_input_gate_decode",
                                                      .enabled = &fastpath::gemma4_per_layer_input_gate_compile_enabled,
                                                      .layerless = true,
                                                      .empty_first_apply_fails = true};

}  // namespace

const layers::CompileCacheKind& gemma4_per_layer_input_gate_cache() { return kPerLayerInputGateKind; }

std::optional<layers::Outputs> apply_per_layer_input_gate_decode(uint64_t salt, const layers::Inputs& inputs,
                                                                 layers::GraphBody body) {
  // The empty test must precede the read of inputs[0] below.
  if (!kPerLayerInputGateKind.enabled() || inputs.empty()) return std::nullopt;
  const std::vector<int32_t> shape = inputs[0]->shape();
  // A gate of [1, 1, W] goes on, while [1, 6, W] or a one-axis gate returns empty.
  if (shape.size() < 2 || shape[1] != 1) return std::nullopt;
  // Layer 0 is a fixed argument, so calls from different layers share an entry.
  return layers::apply_compiled(kPerLayerInputGateKind, salt, 0, std::nullopt, inputs, std::move(body));
}

std::optional<MlxArray> apply_per_layer_input_gate(uint64_t serial, const MlxArray& gate,
                                                   const MlxArray& per_layer_input) {
  // The body captures nothing and takes both arrays as inputs, which lets one graph serve
  // different layers.
  layers::GraphBody body = [](const mlx_sys::MlxVectorArray& in) {
    return std::vector<MlxArray>{layers::fused::gelu_approx_mul(in.get(0), in.get(1))};
  };
  return layers::first_compiled_output(
      apply_per_layer_input_gate_decode(serial, {&gate, &per_layer_input}, std::move(body)));
}

std::optional<MlxArray> gemma4_per_layer_input_gate_product(const ModelConfig& config, const MlxArray& gate,
                                                            const MlxArray& per_layer_input) {
  return apply_per_layer_input_gate(config.config_serial, gate, per_layer_input);
}

}  // namespace zo::model::families
