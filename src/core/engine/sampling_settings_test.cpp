#include "core/engine/sampling_settings.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engine/engine_test_support.h"

namespace zo::core {
namespace {

// Keeps the sampler jobs it is given and answers them as the deterministic sampler does.
class RecordingSampler final : public TokenSampler {
 public:
  explicit RecordingSampler(std::vector<SamplerRequest>& jobs) : jobs_(jobs) {}
  std::string debug_description() const override { return "RecordingSampler"; }
  std::vector<SampledToken> sample(std::vector<SamplerRequest> requests) override {
    jobs_.insert(jobs_.end(), requests.begin(), requests.end());
    return inner_.sample(std::move(requests));
  }

 private:
  std::vector<SamplerRequest>& jobs_;
  DeterministicSampler inner_;
};

// Gives every setting a value other than its default; the session's record and the core's
// value name their settings alike.
template <class Settings>
Settings all_given() {
  Settings s;
  s.temperature = 0.8f;
  s.top_p = 0.9f;
  s.top_k = 40;
  s.min_p = 0.05f;
  s.repetition_penalty = 1.1f;
  s.repetition_context_size = 64;
  s.no_repeat_ngram_size = 3;
  s.ngram_window = 32;
  s.seed = 7;
  s.ignore_eos = true;
  s.logprobs = true;
  return s;
}

SamplingSettings full_settings(bool deterministic) {
  SamplingSettings s = all_given<SamplingSettings>();
  s.deterministic = deterministic;
  return s;
}

// What a request is admitted with, and what the runner and the sampler then read: the
// session's settings resolved once, then the same value on every path.
TEST(SamplingSettings, AdmittedSettingsReachRunnerAndSamplerUnchanged) {
  const GenerateSampling full = all_given<GenerateSampling>();
  GenerateSampling full_not_deterministic = full;
  full_not_deterministic.deterministic = false;
  SamplingSettings greedy_deterministic;
  greedy_deterministic.deterministic = true;

  struct Case {
    std::string name;
    GenerateSampling given;
    bool session_deterministic;
    SamplingSettings expected;
    bool greedy;
  } cases[] = {
      {"defaults", GenerateSampling{}, false, SamplingSettings{}, false},
      {"defaults, deterministic session", GenerateSampling{}, true, greedy_deterministic, true},
      {"all given, session decides", full, true, full_settings(true), false},
      {"all given, request overrides the session", full_not_deterministic, true, full_settings(false), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SamplingSettings admitted = SamplingSettings::from_generate(c.given, c.session_deterministic);
    EXPECT_EQ(admitted, c.expected);
    EXPECT_EQ(admitted.ngram_window, c.given.ngram_window);
    EXPECT_EQ(admitted.is_greedy(), c.greedy);

    EngineCore core({4, 64, 0});
    auto owned_runner = std::make_unique<testing::ScriptedRunner>([](const RunnerInput&, RunnerOutput&) {});
    testing::ScriptedRunner* runner = owned_runner.get();
    core.runner = std::move(owned_runner);
    std::vector<SamplerRequest> jobs;
    core.sampler = std::make_unique<RecordingSampler>(jobs);
    RequestSubmission sub = testing::submission(1, testing::tokens(6), 4);
    sub.sampling = admitted;
    ASSERT_TRUE(core.submit(sub).ok());
    ASSERT_TRUE(core.step(64, false).ok());  // the prompt
    ASSERT_TRUE(core.step(64, false).ok());  // the first decode, sampled from a logits handle
    ASSERT_EQ(runner->last_input.request_contexts.size(), 1u);
    const RunnerRequestContext& ctx = runner->last_input.request_contexts[0];
    EXPECT_EQ(ctx.sampling, c.expected);
    EXPECT_EQ(ctx.greedy, c.greedy);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].sampling, c.expected);
  }
}

}  // namespace
}  // namespace zo::core
