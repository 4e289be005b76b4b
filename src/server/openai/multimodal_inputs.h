// The processed media payload of an OpenAI-style request (`multimodal_inputs`): the engine's
// own envelope, read with the family readers, checked against the prompt by the engine session
// and at prefill by the runner.
#pragma once

#include "core/engine/multimodal_inputs.h"
#include "core/engine/multimodal_inputs_json.h"

namespace zo::server::openai {

using RequestMultimodalInputs = core::RequestMultimodalInputs;

}  // namespace zo::server::openai
