// The JSON form of GenerateSampling: an object keyed by the field names (exact, case
// sensitive; unknown keys skipped, a repeated key refused) or an array taking the eleven
// sampling fields by position in declaration order. Absent fields keep their defaults; null
// reads as absent only for the optional fields. Errors carry the path of the offending value.
//
// "logprobs" is read from its key only and never by position, so the array form and every
// body without the key read exactly as the eleven-field record. The native generate, stream
// and submit records publish one log-probability per output token (output_token_logprobs,
// delta_token_logprobs) and their bodies have no other member that asks for them; without this
// key a native client could never receive the values those records carry.
//
//   struct Body { std::optional<GenerateSampling> sampling; };   // with its own RecordSpec
//   auto body = json::from_text<Body>(text);   // "sampling.top_k: invalid value: ..."
#pragma once

#include <tuple>

#include "base/json_bind.h"
#include "core/generate_sampling.h"

namespace zo::base::json {

template <>
struct RecordSpec<zo::core::GenerateSampling> {
  using S = zo::core::GenerateSampling;
  static constexpr std::string_view kName = "GenerateSampling";
  static constexpr auto kFields = std::tuple{
      field("temperature", &S::temperature, kDefault),
      field("top_p", &S::top_p, kDefault),
      field("top_k", &S::top_k, kDefault),
      field("min_p", &S::min_p, kDefault),
      field("repetition_penalty", &S::repetition_penalty, kDefault),
      field("repetition_context_size", &S::repetition_context_size, kDefault),
      field("no_repeat_ngram_size", &S::no_repeat_ngram_size, kDefault),
      field("ngram_window", &S::ngram_window, kDefault),
      field("seed", &S::seed, kDefault),
      field("deterministic", &S::deterministic, kDefault),
      field("ignore_eos", &S::ignore_eos, kDefault),
      // Key only: the array form ends with the eleven fields above.
      field("logprobs", &S::logprobs, kDefault | kKeyOnly),
  };
};

}  // namespace zo::base::json
