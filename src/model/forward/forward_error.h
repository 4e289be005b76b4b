// Fatal errors of the forward passes: broken invariants (weights that validation should have
// guaranteed, shapes that cannot occur) and layer kinds this engine does not run yet. They end
// the operation with base::CheckFailure carrying the fixed text; the generation worker catches
// it and fails the affected request.
#pragma once

#include <string>

namespace zo::model::forward {

[[noreturn]] void forward_fatal(const std::string& message);

// "<what> is not supported yet".
[[noreturn]] void forward_not_supported(const std::string& what);

}  // namespace zo::model::forward
