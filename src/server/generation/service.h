// NativeGenerationService: the handle through which every front end reaches one model's
// generation worker, the only thread that touches the model's EngineSession.
//
//   ZO_TRY(auto started, NativeGenerationService::spawn(config, tuning));   // blocks until ready
//   auto& [service, runtime] = started;
//   ZO_TRY(NativeEventReceiver rx, service->start_stream(request, std::move(leases), id));
//   while (auto item = rx.recv()) { ... }      // events, then the response (or one error)
//   ZO_TRY(GenerateResponse r, service->generate(request, {}, id2, std::chrono::seconds(60)));
//
// Every call blocks its calling thread until the worker answers; calls are safe from any
// thread. Commands wait in an unbounded queue guarded by a counter: with 256 waiting, the next
// command is refused as saturated. Dropping the last handle lets the worker drain its queue,
// end its open streams with a "native generation worker shut down" error and exit on its own, joined
// by the process-wide joiner (base/thread_joiner.h); `shutdown` does the same and joins the
// thread itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <variant>

#include "base/channel.h"
#include "base/mutex.h"
#include "base/oneshot.h"
#include "base/result.h"
#include "sdk/generate.h"
#include "sdk/runtime_report.h"
#include "sdk/session.h"
#include "sdk/session_config.h"
#include "sdk/session_error.h"
#include "sdk/step_report.h"
#include "sdk/stream.h"
#include "server/generation/service_state.h"

namespace zo::server::generation {

// The error of every service operation.
struct GenerationServiceError {
  // ClientGone: the caller's client went away before the response; the request was cancelled.
  // StepwiseLimit: a stepwise submission beyond the model's bounds for stepwise requests.
  enum class Kind : std::uint8_t { Engine, Saturated, Unavailable, DeadlineExceeded, ClientGone, StepwiseLimit };
  Kind kind = Kind::Unavailable;
  std::optional<sdk::EngineSessionError> engine;  // Engine
  std::uint64_t request_id = 0;                   // DeadlineExceeded
  std::uint64_t observed_event_count = 0;         // DeadlineExceeded
  std::string detail{};                           // StepwiseLimit: the refusal's text

  // Out of line: building the engine error's optional (a variant of error kinds) in every file
  // that includes this header is a good part of its compile cost.
  static GenerationServiceError of(Kind k);
  static GenerationServiceError from_engine(sdk::EngineSessionError e);
  static GenerationServiceError deadline(std::uint64_t id, std::uint64_t events);
  static GenerationServiceError stepwise_limit(std::string text);
  std::string message() const;
  std::string debug_string() const;
};

// The error of starting a worker.
struct GenerationServiceStartError {
  enum class Kind : std::uint8_t { Engine, ReadinessChannelClosed, ThreadStart, WorkerPanicked };
  Kind kind = Kind::ReadinessChannelClosed;
  std::optional<sdk::EngineSessionError> engine;  // Engine
  std::string os_error;                           // ThreadStart
  std::string message() const;
  std::string debug_string() const;
};

template <class T>
using ServiceResult = base::Result<T, GenerationServiceError>;

// One item of a native stream: an event, or the error that ends the stream.
using StreamItem = std::variant<sdk::GenerateStreamEvent, sdk::EngineSessionError>;
bool is_terminal_item(const StreamItem& item);

// A stream's last items, handed over when its channel had no room as the stream ended.
struct DetachedEvents {
  base::Mutex mu;
  std::deque<StreamItem> items ZO_GUARDED_BY(mu);
};

// A job run on the worker with its session (embeddings, transcription, ...). A long job may do
// its work in slices: each run does one, and while has_more answers true the worker files the
// job again behind the bulk jobs already waiting, so open streams get their steps in between.
// Run whole, an embedding batch of many inputs would hold the worker for its entire run, and
// every open stream of the model would get no step, and its client no event, until it ended.
class BulkJob {
 public:
  virtual ~BulkJob() = default;
  virtual void run(sdk::EngineSession& session) = 0;
  virtual bool has_more() const { return false; }
};

template <class T>
using EngineReply = base::OneshotSender<sdk::SessionResult<T>>;

struct ExecuteCommand {
  std::unique_ptr<BulkJob> job;
  bool resumed = false;  // filed again by the worker after a slice
};
struct StreamCommand {
  sdk::GenerateRequest request;
  AdmissionLeases leases;
  base::Sender<StreamItem> events;
  std::shared_ptr<DetachedEvents> detached_events;
  std::shared_ptr<std::atomic<bool>> receiver_dropped;
  std::uint64_t request_id = 0;
  // Empty on success, else the session's refusal.
  base::OneshotSender<std::optional<sdk::EngineSessionError>> ack;
};
// How far a model's stepwise requests may go while nobody steps them (the server sets them;
// by default there is no bound). Beyond these a submission is refused; a request untouched for
// the idle time is cancelled by the worker. A stepwise request advances only when a client
// steps it, so without these a client that submits and goes away keeps its admission slot and
// its KV blocks for the life of the process, and enough of them leave the model unable to
// serve any other request.
struct StepwiseBounds {
  // Stepwise requests the model holds at once; none: any number.
  std::optional<std::uint64_t> max_requests;
  // Whether all stepwise requests together may reserve at most half of the session's KV pool,
  // each one its prompt plus its output budget in whole blocks.
  bool half_kv_pool = false;
  // A request untouched for this long (no step of the model, no stream step that schedules it,
  // no snapshot or cancel of it) is cancelled and its admission released; none keeps it until
  // it ends.
  std::optional<std::chrono::steady_clock::duration> idle_timeout;
};

struct SubmitCommand {
  sdk::GenerateRequest request;
  AdmissionLeases leases;
  std::uint64_t request_id = 0;
  StepwiseBounds bounds;
  base::OneshotSender<ServiceResult<sdk::SessionRequestReport>> reply;
};
struct SnapshotCommand {
  std::uint64_t request_id = 0;
  EngineReply<sdk::SessionRequestReport> reply;
};
struct CancelCommand {
  std::uint64_t request_id = 0;
  EngineReply<sdk::SessionRequestReport> reply;
};
struct StepCommand {
  EngineReply<sdk::EngineStepReport> reply;
};
struct HasActiveStepwiseCommand {
  base::OneshotSender<bool> reply;
};

using ServiceCommand = std::variant<ExecuteCommand, StreamCommand, SubmitCommand, SnapshotCommand, CancelCommand,
                                    StepCommand, HasActiveStepwiseCommand>;

// The consuming end of one native stream. Dropping it tells the worker the client went away:
// the worker cancels the request and frees its resources at its next stream upkeep.
class NativeEventReceiver {
 public:
  NativeEventReceiver(std::uint64_t request_id, base::Receiver<StreamItem> events,
                      std::shared_ptr<DetachedEvents> detached, std::shared_ptr<std::atomic<bool>> dropped)
      : request_id_(request_id),
        events_(std::move(events)),
        detached_(std::move(detached)),
        receiver_dropped_(std::move(dropped)) {}
  NativeEventReceiver(NativeEventReceiver&&) noexcept = default;
  NativeEventReceiver& operator=(NativeEventReceiver&&) = delete;
  ~NativeEventReceiver();

