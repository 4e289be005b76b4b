// The service object of `zo_engine.v1.ZoEngine`, its call frame (per-call timeout, request
// metrics, bearer check) and the listener. The only source that includes the gRPC server
// headers and the generated service code, so they are compiled once.
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/server_posix.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <future>
#include <limits>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "base/text.h"
#include "server/generation/embed_microbatch.h"
#include "server/grpc/connection_gate.h"
#include "server/grpc/conversions.h"
#include "server/grpc/decoding_service.h"
#include "server/grpc/grpc_server.h"
#include "server/grpc/streams.h"
#include "server/grpc/zo_engine.grpc.pb.h"
#include "server/meta/capabilities.h"
#include "server/middleware/auth.h"
#include "server/openai/client_stops.h"
#include "server/openai_routes/generation_bridge.h"
#include "server/openai_routes/text_generation.h"
#include "server/state/owned_stream.h"
#include "server/templates/chat_template.h"

namespace zo::server::grpc {
namespace {

using ::grpc::ServerContext;
using ::grpc::Status;
using ::grpc::StatusCode;

// A duration as a grpc++ channel argument in milliseconds (an int; longer ones are cut).
int milliseconds_arg(std::chrono::milliseconds d) {
  return static_cast<int>(std::min<std::chrono::milliseconds::rep>(d.count(), std::numeric_limits<int>::max()));
}
constexpr std::string_view kServicePrefix = "/zo_engine.v1.ZoEngine/";
constexpr std::string_view kHealthPath = "/zo_engine.v1.ZoEngine/Health";

#define ZO_GRPC_TRY(decl, expr) ZO_GRPC_TRY_IMPL(ZO_RESULT_CONCAT(zo_grpc_try_, __LINE__), decl, expr)
#define ZO_GRPC_TRY_IMPL(tmp, decl, expr)       \
  auto tmp = (expr);                            \
  if (!tmp.ok()) return std::move(tmp).error(); \
  decl = std::move(tmp).value()

Status timeout_status() { return Status(StatusCode::CANCELLED, "Timeout expired"); }

// Counts one call into the server's metrics: requests and in flight on entry; when the call
// answers, in flight down and one OK or error status. A call dropped before it answered (client
// gone, per-call timeout) only lowers the in-flight gauge.
class GrpcMetrics {
 public:
  explicit GrpcMetrics(std::shared_ptr<state::ServerMetrics> metrics) : metrics_(std::move(metrics)) {
    metrics_->grpc_requests_total.fetch_add(1, std::memory_order_relaxed);
    metrics_->grpc_requests_in_flight.fetch_add(1, std::memory_order_relaxed);
  }
  GrpcMetrics(const GrpcMetrics&) = delete;
  GrpcMetrics& operator=(const GrpcMetrics&) = delete;
  ~GrpcMetrics() { drop(); }

  // The response headers are out: `ok` unless they carry an error status (a call answered with
  // a status before any message; a stream that started counts as OK whatever its end).
  void respond(bool ok) {
    if (done_) return;
    done_ = true;
    metrics_->grpc_requests_in_flight.fetch_sub(1, std::memory_order_relaxed);
    (ok ? metrics_->grpc_status_ok_total : metrics_->grpc_status_error_total).fetch_add(1, std::memory_order_relaxed);
  }
  void drop() {
    if (done_) return;
    done_ = true;
    metrics_->grpc_requests_in_flight.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::shared_ptr<state::ServerMetrics> metrics_;
  bool done_ = false;
};

// The bearer check of the server's API key, applied to every method but Health.
class GrpcAuth {
 public:
  explicit GrpcAuth(std::optional<std::shared_ptr<const std::string>> key) : key_(std::move(key)) {}
  // Whether the call carries the key as its bearer token (always true without a key).
  bool authorizes(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& metadata) const;

