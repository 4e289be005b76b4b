// The direct inference commands: `generate` runs one request to its end and prints the response
// once; `stream` prints every event of the request as it happens. Both build their session with
// build_inference_session and print to standard output; with --json the response (or each
// event) is JSON, otherwise the plain text forms below.
//
// Both also print one line of measured performance to standard error (time to first token,
// prefill and decode tokens per second, the route), so the timing is visible without changing
// what standard output carries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "bench/cli_error.h"
#include "sdk/generate.h"
#include "sdk/stream_events.h"

namespace zo::bench {

CliResult<void> handle_generate(const Args& args);
CliResult<void> handle_stream(const Args& args);

// "[1, 2]"; "[]" when empty.
std::string token_list_text(const std::vector<std::uint32_t>& ids);
// "[Some(-0.25), None]": each value in the debug form of a 32-bit float.
std::string logprob_list_text(const std::vector<std::optional<float>>& logprobs);

// The generate command's JSON form of a response: the session's members, with the optional
// ones left out when absent and "output_token_logprobs" only when non-empty.
base::json::Value generate_response_json(const sdk::GenerateResponse& r);
// The plain text of generate: the output text (or the token ids) and the metadata suffix.
std::string generate_text(const sdk::GenerateResponse& r);
std::string format_generate_metadata_suffix(const sdk::GenerateResponse& r);

// One line (with its line feed) of the stream command for each event, compact JSON or text.
std::string stream_event_json_line(const sdk::GenerateStreamEvent& event);
std::string stream_event_text_line(const sdk::GenerateStreamEvent& event);

// What a run measured: the same accounting as the session's own performance report.
struct DirectPerformance {
  std::uint32_t prompt_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::optional<std::uint64_t> ttft_us;
  std::optional<std::uint64_t> generation_time_us;  // from the first output to the response
  std::uint32_t generation_tokens = 0;              // output tokens after the first output
  std::uint64_t total_time_us = 0;
  std::string execution_plan = "none";

  // prompt tokens per second of the time to first token; 0 when unmeasured.
  double prefill_tokens_per_s() const;
  // generation tokens per second of the generation time; 0 when unmeasured.
  double decode_tokens_per_s() const;
  // "performance ttft_us=.. prefill_tok_s=.. decode_tok_s=.. prompt_tokens=.. output_tokens=..
  // total_time_us=.. execution_plan=..\n" (ttft_us "none" when no output came).
  std::string line() const;

  // The figures of a generate response's own performance report.
  static DirectPerformance from_response(const sdk::GenerateResponse& r);
};

}  // namespace zo::bench
