/*
 * Maps an admission refusal to an HTTP reply, keeping a full cap (429, retry shortly) apart from a
 * model that is being or has been replaced (503).
 */
#include "server/state/admission.h"

namespace zo::server::state {

ErrorReply admission_error_response(AdmissionError error) {
  switch (error) {
    case AdmissionError::Draining:
      return error_response(503, "model_loading",
                            "the current model is draining for replacement; retry after loading completes");
    case AdmissionError::Saturated:
      return error_response(429, "concurrency_limit",
                            "server is at its maximum concurrent engine-job limit; retry shortly");
    // Leaves the switch for the shared return, which also covers a value outside the enumerators.
    case AdmissionError::ModelChanged: break;
  }
  return error_response(503, "model_changed",
                        "the model changed while this request was being prepared; retry against the current model");
}

}  // namespace zo::server::state
