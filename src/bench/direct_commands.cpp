/*
 * Runs one inference request on an engine session and prints what comes back, either as one
 * finished response or as a line for each stream event. The handlers own the session, the request
 * id and the output, while the formatting functions only turn a response or an event into text
 * that already ends in a line feed. The JSON forms start from the SDK's to_json and drop chosen
 * members that are null or empty, where the text forms write "none" or "[]" instead. Output goes
 * to the descriptor first, and the stdio buffer is flushed after it.
 */
#include "bench/direct_commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <variant>

#include "base/text.h"
#include "bench/inference_args.h"
#include "sdk/session.h"

namespace zo::bench {

namespace {

using base::json::Value;

// Only an explicit null is removed: an absent member is no error, and a 0 or an empty string
// stays.
void erase_if_null(Value& object, std::string_view key) {
  if (const Value* v = object.find(key); v != nullptr && v->is_null()) object.erase(key);
}

// The view points into the caller's string, so it must be used while that string lives; the
// callers here copy it into a std::string at once.
std::string_view execution_plan_or_none(const std::optional<std::string>& plan) {
  return plan ? std::string_view(*plan) : std::string_view("none");
}

std::string finish_reason_or_none(const std::optional<sdk::GenerateFinishReason>& reason) {
  return reason ? std::string(sdk::name(*reason)) : std::string("none");
}

// Writes all bytes to standard output in one go (retrying short writes); an OsError on failure.
// A whole line goes straight to the descriptor, as a line-buffered standard output passes a
// complete line through, so a closed pipe fails the write itself; flush_stdout then flushes
// what the process's stdio buffer holds for standard output (log lines share it). The JSON of
// responses and stream events cannot fail (the writer takes every value; a non-finite float is
// written as null), so these commands have no serialisation error.
base::Result<void, base::OsError> write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal that arrives before any byte is taken ends the call with EINTR, so the same bytes
      // are simply offered again.
      if (errno == EINTR) continue;
      return base::err(base::OsError::last());
    }
    // Drops only what was accepted: if 4 of 10 bytes were taken, the last 6 go round again.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Flushes standard output; an OsError on failure.
base::Result<void, base::OsError> flush_stdout() {
  if (std::fflush(stdout) != 0) return base::err(base::OsError::last());
  return {};
}

// Best effort, with both results ignored. The flush matters because the caller leaves through
// std::_Exit, which does not promise to flush stdio.
void write_stderr(std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stderr);
  std::fflush(stderr);
}

// Tests whether delta_text is present, not whether it has content, so a present but empty text
// stays in the JSON.
Value step_event_json(const sdk::GenerateStreamStepEvent& e) {
  Value data = sdk::to_json(e);
  if (e.delta_tokens.empty()) data.erase("delta_tokens");
  if (e.delta_token_logprobs.empty()) data.erase("delta_token_logprobs");
  if (!e.delta_text) data.erase("delta_text");
  // The request report is nested inside the event, and find returns a pointer into it, so the
  // erase changes data in place.
  if (Value* step = data.find("step")) erase_if_null(*step, "step_id");
  return data;
}

// Tells whether a cancel still has something to act on. A request the session has no report for,
// one that has ended and one already being cancelled all count as not live.
bool is_live_native(sdk::EngineSession& session, std::uint64_t request_id) {
  if (session.config().selected_backend != sdk::SelectedBackend::Mlx) return false;
  std::optional<sdk::SessionRequestReport> report = session.request_report(request_id);
  return report && !sdk::is_terminal(report->state) && !report->cancel_requested;
}

}  // namespace

std::string token_list_text(const std::vector<std::uint32_t>& ids) { return base::shape_text(ids); }

std::string logprob_list_text(const std::vector<std::optional<float>>& logprobs) {
  std::string out = "[";
  for (std::size_t i = 0; i < logprobs.size(); ++i) {
    if (i) out += ", ";
    out += base::debug_optional(logprobs[i]);
  }
  return out + "]";
}