 private:
  std::optional<std::shared_ptr<const std::string>> key_;
};

bool GrpcAuth::authorizes(const std::multimap<::grpc::string_ref, ::grpc::string_ref>& metadata) const {
  const std::optional<std::shared_ptr<const std::string>>& key = key_;
  if (!key || (*key)->empty()) return true;
  // The first value when the header was sent more than once.
  auto it = metadata.lower_bound("authorization");
  if (it == metadata.end() || it->first != "authorization") return false;
  std::string_view value(it->second.data(), it->second.size());
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 0x20 || b > 0x7e)) return false;
  }
  return middleware::bearer_value_matches(value, **key);
}

Status unauthenticated_status() { return Status(StatusCode::UNAUTHENTICATED, "missing or invalid bearer token"); }

// Paths outside the method table: the same checks as every method, then UNIMPLEMENTED.
class UnknownMethodService final : public ::grpc::CallbackGenericService {
 public:
  explicit UnknownMethodService(state::AppState app) : app_(std::move(app)) {}

  ::grpc::ServerGenericBidiReactor* CreateReactor(::grpc::GenericCallbackServerContext* ctx) override {
    GrpcMetrics meter(app_.metrics());
    Status status = GrpcAuth(app_.api_key()).authorizes(ctx->client_metadata()) ? Status(StatusCode::UNIMPLEMENTED, "")
                                                                                : unauthenticated_status();
    meter.respond(false);
    class Reactor final : public ::grpc::ServerGenericBidiReactor {
     public:
      explicit Reactor(Status status) { Finish(std::move(status)); }
      void OnDone() override { delete this; }
    };
    return new Reactor(std::move(status));
  }

 private:
  state::AppState app_;
};

// Fills in the text of a native response from its output ids (chat: with the family's chat
// output decoding); delegated responses already carry theirs.
Status fill_output_text(const state::LiveState& live, sdk::GenerateResponse& response, bool chat) {
  if (response.output_text || response.output_tokens.empty() || meta::is_delegated(live)) return Status::OK;
  openai::GenerateResponse view = openai_routes::from_sdk_response(response);
  auto filled = openai_routes::populate_native_mlx_output_text(live, view, chat, false);
  if (!filled.ok()) return error_reply_status(filled.error());
  response.output_text = std::move(view.output_text);
  return Status::OK;
}

// The client's stop strings of a completion or chat message that a native model's answer is cut
// at (empty ones match nothing). The native session does not look at stop strings, so the
// service watches the decoded text itself, as the HTTP routes do; a delegated backend receives
// them with its request and applies them there.
std::vector<std::string> native_client_stops(const state::LiveState& live,
                                             const google::protobuf::RepeatedPtrField<std::string>& stop) {
  std::vector<std::string> out;
  if (meta::is_delegated(live)) return out;
  for (const std::string& s : stop) {
    if (!s.empty()) out.push_back(s);
  }
  return out;
}

// Ends a native generation at the step whose text reaches a client stop, so that the answer's
// token count is what was generated up to the stop. Left out (the generation runs on and its text
// is only cut afterwards) for chat on the families whose answer text is not the plain decode of
// the tokens (channel and reasoning markup).
generation::EarlyStop client_stop_watch(const state::LiveState& live, const std::vector<std::string>& stops,
                                        bool chat) {
  if (stops.empty()) return nullptr;
  if (chat) {
    const ChatPromptTemplate t = for_model_id(*live.model_id);
    if (t == ChatPromptTemplate::GptOssHarmony || t == ChatPromptTemplate::Glm) return nullptr;
  }
  auto tok = native_grpc_stream_tokenizer(live);
  if (!tok.ok() || !*tok) return nullptr;
  if (chat && openai::ChatChannelStreamFilter::from_tokenizer(**tok)) return nullptr;
  auto decoder = std::make_shared<openai::IncrementalDecoder>(std::move(**tok));
  auto scanner = std::make_shared<openai::StopSequenceScanner>(stops);
  return [decoder, scanner](std::span<const std::uint32_t> delta) {
    auto text = decoder->push(delta);
    return text.ok() && scanner->push(*text).stopped;
  };
}

