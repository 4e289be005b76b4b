/*
 * Answers OpenAI chat completions for models whose generation is handed to an mlx_lm or llama.cpp
 * backend. The session configuration's selected backend picks the twin, the HTTP request becomes
 * an SDK request, and the reply is then either streamed or made whole. A stream is admitted,
 * opened on the blocking pool and then driven by a task that pulls chunks from a
 * DelegatedChunkSource and writes events to a DelegatedChannelSink. A whole reply is generated in
 * one blocking job, checked against the requested response format and written as one JSON record.
 * On both paths the admission permit travels with the work, so the slot stays taken until the
 * backend is done.
 */
#include "server/openai_routes/delegated_chat.h"

#include "base/blocking_pool.h"
#include "http/sse.h"
#include "sdk/delegated_generate.h"
#include "sdk/delegated_stream.h"
#include "sdk/finish_reason.h"
#include "server/native/sse_stream.h"
#include "server/openai/chat_response.h"
#include "server/openai/delegated_chat_request.h"
#include "server/openai/delegated_stream.h"
#include "server/openai_routes/generation_bridge.h"
#include "server/openai_routes/text_generation.h"
#include "server/state/blocking_task.h"
#include "server/state/served_model.h"
#include "server/state/session_errors.h"

namespace zo::server::backends::llama_cpp {

// Returns a copy of the configuration, so the caller's value does not depend on `live` afterwards.
// Both a missing session configuration and one without a llama.cpp part end in the same error.
base::Result<sdk::LlamaCppConfig, sdk::EngineSessionError> config(const state::LiveState& live) {
  if (!live.session_config || !live.session_config->llama_backend) {
    // The error names the backend the model's runtime report selected.
    sdk::SelectedBackend backend = sdk::SelectedBackend::LlamaCpp;
    // The runtime report wins over the session configuration, and LlamaCpp stands when neither is
    // there.
    if (live.runtime_report) {
      backend = live.runtime_report->selected_backend;
    } else if (live.session_config) {
      backend = live.session_config->selected_backend;
    }
    return base::err(sdk::EngineSessionError::missing_llama_cpp_config(backend));
  }
  return *live.session_config->llama_backend;
}

}  // namespace zo::server::backends::llama_cpp

namespace zo::server::backends::mlx_lm {

// The mlx_lm counterpart; its error is a bare kind and carries no backend name.
base::Result<sdk::MlxLmConfig, sdk::EngineSessionError> config(const state::LiveState& live) {
  if (!live.session_config || !live.session_config->mlx_lm_backend) {
    return base::err(sdk::EngineSessionError::of(sdk::EngineSessionError::Kind::MissingMlxLmConfig));
  }
  return *live.session_config->mlx_lm_backend;
}

}  // namespace zo::server::backends::mlx_lm

