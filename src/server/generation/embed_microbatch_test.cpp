// The embedding micro-batcher and bulk job over a real generation worker whose session embeds
// through a scripted runner: groups in key order, every item answered with its own vector, the
// per-item fallback of a failed or inconsistent batch, the errors of a backend that cannot embed
// and of a worker that is gone, and long batches run in slices.
#include "server/generation/embed_microbatch.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "base/oneshot.h"
#include "core/engine/deterministic.h"
#include "core/engine/engine_core.h"
#include "sdk/generate.h"

namespace zo::server::generation {
namespace {

using core::EmbeddingPooling;
using Tokens = std::vector<std::uint32_t>;

// What the runner does with a batched call, and what it saw.
struct RunnerScript {
  enum class Batch { Rows, FewerRows, Fails, ShortData };
  Batch batch = Batch::Rows;
  std::mutex mu;
  std::vector<std::tuple<EmbeddingPooling, bool, std::size_t>> batch_calls;  // pooling, normalize, sequences
  std::size_t single_calls = 0;
  std::size_t batched_sequences = 0;         // sequences across all batched calls
  std::chrono::milliseconds batch_pause{0};  // each batched call takes at least this long
};

// A sequence becomes {length, first id, last id, pooling, normalize}; a sequence that starts
// with 666 cannot be embedded even alone.
class ScriptedRunner final : public core::ExecutionRunner {
 public:
  explicit ScriptedRunner(std::shared_ptr<RunnerScript> script) : script_(std::move(script)) {}
  std::string debug_description() const override { return "ScriptedRunner"; }
  core::RunnerOutput run(core::RunnerInput input) override { return inner_.run(std::move(input)); }
  base::Result<std::vector<float>> embed(const Tokens& t, EmbeddingPooling p, bool n) override {
    {
      std::lock_guard lock(script_->mu);
      ++script_->single_calls;
    }
    if (t.front() == 666) return base::err(std::string("sequence 666 cannot be embedded"));
    return row(t, p, n);
  }
  base::Result<std::vector<std::vector<float>>> embed_batch(const std::vector<Tokens>&, EmbeddingPooling,
                                                            bool) override {
    return base::err(std::string("unused"));
  }
  base::Result<core::EmbeddingMatrix> embed_batch_flat(const std::vector<Tokens>& s, EmbeddingPooling p,
                                                       bool n) override {
    {
      std::lock_guard lock(script_->mu);
      script_->batch_calls.emplace_back(p, n, s.size());
    }
    std::this_thread::sleep_for(script_->batch_pause);
    {
      std::lock_guard lock(script_->mu);
      script_->batched_sequences += s.size();
    }
    if (script_->batch == RunnerScript::Batch::Fails) return base::err(std::string("batch broke"));
    core::EmbeddingMatrix m;
    for (const Tokens& t : s) {
      const std::vector<float> r = row(t, p, n);
      m.data.insert(m.data.end(), r.begin(), r.end());
    }
    m.rows = s.size();
    m.dim = 5;
    if (script_->batch == RunnerScript::Batch::FewerRows) {
      m.rows -= 1;
      m.data.resize(m.rows * m.dim);
    }
    if (script_->batch == RunnerScript::Batch::ShortData) m.data.resize(m.data.size() - 1);
    return m;
  }
  void release_request_state(core::RequestId id) override { inner_.release_request_state(id); }

  static std::vector<float> row(const Tokens& t, EmbeddingPooling p, bool n) {
    return {static_cast<float>(t.size()), static_cast<float>(t.front()), static_cast<float>(t.back()),
            static_cast<float>(static_cast<int>(p)), n ? 1.0f : 0.0f};
  }

