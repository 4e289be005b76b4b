#include "model/execution/request_state.h"

#include <algorithm>

#include "base/check.h"
#include "base/mutex.h"

namespace zo::model {

// A step in flight has already appended the K/V of the token it consumed (the last emitted
// one). Discarding the step means that token is replaced or taken back (a forced think end, a
// fresh generation start), so its K/V leave the cache with it; kept, the cache would hold a
// position for a token the output never had, and every later token would attend to it.
void drop_pending_direct(RequestState& state) {
  if (state.pending_direct_token.has_value()) {
    state.pending_direct_token.reset();
    const std::uint64_t len = state.cache.seq_len();
    ZO_CHECK(len > 0 && state.cache.trim_to(len - 1));
  }
  state.direct_pipeline_run = 0;
}

std::vector<std::uint32_t> repetition_history(const RequestState& state, std::span<const std::uint32_t> tokens,
                                              const SamplingParams& params) {
  const bool penalty_active = params.repetition_penalty_active();
  const std::uint64_t ngram_window =
      params.no_repeat_ngram_size == 0 ? 0 : std::max(params.no_repeat_ngram_size, params.ngram_window);
  if (!penalty_active && ngram_window == 0) return {};
  const std::uint64_t total = state.prompt_prefix_tokens.size() + tokens.size() + state.generated_tokens.size();
  const std::uint64_t base = params.repetition_context_size.has_value() ? *params.repetition_context_size : total;
  const std::uint64_t window = penalty_active ? std::max(base, ngram_window) : ngram_window;
  const std::uint64_t count = std::min(total, window);
  std::vector<std::uint32_t> out;
  if (count == 0) return out;
  out.reserve(count);
  std::uint64_t skip = total - count;
  auto append = [&](std::span<const std::uint32_t> part) {
    if (skip >= part.size()) {
      skip -= part.size();
      return;
    }
    out.insert(out.end(), part.begin() + static_cast<std::ptrdiff_t>(skip), part.end());
    skip = 0;
  };
  append(state.prompt_prefix_tokens);
  append(tokens);
  append(state.generated_tokens);
  return out;
}

std::optional<RequestState> RequestStateRegistry::take(core::RequestId id) {
  base::MutexLock lock(mu_);
  auto it = states_.find(id);
  if (it == states_.end()) return std::nullopt;
  std::optional<RequestState> out(std::move(it->second));
  states_.erase(it);
  return out;
}

std::optional<mlx_sys::MlxArray> RequestStateRegistry::drop_keeping_pending(core::RequestId id) {
  base::MutexLock lock(mu_);
  auto it = states_.find(id);
  if (it == states_.end()) return std::nullopt;
  std::optional<mlx_sys::MlxArray> pending = std::move(it->second.pending_direct_token);
  it->second.pending_direct_token.reset();
  states_.erase(it);
  return pending;
}

void RequestStateRegistry::insert(core::RequestId id, RequestState state) {
  base::MutexLock lock(mu_);
  states_.insert_or_assign(id, std::move(state));
}

bool RequestStateRegistry::with_state(core::RequestId id, const std::function<void(RequestState&)>& fn) {
  base::MutexLock lock(mu_);
  auto it = states_.find(id);
  if (it == states_.end()) return false;
  fn(it->second);
  return true;
}

void RequestStateRegistry::for_each(const std::function<void(core::RequestId, const RequestState&)>& fn) const {
  base::MutexLock lock(mu_);
  for (const auto& [id, state] : states_) fn(id, state);
}

bool RequestStateRegistry::contains(core::RequestId id) const {
  base::MutexLock lock(mu_);
  return states_.count(id) != 0;
}

std::size_t RequestStateRegistry::size() const {
  base::MutexLock lock(mu_);
  return states_.size();
}

}  // namespace zo::model