namespace zo::server::openai_routes {
namespace {

using sdk::SelectedBackend;

// Capacity given to http::make_stream for the channel between the drive task and the HTTP
// response.
constexpr size_t kDelegatedChannelCapacity = 128;

// Takes the request by value so that its strings, messages and metadata can be moved out. Messages
// keep their order. A new sampling field has to be copied here too, or it never reaches the
// backend.
sdk::DelegatedChatGenerateRequest to_sdk_chat(openai::DelegatedChatRequest r) {
  sdk::DelegatedChatGenerateRequest out;
  out.model_id = std::move(r.model_id);
  for (auto& m : r.messages) out.messages.push_back({std::move(m.role), std::move(m.content)});
  out.stop_sequences = std::move(r.stop_sequences);
  out.metadata = std::move(r.metadata);
  out.chat_template_kwargs = std::move(r.chat_template_kwargs);
  out.temperature = r.sampling.temperature;
  out.top_p = r.sampling.top_p;
  out.top_k = r.sampling.top_k;
  out.min_p = r.sampling.min_p;
  out.repetition_penalty = r.sampling.repetition_penalty;
  out.repetition_context_size = r.sampling.repetition_context_size;
  out.seed = r.sampling.seed;
  out.max_tokens = r.max_tokens;
  return out;
}

// llama.cpp finish texts are taken as they are; anything unknown is null.
std::optional<std::string> llama_cpp_finish_text(const std::optional<std::string>& finish) {
  // An empty optional equals none of these texts, so an absent finish gives null as well. "length"
  // passes through, while a text such as "eos" becomes null.
  if (finish == "stop" || finish == "length" || finish == "content_filter") return finish;
  return std::nullopt;
}

// The final chunk of a delegated chat stream with its finish text. `role` is the delta's role
// when no chunk of the stream carried it yet: clients reject a choice whose role never came.
bool send_delegated_final_chunk(openai::SseEventSink& tx, uint64_t request_id, const std::string& model,
                                std::optional<std::string> finish_text, std::optional<std::string> role) {
  openai::OpenAiChatCompletionChunk chunk =
      openai::chat_final_chunk_with_finish_reason(request_id, model, std::move(finish_text));
  // The choices are checked first because choices[0] does not exist in an empty list. Without a
  // role the chunk goes out as the builder made it.
  if (role && !chunk.choices.empty()) chunk.choices[0].delta.role = std::move(role);
  return openai::send_openai_stream_chunk(tx, chunk);
}

// The twins' final-chunk senders, each with its twin's finish mapping.
bool send_openai_mlx_lm_chat_final_chunk(openai::SseEventSink& tx, uint64_t request_id, const std::string& model,
                                         std::optional<sdk::GenerateFinishReason> finish,
                                         std::optional<std::string> role) {
  // Two mappings in a row: the SDK's reason to the server's own type, then that to the OpenAI
  // text.
  return send_delegated_final_chunk(tx, request_id, model, openai::openai_finish_reason(from_sdk_finish(finish)),
                                    std::move(role));
}

// Takes the backend's raw finish text and maps it here, which is why LlamaCppChunks can store
// stop_type unmapped.
bool send_openai_llama_cpp_chat_final_chunk(openai::SseEventSink& tx, uint64_t request_id, const std::string& model,
                                            const std::optional<std::string>& finish, std::optional<std::string> role) {
  return send_delegated_final_chunk(tx, request_id, model, llama_cpp_finish_text(finish), std::move(role));
}

// Presents a llama.cpp stream to the shared drive. next() has three outcomes: an error, an empty
// optional when the stream has no more chunks, or a chunk. It also remembers how the generation
// ended, because send_final_chunk is a later call that needs it.
class LlamaCppChunks final : public openai::DelegatedChunkSource {
 public:
  explicit LlamaCppChunks(sdk::LlamaCppStreamHandle handle) : handle_(std::move(handle)) {}
  base::Result<std::optional<openai::DelegatedStreamChunk>, openai::ApiError> next() override {
    auto chunk = handle_.next_chunk();
    // The stream error is wrapped as a session error first, so it passes through the same mapping
    // as the errors of a whole generation before it takes the API's form.
    if (!chunk.ok()) return base::err(to_api_error(state::map_session_error(sdk::EngineSessionError(chunk.error()))));
    if (!*chunk) return std::optional<openai::DelegatedStreamChunk>();
    openai::DelegatedStreamChunk out;
    out.content = std::move((*chunk)->content);
    // The stop flag alone ends the generation. A chunk with stop set and an unknown stop_type
    // still ends it, only with a null finish reason.
    out.ends = (*chunk)->stop;
    if (out.ends) finish_ = (*chunk)->stop_type;
    out.finish_reason = llama_cpp_finish_text((*chunk)->stop_type);
    out.prompt_tokens = (*chunk)->prompt_token_count;
    out.completion_tokens = (*chunk)->output_token_count;
    return std::optional<openai::DelegatedStreamChunk>(std::move(out));
  }
  bool send_final_chunk(openai::SseEventSink& sink, uint64_t request_id, const std::string& model,
                        const openai::DelegatedStreamChunk* finishing, std::optional<std::string> role) override {
    // Without a finishing chunk the final chunk carries a null finish reason. After a chunk with
    // stop set and stop_type "length", a non-null `finishing` yields "length".
    return send_openai_llama_cpp_chat_final_chunk(sink, request_id, model, finishing ? finish_ : std::nullopt,
                                                  std::move(role));
  }

