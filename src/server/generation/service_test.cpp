/*
 * Drives a generation service from the outside and checks what its callers can observe: tokens,
 * errors, released admissions, freed KV blocks and the counters in its state. A test picks a
 * session factory, either the generated pack, which runs the model, or the model-free runner, and
 * hands it to the service, whose worker thread then owns the session. The session is therefore
 * inspected by sending a job with execute, not by touching it from the test thread. To fix the
 * order of events, a test parks the worker on a blocking job, waits until that job has started,
 * queues the commands it cares about and then releases it. Outputs are compared with the same
 * request and id run alone on a fresh session, so no expected tokens are written down.
 */
#include "server/generation/service.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/engine/engine_core.h"
#include "test_pack/test_pack.h"

#include "core/engine/deterministic.h"

#include "base/check.h"
#include "base/log.h"
#include "base/mutex.h"
#include "sdk/delegated_test_server.h"
#include "server/generation/worker.h"

namespace zo::server::generation {
namespace {

using sdk::EngineSession;
using sdk::GenerateRequest;
using Kind = GenerationServiceError::Kind;

// Sessions over the model-free runner: each decode step yields the previous token plus one.
sdk::SessionResult<EngineSession> deterministic_session() {
  // Takes a ready-made core, so no model directory is needed; a default native configuration
  // passed to the ordinary session build is refused for lacking one.
  // FailedSharedStepEndsEveryStreamAndStepwiseRequest starts from this session too and swaps the
  // core's runner.
  return EngineSession::from_validated_config_and_core(
      sdk::EngineSessionConfig{}, std::make_unique<core::EngineCore>(core::KvManagerConfig{16, 256, 0}));
}

// A tiny generated pack, written once per test binary, that really runs through the model.
class PackDir {
 public:
  // The process id in the name keeps test binaries that run side by side out of each other's pack.
  // A directory left by an earlier process with the same id is removed first, so the pack is
  // written into a clean place.
  PackDir() : dir_(std::filesystem::temp_directory_path() / ("zo-generation-pack-" + std::to_string(::getpid()))) {
    std::filesystem::remove_all(dir_);
    tools::TestPackOptions opts;
    opts.layers = 1;
    auto written = tools::write_test_pack(dir_, opts);
    // A constructor has no result to return, so a failed write throws. The one instance is a
    // function-local static, which stays uninitialised after a throw, and the next call of
    // pack_session tries again.
    if (!written.ok()) throw std::runtime_error("test pack: " + written.error());
  }
  // Runs at process exit, because the instance is static. The error_code overload keeps a failed
  // removal from throwing out of the destructor, which would terminate the program.
  ~PackDir() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

// Each call builds a new session over the same pack. The static is created by the first call, and
// the language guarantees a single initialisation even when a test thread and a worker arrive
// together.
sdk::SessionResult<EngineSession> pack_session() {
  static PackDir pack;
  sdk::PreviewSessionConfigRequest req;
  req.mlx_model_artifacts_dir = pack.path();
  auto cfg = sdk::EngineSessionConfig::from_preview_request(std::move(req));
  // A configuration failure is turned into the session's own error type, which the factory's
  // result requires. The configuration's own error text is dropped here.
  if (!cfg.ok()) return base::err(sdk::EngineSessionError::not_supported_yet("test pack configuration"));
  return EngineSession::create(std::move(cfg).value());
}

// The KV blocks a fresh session of `factory` has free.
std::uint32_t fresh_free_blocks(const SessionFactory& factory) {
  // Serves as the baseline for leak checks: a service whose requests are over must have the same
  // count free. Asking a new session of the same factory keeps the tests independent of how many
  // blocks the configuration yields.
  auto s = factory();
  EXPECT_TRUE(s.ok());
  return s.value().core().kv_manager.available_blocks();
}

// Runs the pack unless told otherwise; tests about queues, backlogs or failures pass
// deterministic_session, since the model's output does not matter to them. Of the pair that
// spawning returns, just the service handle is kept.
std::shared_ptr<NativeGenerationService> start_service(WorkerTuning tuning = {},
                                                       SessionFactory factory = pack_session) {
  auto started = NativeGenerationService::spawn_with_recycle_threshold(std::move(factory), tuning);
  // The conditional reads error() for a failed start alone, as a successful result holds no error
  // to print.
  EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message());
  return std::move(started).value().first;
}

// Because the end-of-sequence token is ignored, max_output decides how long a request runs. Tests
// that cancel or fail a request midway rely on this: a budget of 4000 is still far from used up
// when they act.
GenerateRequest request(std::vector<std::uint32_t> prompt, std::uint32_t max_output) {
  GenerateRequest r;
  r.model_id = "test-model";
  r.input_tokens = std::move(prompt);
  r.max_output_tokens = max_output;
  r.sampling.ignore_eos = true;  // budgets hold on the real model too
  return r;
}

// The output of the request run alone on a fresh session (greedy decoding).
std::vector<std::uint32_t> reference_output(std::uint64_t id, const GenerateRequest& r,
                                            const SessionFactory& factory = pack_session) {
  // A session of its own means that no other request shares the steps, so a difference from the
  // service's output points at the batching or the delivery of tokens. The caller passes the id
  // the service used, which keeps the two runs alike.
  auto session = factory();
  auto response = std::move(session).value().generate_with_request_id(id, r);
  EXPECT_TRUE(response.ok());
  return response.value().output_tokens;
}

// One admission on a fresh controller, to see when the service releases it.
struct WatchedLease {
  // The controller is created for this object alone, so its in-flight count follows one admission:
  // 0 at first, 1 after take(), and 0 again once the leases are destroyed. released() is thus also
  // true before take(), and a test has to take the lease before the check means something.
  std::shared_ptr<AdmissionController> controller = AdmissionController::create(std::nullopt);
  AdmissionLeases take() { return std::move(AdmissionController::try_admit(controller).value().leases); }
  bool released() const { return controller->in_flight() == 0; }
};

// A bulk job that tells the test it started, then holds the worker until released.
struct Blocker {
  // Wait on started before counting queued commands: until then the blocking job may itself still
  // be in the queue. Destroying the Blocker also lets the worker go on, because the closed channel
  // ends the job's recv and the job ignores the result. A test that returns early therefore does
  // not leave the worker parked.
  base::OneshotReceiver<int> started;
  base::OneshotSender<int> release;
};
// Parks the worker inside an ordinary bulk job, during which it can neither step streams nor take
// the next command. The call returns once the job is queued, which may be before it runs.
Blocker block_worker(NativeGenerationService& service) {
  struct Job final : BulkJob {
    base::OneshotSender<int> started;
    base::OneshotReceiver<int> release;
    Job(base::OneshotSender<int> s, base::OneshotReceiver<int> r) : started(std::move(s)), release(std::move(r)) {}
    void run(EngineSession&) override {
      (void)started.send(1);
      (void)release.recv();
    }
  };
  // The two channels run in opposite directions: started goes from the worker to the test, release
  // from the test to the worker. The job gets one end of each and the returned Blocker the other.
  auto [started_tx, started_rx] = base::oneshot<int>();
  auto [release_tx, release_rx] = base::oneshot<int>();
  EXPECT_TRUE(
      service.enqueue(ExecuteCommand{std::make_unique<Job>(std::move(started_tx), std::move(release_rx))}).ok());
  return Blocker{std::move(started_rx), std::move(release_tx)};
}

// A stream command whose receiver the test builds itself, so it can be sent without waiting.
struct RawStream {
  // start_stream waits for the worker's answer, which cannot come while the worker is parked. With
  // the parts separate, a test can queue the command, drop or keep the receiver, and read the
  // answer later.
  StreamCommand command;
  NativeEventReceiver receiver;
  base::OneshotReceiver<std::optional<sdk::EngineSessionError>> ack;
};
// Builds the two sides of one stream. The command and the receiver must carry the same id and
// share the same detached list and dropped flag; with separate ones the worker and the consumer
// would not see each other's changes.
RawStream raw_stream(GenerateRequest r, std::uint64_t id, AdmissionLeases leases = {}) {
  auto [tx, rx] = base::bounded_channel<StreamItem>(kStreamChannelCapacity);
  auto detached = std::make_shared<DetachedEvents>();
  auto dropped = std::make_shared<std::atomic<bool>>(false);
  // Carries the worker's answer to the open request: an empty optional when the stream was
  // accepted, otherwise the session's error. A successful recv therefore shows just that the
  // worker answered, not that it accepted.
  auto [ack_tx, ack_rx] = base::oneshot<std::optional<sdk::EngineSessionError>>();
  return RawStream{
      StreamCommand{std::move(r), std::move(leases), std::move(tx), detached, dropped, id, std::move(ack_tx)},
      NativeEventReceiver(id, std::move(rx), detached, dropped), std::move(ack_rx)};
}

// Has no time limit, so the condition must be one the worker reaches without further help from the
// test. Yielding gives the worker the processor between two looks.
template <class Pred>
void spin_until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

// What one consumer saw from a stream. items counts whatever arrived, request events and errors
// included: a request event, two steps and a response make 4. The tokens of the steps and those of
// the final response are kept apart so that a test can compare both.
struct Collected {
  std::vector<std::uint32_t> streamed;
  std::optional<sdk::GenerateResponse> response;
  std::optional<sdk::EngineSessionError> error;
  std::size_t items = 0;
};
// Blocks until recv reports the end of the stream, so it must not run while the worker is parked
// with that stream open. Reading goes on after an error or a response, which lets items reveal
// anything sent after them.
Collected drain(NativeEventReceiver& rx) {
  Collected c;
  while (auto item = rx.recv()) {
    ++c.items;
    if (auto* e = std::get_if<sdk::EngineSessionError>(&*item)) {
      c.error = *e;
      // An error item holds no stream event, and the std::get below would throw on it.
      continue;
    }
    auto& event = std::get<sdk::GenerateStreamEvent>(*item);
    if (auto* step = std::get_if<sdk::GenerateStreamStepEvent>(&event)) {
      c.streamed.insert(c.streamed.end(), step->delta_tokens.begin(), step->delta_tokens.end());
    } else if (auto* response = std::get_if<sdk::GenerateResponse>(&event)) {
      c.response = *response;
    }
  }
  return c;
}

TEST(GenerationService, ConcurrentStreamsEachGetTheirOwnTokens) {
  auto service = start_service();
  constexpr int kStreams = 12;
  std::vector<GenerateRequest> requests;
  // The sizes differ so that streams leave the shared steps at different times: stream 0 has
  // prompt {1, 3} and 5 output tokens, stream 11 has prompt {1101, 80} and 5 + 4 * 11 = 49. A
  // token delivered to the wrong stream then shows up as a mismatch.
  for (int i = 0; i < kStreams; ++i)
    requests.push_back(request({static_cast<std::uint32_t>(100 * i + 1), static_cast<std::uint32_t>(7 * i + 3)},
                               static_cast<std::uint32_t>(5 + 4 * i)));
  // Both vectors have their final size before the threads start, and a thread writes its own index
  // alone, so no lock is needed. The checks wait until after the joins because a failed ASSERT
  // inside a thread's lambda would leave just that lambda.
  std::vector<Collected> results(kStreams);
  std::vector<std::string> failures(kStreams);
  std::vector<std::thread> threads;
  for (int i = 0; i < kStreams; ++i) {
    threads.emplace_back([&, i] {
      auto rx = service->start_stream(requests[i], {}, static_cast<std::uint64_t>(i + 1));
      if (!rx.ok()) {
        failures[i] = rx.error().message();
        return;
      }
      results[i] = drain(rx.value());
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kStreams; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(failures[i], "");
    ASSERT_TRUE(results[i].response.has_value());
    EXPECT_FALSE(results[i].error.has_value());
    const auto expected = reference_output(static_cast<std::uint64_t>(i + 1), requests[i]);
    EXPECT_EQ(results[i].response->output_tokens, expected);
    // The step deltas put together must equal the final response, so a lost, repeated or reordered
    // step is noticed even when the response itself is right.
    EXPECT_EQ(results[i].streamed, expected);
    EXPECT_EQ(results[i].response->request_id, static_cast<std::uint64_t>(i + 1));
  }
  // Every job is complete once the streams ended; the worker frees every block.
  auto free_blocks = service->execute<std::uint32_t>(
      [](EngineSession& s) -> sdk::SessionResult<std::uint32_t> { return s.core().kv_manager.available_blocks(); });
  ASSERT_TRUE(free_blocks.ok());
  EXPECT_EQ(free_blocks.value(), fresh_free_blocks(pack_session));  // every block is back
  EXPECT_EQ(service->state()->active_streams.load(), 0u);
  EXPECT_TRUE(service->shutdown().ok());
}

// With the scheduling debug switch the worker writes one line per tick that steps its streams,
// naming the sibling gate (none without an execution target), and no other scheduling line: what
// a step did is in the step reports its streams carry.
TEST(GenerationService, SchedulingDebugLinesNameTheTickGateOnly) {
  WorkerTuning tuning;
  tuning.sched_debug = true;
  ::testing::internal::CaptureStderr();
  {
    auto service = start_service(tuning, deterministic_session);
    auto rx = service->start_stream(request({5, 6}, 4), {}, 1);
    ASSERT_TRUE(rx.ok());
    const Collected got = drain(rx.value());
    EXPECT_TRUE(got.response.has_value());
    // Shutting down inside the captured part lets the lines written up to the worker's end fall
    // into the capture.
    EXPECT_TRUE(service->shutdown().ok());
  }
  const std::string err = ::testing::internal::GetCapturedStderr();
  std::size_t ticks = 0;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // rfind with position 0 tests for a prefix. Other output on stderr is skipped, while a line
    // with this prefix has to match the expected text in full.
    if (line.rfind("ZO_SCHED_DEBUG", 0) != 0) continue;
    EXPECT_EQ(line, "ZO_SCHED_DEBUG tick gate=None");
    ++ticks;
  }
  // Without this the test would also pass if no scheduling line had been written, since the loop
  // would then compare nothing.
  EXPECT_GT(ticks, 0u);
}

TEST(GenerationService, GenerateReturnsTheResponseOrTheDeadlineError) {
  auto service = start_service();
  const GenerateRequest r = request({5, 6, 7}, 20);
  auto response = service->generate(r, {}, 3, std::chrono::hours(1));
  ASSERT_TRUE(response.ok()) << response.error().message();
  EXPECT_EQ(response.value().output_tokens, reference_output(3, r));

  // A negative duration puts the deadline in the past, so the timeout is reached without waiting
  // and no event has been seen yet. That makes the count in both texts below a fixed 0.
  auto late = service->generate(r, {}, 4, std::chrono::steady_clock::duration(-std::chrono::seconds(1)));
  ASSERT_FALSE(late.ok());
  EXPECT_EQ(late.error().kind, Kind::DeadlineExceeded);
  EXPECT_EQ(late.error().message(),
            "generation request 4 did not complete within the configured deadline (0 stream event(s) observed)");
  EXPECT_EQ(late.error().debug_string(), "DeadlineExceeded { request_id: 4, observed_event_count: 0 }");
}

TEST(GenerationService, FailingRequestReachesOnlyItsCaller) {
  auto service = start_service();
  WatchedLease watch;
  auto first = service->start_stream(request({1, 2}, 40), watch.take(), 9);
  ASSERT_TRUE(first.ok());
  // The same id again is refused by the session; its admission is released at once.
  WatchedLease dup_watch;
  auto duplicate = service->start_stream(request({3}, 4), dup_watch.take(), 9);
  ASSERT_FALSE(duplicate.ok());
  EXPECT_EQ(duplicate.error().kind, Kind::Engine);
  // Repeats the refusal on a bare session to learn the engine's own text, then requires the
  // service to pass it on unchanged. The first submission is there just to occupy id 9.
  auto alone = pack_session();
  ASSERT_TRUE(alone.value().submit_generate_with_request_id(9, request({1}, 2)).ok());
  auto refused = alone.value().submit_generate_with_request_id(9, request({3}, 4));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(duplicate.error().message(), refused.error().message());
  EXPECT_TRUE(dup_watch.released());
  // The first stream is untouched and its lease goes when it ends.
  Collected c = drain(first.value());
  ASSERT_TRUE(c.response.has_value());
  EXPECT_EQ(c.response->output_tokens, reference_output(9, request({1, 2}, 40)));
  // Checked without waiting: the worker has to drop the lease before the consumer can see the end
  // of the stream. Moving the release behind the last item would make this fail now and then.
  EXPECT_TRUE(watch.released());
  auto after = service->generate(request({8}, 3), {}, 10, std::nullopt);
  EXPECT_TRUE(after.ok());
}

// Covers a client that leaves while its command is still in the queue. The worker is parked until
// the receiver is gone, so the open itself meets a stream without a consumer.
TEST(GenerationService, DroppedReceiverCancelsItsRequestAndFreesItsBlocks) {
  auto service = start_service();
  Blocker blocker = block_worker(*service);
  ASSERT_TRUE(blocker.started.recv().ok());
  WatchedLease watch;
  RawStream raw = raw_stream(request({1, 2, 3}, 300), 21, watch.take());
  ASSERT_TRUE(service->enqueue(std::move(raw.command)).ok());
  { NativeEventReceiver gone = std::move(raw.receiver); }  // the client goes before any event
  (void)blocker.release.send(1);
  ASSERT_TRUE(raw.ack.recv().ok());
  // The answer to the open may come before the request is cancelled, so the test waits for the job
  // count. The lease must be gone by the time that count reaches 0.
  spin_until([&] { return service->state()->pending_jobs.load() == 0; });
  EXPECT_TRUE(watch.released());
  auto check = service->execute<std::pair<int, std::uint32_t>>(
      [](EngineSession& s) -> sdk::SessionResult<std::pair<int, std::uint32_t>> {
        // The value -1 stands for a session that does not know the id, so a missing report fails
        // the comparison instead of reading an empty optional. State and free blocks are read in
        // one job and so describe the same moment.
        auto report = s.request_report(21);
        return std::pair{report ? static_cast<int>(report->state) : -1, s.core().kv_manager.available_blocks()};
      });
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check.value().first, static_cast<int>(sdk::SessionRequestState::Cancelled));
  EXPECT_EQ(check.value().second, fresh_free_blocks(pack_session));
  EXPECT_EQ(service->state()->active_streams.load(), 0u);
}

TEST(GenerationService, ClientLeavingMidStreamFreesBlocksOnAnIdleWorker) {
  auto service = start_service();
  WatchedLease watch;
  // The budget of 4000 is what keeps the request running when its receiver goes. If it could
  // finish first, the report below would say Finished and not Cancelled.
  RawStream raw = raw_stream(request({1, 2, 3}, 4000), 22, watch.take());
  ASSERT_TRUE(service->enqueue(std::move(raw.command)).ok());
  ASSERT_TRUE(raw.ack.recv().ok());
  // The first item is the request event, so three items include at least two from after the
  // request was opened, and the request has been through the engine by then.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(raw.receiver.recv());  // running, with blocks allocated
  { NativeEventReceiver gone = std::move(raw.receiver); }
  // The loop reads a counter and sends no command, so the worker has to notice the lost consumer
  // by itself. A command sent here could wake it and hide a worker that sleeps with the request
  // still open.
  spin_until([&] { return service->state()->pending_jobs.load() == 0; });
  EXPECT_TRUE(watch.released());
  // Cancelled between two steps, the request ends at once and its blocks are free.
  auto check = service->execute<std::pair<int, std::uint32_t>>(
      [](EngineSession& s) -> sdk::SessionResult<std::pair<int, std::uint32_t>> {
        auto report = s.request_report(22);
        return std::pair{report ? static_cast<int>(report->state) : -1, s.core().kv_manager.available_blocks()};
      });
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check.value().first, static_cast<int>(sdk::SessionRequestState::Cancelled));
  EXPECT_EQ(check.value().second, fresh_free_blocks(pack_session));
}

TEST(GenerationService, GenerateWhoseClientLeftIsCancelledAndFreesItsBlocks) {
  auto service = start_service();
  WatchedLease watch;
  auto gone = std::make_shared<std::atomic<bool>>(false);
  // generate blocks its caller, hence the second thread. The future comes after the objects the
  // lambda refers to and is destroyed before them; the destructor of a future from std::async
  // waits for the thread, so those references stay valid.
  auto result = std::async(std::launch::async, [&] {
    return service->generate(request({1, 2, 3}, 4000), watch.take(), 23, std::nullopt, gone);
  });
  // Running, with blocks allocated: then the HTTP client goes away.
  spin_until([&] { return service->state()->active_streams.load() == 1; });
  gone->store(true);
  ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  auto r = result.get();
  ASSERT_FALSE(r.ok());
  // A departed client has a kind of its own, distinct from a missed deadline, although both end
  // generate before there is a response.
  EXPECT_EQ(r.error().kind, Kind::ClientGone);
  EXPECT_EQ(r.error().debug_string(), "ClientGone");
  spin_until([&] { return service->state()->pending_jobs.load() == 0; });
  EXPECT_TRUE(watch.released());
  auto check = service->execute<std::pair<int, std::uint32_t>>(
      [](EngineSession& s) -> sdk::SessionResult<std::pair<int, std::uint32_t>> {
        auto report = s.request_report(23);
        return std::pair{report ? static_cast<int>(report->state) : -1, s.core().kv_manager.available_blocks()};
      });
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check.value().first, static_cast<int>(sdk::SessionRequestState::Cancelled));
  EXPECT_EQ(check.value().second, fresh_free_blocks(pack_session));
  // A flag that stays down changes nothing.
  auto kept = std::make_shared<std::atomic<bool>>(false);
  const GenerateRequest r2 = request({5, 6}, 6);
  auto whole = service->generate(r2, {}, 24, std::nullopt, kept);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole.value().output_tokens, reference_output(24, r2));
}

