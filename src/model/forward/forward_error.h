// Fatal errors of the forward passes: broken invariants (weights that validation should have
// guaranteed, shapes that cannot occur) and layer kinds this engine does not run yet. They end
// the operation with ZO_FATAL_TEXT, a base::CheckFailure carrying the fixed text; the
// generation worker catches it and fails the affected request.
#pragma once

#include <string>

#include "base/check.h"

namespace zo::model::forward {

// The failure of a forward that needs the final norm of a checkpoint without one.
inline constexpr const char* kNoFinalNormMessage =
    "ModelWeights::final_norm() called with final_norm == None: this checkpoint has no generic final norm (Deraz "
    "Ariz `qwen4_exp` ends in a hyper-connection mixer, not a final RMSNorm); the caller must route qwen4_exp models "
    "through their dedicated trunk instead of the generic final_norm accessor";

// "<what> is not supported yet".
// The failure is located at the caller.
[[noreturn]] void forward_not_supported(const std::string& what, base::CallerSite where = {});

// One line of the prefill timing switch (ZO_MLX_PREFILL_TIME_DEBUG) on standard error; a failed
// write is fatal ("failed to write prefill debug line"). The caller checks the switch.
void prefill_debug_line(const std::string& text);

}  // namespace zo::model::forward