// Cuts a native answer's text before the earliest client stop; the finish reason is then stop.
void apply_client_stops(sdk::GenerateResponse& response, const std::vector<std::string>& stops) {
  if (response.output_text && openai::truncate_at_stop(*response.output_text, stops)) {
    response.finish_reason = sdk::GenerateFinishReason::Stop;
  }
}

proto::TokenUsage token_usage(const sdk::GenerateResponse& response) {
  proto::TokenUsage usage;
  const auto prompt = static_cast<std::uint32_t>(response.prompt_tokens.size());
  const auto completion = static_cast<std::uint32_t>(response.output_tokens.size());
  usage.set_prompt_tokens(prompt);
  usage.set_completion_tokens(completion);
  usage.set_total_tokens(prompt + completion);  // 32-bit arithmetic, as the counts are
  return usage;
}

class ZoEngineGrpcService final : public proto::ZoEngine::Service {
 public:
  explicit ZoEngineGrpcService(state::AppState app) : app_(std::move(app)) {}

  // A request whose body did not decode: counted and checked for the key like any call (Health
  // is `open`), then answered with the decoder's status.
  Status refuse_undecodable(ServerContext* ctx, bool open, Status decode_error) {
    return serve(ctx, !open, [&](GrpcMetrics&, const CallWatch&) { return decode_error; });
  }

  Status Health(ServerContext* ctx, const proto::HealthRequest*, proto::HealthResponse* reply) override {
    return serve(ctx, false, [&](GrpcMetrics&, const CallWatch&) {
      std::vector<std::string> unavailable = app_.unavailable_model_ids();
      if (!unavailable.empty()) {
        return Status(StatusCode::UNAVAILABLE,
                      "native generation workers are unavailable for loaded models: " + join(unavailable));
      }
      reply->set_status("ok");
      reply->set_service("zo-engine-server");
      reply->set_model_id(*app_.snapshot().model_id);
      return Status::OK;
    });
  }

  Status Models(ServerContext* ctx, const proto::ModelsRequest*, proto::ModelsResponse* reply) override {
    return serve(ctx, true, [&](GrpcMetrics&, const CallWatch&) {
      reply->set_object("list");
      for (const state::LiveState& live : app_.snapshots()) {
        proto::ModelCard* card = reply->add_data();
        card->set_id(*live.model_id);
        card->set_object("model");
        card->set_owned_by("zo-engine");
      }
      return Status::OK;
    });
  }

  Status Generate(ServerContext* ctx, const proto::GenerateRequest* message, proto::GenerateResponse* reply) override {
    return serve(ctx, true, [&](GrpcMetrics&, const CallWatch& watch) -> Status {
      ZO_GRPC_TRY(state::LiveState live, grpc_model(app_, message->model()));
      ZO_GRPC_TRY(sdk::GenerateRequest request, proto_to_generate_request(live, *message));
      ZO_GRPC_TRY(sdk::GenerateResponse response, run_grpc_generate_request(live, std::move(request), watch));
      if (Status filled = fill_output_text(live, response, false); !filled.ok()) return filled;
      *reply = sdk_response_to_proto(std::move(response));
      return Status::OK;
    });
  }

  Status Completion(ServerContext* ctx, const proto::CompletionRequest* message,
                    proto::CompletionResponse* reply) override {
    return serve(ctx, true, [&](GrpcMetrics&, const CallWatch& watch) -> Status {
      ZO_GRPC_TRY(state::LiveState live, grpc_model(app_, message->model()));
      ZO_GRPC_TRY(sdk::GenerateRequest request, build_completion_generate_request(live, *message));
      const std::vector<std::string> stops = native_client_stops(live, message->stop());
      ZO_GRPC_TRY(sdk::GenerateResponse response,
                  run_grpc_generate_request(live, std::move(request), watch, client_stop_watch(live, stops, false)));
      if (Status filled = fill_output_text(live, response, false); !filled.ok()) return filled;
      apply_client_stops(response, stops);
      reply->set_id("cmpl-" + std::to_string(response.request_id));
      reply->set_object("text_completion");
      reply->set_created(unix_now_secs());
      reply->set_model(response.model_id);
      proto::CompletionChoice* choice = reply->add_choices();
      choice->set_index(0);
      choice->set_text(response.output_text.value_or(""));
      choice->set_finish_reason(finish_reason_text(response.finish_reason));
      *reply->mutable_usage() = token_usage(response);
      return Status::OK;
    });
  }