// Nothing is read from the stream until its job is over, so the channel fills and the worker has
// to keep further events itself until its bound is passed. The budget of 1000 tokens is larger
// than the 512 items the channel holds.
TEST(GenerationService, SlowConsumerIsFailedAfterTheBoundedBacklog) {
  auto service = start_service({}, deterministic_session);
  std::vector<GenerationPressureEvent> events;
  std::mutex mu;
  // This event is raised on the worker thread, so the vector needs the lock. The callback is set
  // before the stream starts, since an earlier overflow would go unrecorded.
  service->state()->pressure_callback.set([&](GenerationPressureEvent e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  });
  auto rx = service->start_stream(request({1}, 1000), {}, 5);
  ASSERT_TRUE(rx.ok());
  spin_until([&] { return service->state()->pending_jobs.load() == 0; });
  Collected c = drain(rx.value());
  // The channel's 512 items (request event + 511 steps), then the error; the backlog is dropped.
  EXPECT_EQ(c.items, kStreamChannelCapacity + 1);
  ASSERT_TRUE(c.error.has_value());
  EXPECT_EQ(
      c.error->message(),
      sdk::EngineSessionError::report_invariant(5, "stream consumer exceeded the bounded worker backlog").message());
  auto expected = reference_output(5, request({1}, 1000), deterministic_session);
  // The stream broke off, so what arrived can match just the beginning of the full output. The
  // reference is cut to the same length before the two are compared.
  expected.resize(c.streamed.size());
  EXPECT_EQ(c.streamed, expected);
  // Guards the prefix comparison against passing on a nearly empty stream: 512 - 2 = 510 tokens
  // must have come through. One of the two items allowed for is the request event.
  EXPECT_GE(c.streamed.size(), kStreamChannelCapacity - 2);
  // The events thrown away with the backlog must be taken off the counter as well. Otherwise the
  // count would stay too high for the rest of the service's life.
  EXPECT_EQ(service->state()->buffered_stream_events.load(), 0u);
  std::lock_guard lock(mu);
  // Comparing the whole vector also shows that the overflow is reported once, not once per event
  // that no longer fits.
  EXPECT_EQ(events, std::vector<GenerationPressureEvent>{GenerationPressureEvent::StreamBacklogOverflow});
}

