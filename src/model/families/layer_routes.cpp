/*
 * Maps each listed route to the function that runs its layer, as one fixed table.
 */
#include "model/families/layer_routes.h"

#include "model/hooks/layer_graph.h"

namespace zo::model::families {

std::span<const RouteLayer> simple_family_layers() {
  using Route = core::LayerForwardRoute;
  // Static storage keeps the returned span valid after the call. Mistral3 and Mixtral share one
  // function.
  static const RouteLayer kLayers[] = {
      {Route::Standard, standard_layer},        {Route::Mistral3, mistral_layer},
      {Route::Mixtral, mistral_layer},          {Route::GlmMla, glm_mla_layer},
      {Route::DeepseekMla, deepseek_mla_layer}, {Route::NemotronH, nemotron_h::layer_forward},
      {Route::MuseGlimmer, raro_viderev_layer},
  };
  return kLayers;
}

}  // namespace zo::model::families