  std::uint64_t request_id() const { return request_id_; }
  std::uint64_t observed_event_count() const { return observed_; }
  // The flag this receiver raises when dropped. A disconnect watcher may raise it earlier
  // (release store) so the worker cancels the request while the reader still waits in recv.
  const std::shared_ptr<std::atomic<bool>>& receiver_dropped_flag() const { return receiver_dropped_; }

  // The next item, waiting as long as needed; none once the stream is over. A stream that
  // ends without a terminal item yields one StreamEndedWithoutResponse error first.
  std::optional<StreamItem> recv();
  // The server's readers are threads, not tasks of an asynchronous runtime, so the one receive
  // blocks; blocking_recv names that same call for readers that spell out that they wait.
  std::optional<StreamItem> blocking_recv() { return recv(); }
  // As recv, but gives up at `deadline`: `timed_out` is then set and none returned.
  std::optional<StreamItem> recv_until(std::chrono::steady_clock::time_point deadline, bool& timed_out);

 private:
  std::optional<StreamItem> take(StreamItem item);
  std::optional<StreamItem> after_channel_end();

  std::uint64_t request_id_;
  std::uint64_t observed_ = 0;
  std::optional<base::Receiver<StreamItem>> events_;
  std::shared_ptr<DetachedEvents> detached_;
  std::shared_ptr<std::atomic<bool>> receiver_dropped_;
  bool terminal_seen_ = false;
  bool end_reported_ = false;
};

using SessionFactory = std::function<sdk::SessionResult<sdk::EngineSession>()>;

// Watches a generation's new tokens (one call per step event, in order); returning true ends the
// generation there, as a client stop sequence does (the gRPC front end's stop-string watch).
using EarlyStop = std::function<bool(std::span<const std::uint32_t> delta_tokens)>;

class NativeGenerationService {
 public:
  using Started = std::pair<std::shared_ptr<NativeGenerationService>, sdk::RuntimeReport>;