TEST(GenerationService, QueueRefusesTheCommandThatFinds256Waiting) {
  auto service = start_service();
  int saturations = 0;
  service->state()->pressure_callback.set([&](GenerationPressureEvent e) {
    if (e == GenerationPressureEvent::QueueSaturated) ++saturations;  // called on this thread
  });
  Blocker blocker = block_worker(*service);
  // The job has left the queue when this returns and does not count towards the limit. Without the
  // wait the loop below could find one place fewer.
  ASSERT_TRUE(blocker.started.recv().ok());
  std::vector<base::OneshotReceiver<bool>> replies;
  // These commands find 0 to 255 others waiting and are accepted. The next one finds 256 and is
  // the first to be refused.
  for (int i = 0; i < 256; ++i) {
    auto [tx, rx] = base::oneshot<bool>();
    ASSERT_TRUE(service->enqueue(HasActiveStepwiseCommand{std::move(tx)}).ok()) << i;
    replies.push_back(std::move(rx));
  }
  auto [tx, rx] = base::oneshot<bool>();
  auto refused = service->enqueue(HasActiveStepwiseCommand{std::move(tx)});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, Kind::Saturated);
  EXPECT_EQ(refused.error().message(), "native generation command queue is saturated");
  EXPECT_EQ(rx.recv().error(), base::RecvError::kClosed);  // the refused command was dropped
  // A refused command must leave the count as it was; otherwise each refusal would take a place
  // away for good.
  EXPECT_EQ(service->state()->queued_commands.load(), 256u);
  EXPECT_EQ(saturations, 1);
  (void)blocker.release.send(1);
  EXPECT_EQ(replies.front().recv().value(), false);
  EXPECT_TRUE(service->has_active_stepwise().ok());  // room again once the worker began one
  // Starts at 1 because the first reply was already received above, and a oneshot delivers one
  // value.
  for (std::size_t i = 1; i < replies.size(); ++i) EXPECT_TRUE(replies[i].recv().ok());
}

