// The decoder layers of the simple families by their route: what the layer dispatch
// (forward::layer_forward) runs for a route whose family has no module of its own, read from the
// family-module table the runner builds.
#pragma once

#include <span>

#include "model/hooks/family_hooks.h"

namespace zo::model::families {

// Standard, Mistral 3 and Mixtral, the latent-attention routes, Muse-Glimmer and Nemotron-H.
std::span<const RouteLayer> simple_family_layers();

}  // namespace zo::model::families
