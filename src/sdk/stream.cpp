/*
 * Turns stream events into JSON objects, reusing the converters of the reports they hold.
 */
#include "sdk/stream.h"

namespace zo::sdk {

using base::json::Value;

Value to_json(const GenerateStreamRequestEvent& e) {
  Value out = Value::object();
  out.set("request", to_json(e.request));
  out.set("runtime", to_json(e.runtime));
  return out;
}

Value to_json(const GenerateStreamStepEvent& e) {
  Value out = Value::object();
  out.set("request", to_json(e.request));
  out.set("step", to_json(e.step));
  Value tokens = Value::array();
  for (auto t : e.delta_tokens) tokens.push_back(Value(t));
  out.set("delta_tokens", std::move(tokens));
  Value logprobs = Value::array();
  // A token without a logprob becomes null instead of being left out, so index i means the same
  // token in both arrays.
  for (const auto& lp : e.delta_token_logprobs) logprobs.push_back(lp ? Value(*lp) : Value());
  out.set("delta_token_logprobs", std::move(logprobs));
  out.set("delta_text", e.delta_text ? Value(*e.delta_text) : Value());
  return out;
}

}  // namespace zo::sdk