TEST(GenerationService, StepwiseSubmitStepSnapshotAndCancel) {
  auto service = start_service();
  // Filled on the worker thread without a lock. That is allowed because the test reads the vector
  // after shutdown has returned, when the worker adds nothing more.
  std::vector<std::uint64_t> ended;
  service->state()->stepwise_terminal_callback.set([&](std::uint64_t id) { ended.push_back(id); });  // worker thread
  WatchedLease watch;
  auto submitted = service->submit_stepwise(request({4, 5}, 3), watch.take(), 30);
  ASSERT_TRUE(submitted.ok());
  EXPECT_EQ(submitted.value().request_id, 30u);
  EXPECT_EQ(service->has_active_stepwise().value(), true);
  // Step until the request ends; the sweep after the step releases it.
  for (int i = 0; i < 20 && !watch.released(); ++i) ASSERT_TRUE(service->advance().ok());
  EXPECT_TRUE(watch.released());
  // The session still knows a finished request after its lease is gone, so its report and tokens
  // can be read. A rebuilt session would not know it.
  auto snapshot = service->snapshot_stepwise(30);
  ASSERT_TRUE(snapshot.ok());
  EXPECT_EQ(snapshot.value().state, sdk::SessionRequestState::Finished);
  EXPECT_EQ(snapshot.value().output_tokens, reference_output(30, request({4, 5}, 3)));

  auto second = service->submit_stepwise(request({6}, 50), {}, 31);
  ASSERT_TRUE(second.ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(service->advance().ok());  // it holds KV blocks now
  auto cancelled = service->cancel_stepwise(31);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_EQ(cancelled.value().state, sdk::SessionRequestState::Cancelled);
  // Cancelling keeps the tokens produced so far. The budget of 50 makes sure that the three
  // advances above do not finish the request.
  EXPECT_FALSE(cancelled.value().output_tokens.empty());
  auto free_blocks = service->execute<std::uint32_t>(
      [](EngineSession& s) -> sdk::SessionResult<std::uint32_t> { return s.core().kv_manager.available_blocks(); });
  EXPECT_EQ(free_blocks.value(), fresh_free_blocks(pack_session));
  EXPECT_EQ(service->has_active_stepwise().value(), false);
  // Cancelling a finished request returns its final report.
  EXPECT_EQ(service->cancel_stepwise(30).value().state, sdk::SessionRequestState::Finished);

  // The unary plus turns each lambda into a plain function pointer. Two lambdas have different
  // types, and the list needs one common type to iterate over.
  for (auto* op : {+[](NativeGenerationService& s) { return s.snapshot_stepwise(99); },
                   +[](NativeGenerationService& s) { return s.cancel_stepwise(99); }}) {
    auto missing = op(*service);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message(),
              sdk::EngineSessionError::report_invariant(99, "request missing from preview session state").message());
  }
  ASSERT_TRUE(service->shutdown().ok());
  // One entry per request, in the order they ended, whether by finishing or by being cancelled.
  // The second cancel of 30 and the calls for the unknown id 99 must add nothing.
  EXPECT_EQ(ended, (std::vector<std::uint64_t>{30, 31}));
  EXPECT_EQ(service->state()->pending_jobs.load(), 0u);
}

