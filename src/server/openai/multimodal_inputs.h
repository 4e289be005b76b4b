// The processed media payload of an OpenAI-style request (`multimodal_inputs`): the engine's
// own envelope, read with the family readers, checked against the prompt by the engine session
// and at prefill by the runner. The files that read a request's JSON also include its reader,
// core/engine/multimodal_inputs_json.h (with every family's payload), and those that set or read
// a payload that family's header.
#pragma once

#include "core/engine/multimodal_inputs.h"

namespace zo::server::openai {

using RequestMultimodalInputs = core::RequestMultimodalInputs;

}  // namespace zo::server::openai
