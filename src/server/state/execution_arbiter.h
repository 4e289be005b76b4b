// Turn-taking between the generation workers of all resident models (one per process).
//
// This is the part the server state needs: construction from the tuning record and forgetting
// a model that left service. The generation service adds the turn-taking itself on this class.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace zo::server::state {

class ModelExecutionArbiter {
 public:
  // REQUIRES: max_concurrent >= 1.
  ModelExecutionArbiter(std::size_t max_concurrent, bool long_prefill_exclusive)
      : max_concurrent_(max_concurrent), long_prefill_exclusive_(long_prefill_exclusive) {}

  std::size_t max_concurrent() const { return max_concurrent_; }
  bool long_prefill_exclusive() const { return long_prefill_exclusive_; }

  // Removes the model's statistics of every work class and its instant, its waiting count
  // when that is zero, and the last-served mark when it names this model.
  void forget_model(const std::string& model_id);

  // Bookkeeping hooks for the worker side.
  void note_waiting(const std::string& model_id, std::int64_t delta);
  void note_served(const std::string& model_id, std::uint8_t work_class);
  bool knows_model(const std::string& model_id) const;

 private:
  const std::size_t max_concurrent_;
  const bool long_prefill_exclusive_;
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::uint8_t>, std::uint64_t> turns_;  // GUARDED_BY(mu_)
  std::map<std::string, std::uint64_t> instants_;                         // GUARDED_BY(mu_)
  std::map<std::string, std::int64_t> waiting_;                           // GUARDED_BY(mu_)
  std::optional<std::string> last_served_;                                // GUARDED_BY(mu_)
  std::uint64_t clock_ = 0;                                               // GUARDED_BY(mu_)
};

}  // namespace zo::server::state