TEST(GenerationService, ShutdownEndsOpenStreamsAndLaterCallsAreUnavailable) {
  auto service = start_service({}, deterministic_session);
  Blocker first = block_worker(*service);
  ASSERT_TRUE(first.started.recv().ok());
  RawStream raw = raw_stream(request({1, 2}, 500), 40);
  ASSERT_TRUE(service->enqueue(std::move(raw.command)).ok());
  // Parking the worker a second time keeps the stream open and short of its 500 tokens while the
  // shutdown arrives. With one blocker alone the stream might finish before the queue is closed.
  Blocker second = block_worker(*service);  // runs right after the stream is opened
  (void)first.release.send(1);
  ASSERT_TRUE(second.started.recv().ok());
  ASSERT_TRUE(raw.ack.recv().value() == std::nullopt);
  // Needs a thread of its own because the worker is still parked, and this thread has to go on and
  // release it.
  std::thread stopper([&] { EXPECT_TRUE(service->shutdown().ok()); });
  // Wait until the queue is closed: a command then finds the worker unavailable.
  while (true) {
    auto [tx, rx] = base::oneshot<bool>();
    auto r = service->enqueue(HasActiveStepwiseCommand{std::move(tx)});
    // Saturated means that the probes accepted so far have filled the queue, so the loop tries
    // again. Any other refusal ends it and has to be Unavailable.
    if (!r.ok() && r.error().kind != Kind::Saturated) {
      EXPECT_EQ(r.error().kind, Kind::Unavailable);
      break;
    }
    std::this_thread::yield();
  }
  (void)second.release.send(1);
  stopper.join();
  Collected c = drain(raw.receiver);
  EXPECT_FALSE(c.response.has_value());
  ASSERT_TRUE(c.error.has_value());
  EXPECT_EQ(c.error->kind, sdk::EngineSessionError::Kind::RequestReportInvariantViolation);
  // The test compares the end of the text, which states the reason. The stream has to finish with
  // an explicit error, so its consumer can tell a shutdown from a completed response.
  EXPECT_TRUE(c.error->message().ends_with("violated session report invariants: native generation worker shut down"))
      << c.error->message();
  EXPECT_FALSE(service->state()->ready.load());
  EXPECT_TRUE(service->shutdown().ok());  // a second shutdown returns at once
  EXPECT_EQ(service->generate(request({1}, 2), {}, 41, std::nullopt).error().kind, Kind::Unavailable);
}