Value generate_response_json(const sdk::GenerateResponse& r) {
  Value out = sdk::to_json(r);
  // These go only when null, so a token count of 0 is still written.
  for (std::string_view key : {"prompt_text", "output_text", "prompt_token_count", "output_token_count", "ttft_step"}) {
    erase_if_null(out, key);
  }
  // An empty list is not null, so it needs a test of its own.
  if (r.output_token_logprobs.empty()) out.erase("output_token_logprobs");
  return out;
}

// Has no leading line feed: the body that generate_text puts before it already ends with one.
std::string format_generate_metadata_suffix(const sdk::GenerateResponse& r) {
  return "request_id=" + std::to_string(r.request_id) + "\nstatus=" + std::string(sdk::name(r.status)) +
         "\nfinish_reason=" + finish_reason_or_none(r.finish_reason) +
         "\nexecution_plan=" + std::string(execution_plan_or_none(r.route.execution_plan)) +
         "\noutput_token_logprobs=" + logprob_list_text(r.output_token_logprobs) + "\n";
}

std::string generate_text(const sdk::GenerateResponse& r) {
  std::string body;
  if (r.output_text) {
    body = *r.output_text;
    // The empty test must come first, as back() on an empty string is undefined. "done" and
    // "done\n" both give "done\n", and an empty text gives a blank line.
    if (body.empty() || body.back() != '\n') body += '\n';
  } else {
    // Ids 4 and 5 give "4 5"; with no ids the body is just the line feed added below.
    for (std::size_t i = 0; i < r.output_tokens.size(); ++i) {
      if (i) body += ' ';
      body += std::to_string(r.output_tokens[i]);
    }
    body += '\n';
  }
  return body + format_generate_metadata_suffix(r);
}

std::string stream_event_json_line(const sdk::GenerateStreamEvent& event) {
  Value line = Value::object();
  if (const auto* req = std::get_if<sdk::GenerateStreamRequestEvent>(&event)) {
    line.set("event", "request");
    line.set("data", sdk::to_json(*req));
  } else if (const auto* step = std::get_if<sdk::GenerateStreamStepEvent>(&event)) {
    line.set("event", "step");
    line.set("data", step_event_json(*step));
  } else {
    // The response sits one level deeper than the other events, under data.response. An event that
    // is neither request nor step must hold a response here, or std::get throws.
    Value data = Value::object();
    data.set("response", generate_response_json(std::get<sdk::GenerateResponse>(event)));
    line.set("event", "response");
    line.set("data", std::move(data));
  }
  // The compact writer is used because readers split the stream at line feeds, one document to a
  // line.
  return base::json::write(line) + "\n";
}

std::string stream_event_text_line(const sdk::GenerateStreamEvent& event) {
  if (const auto* req = std::get_if<sdk::GenerateStreamRequestEvent>(&event)) {
    return "request id=" + std::to_string(req->request.request_id) +
           " backend=" + std::string(sdk::name(req->runtime.selected_backend)) +
           " support_tier=" + std::string(sdk::name(req->runtime.support_tier)) +
           " state=" + std::string(sdk::name(req->request.state)) +
           " execution_plan=" + std::string(execution_plan_or_none(req->request.execution_plan_ref)) + "\n";
  }
  if (const auto* step = std::get_if<sdk::GenerateStreamStepEvent>(&event)) {
    // The delta fields cover this step, the others the request so far. Two listed ids with
    // output_len at 0 give a total of 2; no ids with output_len at 5 give 5.
    const sdk::SessionRequestReport& r = step->request;
    // The request's output tokens so far: a delegated backend's text-only chunks raise
    // output_len without listing the token ids, so the list alone would undercount them.
    return "step id=" + std::to_string(r.request_id) + " state=" + std::string(sdk::name(r.state)) +
           " execution_plan=" + std::string(execution_plan_or_none(r.execution_plan_ref)) +
           " delta_tokens=" + token_list_text(step->delta_tokens) +
           " delta_token_logprobs=" + logprob_list_text(step->delta_token_logprobs) +
           " delta_text=" + base::debug_quote(step->delta_text.value_or("")) +
           " total_output_tokens=" + std::to_string(std::max<std::size_t>(r.output_tokens.size(), r.output_len)) +
           " finish_reason=" + finish_reason_or_none(r.finish_reason) + "\n";
  }
  const auto& resp = std::get<sdk::GenerateResponse>(event);
  std::string out = "response id=" + std::to_string(resp.request_id) +
                    " status=" + std::string(sdk::name(resp.status)) +
                    " finish_reason=" + finish_reason_or_none(resp.finish_reason) +
                    " execution_plan=" + std::string(execution_plan_or_none(resp.route.execution_plan));
  if (resp.output_text) {
    out += " output_text=" + base::debug_quote(*resp.output_text);
  } else {
    out += " output_tokens=" + token_list_text(resp.output_tokens);
  }
  return out + " output_token_logprobs=" + logprob_list_text(resp.output_token_logprobs) + "\n";
}

