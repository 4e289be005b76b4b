// The direct inference commands: `generate` runs one request to its end and prints the response
// once; `stream` prints every event of the request as it happens. Both build their session with
// build_inference_session and print to standard output; with --json the response (or each
// event) is JSON, otherwise the plain text forms below.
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

}  // namespace zo::bench
