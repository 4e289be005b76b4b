// GPT-OSS: manifest family `gpt_oss`.
// The GPT-OSS module: the family's own decoder layer for its route (which passes the rows'
// relation to its products itself).
#include "model/families/gpt_oss/layer.h"
#include "model/hooks/family_hooks.h"

namespace zo::model::families {

const FamilyModule& gpt_oss_module() {
  static const FamilyModule kModule{
      .family = "gpt_oss",
      .route = core::LayerForwardRoute::GptOss,
      .layer = {.forward = gpt_oss_layer, .passes_rows = true},
  };
  return kModule;
}

}  // namespace zo::model::families
