#include "server/generation/embed_microbatch.h"

#include <map>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "base/log.h"
#include "base/oneshot.h"
#include "base/text.h"
#include "base/thread_joiner.h"
#include "base/thread_name.h"
#include "core/engine/engine_core.h"

namespace zo::server::generation {

namespace {

// Whether a caller's deadline, if it has one, has passed.
bool deadline_passed(const std::optional<std::chrono::steady_clock::time_point>& deadline) {
  return deadline && std::chrono::steady_clock::now() >= *deadline;
}

constexpr const char* kMicrobatchTarget = "zo_engine_server::embeddings::microbatch";

using EmbedResult = sdk::SessionResult<std::vector<float>>;

// Tokens one slice of a bulk embedding batch takes at most (a longer input is a slice alone).
constexpr std::size_t kEmbeddingSliceTokens = 4096;

EmbedResult embedding_failed(std::string text) {
  return base::err(sdk::EngineSessionError::embedding_failed(std::move(text)));
}

bool session_can_embed(const sdk::EngineSession& session) {
  return session.config().selected_backend == sdk::SelectedBackend::Mlx && session.core().runner != nullptr;
}

// Why the session cannot embed at all: another backend, or a native model whose layers the
// embedding path does not serve yet (refused as not supported yet, naming those layers; not a
// failure of the engine); none when it can.
std::optional<sdk::EngineSessionError> embedding_refused(const sdk::EngineSession& session) {
  if (!session_can_embed(session))
    return sdk::EngineSessionError::of(sdk::EngineSessionError::Kind::EmbeddingNotSupported);
  if (std::optional<std::string> refusal = session.core().runner->embedding_refusal()) {
    return sdk::EngineSessionError::not_supported_yet(std::move(*refusal));
  }
  return std::nullopt;
}

}  // namespace

base::Result<EmbeddingPooling, std::string> parse_embedding_pooling(const std::optional<std::string>& name) {
  if (!name || *name == "last") return EmbeddingPooling::Last;
  if (*name == "mean") return EmbeddingPooling::Mean;
  if (*name == "cls") return EmbeddingPooling::Cls;
  return base::err("unknown pooling strategy " + base::debug_quote(*name) +
                   "; expected \"last\", \"mean\", or \"cls\"");
}

sdk::SessionResult<core::EmbeddingMatrix> session_embed_batch_flat(sdk::EngineSession& session,
                                                                   const std::vector<std::vector<std::uint32_t>>& seqs,
                                                                   EmbeddingPooling pooling, bool normalize) {
  if (auto refused = embedding_refused(session)) return base::err(std::move(*refused));
  // A token id the model does not have is the client's error, as it is for a generation request
  // (the runner refuses it too, but as a failure of the engine).
  for (const auto& seq : seqs) ZO_RETURN_IF_ERROR(sdk::check_tokens_in_vocabulary(*session.core().runner, seq));
  ZO_TRY_WITH(auto out, session.core().runner->embed_batch_flat(seqs, pooling, normalize),
              sdk::EngineSessionError::embedding_failed);
  return out;
}

sdk::SessionResult<std::vector<float>> session_embed(sdk::EngineSession& session,
                                                     const std::vector<std::uint32_t>& tokens, EmbeddingPooling pooling,
                                                     bool normalize) {
  if (auto refused = embedding_refused(session)) return base::err(std::move(*refused));
  ZO_RETURN_IF_ERROR(sdk::check_tokens_in_vocabulary(*session.core().runner, tokens));
  ZO_TRY_WITH(auto out, session.core().runner->embed(tokens, pooling, normalize),
              sdk::EngineSessionError::embedding_failed);
  return out;
}

std::optional<ServiceResult<core::EmbeddingMatrix>> run_embedding_bulk_job(
    NativeGenerationService& service, std::vector<std::vector<std::uint32_t>> seqs, EmbeddingPooling pooling,
    bool normalize, AdmissionPermit permit, std::optional<std::chrono::steady_clock::time_point> deadline,
    std::shared_ptr<const std::atomic<bool>> client_gone) {
  using Reply = sdk::SessionResult<core::EmbeddingMatrix>;
  // The batch is embedded a slice at a time. As one call it is a denial of service any client
  // can send within every limit (each input is capped, the number of inputs is not what bounds
  // the work): a batch of 64 inputs of 7,600 ids held the model's generation thread for 37 s,
  // so a chat of 8 tokens sent beside it waited 34.5 s, and it ran 7 s past its 30 s time limit
  // after its reply (503) was sent, computing rows no one receives while it kept its admission
  // slot. So the steps of open streams run between slices, and a batch nobody waits for any
  // more (past its deadline, or its client gone) stops at its next slice. (An abandoned batch is
  // logged, since its work is dropped.)
  struct Job final : BulkJob {
    Job(std::vector<std::vector<std::uint32_t>> s, EmbeddingPooling p, bool n, AdmissionPermit a,
        EngineReply<core::EmbeddingMatrix> r, std::optional<std::chrono::steady_clock::time_point> d,
        std::shared_ptr<const std::atomic<bool>> g)
        : seqs(std::move(s)),
          pooling(p),
          normalize(n),
          permit(std::move(a)),
          reply(std::move(r)),
          deadline(d),
          client_gone(std::move(g)) {}
    void run(sdk::EngineSession& session) override {
      if (deadline_passed(deadline) || (client_gone && client_gone->load(std::memory_order_acquire))) {
        ZO_INFO(kMicrobatchTarget, "embedding batch abandoned by its caller; {} of {} inputs left unembedded",
                seqs.size() - next, seqs.size());
        finish(std::nullopt);
        return;
      }
      if (next == 0) {
        // An id outside the model's vocabulary is the caller's mistake: the runner would refuse
        // it as a failure of the engine (500 "embedding failed"), so every input is checked
        // before any work and such a batch gets the token error (400) a generation request
        // with that id gets.
        for (const auto& seq : seqs) {
          if (!session_can_embed(session)) break;
          if (auto checked = sdk::check_tokens_in_vocabulary(*session.core().runner, seq); !checked.ok()) {
            finish(Reply(base::err(std::move(checked).error())));
            return;
          }
        }
      }
      std::size_t end = next;
      std::size_t tokens = 0;
      while (end < seqs.size() && (end == next || tokens + seqs[end].size() <= kEmbeddingSliceTokens)) {
        tokens += seqs[end].size();
        ++end;
      }
      std::vector<std::vector<std::uint32_t>> slice(std::make_move_iterator(seqs.begin() + next),
                                                    std::make_move_iterator(seqs.begin() + end));
      auto result = session_embed_batch_flat(session, slice, pooling, normalize);
      if (!result.ok()) {
        finish(std::move(result));
        return;
      }
      if (result->rows != slice.size()) {
        finish(Reply(base::err(sdk::EngineSessionError::embedding_failed("the engine returned " +
                                                                         std::to_string(result->rows) + " rows for " +
                                                                         std::to_string(slice.size()) + " inputs"))));
        return;
      }
      if (done_rows.rows == 0) done_rows.dim = result->dim;
      done_rows.data.insert(done_rows.data.end(), result->data.begin(), result->data.end());
      done_rows.rows += result->rows;
      next = end;
      if (next == seqs.size()) finish(Reply(std::move(done_rows)));
    }
    bool has_more() const override { return !finished; }
    // The work is over: the permit goes before the reply, so a client that sends its next
    // request as soon as it has the answer never finds its own finished job still admitted.
    void finish(std::optional<Reply> answer) {
      finished = true;
      permit = AdmissionPermit{};
      if (answer) (void)reply.send(std::move(*answer));
      auto closing = std::move(reply);
    }
    std::vector<std::vector<std::uint32_t>> seqs;
    EmbeddingPooling pooling;
    bool normalize;
    AdmissionPermit permit;
    EngineReply<core::EmbeddingMatrix> reply;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    std::shared_ptr<const std::atomic<bool>> client_gone;
    core::EmbeddingMatrix done_rows{};
    std::size_t next = 0;
    bool finished = false;
  };
  auto [tx, rx] = base::oneshot<Reply>();
  auto job = std::make_unique<Job>(std::move(seqs), pooling, normalize, std::move(permit), std::move(tx), deadline,
                                   std::move(client_gone));
  ZO_RETURN_IF_ERROR(service.enqueue(ExecuteCommand{std::move(job)}));
  auto reply = rx.recv_until(deadline.value_or(std::chrono::steady_clock::time_point::max()));
  if (!reply.ok()) {
    // The job drops its reply unanswered only once the deadline has passed (or its client has
    // left), and that can reach this wait before the wait's own timeout does: either way it is
    // the deadline's answer, not a worker gone.
    if (reply.error() == base::RecvError::kTimeout || deadline_passed(deadline)) return std::nullopt;
    return base::err(GenerationServiceError::of(GenerationServiceError::Kind::Unavailable));
  }
  Reply answer = std::move(reply).value();
  if (!answer.ok()) return base::err(GenerationServiceError::from_engine(std::move(answer).error()));
  return std::move(answer).value();
}

std::vector<EmbedResult> run_embedding_batch(NativeGenerationService& service,
                                             std::vector<EmbeddingBatchRunItem> items) {
  // Groups in key order, positions in arrival order.
  std::map<EmbeddingBatchKey, std::vector<std::size_t>> groups;
  for (std::size_t i = 0; i < items.size(); ++i) groups[items[i].key].push_back(i);
  const std::size_t count = items.size();
  using Slots = std::vector<std::optional<EmbedResult>>;
  auto job = [items = std::move(items), groups = std::move(groups),
              count](sdk::EngineSession& session) mutable -> sdk::SessionResult<Slots> {
    Slots slots(count);
    for (const auto& [key, positions] : groups) {
      std::vector<std::vector<std::uint32_t>> seqs;
      seqs.reserve(positions.size());
      for (std::size_t p : positions) seqs.push_back(std::move(items[p].tokens));
      // Besides a backend without embeddings, a native model whose layers the embedding path
      // does not serve is refused here (EmbeddingNotSupported with the reason): running it would
      // fail inside the runner and reach the client as an engine failure instead of a 400.
      if (auto refused = embedding_refused(session)) {
        for (std::size_t p : positions) slots[p] = base::err(*refused);
        continue;
      }
      auto batch = session.core().runner->embed_batch_flat(seqs, key.pooling, key.normalize);
      // A matrix is used only when it holds one whole row per sequence; anything else (a failed
      // call, a row count that differs, or data shorter than rows x dim) is discarded and the
      // group is computed item by item.
      if (batch.ok() && batch->rows == positions.size() && batch->dim != 0 &&
          batch->data.size() / batch->dim >= batch->rows) {
        for (std::size_t k = 0; k < positions.size(); ++k) slots[positions[k]] = EmbedResult(batch->row(k));
        continue;
      }
      // One bad sequence fails only itself. An id outside the model's vocabulary is the caller's
      // mistake: answered as EmbeddingFailed with the runner's message it would reach the client
      // as a failure of the engine (500) for input no retry can serve, so it gets the same
      // token error (400) a generation request with that id gets.
      for (std::size_t k = 0; k < positions.size(); ++k) {
        if (auto in_vocab = sdk::check_tokens_in_vocabulary(*session.core().runner, seqs[k]); !in_vocab.ok()) {
          slots[positions[k]] = base::err(std::move(in_vocab).error());
          continue;
        }
        auto one = session.core().runner->embed(seqs[k], key.pooling, key.normalize);
        slots[positions[k]] = one.ok() ? EmbedResult(std::move(one).value()) : embedding_failed(std::move(one).error());
      }
    }
    return slots;
  };
  std::vector<EmbedResult> out;
  out.reserve(count);
  auto answered = service.execute<Slots>(std::move(job));
  if (!answered.ok()) {
    ZO_ERROR(kMicrobatchTarget, "embedding microbatch worker failed error=\"{}\"", answered.error().message());
    for (std::size_t i = 0; i < count; ++i) out.push_back(embedding_failed("embedding microbatch worker failed"));
    return out;
  }
  for (auto& slot : *answered) {
    out.push_back(slot ? std::move(*slot) : embedding_failed("embedding microbatch output missing"));
  }
  return out;
}

struct EmbeddingMicroBatcher::Shared {
  base::Sender<EmbeddingBatchItem> queue;
  std::thread thread;
  MicroBatchSettings settings;

