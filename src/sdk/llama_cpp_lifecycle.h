// The stepwise requests of a session delegated to a llama.cpp server: one slot per request id,
// live while the server streams its completion and terminal once it finished, failed or was
// cancelled. Live requests advance one stream chunk per step; the last 1024 terminal reports are
// kept so that reports and duplicate-id checks still see recently ended requests.
//
//   LlamaCppLifecycle lifecycle;
//   lifecycle.insert_live(id, LlamaCppLifecycleRequest::start(id, request, std::move(handle)));
//   ZO_TRY(auto stepped, lifecycle.step(SelectedBackend::LlamaCpp));   // (report, served ids)
//   std::optional<SessionRequestReport> r = lifecycle.report(id);
//
// Used by the thread that owns the session.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"
#include "sdk/delegated_stream.h"
#include "sdk/generate.h"
#include "sdk/session_error.h"
#include "sdk/step_report.h"

namespace zo::sdk {

// A live request: the server stream, the request's report (its route names the stream plan) and
// the counters the chunks update.
struct LlamaCppLifecycleRequest {
  LlamaCppStreamHandle handle;
  SessionRequestReport report;
  std::optional<std::uint32_t> prompt_token_count = std::nullopt;
  std::optional<std::uint32_t> output_token_count = std::nullopt;
  std::uint32_t cached_prompt_tokens = 0;
  bool prompt_cache_reported = false;
  std::uint64_t step_count = 0;
  std::optional<std::uint64_t> first_output_step = std::nullopt;

  // A waiting request over an opened stream, before any chunk was read.
  static LlamaCppLifecycleRequest start(std::uint64_t request_id, const GenerateRequest& request,
                                        LlamaCppStreamHandle handle);
};

// Live, or the final report of an ended request.
using LlamaCppLifecycleRequestSlot = std::variant<LlamaCppLifecycleRequest, SessionRequestReport>;

inline constexpr std::size_t kMaxLlamaCppTerminalSlots = 1024;

class LlamaCppLifecycle {
 public:
  bool contains(std::uint64_t request_id) const { return slots_.count(request_id) != 0; }
  void insert_live(std::uint64_t request_id, LlamaCppLifecycleRequest request);
  // The live or terminal report; none for an unknown id.
  std::optional<SessionRequestReport> report(std::uint64_t request_id) const;
  // Marks a live request cancelled and ends it (closing its stream); a terminal one is left as
  // it is. An unknown id is MissingRequestSnapshot.
  base::Result<void, EngineSessionError> cancel(std::uint64_t request_id);
  // Stores the final report, replacing any slot under the id, and drops the oldest terminal
  // slots beyond the cap.
  void store_terminal(std::uint64_t request_id, SessionRequestReport report);
  // Reads one chunk of every live request, in id order. The served ids are the requests the
  // chunks advanced. An ended request is drained (prompt progress only) and stored as terminal.
  base::Result<std::pair<EngineStepReport, std::vector<std::uint64_t>>, EngineSessionError> step(
      SelectedBackend selected_backend);

  std::size_t live_count() const;
  std::size_t terminal_count() const { return terminal_order_.size(); }

 private:
  std::map<std::uint64_t, LlamaCppLifecycleRequestSlot> slots_;
  std::deque<std::uint64_t> terminal_order_;  // oldest first
};

// Folds one request's chunk report into a step's report: the first step id, route and Metal
// dispatch win; the step's own counts add up; totals keep their largest value; store sizes
// take the latest.
void fold_llama_cpp_chunk_report(EngineStepReport& into, const EngineStepReport& chunk);

}  // namespace zo::sdk