  Status ChatCompletion(ServerContext* ctx, const proto::ChatCompletionRequest* message,
                        proto::ChatCompletionResponse* reply) override {
    return chat_completion(ctx, message, reply);
  }

  Status chat_completion(ServerContext* ctx, const proto::ChatCompletionRequest* message,
                         proto::ChatCompletionResponse* reply) {
    return serve(ctx, true, [&](GrpcMetrics&, const CallWatch& watch) -> Status {
      ZO_GRPC_TRY(state::LiveState live, grpc_model(app_, message->model()));
      ZO_GRPC_TRY(sdk::GenerateRequest request, build_chat_generate_request(live, *message));
      const std::vector<std::string> stops = native_client_stops(live, message->stop());
      ZO_GRPC_TRY(sdk::GenerateResponse response,
                  run_grpc_generate_request(live, std::move(request), watch, client_stop_watch(live, stops, true)));
      if (Status filled = fill_output_text(live, response, true); !filled.ok()) return filled;
      apply_client_stops(response, stops);
      reply->set_id("chatcmpl-" + std::to_string(response.request_id));
      reply->set_object("chat.completion");
      reply->set_created(unix_now_secs());
      reply->set_model(response.model_id);
      proto::ChatChoice* choice = reply->add_choices();
      choice->set_index(0);
      choice->mutable_message()->set_role("assistant");
      choice->mutable_message()->set_content(response.output_text.value_or(""));
      choice->set_finish_reason(finish_reason_text(response.finish_reason));
      *reply->mutable_usage() = token_usage(response);
      return Status::OK;
    });
  }

  // One sequence joins the model's embedding micro-batcher; several run as one job on its worker.
  // Only the call's own timeout bounds the wait (CANCELLED "Timeout expired" when it passes); the
  // permit stays with the work either way and is released once the embedding was computed.
  Status Embeddings(ServerContext* ctx, const proto::EmbeddingsRequest* message,
                    proto::EmbeddingsResponse* reply) override {
    return serve(ctx, true, [&](GrpcMetrics&, const CallWatch& watch) -> Status {
      ZO_GRPC_TRY(state::LiveState live, grpc_model(app_, message->model()));
      std::optional<std::string> name;
      if (!message->pooling().empty()) name = message->pooling();
      auto pooling = generation::parse_embedding_pooling(name);
      if (!pooling.ok()) return Status(StatusCode::INVALID_ARGUMENT, pooling.error());
      std::vector<std::vector<std::uint32_t>> seqs;
      if (message->inputs_size() > 0) {
        for (const proto::EmbeddingInput& input : message->inputs()) {
          seqs.emplace_back(input.tokens().begin(), input.tokens().end());
        }
      } else {
        seqs.emplace_back(message->input().begin(), message->input().end());
      }
      std::uint64_t total = 0;
      for (const auto& s : seqs) {
        if (s.empty()) return Status(StatusCode::INVALID_ARGUMENT, "embedding input must not be empty");
        total += s.size();
      }
      const std::uint64_t limit = app_.env_config().embed_max_tokens;
      if (total > limit) {
        return Status(StatusCode::INVALID_ARGUMENT,
                      fmt::format("input token count ({}) exceeds maximum ({}); set ZO_ENGINE_EMBED_MAX_TOKENS to "
                                  "override",
                                  total, limit));
      }
      auto permit = app_.try_admit(live);
      if (!permit.ok()) return admission_status(permit.error());
      std::vector<std::vector<float>> rows;
      // A model this build does not serve has no worker, and so no micro-batcher: the answers
      // of a batcher whose queue is gone and of a worker that is gone.
      if (!live.service || !live.embeddings) {
        if (seqs.size() == 1) {
          return Status(
              StatusCode::INTERNAL,
              sdk::EngineSessionError::embedding_failed("embedding microbatch queue is unavailable").message());
        }
        return generation_service_status(
            generation::GenerationServiceError::of(generation::GenerationServiceError::Kind::Unavailable));
      }
      if (seqs.size() == 1) {
        auto done = live.embeddings->embed(std::move(seqs.front()), *pooling, message->normalize(),
                                           std::move(permit).value(), watch.deadline);
        if (!done) return timeout_status();
        if (!done->ok()) return Status(StatusCode::INTERNAL, done->error().message());
        rows.push_back(std::move(*done).value());
      } else {
        auto done = generation::run_embedding_bulk_job(*live.service, std::move(seqs), *pooling, message->normalize(),
                                                       std::move(permit).value(), watch.deadline);
        if (!done) return timeout_status();
        if (!done->ok()) return generation_service_status(done->error());
        for (std::size_t i = 0; i < done->value().rows; ++i) rows.push_back(done->value().row(i));
      }
      reply->set_object("list");
      for (std::size_t i = 0; i < rows.size(); ++i) {
        proto::EmbeddingData* d = reply->add_data();
        d->set_object("embedding");
        d->mutable_embedding()->Add(rows[i].begin(), rows[i].end());
        d->set_index(static_cast<std::uint32_t>(i));
      }
      reply->set_model(*live.model_id);
      reply->mutable_usage()->set_prompt_tokens(static_cast<std::uint32_t>(total));
      reply->mutable_usage()->set_total_tokens(static_cast<std::uint32_t>(total));
      return Status::OK;
    });
  }