  // Builds the session with EngineSession::create from a copy of `config` on the worker.
  static base::Result<Started, GenerationServiceStartError> spawn(const sdk::EngineSessionConfig& config,
                                                                  const WorkerTuning& tuning);
  // As spawn, but the session factory first has the session drop the process-wide compiled
  // closures of native models (EngineSession::clear_native_model_compile_caches), so a model
  // that replaces another starts from fresh compiled graphs.
  static base::Result<Started, GenerationServiceStartError> spawn_replacement(const sdk::EngineSessionConfig& config,
                                                                              const WorkerTuning& tuning);
  // The common start: `factory` builds the session on the worker (also at idle rebuilds). The
  // recycle threshold is `tuning.recycle_after_ticks` (ZO_SERVER_WORKER_RECYCLE_AFTER_TICKS; 0
  // never rebuilds): the worker's settings travel together in WorkerTuning, from which the
  // service state is built as well.
  static base::Result<Started, GenerationServiceStartError> spawn_with_recycle_threshold(SessionFactory factory,
                                                                                         const WorkerTuning& tuning);

  NativeGenerationService(const NativeGenerationService&) = delete;
  NativeGenerationService& operator=(const NativeGenerationService&) = delete;
  ~NativeGenerationService();

  const std::shared_ptr<ServiceState>& state() const { return state_; }

  ServiceResult<void> enqueue(ServiceCommand command);
  ServiceResult<NativeEventReceiver> start_stream(sdk::GenerateRequest request, AdmissionLeases leases,
                                                  std::uint64_t request_id);
  // Runs the request to its response. When `client_gone` is given and rises while the request
  // runs (the HTTP client closed its connection), the request is cancelled on the worker (its
  // KV blocks and admission are freed) and ClientGone is returned within a few milliseconds:
  // a disconnected client ends its request as a disconnected stream does, instead of holding
  // the model's KV blocks and an admission slot until max_output_tokens for a reply nobody
  // reads.
  ServiceResult<sdk::GenerateResponse> generate(sdk::GenerateRequest request, AdmissionLeases leases,
                                                std::uint64_t request_id,
                                                std::optional<std::chrono::steady_clock::duration> deadline,
                                                std::shared_ptr<const std::atomic<bool>> client_gone = nullptr);
  // Registers a request that advances only with engine steps. Refused with StepwiseLimit when
  // the model already holds `bounds.max_requests` stepwise requests or the request's KV would
  // exceed their half of the pool.
  ServiceResult<sdk::SessionRequestReport> submit_stepwise(sdk::GenerateRequest request, AdmissionLeases leases,
                                                           std::uint64_t request_id, StepwiseBounds bounds = {});
  ServiceResult<sdk::SessionRequestReport> snapshot_stepwise(std::uint64_t request_id);
  ServiceResult<sdk::SessionRequestReport> cancel_stepwise(std::uint64_t request_id);
  ServiceResult<sdk::EngineStepReport> advance();
  ServiceResult<bool> has_active_stepwise();
  // Runs `fn(session)` on the worker as a bulk job and returns its result.
  template <class T, class Fn>
  ServiceResult<T> execute(Fn fn);
  // Closes the queue and joins the worker; a second call succeeds at once. Unavailable when
  // the worker ended through a fatal error.
  ServiceResult<void> shutdown();

 private:
  NativeGenerationService(std::shared_ptr<ServiceState> state, base::Sender<ServiceCommand> sender, std::thread worker)
      : state_(std::move(state)), sender_(std::move(sender)), worker_(std::move(worker)) {}

  std::shared_ptr<ServiceState> state_;
  base::Mutex sender_mu_;
  std::optional<base::Sender<ServiceCommand>> sender_ ZO_GUARDED_BY(sender_mu_);
  base::Mutex worker_mu_;
  std::thread worker_ ZO_GUARDED_BY(worker_mu_);
};

// Waits for a worker reply: the value, Engine for a session error, Unavailable when closed.
template <class T>
ServiceResult<T> receive_engine_response(base::OneshotReceiver<sdk::SessionResult<T>>& reply) {
  ZO_TRY_WITH(sdk::SessionResult<T> result, reply.recv(),
              [](auto) { return GenerationServiceError::of(GenerationServiceError::Kind::Unavailable); });
  ZO_TRY_WITH(T value, std::move(result), GenerationServiceError::from_engine);
  return value;
}

template <class T, class Fn>
ServiceResult<T> NativeGenerationService::execute(Fn fn) {
  struct Job final : BulkJob {
    Job(Fn f, EngineReply<T> r) : fn(std::move(f)), reply(std::move(r)) {}
    void run(sdk::EngineSession& session) override { (void)reply.send(sdk::SessionResult<T>(fn(session))); }
    Fn fn;
    EngineReply<T> reply;
  };
  auto [tx, rx] = base::oneshot<sdk::SessionResult<T>>();
  ZO_RETURN_IF_ERROR(enqueue(ExecuteCommand{std::make_unique<Job>(std::move(fn), std::move(tx))}));
  return receive_engine_response<T>(rx);
}

}  // namespace zo::server::generation
