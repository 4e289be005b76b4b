#include "model/forward/forward_error.h"

#include "base/check.h"

namespace zo::model::forward {

void forward_fatal(const std::string& message) { throw base::CheckFailure(message); }

void forward_not_supported(const std::string& what) { forward_fatal(what + " is not supported yet"); }

}  // namespace zo::model::forward