  Status StreamGenerate(ServerContext* ctx, const proto::GenerateRequest* message,
                        ::grpc::ServerWriter<proto::GenerateStreamEvent>* writer) override {
    return serve(ctx, true, [&](GrpcMetrics& meter, const CallWatch& watch) -> Status {
      ZO_GRPC_TRY(state::LiveState live, grpc_model(app_, message->model()));
      ZO_GRPC_TRY(sdk::GenerateRequest request, proto_to_generate_request(live, *message));
      return run_stream<proto::GenerateStreamEvent>(
          "grpc generate stream", live, std::move(request), writer, meter, watch,
          [](const NextItem& next, const SendItem<proto::GenerateStreamEvent>& send) {
            return drive_grpc_generate_stream(next, send);
          });
    });
  }

  Status StreamCompletion(ServerContext* ctx, const proto::CompletionRequest* message,
                          ::grpc::ServerWriter<proto::CompletionChunk>* writer) override {
    return serve(ctx, true, [&](GrpcMetrics& meter, const CallWatch& watch) -> Status {
      ZO_GRPC_TRY(state::LiveState live, grpc_model(app_, message->model()));
      ZO_GRPC_TRY(sdk::GenerateRequest request, build_completion_generate_request(live, *message));
      ZO_GRPC_TRY(std::optional<tokenizer::EngineTokenizer> tokenizer, native_grpc_stream_tokenizer(live));
      TextStreamContext context = text_stream_context(*live.model_id, std::move(tokenizer), false);
      if (std::vector<std::string> stops = native_client_stops(live, message->stop()); !stops.empty()) {
        context.stops.emplace(std::move(stops));
      }
      return run_stream<proto::CompletionChunk>(
          "grpc completion stream", live, std::move(request), writer, meter, watch,
          [&context](const NextItem& next, const SendItem<proto::CompletionChunk>& send) {
            return drive_grpc_completion_stream(next, context, send);
          });
    });
  }

  Status StreamChatCompletion(ServerContext* ctx, const proto::ChatCompletionRequest* message,
                              ::grpc::ServerWriter<proto::ChatCompletionChunk>* writer) override {
    return stream_chat_completion(ctx, message, writer);
  }