// Callers whose commands still wait in the queue when the service shuts down each get an
// answer (Unavailable) instead of waiting forever, and every admission they sent is released.
TEST(GenerationService, ShutdownAnswersEveryCallerStillInTheQueue) {
  auto service = start_service({}, deterministic_session);
  Blocker blocker = block_worker(*service);
  ASSERT_TRUE(blocker.started.recv().ok());
  WatchedLease stream_lease, submit_lease;
  std::vector<std::future<std::optional<Kind>>> callers;
  // Runs one service call on its own thread and reduces the outcome to an error kind. Success
  // becomes an empty optional, so a command that was executed after all fails the comparison with
  // Unavailable just as a wrong error does. The callable is copied into the task because the
  // parameter ends with this call.
  auto call = [&](auto op) {
    callers.push_back(std::async(std::launch::async, [op]() -> std::optional<Kind> {
      auto r = op();
      if (r.ok()) return std::nullopt;
      return r.error().kind;
    }));
  };
  call([&] { return service->start_stream(request({1}, 4), stream_lease.take(), 70); });
  call([&] { return service->generate(request({2}, 4), {}, 71, std::nullopt); });
  call([&] { return service->submit_stepwise(request({3}, 4), submit_lease.take(), 72); });
  call([&] { return service->snapshot_stepwise(72); });
  call([&] { return service->cancel_stepwise(72); });
  call([&] { return service->advance(); });
  call([&] { return service->has_active_stepwise(); });
  call([&] { return service->execute<int>([](EngineSession&) -> sdk::SessionResult<int> { return 1; }); });
  // Waits until the commands of the eight callers are in the queue; the parked job has started and
  // is not counted. A caller arriving after the close would be refused at the door and would not
  // test what happens to waiting commands.
  spin_until([&] { return service->state()->queued_commands.load() == callers.size(); });
  std::thread stopper([&] { EXPECT_TRUE(service->shutdown().ok()); });
  // Wait until the queue is closed (the probes may meet a full queue first), then let the
  // worker go on: it finds the queue closed and leaves without running what waits in it.
  while (true) {
    auto [tx, rx] = base::oneshot<bool>();
    auto probe = service->enqueue(HasActiveStepwiseCommand{std::move(tx)});
    if (!probe.ok() && probe.error().kind == Kind::Unavailable) break;
    std::this_thread::yield();
  }
  (void)blocker.release.send(1);
  stopper.join();
  for (std::size_t i = 0; i < callers.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(callers[i].wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(callers[i].get(), std::optional<Kind>(Kind::Unavailable));
  }
  EXPECT_TRUE(stream_lease.released());
  EXPECT_TRUE(submit_lease.released());
  EXPECT_EQ(service->state()->pending_jobs.load(), 0u);
  // Includes the probes that got in before the queue closed. Commands dropped unrun must be
  // counted off like those that ran.
  EXPECT_EQ(service->state()->queued_commands.load(), 0u);
}

// A stream opened on a worker whose session is a delegated backend's: no engine step ever
// includes it, so it ends with an error after its request event instead of leaving the worker
// spinning and its consumer waiting forever; its job and admission are released.
TEST(GenerationService, DelegatedStreamOnTheWorkerFailsAfterItsRequestEvent) {
  sdk::testing::FakeServer upstream(
      {sdk::testing::sse_response("data: {\"content\":\"a\"}\n\ndata: {\"content\":\"b\",\"stop\":true}\n\n")});
  sdk::EngineSessionConfig config;
  config.selected_backend = sdk::SelectedBackend::LlamaCpp;
  config.support_tier = sdk::SupportTier::LlamaCpp;
  config.resolution_policy = sdk::ResolutionPolicy::AllowLlamaCpp;
  config.fallback_reason = "llama.cpp backend explicitly requested";
  config.llama_backend = sdk::LlamaCppServerConfig{upstream.url(), {}};
  // The configuration is captured by value, so the factory stays usable however long the service
  // keeps it. FakeServer plays the backend and must outlive the service, which its earlier
  // declaration ensures.
  auto service = start_service({}, [config] { return EngineSession::create(config); });
  WatchedLease watch;
  GenerateRequest r = request({}, 4);
  r.input_text = "p";
  auto rx = service->start_stream(std::move(r), watch.take(), 80);
  ASSERT_TRUE(rx.ok()) << rx.error().message();
  // Taken separately so that the items drained afterwards are what followed the request event. One
  // remaining item, the error, shows that no step and no response came in between.
  auto first = rx.value().recv();
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(std::holds_alternative<sdk::GenerateStreamEvent>(*first));
  EXPECT_TRUE(std::holds_alternative<sdk::GenerateStreamRequestEvent>(std::get<sdk::GenerateStreamEvent>(*first)));
  Collected rest = drain(rx.value());
  ASSERT_TRUE(rest.error.has_value());
  EXPECT_EQ(rest.error->message(),
            sdk::EngineSessionError::report_invariant(80, "externally stepped advancement requires a native MLX stream")
                .message());
  EXPECT_EQ(rest.items, 1u);
  EXPECT_TRUE(watch.released());
  // The consumer can hold the error while the worker is still removing the stream, so this counter
  // is waited for and not read at once.
  spin_until([&] { return service->state()->active_streams.load() == 0; });
  EXPECT_EQ(service->state()->pending_jobs.load(), 0u);
  ASSERT_TRUE(service->shutdown().ok());
}

// The model-free runner, paced, whose output breaks the engine's contract once `fail` is
// raised, so that the engine's step fails as a whole.
class FailingRunner final : public core::ExecutionRunner {
 public:
  explicit FailingRunner(std::shared_ptr<std::atomic<bool>> fail) : fail_(std::move(fail)) {}
  std::string debug_description() const override { return "FailingRunner"; }
  core::RunnerOutput run(core::RunnerInput input) override {
    // The pace keeps long requests running while the test acts: 4000 tokens at one per step and 2
    // ms per step last at least 8 seconds. It also gives the test time to read one stream before
    // the other's 512-item channel fills up.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    core::RunnerOutput out = inner_.run(std::move(input));
    // Adds an output for an id that none of the submitted requests has. The engine then rejects
    // the step as a whole instead of failing a single request.
    if (fail_->load()) out.logits_outputs.push_back(core::LogitsOutput{core::RequestId{999999}, {1.0f}});
    return out;
  }
  base::Result<std::vector<float>> embed(const std::vector<std::uint32_t>& t, core::EmbeddingPooling p,
                                         bool n) override {
    return inner_.embed(t, p, n);
  }
  base::Result<std::vector<std::vector<float>>> embed_batch(const std::vector<std::vector<std::uint32_t>>& s,
                                                            core::EmbeddingPooling p, bool n) override {
    return inner_.embed_batch(s, p, n);
  }
  base::Result<core::EmbeddingMatrix> embed_batch_flat(const std::vector<std::vector<std::uint32_t>>& s,
                                                       core::EmbeddingPooling p, bool n) override {
    return inner_.embed_batch_flat(s, p, n);
  }
  void release_request_state(core::RequestId id) override { inner_.release_request_state(id); }

 private:
  // Raised on the test thread and read by run on the worker, hence atomic. Shared ownership keeps
  // it alive for whichever side ends last.
  std::shared_ptr<std::atomic<bool>> fail_;
  core::DeterministicRunner inner_;
};

// A failed shared step ends every open stream with "shared native generation step failed" and
// cancels every stepwise request; all their jobs complete and their admissions are released,
// and the worker goes on serving.
TEST(GenerationService, FailedSharedStepEndsEveryStreamAndStepwiseRequest) {
  auto fail = std::make_shared<std::atomic<bool>>(false);
  auto service = start_service({}, [fail]() -> sdk::SessionResult<EngineSession> {
    auto session = deterministic_session();
    // Replaced before the session is handed to the worker, so no step has run on the original
    // runner.
    if (session.ok()) session.value().core().runner = std::make_unique<FailingRunner>(fail);
    return session;
  });
  WatchedLease first_lease, second_lease, stepwise_lease;
  auto first = service->start_stream(request({1, 2}, 4000), first_lease.take(), 90);
  auto second = service->start_stream(request({3}, 4000), second_lease.take(), 91);
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(second.ok());
  ASSERT_TRUE(service->submit_stepwise(request({4}, 4000), stepwise_lease.take(), 92).ok());
  // Both streams are stepping before the engine's steps start to fail.
  for (NativeEventReceiver* rx : {&first.value(), &second.value()}) {
    // Two items are the request event and what follows it, so a stream has moved past its opening.
    // Otherwise the failure might meet a stream that had not joined the shared steps yet.
    for (int i = 0; i < 2; ++i) {
      auto item = rx->recv();
      ASSERT_TRUE(item.has_value());
      ASSERT_TRUE(std::holds_alternative<sdk::GenerateStreamEvent>(*item));
    }
  }
  fail->store(true);
  // Steps produced before the failure may still be waiting and are drained without being checked.
  // Each stream's error must carry its own id, although one common failure caused both.
  for (auto [rx, id] : {std::pair{&first.value(), 90u}, std::pair{&second.value(), 91u}}) {
    SCOPED_TRACE(id);
    Collected rest = drain(*rx);
    EXPECT_FALSE(rest.response.has_value());
    ASSERT_TRUE(rest.error.has_value());
    EXPECT_EQ(rest.error->message(),
              sdk::EngineSessionError::report_invariant(id, "shared native generation step failed").message());
  }
  spin_until([&] { return service->state()->pending_jobs.load() == 0; });
  EXPECT_TRUE(first_lease.released());
  EXPECT_TRUE(second_lease.released());
  EXPECT_TRUE(stepwise_lease.released());
  EXPECT_EQ(service->has_active_stepwise().value(), false);
  EXPECT_EQ(service->state()->active_streams.load(), 0u);
  // Lowering the flag lets the engine's steps succeed again. The request after it runs on the same
  // worker, which shows that a failed step does not retire it as a thrown exception would.
  fail->store(false);
  auto after = service->generate(request({5}, 3), {}, 93, std::nullopt);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after.value().output_tokens.size(), 3u);
}