 private:
  sdk::LlamaCppStreamHandle handle_;
  std::optional<std::string> finish_;  // the finish text of the chunk that ended the generation
};

// The mlx_lm counterpart, with a different end rule: there is no stop flag, so the presence of a
// finish reason marks the last chunk of the generation.
class MlxLmChunks final : public openai::DelegatedChunkSource {
 public:
  explicit MlxLmChunks(sdk::MlxLmStreamHandle handle) : handle_(std::move(handle)) {}
  base::Result<std::optional<openai::DelegatedStreamChunk>, openai::ApiError> next() override {
    auto update = handle_.next_chunk();
    if (!update.ok()) return base::err(to_api_error(state::map_session_error(sdk::EngineSessionError(update.error()))));
    if (!*update) return std::optional<openai::DelegatedStreamChunk>();
    openai::DelegatedStreamChunk out;
    out.content = std::move((*update)->text);
    out.ends = (*update)->finish_reason.has_value();
    if (out.ends) {
      // Kept in the SDK's type, since the final-chunk sender does its own mapping from there; the
      // next line maps the same value for the chunk itself.
      finish_ = sdk::finish_reason_from_openai_reason(*(*update)->finish_reason, "mlx-lm delegated backend");
      out.finish_reason = openai::openai_finish_reason(from_sdk_finish(finish_));
    }
    out.prompt_tokens = (*update)->prompt_tokens;
    out.completion_tokens = (*update)->completion_tokens;
    return std::optional<openai::DelegatedStreamChunk>(std::move(out));
  }
  bool send_final_chunk(openai::SseEventSink& sink, uint64_t request_id, const std::string& model,
                        const openai::DelegatedStreamChunk* finishing, std::optional<std::string> role) override {
    return send_openai_mlx_lm_chat_final_chunk(sink, request_id, model, finishing ? finish_ : std::nullopt,
                                               std::move(role));
  }

 private:
  sdk::MlxLmStreamHandle handle_;
  std::optional<sdk::GenerateFinishReason> finish_;  // of the chunk that ended the generation
};

// Turns named events into SSE text on the stream's sender. It holds only a reference, so it must
// not outlive the sender; the drives keep it on their own stack for that reason.
class DelegatedChannelSink final : public openai::SseEventSink {
 public:
  explicit DelegatedChannelSink(http::StreamSender& tx) : tx_(tx) {}
  // The sender's result is handed back, so the caller learns whether the event was accepted.
  bool send(std::string_view name, std::string data) override { return tx_.send(http::sse_event(name, data)); }

