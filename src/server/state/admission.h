// Engine-job admission as the server state uses it: the controllers, leases, permits and drain
// guards of the generation library, and the HTTP refusal of an admission error.
//
//   auto permit = AdmissionController::try_admit(controller);
//   if (!permit.ok()) return admission_error_response(permit.error()).to_http();
#pragma once

#include "server/generation/admission.h"
#include "server/state/errors.h"

namespace zo::server::state {

using generation::AdmissionController;
using generation::AdmissionDrainGuard;
using generation::AdmissionError;
using generation::AdmissionLease;
using generation::AdmissionPermit;
using generation::begin_drain;

// The HTTP refusal of an admission error: 503 "model_loading", 429 "concurrency_limit" or
// 503 "model_changed".
ErrorReply admission_error_response(AdmissionError error);

}  // namespace zo::server::state