TEST(GenerationService, FatalErrorRetiresOnlyThatWorker) {
  auto service = start_service({}, deterministic_session);
  auto other = start_service({}, deterministic_session);
  RawStream raw = raw_stream(request({1}, 600), 50);
  Blocker blocker = block_worker(*service);
  ASSERT_TRUE(blocker.started.recv().ok());
  // Queued ahead of the throwing job, so the stream is opened first and is still running when the
  // worker dies. execute runs on a separate thread because it waits for its result.
  ASSERT_TRUE(service->enqueue(std::move(raw.command)).ok());
  auto thrown = std::thread([&] {
    auto r = service->execute<int>([](EngineSession&) -> sdk::SessionResult<int> { throw std::runtime_error("boom"); });
    EXPECT_EQ(r.error().kind, Kind::Unavailable);
  });
  // The two commands are the stream and the throwing job. Releasing the blocker earlier would let
  // the stream run on for an unknown time before the exception.
  spin_until([&] { return service->state()->queued_commands.load() == 2; });
  (void)blocker.release.send(1);
  thrown.join();
  Collected c = drain(raw.receiver);
  ASSERT_TRUE(c.error.has_value());
  // A worker that dies sends no last item. The receiver makes this error itself when the channel
  // closes without a response, which is how the consumer still learns of the end.
  EXPECT_EQ(c.error->kind, sdk::EngineSessionError::Kind::StreamEndedWithoutResponse);
  EXPECT_EQ(service->has_active_stepwise().error().kind, Kind::Unavailable);
  // Shutdown reports the failed worker instead of success, in contrast to a second shutdown after
  // an orderly one, which succeeds.
  EXPECT_EQ(service->shutdown().error().kind, Kind::Unavailable);
  EXPECT_FALSE(service->state()->ready.load());
  EXPECT_TRUE(other->generate(request({2}, 3), {}, 1, std::nullopt).ok());
}