  Shared(base::Sender<EmbeddingBatchItem> q, std::thread t, MicroBatchSettings s)
      : queue(std::move(q)), thread(std::move(t)), settings(s) {}
  ~Shared() {
    // The thread answers what is queued and ends once the queue is closed.
    queue.close();
    if (thread.joinable()) base::join_in_background(std::move(thread));
  }
};

namespace {

void run_embedding_microbatch_worker(base::Receiver<EmbeddingBatchItem> rx,
                                     std::shared_ptr<NativeGenerationService> service, MicroBatchSettings settings) {
  (void)base::set_current_thread_name("zo-embed-batch");
  const std::size_t max_batch = std::max<std::size_t>(settings.max_batch, 1);
  while (auto first = rx.recv()) {
    std::vector<EmbeddingBatchItem> batch;
    batch.reserve(max_batch);
    batch.push_back(std::move(*first));
    if (max_batch > 1) {
      if (settings.window.count() > 0) {
        const auto deadline = std::chrono::steady_clock::now() + settings.window;
        while (batch.size() < max_batch) {
          auto next = rx.recv_until(deadline);
          if (!next.ok()) break;
          batch.push_back(std::move(next).value());
        }
      } else {
        while (batch.size() < max_batch) {
          auto next = rx.try_recv();
          if (!next.ok()) break;
          batch.push_back(std::move(next).value());
        }
      }
    }
    std::vector<EmbeddingBatchRunItem> items;
    items.reserve(batch.size());
    for (const EmbeddingBatchItem& item : batch) items.push_back(EmbeddingBatchRunItem{item.tokens, item.key});
    std::vector<EmbedResult> results = run_embedding_batch(*service, std::move(items));
    for (std::size_t i = 0; i < batch.size(); ++i) {
      batch[i].permit = AdmissionPermit{};               // released before the reply, as above
      (void)batch[i].reply.send(std::move(results[i]));  // a caller that left is ignored
    }
  }
}

}  // namespace

EmbeddingMicroBatcher EmbeddingMicroBatcher::start(std::shared_ptr<NativeGenerationService> service,
                                                   MicroBatchSettings settings) {
  auto [tx, rx] = base::bounded_channel<EmbeddingBatchItem>(std::max<std::size_t>(settings.queue_capacity, 1));
  std::thread worker(run_embedding_microbatch_worker, std::move(rx), std::move(service), settings);
  return EmbeddingMicroBatcher(std::make_shared<Shared>(std::move(tx), std::move(worker), settings));
}

const MicroBatchSettings& EmbeddingMicroBatcher::settings() const { return shared_->settings; }

std::optional<EmbedResult> EmbeddingMicroBatcher::embed(
    std::vector<std::uint32_t> tokens, EmbeddingPooling pooling, bool normalize, AdmissionPermit permit,
    std::optional<std::chrono::steady_clock::time_point> deadline) const {
  auto [tx, rx] = base::oneshot<EmbedResult>();
  EmbeddingBatchItem item{std::move(tokens), std::move(permit), std::move(tx), {pooling, normalize}};
  // Waits for room while the queue is full; the wait ends with the caller's deadline.
  while (true) {
    auto sent = shared_->queue.try_send(std::move(item));
    if (sent.ok()) break;
    if (sent.error() == base::SendError::kClosed) {
      return embedding_failed("embedding microbatch queue is unavailable");  // `item` and its permit go here
    }
    if (deadline_passed(deadline)) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto reply = rx.recv_until(deadline.value_or(std::chrono::steady_clock::time_point::max()));
  if (reply.ok()) return std::move(reply).value();
  if (reply.error() == base::RecvError::kTimeout) return std::nullopt;
  return embedding_failed("embedding microbatch response channel closed");
}

}  // namespace zo::server::generation