  Status stream_chat_completion(ServerContext* ctx, const proto::ChatCompletionRequest* message,
                                ::grpc::ServerWriter<proto::ChatCompletionChunk>* writer) {
    return serve(ctx, true, [&](GrpcMetrics& meter, const CallWatch& watch) -> Status {
      ZO_GRPC_TRY(state::LiveState live, grpc_model(app_, message->model()));
      ZO_GRPC_TRY(sdk::GenerateRequest request, build_chat_generate_request(live, *message));
      ZO_GRPC_TRY(std::optional<tokenizer::EngineTokenizer> tokenizer, native_grpc_stream_tokenizer(live));
      TextStreamContext context = text_stream_context(*live.model_id, std::move(tokenizer), true);
      if (std::vector<std::string> stops = native_client_stops(live, message->stop()); !stops.empty()) {
        context.stops.emplace(std::move(stops));
      }
      return run_stream<proto::ChatCompletionChunk>(
          "grpc chat stream", live, std::move(request), writer, meter, watch,
          [&context](const NextItem& next, const SendItem<proto::ChatCompletionChunk>& send) {
            return drive_grpc_chat_stream(next, context, send);
          });
    });
  }

 private:
  static std::string join(const std::vector<std::string>& ids) {
    std::string out;
    for (const std::string& id : ids) {
      if (!out.empty()) out += ", ";
      out += id;
    }
    return out;
  }

  // The call frame: metrics, the bearer check (unless `open`), the per-call watch, the body.
  template <class Body>
  Status serve(ServerContext* ctx, bool needs_key, Body&& body) {
    GrpcMetrics meter(app_.metrics());
    if (needs_key && !GrpcAuth(app_.api_key()).authorizes(ctx->client_metadata())) {
      meter.respond(false);
      return unauthenticated_status();
    }
    CallWatch watch;
    watch.cancelled = [ctx] { return ctx->IsCancelled(); };
    if (const auto& timeout = app_.limits().grpc_request_timeout; timeout && timeout->count() > 0) {
      watch.deadline = std::chrono::steady_clock::now() + *timeout;
    }
    Status status = body(meter, watch);
    // A call the client left, or that the per-call timeout cut, answered nobody.
    if (ctx->IsCancelled() || (status.error_code() == StatusCode::CANCELLED && watch.timed_out())) {
      meter.drop();
    } else {
      meter.respond(status.ok());
    }
    return status;
  }