 private:
  http::StreamSender& tx_;
};

}  // namespace

// The stream openers of the two twins (blocking): the backend check of the model's runtime
// report, then the streaming POST to the server's chat-completions endpoint.
base::Result<sdk::MlxLmStreamHandle, sdk::EngineSessionError> open_mlx_lm_chat_stream(
    const sdk::MlxLmConfig& config, const sdk::DelegatedChatGenerateRequest& request,
    const sdk::RuntimeReport& runtime) {
  // Checked before any connection is made. The error carries both the backend expected here and
  // the one the report resolved to.
  if (runtime.selected_backend != SelectedBackend::MlxLmDelegated) {
    sdk::MlxLmBackendError e;
    e.kind = sdk::MlxLmBackendError::Kind::BackendConfigMismatch;
    e.configured_backend = SelectedBackend::MlxLmDelegated;
    e.resolved_backend = runtime.selected_backend;
    return base::err(sdk::EngineSessionError(std::move(e)));
  }
  const std::string endpoint = config.base_url + std::string(sdk::MlxLmChatCompletionRequest::kPath);
  // The `true` asks for the streaming form of the request, in step with the event-stream type
  // named below. A failed POST becomes a session error, and no handle is made.
  auto sent =
      sdk::send_json_post_request(endpoint, sdk::MlxLmChatCompletionRequest{sdk::mlx_lm_chat_request(request, true)},
                                  "text/event-stream", config.timeouts);
  if (!sent.ok()) return base::err(sdk::EngineSessionError(std::move(sent).error()));
  return sdk::MlxLmStreamHandle(endpoint, std::move(sent).value());
}

base::Result<sdk::LlamaCppStreamHandle, sdk::EngineSessionError> open_llama_cpp_chat_stream(
    const sdk::LlamaCppConfig& config, const sdk::DelegatedChatGenerateRequest& request,
    const sdk::RuntimeReport& runtime) {
  // Comes before the look at the configuration's form, so a wrong backend is reported as a
  // mismatch and not as missing streaming support.
  if (runtime.selected_backend != SelectedBackend::LlamaCpp) {
    sdk::LlamaCppBackendError e;
    e.kind = sdk::LlamaCppBackendError::Kind::BackendConfigMismatch;
    e.selected_backend = SelectedBackend::LlamaCpp;
    e.resolved_backend = runtime.selected_backend;
    return base::err(sdk::EngineSessionError(std::move(e)));
  }
  // The llama.cpp configuration is a variant, and only its server alternative has a base URL to
  // stream from. The other forms are refused with StreamingNotSupported.
  const auto* server = std::get_if<sdk::LlamaCppServerConfig>(&config);
  if (!server) {
    sdk::LlamaCppBackendError e;
    e.kind = sdk::LlamaCppBackendError::Kind::StreamingNotSupported;
    e.selected_backend = SelectedBackend::LlamaCpp;
    return base::err(sdk::EngineSessionError(std::move(e)));
  }
  const std::string endpoint = server->base_url + std::string(sdk::LlamaCppChatCompletionRequest::kPath);
  // On failure the macro returns the error wrapped as an EngineSessionError; otherwise `sent`
  // holds the open response, which the handle takes over.
  ZO_TRY_WITH(auto sent,
              sdk::send_json_post_request(
                  endpoint, sdk::LlamaCppChatCompletionRequest{sdk::llama_cpp_chat_request(request, true)},
                  "text/event-stream", server->timeouts),
              sdk::EngineSessionError);
  return sdk::LlamaCppStreamHandle(endpoint, std::move(sent), true);
}

namespace {

// The drives of the two twins: the shared drive over the twin's chunks (its end-of-generation
// rule, finish mapping and counts); the handle goes when the drive returns.
void drive_openai_mlx_lm_chat_stream(http::StreamSender& tx, const std::atomic<bool>& cancelled, uint64_t request_id,
                                     const std::string& model, sdk::MlxLmStreamHandle handle, bool include_usage) {
  // Sink and source are locals that the drive only borrows. The source owns the handle, so the
  // backend's stream is let go on every way out of this function.
  DelegatedChannelSink sink(tx);
  MlxLmChunks source(std::move(handle));
  openai::drive_delegated_chat_stream(source, sink, cancelled, request_id, model, include_usage);
}

void drive_openai_llama_cpp_chat_stream(http::StreamSender& tx, const std::atomic<bool>& cancelled, uint64_t request_id,
                                        const std::string& model, sdk::LlamaCppStreamHandle handle,
                                        bool include_usage) {
  DelegatedChannelSink sink(tx);
  LlamaCppChunks source(std::move(handle));
  openai::drive_delegated_chat_stream(source, sink, cancelled, request_id, model, include_usage);
}

// Generates the complete reply first and checks its format afterwards, so output that does not fit
// the requested schema is refused only once the whole generation has run.
http::Response whole_generation(const state::AppState& state, const state::LiveState& live, const DelegatedChat& chat) {
  auto generated = generate_delegated_chat(state, live, chat);
  if (!generated.ok()) return generated.error().to_http();
  const openai::OpenAiResponseOptions& options = chat.response_options;
  auto valid = validate_openai_response_format(generated->response, options.json_schema.get(), options.json_object);
  if (!valid.ok()) return valid.error().to_http();
  // The tokenizer must stay alive until the record is built, because the builder below gets a
  // pointer to it, or null when the model has none to offer.
  std::optional<tokenizer::EngineTokenizer> tok = delegated_output_tokenizer(live);
  // The completion id comes from the request id the generation ran under: request 7 becomes
  // "chatcmpl-7".
  auto record =
      openai::openai_chat_completion_response(generated->response, "chatcmpl-" + std::to_string(generated->request_id),
                                              options, std::nullopt, tok ? &*tok : nullptr);
  return http::Response::json(200, openai::write_json(record));
}

// Admission, then the twin's opener on the blocking pool (a session error is mapped as the
// session's, a job that failed outright becomes 500 "blocking server task failed: ..."; either way
// no event has been sent, and the permit goes back when this returns), then the drive as the
// stream's blocking task.
template <class Handle, class Open, class Drive>
http::Response stream_delegated_openai_chat(const state::AppState& state, const state::LiveState& live,
                                            const char* label, Open open, Drive drive,
                                            sdk::DelegatedChatGenerateRequest request, bool include_usage) {
  // Gives both the request id and the permit. The permit stays in this local until the stream task
  // takes it over.
  auto admitted = state.admit_request(live);
  if (!admitted.ok()) return state::admission_error_response(admitted.error()).to_http();
  const uint64_t request_id = admitted->request_id;
  // The opener checks the backend of this copy of the model's runtime report.
  const sdk::RuntimeReport runtime = live.runtime_report.value_or(sdk::RuntimeReport{});
  // The opener only borrows the request, so its model id can still be copied for the stream task
  // below.
  auto opened = state::run_blocking_session_task<Handle>([&] { return open(request, runtime); });
  if (!opened.ok()) return opened.error().to_http();
  // The channel is made only after the backend has accepted the request, so every failure up to
  // here can still be answered with its own HTTP status.
  http::Stream channel = http::make_stream(kDelegatedChannelCapacity);
  // The shared pointer lets the lambda below be copied whatever the handle allows, and lets it
  // move the handle out although the lambda is not mutable.
  auto handle = std::make_shared<Handle>(std::move(opened).value());
  // The lambda owns the permit, so the admission slot is held for as long as the lambda lives and
  // not just until this function returns. It holds copies of the id, model name and usage flag,
  // because the locals here are gone while it still runs.
  native::spawn_sse_blocking_stream_task(
      label, std::move(channel.sender),
      [handle, permit = std::make_shared<state::AdmissionPermit>(std::move(admitted->permit)), request_id,
       model = request.model_id, include_usage, drive](http::StreamSender& tx, const std::atomic<bool>& gone) {
        // The drive takes the handle by value, which empties the shared one: the lambda can serve
        // a single run.
        drive(tx, gone, request_id, model, std::move(*handle), include_usage);
      });
  // Returns while the stream task may still be producing events; the response reads them from the
  // receiving end.
  return native::build_keep_alive_stream(std::move(channel.receiver), native::stream_limits(state.limits()));
}

// The stream halves of the two twins: the generic stream set-up bound to the twin's handle,
// opener, configuration, drive and label.
http::Response stream_openai_mlx_lm_chat_request(const state::AppState& state, const state::LiveState& live,
                                                 sdk::DelegatedChatGenerateRequest request, bool include_usage) {
  // The opener lambda captures `live` by reference, which holds because it is called before
  // stream_delegated_openai_chat returns. The drive runs later and gets nothing from `live`.
  return stream_delegated_openai_chat<sdk::MlxLmStreamHandle>(
      state, live, "openai mlx_lm chat stream",
      [&](const sdk::DelegatedChatGenerateRequest& r,
          const sdk::RuntimeReport& runtime) -> base::Result<sdk::MlxLmStreamHandle, sdk::EngineSessionError> {
        // Runs inside the opener, so after admission: a missing configuration comes back as a
        // session error, and the permit is returned. The whole generation reads it before
        // admission instead.
        ZO_TRY(sdk::MlxLmConfig config, backends::mlx_lm::config(live));
        return open_mlx_lm_chat_stream(config, r, runtime);
      },
      drive_openai_mlx_lm_chat_stream, std::move(request), include_usage);
}

http::Response stream_openai_llama_cpp_chat_request(const state::AppState& state, const state::LiveState& live,
                                                    sdk::DelegatedChatGenerateRequest request, bool include_usage) {
  // Same set-up for llama.cpp. The handle type has to be named because it cannot be deduced from
  // the opener.
  return stream_delegated_openai_chat<sdk::LlamaCppStreamHandle>(
      state, live, "openai llama.cpp chat stream",
      [&](const sdk::DelegatedChatGenerateRequest& r,
          const sdk::RuntimeReport& runtime) -> base::Result<sdk::LlamaCppStreamHandle, sdk::EngineSessionError> {
        ZO_TRY(sdk::LlamaCppConfig config, backends::llama_cpp::config(live));
        return open_llama_cpp_chat_stream(config, r, runtime);
      },
      drive_openai_llama_cpp_chat_stream, std::move(request), include_usage);
}

// The twins' entries: the builder, then the stream half or the whole generation.
http::Response run_openai_mlx_lm_chat_generation(const state::AppState& state, const state::LiveState& live,
                                                 openai::OpenAiChatCompletionHttpRequest request) {
  auto built = build_delegated_chat(live, std::move(request));
  if (!built.ok()) return built.error().to_http();
  // The stream needs only the request and the usage flag, so the request is moved out. The whole
  // generation keeps all of `built`, as it reads the response options after the text is there.
  if (built->stream) {
    return stream_openai_mlx_lm_chat_request(state, live, std::move(built->request),
                                             built->response_options.include_usage);
  }
  return whole_generation(state, live, *built);
}

http::Response run_openai_llama_cpp_chat_generation(const state::AppState& state, const state::LiveState& live,
                                                    openai::OpenAiChatCompletionHttpRequest request) {
  auto built = build_delegated_chat(live, std::move(request));
  if (!built.ok()) return built.error().to_http();
  if (built->stream) {
    return stream_openai_llama_cpp_chat_request(state, live, std::move(built->request),
                                                built->response_options.include_usage);
  }
  return whole_generation(state, live, *built);
}

}  // namespace

// Anything other than a selected mlx_lm backend goes to the llama.cpp twin, a model without a
// session configuration included; the missing configuration then surfaces as an error there.
http::Response run_openai_delegated_chat(const state::AppState& state, const state::LiveState& live,
                                         openai::OpenAiChatCompletionHttpRequest request) {
  if (live.session_config && live.session_config->selected_backend == SelectedBackend::MlxLmDelegated) {
    return run_openai_mlx_lm_chat_generation(state, live, std::move(request));
  }
  return run_openai_llama_cpp_chat_generation(state, live, std::move(request));
}

// Tells whether the model's chat goes to a backend server. For llama.cpp the selected backend is
// not enough: the configuration must also be the server alternative. Without a session
// configuration the answer is false.
bool uses_delegated_chat_server(const state::LiveState& live) {
  if (!live.session_config) return false;
  switch (live.session_config->selected_backend) {
    case SelectedBackend::MlxLmDelegated: return true;
    case SelectedBackend::LlamaCpp:
      return live.session_config->llama_backend &&
             std::holds_alternative<sdk::LlamaCppServerConfig>(*live.session_config->llama_backend);
    default: return false;
  }
}

base::Result<DelegatedChat, state::ErrorReply> build_delegated_chat(const state::LiveState& live,
                                                                    openai::OpenAiChatCompletionHttpRequest request) {
  DelegatedChat out;
  // The same test as in run_openai_delegated_chat; the two must agree, or a request built for one
  // twin would be sent to the other. generate_delegated_chat relies on this flag and does not look
  // at the backend again.
  out.mlx_lm = live.session_config && live.session_config->selected_backend == SelectedBackend::MlxLmDelegated;
  // Both builders return the same type, which the conditional needs, and a refusal by either is
  // turned into an error reply by to_reply.
  ZO_TRY_WITH(auto built,
              out.mlx_lm ? openai::build_openai_mlx_lm_chat_request(live_model_view(live), std::move(request))
                         : openai::build_openai_llama_cpp_chat_request(live_model_view(live), std::move(request)),
              to_reply);
  out.request = to_sdk_chat(std::move(built.request));
  out.response_options = std::move(built.response_options);
  out.stream = built.stream;
  return out;
}

base::Result<DelegatedChatGeneration, state::ErrorReply> generate_delegated_chat(const state::AppState& state,
                                                                                 const state::LiveState& live,
                                                                                 const DelegatedChat& chat) {
  // Drawn here because try_admit yields only a permit, unlike admit_request on the stream path. It
  // comes first, so a request refused further down has used up an id too.
  const uint64_t request_id = state.next_request_id();
  const sdk::RuntimeReport runtime = live.runtime_report.value_or(sdk::RuntimeReport{});
  // The configuration is read before admission.
  std::optional<sdk::MlxLmConfig> mlx_config;
  std::optional<sdk::LlamaCppConfig> llama_config;
  // Exactly one of the two configurations is filled, chosen by the flag the job tests again before
  // it dereferences one. A missing configuration returns here without taking an admission slot.
  if (chat.mlx_lm) {
    ZO_TRY_WITH(mlx_config, backends::mlx_lm::config(live), state::map_session_error);
  } else {
    ZO_TRY_WITH(llama_config, backends::llama_cpp::config(live), state::map_session_error);
  }
  auto permit = state.try_admit(live);
  if (!permit.ok()) return base::err(state::admission_error_response(permit.error()));
  // The job captures locals by reference, which holds only because this function waits for it in
  // job.get() below. The permit is moved in instead, so the job owns it.
  auto job = base::default_blocking_pool().submit([&, permit = std::move(permit).value()]() mutable
                                                  -> base::Result<sdk::GenerateResponse, sdk::EngineSessionError> {
    // As a local of the job, the permit is given back when the body returns or throws, before the
    // waiting caller has the result.
    auto release = std::move(permit);
    if (chat.mlx_lm) {
      auto r = sdk::mlx_lm::run_blocking_chat_generate(request_id, runtime, *mlx_config, chat.request);
      if (!r.ok()) return base::err(sdk::EngineSessionError(std::move(r).error()));
      return std::move(r).value();
    }
    ZO_TRY_WITH(auto r, sdk::llama_cpp::run_blocking_chat_generate(request_id, runtime, *llama_config, chat.request),
                sdk::EngineSessionError);
    return r;
  });
  // Starts as an error only because the value is assigned inside the try block and read after it.
  base::Result<sdk::GenerateResponse, sdk::EngineSessionError> generated = base::err(sdk::EngineSessionError{});
  try {
    // Blocks until the job is done and rethrows what it threw. An exception is reported as a
    // failed blocking task, apart from the session errors that the job returns as values.
    generated = job.get();
  } catch (const std::exception& e) {
    return base::err(state::map_blocking_task_error(e.what()));
  } catch (...) {
    return base::err(state::map_blocking_task_error("unknown failure"));
  }
  if (!generated.ok()) return base::err(state::map_session_error(generated.error()));
  // The request id goes along with the response, so the caller can form the completion id from it.
  return DelegatedChatGeneration{request_id, from_sdk_response(std::move(generated).value())};
}

// A tokenizer that is absent or failed to load gives an empty optional and no error: the reply is
// still written, just without one.
std::optional<tokenizer::EngineTokenizer> delegated_output_tokenizer(const state::LiveState& live) {
  const state::TokenizerHandle tok = state::served_tokenizer(live);
  if (!tok || !tok->ok()) return std::nullopt;
  // The caller gets its own tokenizer object, not a reference into the handle, which ends with
  // this function.
  return tok->value();
}

}  // namespace zo::server::openai_routes