// The retiring worker's error record carries the failure's text and, once the worker has
// recorded a step, that step's id and KV usage; nothing else follows the text, also when the
// failure carries the file and line it was raised at.
TEST(GenerationService, FatalErrorRecordNamesTheTextAndTheLastStep) {
  struct Case {
    const char* name;
    bool step_first;
    // Matched against what follows the panic field up to the end of the line. The anchors at both
    // ends make the match fail if a file name, a line number or another field is added.
    std::string tail_pattern;
  };
  const std::vector<Case> cases = {
      {"before any step", false, "^boom$"},
      {"after a step", true, "^boom step_id=[0-9]+ kv_usage_blocks=[0-9]+$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::FILE* sink = std::tmpfile();
    ASSERT_NE(sink, nullptr);
    base::install_logging(base::LogFilter::parse("error").value(),
                          base::LogOptions{sink, base::LogColor::kNever, true});
    {
      // The service lives in an inner scope and is gone before logging is shut down, so the worker
      // still has the sink when it writes its record.
      auto service = start_service({}, deterministic_session);
      if (c.step_first) ASSERT_TRUE(service->generate(request({2}, 3), {}, 1, std::nullopt).ok());
      auto r = service->execute<int>([](EngineSession&) -> sdk::SessionResult<int> { ZO_FATAL_TEXT("boom"); });
      EXPECT_EQ(r.error().kind, Kind::Unavailable);
      spin_until([&] { return !service->state()->ready.load(); });
    }
    base::shutdown_logging();
    std::fflush(sink);
    // Going back to the start is needed to read what was written through the same stream. C also
    // requires a flush or a change of position between writing and reading.
    std::rewind(sink);
    std::string text;
    for (int ch; (ch = std::fgetc(sink)) != EOF;) text.push_back(static_cast<char>(ch));
    std::fclose(sink);
    std::size_t records = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.find("native generation worker panicked; this model's worker is retiring") == std::string::npos)
        continue;
      ++records;
      const std::size_t at = line.find(" panic=");
      ASSERT_NE(at, std::string::npos) << line;
      // 7 is the length of the searched text, a space, five letters and an equals sign, so the
      // rest starts right after it: a line ending in panic=boom leaves boom.
      EXPECT_TRUE(std::regex_search(line.substr(at + 7), std::regex(c.tail_pattern))) << line;
    }
    // Lines without the retirement message are skipped, so the count proves both that a record was
    // found and that the failure was recorded once.
    EXPECT_EQ(records, 1u) << text;
  }
}

TEST(GenerationService, SpawnReportsTheFactoryError) {
  auto started = NativeGenerationService::spawn_with_recycle_threshold(
      []() -> sdk::SessionResult<EngineSession> {
        return base::err(sdk::EngineSessionError::not_supported_yet("no model"));
      },
      WorkerTuning{});
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().kind, GenerationServiceStartError::Kind::Engine);
  // The start hands the factory's error on with its text unchanged, so whoever starts a service
  // learns why the session could not be built.
  EXPECT_EQ(started.error().message(), sdk::EngineSessionError::not_supported_yet("no model").message());
  // Both configuration-based starts build the session the same way (a native configuration
  // without a model directory is refused by the session build itself).
  auto plain = NativeGenerationService::spawn(sdk::EngineSessionConfig{}, WorkerTuning{});
  auto replacement = NativeGenerationService::spawn_replacement(sdk::EngineSessionConfig{}, WorkerTuning{});
  ASSERT_FALSE(plain.ok());
  ASSERT_FALSE(replacement.ok());
  EXPECT_EQ(plain.error().kind, GenerationServiceStartError::Kind::Engine);
  // The two are compared with each other and not with a fixed text, so the wording of the refusal
  // may change without touching this test.
  EXPECT_EQ(replacement.error().debug_string(), plain.error().debug_string());
}

// Builds the receiver by hand, with no service, so that it alone decides how the stream ends. One
// item goes into the channel, one into the detached list, and the sender is then closed without a
// response or an error.
TEST(NativeEventReceiverTest, EndsWithOneErrorWhenNoTerminalItemArrived) {
  auto [tx, rx] = base::bounded_channel<StreamItem>(4);
  auto detached = std::make_shared<DetachedEvents>();
  NativeEventReceiver receiver(8, std::move(rx), detached, std::make_shared<std::atomic<bool>>(false));
  ASSERT_TRUE(tx.try_send(StreamItem{sdk::GenerateStreamEvent{sdk::GenerateStreamStepEvent{}}}).ok());
  {
    // The lock is confined to this block and is free again before the receiver reads the list.
    base::MutexLock lock(detached->mu);
    detached->items.push_back(StreamItem{sdk::GenerateStreamEvent{sdk::GenerateStreamStepEvent{}}});
  }
  { auto closing = std::move(tx); }
  ASSERT_TRUE(receiver.recv().has_value());
  ASSERT_TRUE(receiver.recv().has_value());  // the detached item comes after the channel's
  // Both items are used up and no terminal one was among them, so the receiver supplies an error
  // of its own, naming id 8 and the 2 events it delivered. The next recv reports the end, so the
  // error appears once.
  auto end = receiver.recv();
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(std::get<sdk::EngineSessionError>(*end).message(),
            sdk::EngineSessionError::stream_ended_without_response(8, 2).message());
  EXPECT_FALSE(receiver.recv().has_value());
  // The error the receiver made up is not counted: the number stays at the two events that were
  // sent.
  EXPECT_EQ(receiver.observed_event_count(), 2u);
}

}  // namespace
}  // namespace zo::server::generation

namespace zo::server::generation {
namespace {

TEST(GenerationService, RebuildsTheSessionAtIdleAfterTheConfiguredSteppingTicks) {
  // Counts how often the factory runs. It is shared because the factory keeps a copy of the
  // pointer inside the service, and atomic because the worker rebuilds on its own thread while the
  // test reads.
  auto builds = std::make_shared<std::atomic<int>>(0);
  WorkerTuning tuning;
  tuning.recycle_after_ticks = 1;
  auto started = NativeGenerationService::spawn_with_recycle_threshold(
      [builds] {
        builds->fetch_add(1);
        return deterministic_session();
      },
      tuning);
  ASSERT_TRUE(started.ok());
  auto service = std::move(started).value().first;
  // Spawning has already built the first session when it returns, so the count starts at 1 and a
  // rebuild is seen as 2.
  EXPECT_EQ(builds->load(), 1);
  // Only stepping ticks count: plain commands never trigger a rebuild.
  ASSERT_TRUE(service->has_active_stepwise().ok());
  ASSERT_TRUE(service->has_active_stepwise().ok());
  EXPECT_EQ(builds->load(), 1);
  // Four output tokens need at least one tick that steps, which reaches the threshold of 1. No
  // rebuild may cut the request short, so it has to succeed.
  ASSERT_TRUE(service->generate(request({3}, 4), {}, 1, std::nullopt).ok());
  spin_until([&] { return builds->load() == 2; });  // at the next idle moment
  // The new session knows nothing of the old requests.
  auto report = service->snapshot_stepwise(1);
  ASSERT_FALSE(report.ok());
  // The old session would have answered with the report of finished request 1, as
  // StepwiseSubmitStepSnapshotAndCancel shows for its own finished request. The engine's error
  // proves that the worker now uses the new session and has not just built it.
  EXPECT_EQ(report.error().kind, Kind::Engine);
}

}  // namespace
}  // namespace zo::server::generation
