#include "server/openai_routes/handlers.h"

#include "http/extract.h"
#include "server/meta/capabilities.h"
#include "server/openai/chat_request.h"
#include "server/openai/completion_request.h"
#include "server/openai/media_parts.h"
#include "server/openai/request_build.h"
#include "server/openai/responses_api.h"
#include "server/openai/sampling.h"
#include "server/openai_routes/delegated_chat.h"
#include "server/openai_routes/generation_bridge.h"
#include "server/openai_routes/text_generation.h"

namespace zo::server::openai_routes {
namespace {

constexpr size_t kWarmupBodyLimit = 16u << 20;
constexpr size_t kResponsesChatBodyLimit = 16u << 20;

}  // namespace

base::Result<std::string_view, http::Response> read_openai_body(http::Request& req) {
  if (!http::is_json_content_type(req.headers)) {
    return base::err(state::error_response(400, "invalid_request",
                                           "invalid request body: " + http::json_content_type_rejection().body)
                         .to_http());
  }
  auto body = req.body();
  if (!body.ok()) {
    // A body past the router's size limit keeps the 413 that every handler's body reader answers
    // it with (the envelope and text are the route's own); other read failures are 400.
    return base::err(state::error_response(body.error().status, "invalid_request",
                                           "invalid request body: " + http::body_buffer_rejection(body.error()).body)
                         .to_http());
  }
  return *body;
}

http::Response openai_invalid_body(const std::string& detail) {
  return state::error_response(400, "invalid_request", "invalid request body: " + detail).to_http();
}

http::Response openai_body_rejection(const base::json::BindError& error) {
  return openai_invalid_body(error.syntax ? http::json_syntax_rejection(error.error().to_string()).body
                                          : http::json_data_rejection(error.path, error.error().to_string()).body);
}

namespace {

bool given(const std::optional<base::json::Value>& v) { return v && !v->is_null(); }

}  // namespace

http::Response openai_chat_completions(const state::AppState& state, http::Request& req) {
  auto body = read_openai_body(req);
  if (!body.ok()) return std::move(body).error();
  auto request = openai::parse_chat_request_body(*body);
  if (!request.ok()) return openai_body_rejection(request.error());
  return run_openai_chat_completion(state, std::move(request).value(), req.path, req.disconnected);
}

base::Result<openai::OpenAiBuiltRequest, state::ErrorReply> build_openai_chat_request_offloading_media(
    const state::AppState& state, const state::LiveState& live, openai::OpenAiChatCompletionHttpRequest request,
    std::shared_ptr<const std::atomic<bool>> client_gone) {
  const openai::LiveModel view = live_model_view(live);
  if (auto r = openai::reject_video_chat_content(request.messages, view.native_video); !r.ok()) {
    return base::err(to_reply(r.error()));
  }
  if (!openai::messages_contain_inline_media(request.messages)) {
    // No media: the build runs on this thread with no control.
    auto built = openai::build_openai_chat_request_with_control(view, std::move(request));
    if (!built.ok()) return base::err(to_reply(built.error()));
    return std::move(built).value();
  }
  // Decoding and patchifying media is slow and driven by outside input: it runs as a media job on
  // the blocking pool, under the server's media concurrency cap and time limit. A caller whose
  // client disconnects abandons the wait, which cancels the job's control (the job then stops at
  // its next check); `client_gone` is how that disconnect reaches the waiting side here.
  auto shared = std::make_shared<openai::OpenAiChatCompletionHttpRequest>(std::move(request));
  return state.media_preprocessor().run<openai::OpenAiBuiltRequest>(
      [view, shared](
          const state::BlockingTaskControl& control) -> base::Result<openai::OpenAiBuiltRequest, state::ErrorReply> {
        auto r = openai::build_openai_chat_request_with_control(
            view, std::move(*shared), [&control] { return control.check(); }, &control);
        if (!r.ok()) return base::err(to_reply(r.error()));
        return std::move(r).value();
      },
      std::move(client_gone));
}

http::Response run_openai_chat_completion(const state::AppState& state, openai::OpenAiChatCompletionHttpRequest request,
                                          std::string_view path, std::shared_ptr<const std::atomic<bool>> client_gone) {
  auto live = select_openai_live(state, request.model);
  if (!live.ok()) return live.error().to_http();
  if (request.skip_special_tokens || given(request.vllm_xargs)) {
    return state::error_response(400, "unsupported_parameter",
                                 "CUDA runtime extensions moved to DA Ruvidir and are not accepted by DE Durevo")
        .to_http();
  }
  if (auto r = openai::reject_unsupported_reasoning_effort(request.reasoning_effort, request.reasoning); !r.ok()) {
    return to_reply(r.error()).to_http();
  }
  // Only delegated servers take the chat request as it came; a llama.cpp program runs the prompt
  // rendered here, like a native model.
  if (uses_delegated_chat_server(*live)) return run_openai_delegated_chat(state, *live, std::move(request));
  auto admitted = EarlyAdmission::take(state, *live);
  if (!admitted.ok()) return admitted.error().to_http();
  auto built = build_openai_chat_request_offloading_media(state, *live, std::move(request), client_gone);
  if (!built.ok()) return built.error().to_http();
  return run_openai_text_generation(state, *live, std::move(built).value(), openai::OpenAiStreamKind::kChat, path,
                                    std::move(client_gone));
}

http::Response openai_responses(const state::AppState& state, http::Request& req) {
  auto text = http::json_body_text(req);
  if (!text.ok()) return openai_invalid_body(text.error().body);
  auto request = openai::parse_responses_request_body(*text);
  if (!request.ok()) return openai_body_rejection(request.error());
  if (auto ok = openai::validate_stateless_contract(*request); !ok.ok()) return to_reply(ok.error()).to_http();
  auto chat = openai::build_chat_request(*request);
  if (!chat.ok()) return to_reply(chat.error()).to_http();
  http::Response answer = run_openai_chat_completion(state, std::move(chat).value(), req.path, req.disconnected);
  if (answer.status < 200 || answer.status > 299) return answer;
  auto fail = [](std::string message) {
    return state::error_response(500, "server_error", std::move(message)).to_http();
  };
  if (answer.is_streaming() || answer.body.size() > kResponsesChatBodyLimit) {
    return fail("failed to read chat completion for Responses API: the chat completion was not one bounded body");
  }
  auto completion = base::json::parse(answer.body);
  if (!completion.ok()) {
    return fail("failed to decode chat completion for Responses API: " + completion.error().to_string());
  }
  auto object = openai::build_responses_output(*request, *completion);
  if (!object.ok()) return to_reply(object.error()).to_http();
  return http::Response::json(200, base::json::write(*object));
}

http::Response openai_completions(const state::AppState& state, http::Request& req) {
  auto body = read_openai_body(req);
  if (!body.ok()) return std::move(body).error();
  auto request = openai::parse_completion_request_body(*body);
  if (!request.ok()) return openai_body_rejection(request.error());
  auto live = select_openai_live(state, request->model);
  if (!live.ok()) return live.error().to_http();
  auto admitted = EarlyAdmission::take(state, *live);
  if (!admitted.ok()) return admitted.error().to_http();
  auto built = openai::build_openai_completion_request(live_model_view(*live), std::move(request).value());
  if (!built.ok()) return to_reply(built.error()).to_http();
  return run_openai_text_generation(state, *live, std::move(built).value(), openai::OpenAiStreamKind::kCompletion,
                                    req.path, req.disconnected);
}

void warm_http_completions_path(const state::AppState& state, const http::Router& router, const std::string& model_id) {
  static constexpr std::string_view kPrompt =
      "You are a coding assistant. Implement a deterministic ring buffer with tests, explain its invariants, "
      "and keep writing for at least 256 tokens without concluding early.";
  state::LiveState live = state.snapshot();
  if (meta::is_delegated(live)) return;
  if (live.service && live.service->state() &&
      live.service->state()->expert_streaming_active.load(std::memory_order_acquire)) {
    return;
  }
  for (uint32_t budget : {4u, 16u, 32u}) {
    base::json::Value body = base::json::Value::object();
    body.set("max_tokens", base::json::Value(budget));
    body.set("model", base::json::Value(model_id));
    body.set("prompt", base::json::Value(kPrompt));
    body.set("seed", base::json::Value(0));
    body.set("stream", base::json::Value(true));
    body.set("temperature", base::json::Value::number_from_text("0.0"));
    body.set("top_p", base::json::Value::number_from_text("1.0"));
    http::Request req("POST", "/v1/completions", base::json::write(body));
    req.headers.set("content-type", "application/json");
    if (state.api_key()) {
      // A key that no header can carry (a control character) makes every request unbuildable.
      const std::string& key = **state.api_key();
      if (std::any_of(key.begin(), key.end(), [](char c) {
            const auto b = static_cast<unsigned char>(c);
            return (b < 0x20 && b != '\t') || b == 0x7f;
          })) {
        return;
      }
      req.headers.set("authorization", "Bearer " + key);
    }
    http::Response res = router.dispatch(req);
    if (res.stream) {
      size_t read = 0;
      while (auto chunk = res.stream->recv()) {
        read += chunk->size();
        if (read > kWarmupBodyLimit) break;
      }
      res.stream->close();
    }
  }
}

}  // namespace zo::server::openai_routes
