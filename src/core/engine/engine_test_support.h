// Helpers shared by the engine core tests.
#pragma once

#include <functional>
#include <numeric>
#include <string>
#include <vector>

#include "core/engine/deterministic.h"
#include "core/engine/engine_core.h"

namespace zo::core::testing {

// Fills the prompt with consecutive ids, so tokens(3) is 1, 2, 3 and tokens(2, 5) is 5, 6. Prompts
// made with different starts differ from their first token on, and n = 0 gives an empty prompt.
inline std::vector<std::uint32_t> tokens(std::size_t n, std::uint32_t start = 1) {
  std::vector<std::uint32_t> t(n);
  std::iota(t.begin(), t.end(), start);
  return t;
}

inline RequestSubmission submission(std::uint64_t id, std::vector<std::uint32_t> prompt,
                                    std::uint32_t max_output_tokens, std::string model = "Test Model") {
  RequestSubmission s;
  s.request_id = RequestId{id};
  s.model_id = std::move(model);
  s.input_tokens = std::move(prompt);
  s.max_output_tokens = max_output_tokens;
  return s;
}

// A runner that lets a test change the deterministic runner's output or throw instead.
class ScriptedRunner final : public ExecutionRunner {
 public:
  using Script = std::function<void(const RunnerInput&, RunnerOutput&)>;
  // The script is called on every run, so it must hold a callable; an empty std::function would
  // throw std::bad_function_call there.
  explicit ScriptedRunner(Script script) : script_(std::move(script)) {}
  std::string debug_description() const override { return "ScriptedRunner"; }
  RunnerOutput run(RunnerInput input) override {
    // Stored before the inner runner is called, so a test can still inspect the input when the
    // script throws. Each run overwrites it.
    last_input = input;
    RunnerOutput out = inner_.run(input);
    // The script gets the finished deterministic output and edits it in place; doing nothing
    // leaves that output as it was.
    script_(last_input, out);
    return out;
  }
  base::Result<std::vector<float>> embed(const std::vector<std::uint32_t>& t, EmbeddingPooling p, bool n) override {
    return inner_.embed(t, p, n);
  }
  base::Result<std::vector<std::vector<float>>> embed_batch(const std::vector<std::vector<std::uint32_t>>& s,
                                                            EmbeddingPooling p, bool n) override {
    return inner_.embed_batch(s, p, n);
  }
  base::Result<EmbeddingMatrix> embed_batch_flat(const std::vector<std::vector<std::uint32_t>>& s, EmbeddingPooling p,
                                                 bool n) override {
    return inner_.embed_batch_flat(s, p, n);
  }
  // Ids are kept in call order, repeats included, and the call is not forwarded to inner_.
  void release_request_state(RequestId id) override { released.push_back(id); }

  RunnerInput last_input;
  std::vector<RequestId> released;

 private:
  DeterministicRunner inner_;
  Script script_;
};

// Returns the value of the first decision with this name. UINT32_MAX stands for an absent name,
// which keeps it apart from a recorded 0.
inline std::uint32_t decision(const RouteMetadata& route, const std::string& name) {
  for (const RouteDecision& d : route.crossover_decisions) {
    if (d.name == name) return d.value;
  }
  return UINT32_MAX;
}

}  // namespace zo::core::testing
