// ModelAdvertisement: what the server state needs of the LAN advertiser. The model lifecycle
// calls update_model whenever the default model may have changed, so that the advertised
// model follows the default model.
#pragma once

#include <string>

#include "base/result.h"

namespace zo::server::state {

class ModelAdvertisement {
 public:
  virtual ~ModelAdvertisement() = default;
  // Advertises `model_id` as the served model; an error text when the announcement could not
  // be changed (the previous one stays).
  virtual base::Result<void, std::string> update_model(const std::string& model_id) = 0;
};

}  // namespace zo::server::state