  // Takes the request's id, admits it and runs it to its end: a native model's on its worker,
  // under the generation deadline (from the worker's acceptance), the per-call timeout and the
  // client's presence; a client that leaves, or a call cut by the timeout, drops the receiver and
  // the worker then cancels the request and frees its admission. A delegated model's request
  // runs on the blocking pool (run_delegated). With `early_stop`, a step for which it answers true ends the request
  // there: the receiver is dropped (the worker cancels the request and frees its KV and admission) and the answer holds
  // the tokens generated so far, finished with finish reason stop.
  GrpcResult<sdk::GenerateResponse> run_grpc_generate_request(const state::LiveState& live,
                                                              sdk::GenerateRequest request, const CallWatch& watch,
                                                              generation::EarlyStop early_stop = nullptr) {
    using Clock = std::chrono::steady_clock;
    ZO_TRY_WITH(state::AdmittedRequest admitted, app_.admit_request(live, state::RequestIdOrder::kBeforeAdmission),
                admission_status);
    const std::uint64_t request_id = admitted.request_id;
    state::AdmissionPermit permit = std::move(admitted.permit);
    if (meta::is_delegated(live)) return run_delegated(live, std::move(request), request_id, std::move(permit), watch);
    // A native model without a running worker: the worker-gone answer.
    if (!live.service) {
      return base::err(generation_service_status(
          generation::GenerationServiceError::of(generation::GenerationServiceError::Kind::Unavailable)));
    }
    ZO_TRY_WITH(auto started, live.service->start_stream(std::move(request), std::move(permit.leases), request_id),
                generation_service_status);
    generation::NativeEventReceiver receiver = std::move(started);
    std::vector<std::uint32_t> output_tokens;  // what the step events delivered, for an early stop
    std::uint64_t steps = 0;
    std::optional<Clock::time_point> generation_deadline;
    if (const auto& limit = app_.limits().generate_max_duration; limit && limit->count() > 0) {
      generation_deadline = Clock::now() + *limit;
    }
    while (true) {
      if (watch.cancelled()) return base::err(Status(StatusCode::CANCELLED, "the client cancelled the call"));
      if (watch.timed_out()) return base::err(timeout_status());
      Clock::time_point wake = Clock::now() + kCallWatchInterval;
      if (generation_deadline) wake = std::min(wake, *generation_deadline);
      if (watch.deadline) wake = std::min(wake, *watch.deadline);
      bool timed_out = false;
      std::optional<generation::StreamItem> item = receiver.recv_until(wake, timed_out);
      if (timed_out) {
        if (generation_deadline && Clock::now() >= *generation_deadline) {
          return base::err(generation_service_status(
              generation::GenerationServiceError::deadline(request_id, receiver.observed_event_count())));
        }
        continue;
      }
      if (!item) {
        return base::err(session_error_status(
            sdk::EngineSessionError::stream_ended_without_response(request_id, receiver.observed_event_count())));
      }
      if (auto* error = std::get_if<sdk::EngineSessionError>(&*item)) return base::err(session_error_status(*error));
      auto& event = std::get<sdk::GenerateStreamEvent>(*item);
      // A failed generation is a reply too: its status and finish reason ("error") say so.
      if (auto* response = std::get_if<sdk::GenerateResponse>(&event)) return std::move(*response);
      auto* step = std::get_if<sdk::GenerateStreamStepEvent>(&event);
      if (!early_stop || step == nullptr || step->delta_tokens.empty()) continue;
      output_tokens.insert(output_tokens.end(), step->delta_tokens.begin(), step->delta_tokens.end());
      ++steps;
      if (sdk::is_terminal(step->request.state) || !early_stop(step->delta_tokens)) continue;
      sdk::GenerateResponse stopped;
      stopped.request_id = request_id;
      stopped.model_id = step->request.model_id;
      stopped.prompt_tokens = step->request.prompt_tokens;
      stopped.output_tokens = std::move(output_tokens);
      stopped.status = sdk::GenerateStatus::Finished;
      stopped.finish_reason = sdk::GenerateFinishReason::Stop;
      stopped.step_count = steps;
      return stopped;
    }
  }

  // A delegated request runs to its end as one job on the blocking pool over the model's shared
  // stateless context; the job owns the admission permit and releases it when the delegated call
  // returns, also after this call stopped waiting (client gone, per-call timeout). The generation
  // deadline is the native worker's and does not apply here.
  static GrpcResult<sdk::GenerateResponse> run_delegated(const state::LiveState& live, sdk::GenerateRequest request,
                                                         std::uint64_t request_id, state::AdmissionPermit permit,
                                                         const CallWatch& watch) {
    std::future<sdk::SessionResult<sdk::GenerateResponse>> job =
        state::submit_delegated_generate(live, std::move(request), request_id, std::move(permit));
    if (Status waited = wait_under_watch(job, watch); !waited.ok()) return base::err(std::move(waited));
    sdk::SessionResult<sdk::GenerateResponse> generated = base::err(sdk::EngineSessionError{});
    try {
      generated = job.get();
    } catch (const std::exception& e) {
      return base::err(Status(StatusCode::INTERNAL, e.what()));
    }
    if (!generated.ok()) return base::err(session_error_status(generated.error()));
    return std::move(generated).value();
  }