CliResult<void> handle_generate(const Args& args) {
  ZO_TRY(InferenceArgs inference, parse_inference_args(args, "generate"));
  // Declared outside the block so that the response outlives the session that made it.
  std::optional<sdk::GenerateResponse> response;
  {
    ZO_TRY(sdk::EngineSession session, build_inference_session(inference));
    const std::uint64_t id = session.next_request_id();
    auto result = session.generate_with_request_id(id, inference.generate_request());
    if (!result.ok()) return base::err(CliError::runtime("generate request failed: " + result.error().message()));
    response.emplace(std::move(result).value());
  }  // the session is dropped before anything is printed
  const std::string text =
      inference.json ? base::json::write_pretty(generate_response_json(*response)) + "\n" : generate_text(*response);
  if (auto w = write_stdout(text); !w.ok()) {
    write_stderr("failed printing to stdout: " + w.error().message + "\n");
    // Ends the process at once with status 101, without running destructors or exit handlers,
    // instead of returning a CliError.
    std::_Exit(101);
  }
  (void)flush_stdout();  // a failed flush is ignored once the response is printed
  return {};
}

CliResult<void> handle_stream(const Args& args) {
  ZO_TRY(InferenceArgs inference, parse_inference_args(args, "stream"));
  ZO_TRY(sdk::EngineSession session, build_inference_session(inference));
  const std::uint64_t id = session.next_request_id();
  auto opened = session.stream_generate_state_with_request_id(id, inference.generate_request());
  if (!opened.ok()) return base::err(CliError::runtime("stream request failed: " + opened.error().message()));
  // Declared after the session, so it is destroyed before the session it was built on.
  sdk::GenerateStream stream(session, std::move(opened).value());
  // Common exit for failures once the stream is open. The cancel's own result is ignored, so the
  // caller sees the error that came first.
  auto fail = [&](std::string message) -> CliResult<void> {
    if (is_live_native(session, id)) (void)session.cancel_request(id);
    return base::err(CliError::runtime(std::move(message)));
  };
  while (true) {
    auto next = session.next_stream_event(stream.state());
    if (!next.ok()) return fail("stream request failed: " + next.error().message());
    // A successful result without an event marks the normal end of the stream.
    if (!next->has_value()) break;
    // Refers into next, so it is valid for this turn of the loop only.
    const sdk::GenerateStreamEvent& event = **next;
    const std::string line = inference.json ? stream_event_json_line(event) : stream_event_text_line(event);
    if (auto w = write_stdout(line); !w.ok()) return fail("failed to write stream output: " + w.error().message);
    // Unlike in generate, a failed flush ends the command, since more events may still be due.
    if (auto f = flush_stdout(); !f.ok()) return fail("failed to flush stream output: " + f.error().message);
  }
  return {};
}

}  // namespace zo::bench
