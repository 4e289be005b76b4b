// The Python dictionaries the module returns for the session's reports: keys are the JSON field
// names of the record, enumerations their JSON labels, absent optional values leave their key
// out. Every call builds fresh objects; the interpreter lock must be held.
#pragma once

#include <pybind11/pybind11.h>

#include "sdk/generate.h"
#include "sdk/runtime_report.h"
#include "sdk/step_report.h"
#include "sdk/stream_events.h"

namespace zo::python {

pybind11::dict runtime_dict(const sdk::RuntimeReport& r);
pybind11::dict step_report_dict(const sdk::EngineStepReport& r);
pybind11::dict request_report_dict(const sdk::SessionRequestReport& r);
pybind11::dict generate_response_dict(const sdk::GenerateResponse& r);
pybind11::dict route_dict(const sdk::GenerateRouteReport& r);
// {"event": "request" | "step" | "response", ...} for one stream event.
pybind11::dict stream_event_dict(const sdk::GenerateStreamEvent& e);

}  // namespace zo::python