  // Starts the engine stream, sends the response headers, then runs the producer on this
  // thread until the stream ends; a crash of the producer or of the task reading a stream off
  // the worker ends the call with INTERNAL "{label} task failed: {what}". The per-call timeout does not cut a running
  // stream; the server's stream idle timeout and maximum duration do (DEADLINE_EXCEEDED).
  template <class Message, class Producer>
  Status run_stream(std::string_view label, const state::LiveState& live, sdk::GenerateRequest request,
                    ::grpc::ServerWriter<Message>* writer, GrpcMetrics& meter, const CallWatch& watch,
                    Producer produce) {
    ZO_GRPC_TRY(StreamStateSource source, build_grpc_stream_state(app_, live, std::move(request), watch));
    writer->SendInitialMetadata();
    meter.respond(true);
    CallWatch stream_watch{watch.cancelled, std::nullopt};
    NativeEventPull pull(std::move(source.receiver), stream_watch, grpc_stream_limits(app_.limits()),
                         std::move(source.failure));
    NextItem next = [&pull] { return pull(); };
    SendItem<Message> send = [writer](Message message) { return writer->Write(message); };
    return monitor_grpc_stream_task(label, [&] {
      Status status = produce(next, send);
      if (pull.limit_status()) return *pull.limit_status();
      return status;
    });
  }

  state::AppState app_;
};

}  // namespace

struct GrpcServer::Impl {
  std::unique_ptr<ConnectionGate> gate;
  std::unique_ptr<proto::ZoEngine::Service> typed;
  std::unique_ptr<::grpc::Service> service;
  std::unique_ptr<::grpc::CallbackGenericService> fallback;
  std::unique_ptr<::grpc::Server> server;
  int port = 0;
  base::Mutex mu;
  bool stopped ZO_GUARDED_BY(mu) = false;
};

GrpcServer::GrpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GrpcServer::~GrpcServer() { shutdown(std::chrono::milliseconds(0)); }

base::Result<std::unique_ptr<GrpcServer>> GrpcServer::start(std::string_view bind_address, state::AppState app) {
  return start(bind_address, std::move(app), GrpcTransportOptions{});
}

base::Result<std::unique_ptr<GrpcServer>> GrpcServer::start(std::string_view bind_address, state::AppState app,
                                                            const GrpcTransportOptions& transport) {
  auto impl = std::make_unique<Impl>();
  ZO_TRY(impl->gate, ConnectionGate::open(bind_address, transport.gate));
  impl->port = impl->gate->port();
  if (transport.bound) transport.bound();
  auto typed = std::make_unique<ZoEngineGrpcService>(app);
  ZoEngineGrpcService* frame = typed.get();
  impl->service = std::make_unique<ZoEngineServer>(*typed, [frame](ServerContext* ctx, bool open, Status decode_error) {
    return frame->refuse_undecodable(ctx, open, std::move(decode_error));
  });
  impl->typed = std::move(typed);
  impl->fallback = std::make_unique<UnknownMethodService>(app);
  // No listening port of grpc++'s own: connections come through the gate (connection_gate.h).
  ::grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(kTransportMaxRequestBytes);
  builder.AddChannelArgument(kPerMessageDecompressionArg, 0);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS, transport.max_concurrent_streams);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONNECTION_IDLE_MS, milliseconds_arg(transport.idle_timeout));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, milliseconds_arg(transport.keepalive_time));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, milliseconds_arg(transport.keepalive_timeout));
  builder.RegisterService(impl->service.get());
  builder.RegisterCallbackGenericService(impl->fallback.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server) return base::err("failed to start the gRPC server on " + std::string(bind_address));
  ::grpc::Server* server = impl->server.get();
  impl->gate->start([server](int fd) { ::grpc::AddInsecureChannelFromFd(server, fd); });
  return std::unique_ptr<GrpcServer>(new GrpcServer(std::move(impl)));
}

int GrpcServer::port() const { return impl_->port; }

void GrpcServer::shutdown(std::chrono::milliseconds grace) {
  {
    base::MutexLock lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  // The gate stops admitting first, so that no transport joins a server shutting down; its
  // relays carry the server's GOAWAY and last answers until the server is done.
  impl_->gate->stop_admitting();
  impl_->server->Shutdown(std::chrono::system_clock::now() + grace);
  impl_->server->Wait();
  impl_->gate->stop();
}

}  // namespace zo::server::grpc