 private:
  std::shared_ptr<RunnerScript> script_;
  core::DeterministicRunner inner_;
};

// A generation worker whose session embeds through `script`, or cannot embed at all (no runner,
// as a delegated backend).
std::shared_ptr<NativeGenerationService> spawn_service(std::shared_ptr<RunnerScript> script, bool can_embed = true) {
  SessionFactory factory = [script, can_embed]() -> sdk::SessionResult<sdk::EngineSession> {
    sdk::EngineSessionConfig config;
    config.kv_config.block_size_tokens = 16;
    config.kv_config.total_blocks = 64;
    auto session = sdk::EngineSession::from_validated_config_and_core(
        config, std::make_unique<core::EngineCore>(core::KvManagerConfig{16, 64, 0}));
    if (session.ok()) {
      if (can_embed) {
        session.value().core().runner = std::make_unique<ScriptedRunner>(script);
      } else {
        session.value().core().runner = nullptr;
      }
    }
    return session;
  };
  auto started = NativeGenerationService::spawn_with_recycle_threshold(factory, WorkerTuning{});
  if (!started.ok()) throw std::runtime_error(started.error().message());
  return std::move(started).value().first;
}

// Queue items for these sequences and keys, as the batcher's thread holds them (no caller
// waits on the replies; the permits hold nothing).
std::vector<EmbeddingBatchItem> batch_items(const std::vector<Tokens>& tokens,
                                            const std::vector<EmbeddingBatchKey>& keys) {
  std::vector<EmbeddingBatchItem> items;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    items.push_back(
        {tokens[i], AdmissionPermit{}, base::oneshot<sdk::SessionResult<std::vector<float>>>().first, keys[i]});
  }
  return items;
}

std::string outcome(const sdk::SessionResult<std::vector<float>>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  std::string out;
  for (float f : r.value()) out += (out.empty() ? "" : ",") + std::to_string(static_cast<int>(f));
  return out;
}

TEST(EmbeddingMicroBatch, GroupsRunInKeyOrderAndEveryItemGetsItsOwnRow) {
  auto script = std::make_shared<RunnerScript>();
  auto service = spawn_service(script);
  const std::vector<Tokens> tokens = {{1, 2}, {3}, {4, 5, 6}, {7}, {8, 9}, {10}};
  const std::vector<EmbeddingBatchKey> keys = {
      {EmbeddingPooling::Cls, true},  {EmbeddingPooling::Mean, false}, {EmbeddingPooling::Cls, false},
      {EmbeddingPooling::Mean, true}, {EmbeddingPooling::Mean, false}, {EmbeddingPooling::Cls, true},
  };
  auto results = run_embedding_batch(*service, batch_items(tokens, keys));
  ASSERT_EQ(results.size(), tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    ASSERT_TRUE(results[i].ok()) << i << ": " << results[i].error().message();
    EXPECT_EQ(results[i].value(), ScriptedRunner::row(tokens[i], keys[i].pooling, keys[i].normalize)) << i;
  }
  using Call = std::tuple<EmbeddingPooling, bool, std::size_t>;
  const std::vector<Call> want = {{EmbeddingPooling::Mean, false, 2},
                                  {EmbeddingPooling::Mean, true, 1},
                                  {EmbeddingPooling::Cls, false, 1},
                                  {EmbeddingPooling::Cls, true, 2}};
  EXPECT_EQ(script->batch_calls, want);
  EXPECT_EQ(script->single_calls, 0u);
  ASSERT_TRUE(service->shutdown().ok());
}

// A batched call that fails, answers fewer rows than sequences, or answers rows whose data is
// shorter than rows x dim is discarded: each sequence is computed alone, and only a sequence
// that fails alone gets an error.
TEST(EmbeddingMicroBatch, UnusableBatchesFallBackToOneSequenceAtATime) {
  const std::vector<Tokens> tokens = {{1, 2}, {666, 1}, {3}};
  const std::vector<EmbeddingBatchKey> keys(3, EmbeddingBatchKey{EmbeddingPooling::Last, true});
  for (auto mode : {RunnerScript::Batch::Fails, RunnerScript::Batch::FewerRows, RunnerScript::Batch::ShortData}) {
    SCOPED_TRACE(static_cast<int>(mode));
    auto script = std::make_shared<RunnerScript>();
    script->batch = mode;
    auto service = spawn_service(script);
    auto results = run_embedding_batch(*service, batch_items(tokens, keys));
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(outcome(results[0]), "2,1,2,1,1");
    EXPECT_EQ(outcome(results[1]), "error: embedding failed: sequence 666 cannot be embedded");
    EXPECT_EQ(outcome(results[2]), "1,3,3,1,1");
    EXPECT_EQ(script->single_calls, 3u);
    ASSERT_TRUE(service->shutdown().ok());
  }
}

TEST(EmbeddingMicroBatch, BackendWithoutEmbeddingsAndGoneWorker) {
  const std::vector<Tokens> tokens = {{1}, {2}};
  const std::vector<EmbeddingBatchKey> keys = {{EmbeddingPooling::Mean, true}, {EmbeddingPooling::Last, false}};
  auto script = std::make_shared<RunnerScript>();
  auto delegated = spawn_service(script, /*can_embed=*/false);
  for (const auto& r : run_embedding_batch(*delegated, batch_items(tokens, keys))) {
    EXPECT_EQ(outcome(r), "error: embedding is not supported by the active backend");
  }
  ASSERT_TRUE(delegated->shutdown().ok());

  auto gone = spawn_service(script);
  ASSERT_TRUE(gone->shutdown().ok());
  for (const auto& r : run_embedding_batch(*gone, batch_items(tokens, keys))) {
    EXPECT_EQ(outcome(r), "error: embedding failed: embedding microbatch worker failed");
  }
  EXPECT_TRUE(script->batch_calls.empty());
}

// Concurrent callers through the batcher, with a batch limit of one: every call is computed
// alone and every caller receives the vector of its own sequence and settings.
TEST(EmbeddingMicroBatch, BatcherAnswersEachCallerWithItsOwnVector) {
  auto script = std::make_shared<RunnerScript>();
  auto service = spawn_service(script);
  for (std::size_t max_batch : {std::size_t{1}, std::size_t{32}}) {
    SCOPED_TRACE(max_batch);
    {
      std::lock_guard lock(script->mu);
      script->batch_calls.clear();
    }
    MicroBatchSettings settings;
    settings.max_batch = max_batch;
    settings.window = std::chrono::milliseconds(max_batch == 1 ? 2 : 0);
    EmbeddingMicroBatcher batcher = EmbeddingMicroBatcher::start(service, settings);
    constexpr int kCallers = 12;
    std::vector<std::string> got(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      callers.emplace_back([&, i] {
        const Tokens t = {static_cast<std::uint32_t>(100 + i), static_cast<std::uint32_t>(i)};
        const EmbeddingPooling p = i % 3 == 0 ? EmbeddingPooling::Cls : EmbeddingPooling::Mean;
        auto r = batcher.embed(t, p, i % 2 == 0, AdmissionPermit{}, std::nullopt);
        got[static_cast<std::size_t>(i)] = r ? outcome(*r) : "timed out";
      });
    }
    for (auto& t : callers) t.join();
    for (int i = 0; i < kCallers; ++i) {
      const Tokens t = {static_cast<std::uint32_t>(100 + i), static_cast<std::uint32_t>(i)};
      const EmbeddingPooling p = i % 3 == 0 ? EmbeddingPooling::Cls : EmbeddingPooling::Mean;
      sdk::SessionResult<std::vector<float>> want = ScriptedRunner::row(t, p, i % 2 == 0);
      EXPECT_EQ(got[static_cast<std::size_t>(i)], outcome(want)) << i;
    }
    std::lock_guard lock(script->mu);
    std::size_t total = 0;
    for (const auto& call : script->batch_calls) {
      total += std::get<2>(call);
      EXPECT_LE(std::get<2>(call), max_batch);
    }
    EXPECT_EQ(total, static_cast<std::size_t>(kCallers));
  }
  ASSERT_TRUE(service->shutdown().ok());
}

// A single input whose caller stopped waiting (its deadline passed while it was queued behind
// another) is still computed, and its admission is held until that computation is over.
TEST(EmbeddingMicroBatch, AQueuedItemPastItsDeadlineIsStillComputedAndHoldsItsPermit) {
  auto script = std::make_shared<RunnerScript>();
  script->batch_pause = std::chrono::milliseconds(500);
  auto service = spawn_service(script);
  MicroBatchSettings settings;
  settings.max_batch = 1;
  EmbeddingMicroBatcher batcher = EmbeddingMicroBatcher::start(service, settings);
  std::thread slow([&] {
    auto r = batcher.embed({1, 2}, EmbeddingPooling::Last, true, AdmissionPermit{}, std::nullopt);
    EXPECT_TRUE(r && r->ok());
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto calls = [&] {
    std::lock_guard lock(script->mu);
    return script->batch_calls.size();
  };
  while (calls() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto controller = AdmissionController::create(1);
  auto permit = AdmissionController::try_admit(controller);
  ASSERT_TRUE(permit.ok());
  auto late = batcher.embed({3, 4}, EmbeddingPooling::Last, true, std::move(permit).value(),
                            std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
  EXPECT_FALSE(late.has_value());
  slow.join();
  EXPECT_TRUE(controller->wait_for_idle_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  // The permit went only once the late item had been computed as well.
  EXPECT_EQ(calls(), 2u);
  ASSERT_TRUE(service->shutdown().ok());
}

std::size_t batched_sequences(RunnerScript& script) {
  std::lock_guard lock(script.mu);
  return script.batched_sequences;
}

// A long batch is embedded a few thousand tokens at a time: its rows come back whole and in
// order, a generation sent while it runs is answered before it ends, and once its caller has
// stopped waiting (deadline passed) the rest of it is dropped and its admission released.
TEST(EmbeddingBulkJob, LongBatchesRunInSlicesThatOtherRequestsInterleaveAndADeadlineEnds) {
  constexpr std::size_t kSequences = 40;
  std::vector<Tokens> seqs;
  for (std::size_t i = 0; i < kSequences; ++i) seqs.push_back(Tokens(3000, static_cast<std::uint32_t>(i + 1)));
  {
    SCOPED_TRACE("rows");
    auto script = std::make_shared<RunnerScript>();
    auto service = spawn_service(script);
    auto done = run_embedding_bulk_job(*service, seqs, EmbeddingPooling::Mean, true, AdmissionPermit{}, std::nullopt);
    ASSERT_TRUE(done && done->ok());
    const core::EmbeddingMatrix& m = done->value();
    ASSERT_EQ(m.rows, kSequences);
    for (std::size_t i = 0; i < kSequences; ++i) {
      EXPECT_EQ(m.row(i), ScriptedRunner::row(seqs[i], EmbeddingPooling::Mean, true)) << i;
    }
    EXPECT_GT(script->batch_calls.size(), 1u);
    ASSERT_TRUE(service->shutdown().ok());
  }
  {
    SCOPED_TRACE("a generation beside the batch");
    auto script = std::make_shared<RunnerScript>();
    script->batch_pause = std::chrono::milliseconds(50);
    auto service = spawn_service(script);
    std::thread batch([&] {
      (void)run_embedding_bulk_job(*service, seqs, EmbeddingPooling::Last, true, AdmissionPermit{}, std::nullopt);
    });
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (batched_sequences(*script) == 0 && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    sdk::GenerateRequest request;
    request.model_id = "tiny";
    request.input_tokens = {1, 2};
    request.max_output_tokens = 3;
    auto response = service->generate(request, {}, 7, std::nullopt);
    const std::size_t embedded_by_then = batched_sequences(*script);
    batch.join();
    ASSERT_TRUE(response.ok()) << response.error().message();
    EXPECT_EQ(response->output_tokens.size(), 3u);
    EXPECT_LT(embedded_by_then, kSequences);
    ASSERT_TRUE(service->shutdown().ok());
  }
  {
    SCOPED_TRACE("deadline");
    auto script = std::make_shared<RunnerScript>();
    script->batch_pause = std::chrono::milliseconds(50);
    auto service = spawn_service(script);
    auto controller = AdmissionController::create(1);
    auto permit = AdmissionController::try_admit(controller);
    ASSERT_TRUE(permit.ok());
    auto done = run_embedding_bulk_job(*service, seqs, EmbeddingPooling::Last, true, std::move(permit).value(),
                                       std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
    EXPECT_FALSE(done.has_value());
    ASSERT_TRUE(controller->wait_for_idle_until(std::chrono::steady_clock::now() + std::chrono::seconds(30)));
    EXPECT_LT(batched_sequences(*script), kSequences);
    ASSERT_TRUE(service->shutdown().ok());
    EXPECT_LT(batched_sequences(*script), kSequences);
  }
}

}  // namespace
}  // namespace zo::server::generation
