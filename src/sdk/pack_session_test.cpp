// The engine session on a real generated pack: native requests run through the model, so
// generation, streaming and the step-wise lifecycle must agree token for token.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "array/allocator.h"
#include "base/json.h"
#include "core/engine/engine_core.h"
#include "sdk/session.h"
#include "test_pack/test_pack.h"

namespace zo::sdk {
namespace {

namespace fs = std::filesystem;
using K = EngineSessionError::Kind;

// One tiny pack for the whole binary.
class PackSession : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the pack is written a single time and every
  // test opens its own session on it. The process id in the folder name keeps test processes
  // running at the same time apart, and remove_all clears what an earlier process with the same id
  // may have left.
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() / ("zo-pack-session-" + std::to_string(::getpid())));
    fs::remove_all(*dir_);
    tools::TestPackOptions opts;
    opts.layers = 1;
    ASSERT_TRUE(tools::write_test_pack(*dir_, opts).ok());
  }
  static void TearDownTestSuite() {
    // Sessions are locals of the test bodies, so none is open on the pack by the time it is
    // deleted.
    fs::remove_all(*dir_);
    delete dir_;
  }

  // Opens a fresh session on the shared pack, so request ids, KV blocks and cached prefixes start
  // anew in each test. total_blocks sizes the KV pool: at 16 tokens a block the default holds
  // 16384 tokens, while the pool test passes 4 for 64. The checks are EXPECT because ASSERT needs
  // a function that returns void.
  static EngineSession session(std::uint32_t total_blocks = 1024) {
    PreviewSessionConfigRequest req;
    req.mlx_model_artifacts_dir = *dir_;
    req.total_blocks = total_blocks;
    auto cfg = EngineSessionConfig::from_preview_request(std::move(req));
    EXPECT_TRUE(cfg.ok());
    auto s = EngineSession::create(std::move(cfg).value());
    EXPECT_TRUE(s.ok()) << s.error().message();
    return std::move(s).value();
  }
  static GenerateRequest request(std::vector<std::uint32_t> prompt, std::uint32_t max_output) {
    GenerateRequest r;
    r.model_id = "pack";
    r.input_tokens = std::move(prompt);
    r.max_output_tokens = max_output;
    // With end-of-sequence ignored, a request runs to its max_output, so the tests can demand
    // exact token counts whatever the generated pack's model happens to predict.
    r.sampling.ignore_eos = true;
    return r;
  }

  // A pointer, so the path is made in SetUpTestSuite and freed in TearDownTestSuite instead of
  // living as a global with its own constructor and destructor.
  static fs::path* dir_;
};
fs::path* PackSession::dir_ = nullptr;

// Sends one request down three paths of the same session: the blocking call gives the expected
// tokens, then the event stream and the hand-driven steps must reproduce them. The ids 1, 2 and 3
// must differ, since a session refuses an id it has already registered, even a finished one.
TEST_F(PackSession, GenerateStreamAndStepwiseGiveTheSameTokens) {
  EngineSession s = session();
  const GenerateRequest r = request({3, 70, 200, 9, 41}, 6);
  auto generated = s.generate_with_request_id(1, r);
  ASSERT_TRUE(generated.ok()) << generated.error().message();
  ASSERT_EQ(generated->output_tokens.size(), 6u);
  EXPECT_EQ(generated->status, GenerateStatus::Finished);

  auto opened = s.stream_generate_state_with_request_id(2, r);
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  GenerateStreamState st = std::move(opened).value();
  std::vector<std::uint32_t> streamed;
  std::optional<GenerateResponse> final_response;
  // The bound turns a stream that never delivers its response into a failure at the check after
  // the loop instead of a hang; 50 is ample for 6 tokens.
  for (int i = 0; i < 50 && !final_response; ++i) {
    auto ev = s.next_stream_event(st);
    ASSERT_TRUE(ev.ok()) << ev.error().message();
    // An empty optional here would mean the stream ended before giving its final response.
    ASSERT_TRUE(ev->has_value());
    // The first star unwraps the result, the second the optional, and get_if wants the address of
    // the variant inside. Events of other types are passed over.
    if (auto* step = std::get_if<GenerateStreamStepEvent>(&**ev)) {
      // A step event carries just the tokens new in that step, so they are appended; a repeated or
      // lost token would show in the comparison with the blocking call.
      streamed.insert(streamed.end(), step->delta_tokens.begin(), step->delta_tokens.end());
    } else if (auto* resp = std::get_if<GenerateResponse>(&**ev)) {
      final_response = *resp;
    }
  }
  ASSERT_TRUE(final_response);
  EXPECT_EQ(streamed, generated->output_tokens);
  EXPECT_EQ(final_response->output_tokens, generated->output_tokens);

  // Submitted and stepped by hand: snapshots show the request progress to the same end.
  ASSERT_TRUE(s.submit_generate_with_request_id(3, r).ok());
  // Submission queues the request without running the model: until the first step it is Waiting
  // and has no output.
  auto waiting = s.request_report(3);
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->state, SessionRequestState::Waiting);
  EXPECT_TRUE(waiting->output_tokens.empty());
  std::size_t seen = 0;
  for (int i = 0; i < 50; ++i) {
    auto step = s.step_report_with_request_ids();
    ASSERT_TRUE(step.ok()) << step.error().message();
    auto snap = s.request_report(3);
    ASSERT_TRUE(snap);
    // Output may stay the same length over a step but must never shrink; seen holds the length at
    // the previous snapshot.
    EXPECT_GE(snap->output_tokens.size(), seen);
    seen = snap->output_tokens.size();
    if (is_terminal(snap->state)) break;
  }
  // The report must still be readable after the request ends. If the 50 steps ran out first, the
  // state check below fails.
  auto done = s.request_report(3);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, SessionRequestState::Finished);
  EXPECT_EQ(done->output_tokens, generated->output_tokens);
  EXPECT_EQ(done->finish_reason, GenerateFinishReason::MaxOutputTokens);
}

// The prompts (3, 2 and 1 tokens) and output limits (5, 7 and 4) all differ, so the requests are
// at different positions and end at different times. State leaking from one request into another
// would change its tokens from those it gave alone.
TEST_F(PackSession, ConcurrentRequestsDecodeLikeEachAlone) {
  EngineSession s = session();
  const std::vector<GenerateRequest> reqs = {request({1, 2, 3}, 5), request({400, 17}, 7), request({88}, 4)};
  std::vector<std::vector<std::uint32_t>> alone;
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    auto r = s.generate_with_request_id(10 + i, reqs[i]);
    ASSERT_TRUE(r.ok()) << r.error().message();
    alone.push_back(r->output_tokens);
  }
  // All three are submitted before the first step, so that they are in flight together. Ids 20 to
  // 22 stay clear of the 10 to 12 used above.
  for (std::size_t i = 0; i < reqs.size(); ++i) ASSERT_TRUE(s.submit_generate_with_request_id(20 + i, reqs[i]).ok());
  // The count is fixed, with no early exit: the longest request makes 7 tokens, so steps taken
  // after all work is done must succeed too.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(s.step_report_with_request_ids().ok());
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    auto report = s.request_report(20 + i);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->state, SessionRequestState::Finished) << i;
    EXPECT_EQ(report->output_tokens, alone[i]) << i;
  }
}

TEST_F(PackSession, CancelMidwayFreesTheBlocksAndKeepsTheReport) {
  EngineSession s = session();
  // Taken before anything is submitted, this is the level the pool must come back to after the
  // cancel.
  const std::uint32_t free_before = s.core().kv_manager.available_blocks();
  // The limit of 200 is far beyond what three steps produce, so the request is surely still
  // running when it is cancelled.
  ASSERT_TRUE(s.submit_generate_with_request_id(5, request({9, 8, 7, 6}, 200)).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.step_report_with_request_ids().ok());
  auto running = s.request_report(5);
  ASSERT_TRUE(running);
  EXPECT_FALSE(is_terminal(running->state));
  EXPECT_FALSE(running->output_tokens.empty());
  EXPECT_LT(s.core().kv_manager.available_blocks(), free_before);
  ASSERT_TRUE(s.cancel_request(5).ok());
  auto cancelled = s.request_report(5);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->state, SessionRequestState::Cancelled);
  EXPECT_EQ(cancelled->finish_reason, GenerateFinishReason::Cancelled);
  // Cancelling neither drops the tokens already made nor adds to them.
  EXPECT_EQ(cancelled->output_tokens, running->output_tokens);
  // No step runs between the cancel and this check, so the blocks must be released by
  // cancel_request itself and not at some later step.
  EXPECT_EQ(s.core().kv_manager.available_blocks(), free_before);
}

TEST_F(PackSession, BadRequestsGiveTheirExactTexts) {
  EngineSession s = session();
  // Generic, because generating and submitting return different result types. An unexpected
  // success becomes "<ok>", which shows up as a plain text mismatch, and error() is not called on
  // a result that holds none.
  auto message = [](const auto& r) { return r.ok() ? std::string("<ok>") : r.error().message(); };
  EXPECT_EQ(message(s.generate_with_request_id(0, request({1}, 2))), "request_id must be greater than zero");
  EXPECT_EQ(message(s.generate_with_request_id(1, request({1}, 0))),
            "generate request max_output_tokens must be greater than zero");
  GenerateRequest text = request({}, 2);
  text.input_text = "hello";
  EXPECT_EQ(message(s.generate_with_request_id(1, text)),
            "MLX preview session only accepts pre-tokenized input_tokens; input_text requires a llama.cpp backend");
  EXPECT_EQ(message(s.generate_with_request_id(1, request({}, 2))),
            "generate request requires input_tokens or input_text");
  // An n-gram of 3 tokens cannot fit into a window of 2, so the pair is refused although both
  // values are positive.
  GenerateRequest ngram = request({1}, 2);
  ngram.sampling.no_repeat_ngram_size = 3;
  ngram.sampling.ngram_window = 2;
  EXPECT_EQ(message(s.submit_generate_with_request_id(1, ngram)),
            "no_repeat_ngram_size=3 requires ngram_window to be positive and at least as large");
  // A prompt id past the vocabulary is refused at submission, naming the id, not run into an
  // empty answer; the session error maps to a 400.
  auto outside = s.submit_generate_with_request_id(1, request({5, 4000000, 7}, 2));
  ASSERT_FALSE(outside.ok());
  EXPECT_EQ(outside.error().kind, K::InputTokenOutsideVocabulary);
  // The vocabulary has 1152 tokens, so valid ids run from 0 to 1151. The bad id sits between two
  // valid ones, which shows that the check looks past the first token.
  EXPECT_EQ(outside.error().message(), "input token id 4000000 is outside the model vocabulary of 1152 tokens");
  EXPECT_EQ(outside.error().debug_string(), "InputTokenOutsideVocabulary { token_id: 4000000, vocab_size: 1152 }");
  // Nothing was admitted by the refusals: the id is still free.
  ASSERT_EQ(message(s.generate_with_request_id(1, request({1}, 2))), "<ok>");
  // Request 1 has already finished, yet its id stays registered, so using it again is refused. The
  // kind is Core because this refusal comes up from the request manager, unlike the vocabulary
  // error above.
  auto dup = s.submit_generate_with_request_id(1, request({1}, 2));
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().kind, K::Core);
  EXPECT_EQ(dup.error().message(), "request manager error: duplicate request registration: RequestId(1)");
}

// A request that could not finish even alone on the KV pool (4 blocks of 16 tokens) is refused
// at submission with the counts, instead of failing part-way; the session error maps to a 400
// and the id stays free.
TEST_F(PackSession, ARequestTooBigForTheKvPoolAloneIsRefusedAtSubmission) {
  // 4 blocks of 16 tokens give the 64 tokens named in the message.
  EngineSession s = session(4);
  // The last output token is never fed back to the model, so it takes no KV position: 10 + 200 - 1
  // = 209.
  auto r = s.generate_with_request_id(1, request({11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 200));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, K::RequestExceedsKvPool);
  EXPECT_EQ(r.error().message(),
            "request needs 209 KV tokens (10 prompt + 200 output) but the KV pool holds only 64 tokens");
  EXPECT_EQ(r.error().debug_string(),
            "RequestExceedsKvPool { message: \"request needs 209 KV tokens (10 prompt + 200 output) but the KV pool "
            "holds only 64 tokens\" }");
  // 10 + 55 tokens need 64 KV positions (the last output needs none): it fits, and finishes.
  auto fits = s.generate_with_request_id(1, request({11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 55));
  // 10 + 55 - 1 = 64 fills the pool exactly, which pins the limit as inclusive. The id is again 1,
  // free because the refused request was never registered.
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(fits->status, GenerateStatus::Finished);
  EXPECT_EQ(fits->output_tokens.size(), 55u);
}

// Keys of an object in written order.
std::vector<std::string> report_keys(const base::json::Value& v) {
  std::vector<std::string> out;
  for (const auto& [k, _] : v.members()) out.push_back(k);
  return out;
}

TEST_F(PackSession, RuntimeReportJsonKeepsItsKeyOrder) {
  EngineSession s = session();
  const base::json::Value json = to_json(s.runtime_report());
  const std::vector<std::string> top = report_keys(json);
  // Checked with ASSERT because the lines below dereference what find returns for these keys
  // without testing it.
  for (const char* k : {"capabilities", "host", "metal_toolchain", "mlx_model"}) ASSERT_TRUE(json.find(k)) << k;
  // fallback_reason, mlx_runtime (no Metal build directory) and delegated_runtime are absent.
  EXPECT_EQ(top, (std::vector<std::string>{"selected_backend", "support_tier", "resolution_policy", "capabilities",
                                           "host", "metal_toolchain", "mlx_model"}));
  EXPECT_EQ(json.find("selected_backend")->as_string(), "mlx");
  EXPECT_EQ(json.find("support_tier")->as_string(), "mlx_preview");
  EXPECT_EQ(report_keys(*json.find("capabilities")),
            (std::vector<std::string>{"text_generation", "token_streaming", "deterministic_mode", "prefix_reuse",
                                      "long_context_validation", "benchmark_metrics", "image_input",
                                      "delegated_readiness", "provider_extensions"}));
  // The two detection keys depend on the machine, so they are taken out before the order of the
  // rest is compared; erasing a key that is absent does nothing.
  std::vector<std::string> host = report_keys(*json.find("host"));
  std::erase(host, "detected_soc");
  std::erase(host, "detection_error");
  EXPECT_EQ(host,
            (std::vector<std::string>{"os", "arch", "supported_mlx_runtime", "unsupported_host_override_active"}));
  // The session opened with no override: this host's processor passes the gate.
  EXPECT_FALSE(json.find("host")->find("unsupported_host_override_active")->as_bool());
  EXPECT_TRUE(json.find("host")->find("supported_mlx_runtime")->as_bool());
  const base::json::Value& metal = *json.find("metal_toolchain");
  EXPECT_EQ(report_keys(metal), (std::vector<std::string>{"fully_available", "metal", "metallib", "metal_ar"}));
  EXPECT_EQ(report_keys(*metal.find("metal")).front(), "available");
  // Every optional key present: all ten in order.
  RuntimeReport full = s.runtime_report();
  full.fallback_reason = "test";
  // Default-constructed reports are enough to make the optional keys appear. The default runner is
  // the one written as "metal_bringup" below.
  full.mlx_runtime = NativeRuntimeReport{};
  full.delegated_runtime = DelegatedRuntimeReport{};
  const base::json::Value full_json = to_json(full);
  EXPECT_EQ(report_keys(full_json),
            (std::vector<std::string>{"selected_backend", "support_tier", "resolution_policy", "capabilities",
                                      "fallback_reason", "host", "metal_toolchain", "mlx_runtime", "mlx_model",
                                      "delegated_runtime"}));
  ASSERT_TRUE(full_json.find("mlx_runtime"));
  EXPECT_EQ(report_keys(*full_json.find("mlx_runtime")), std::vector<std::string>{"runner"});
  EXPECT_EQ(full_json.find("mlx_runtime")->find("runner")->as_string(), "metal_bringup");
  // Back to the report of the real session, not the filled-in copy; keys that depend on the model
  // or its state are removed first.
  std::vector<std::string> model = report_keys(*json.find("mlx_model"));
  for (const char* optional : {"source_quantization", "runtime_status", "hybrid_full_attention_interval",
                               "mla_kv_latent_dim", "moe_active_experts"})
    std::erase(model, optional);
  EXPECT_EQ(model, (std::vector<std::string>{
                       "artifacts_source", "model_family", "tensor_format", "layer_count", "tensor_count",
                       "tie_word_embeddings", "is_moe", "is_hybrid_attention", "bindings_prepared", "buffers_bound",
                       "buffer_count", "buffer_bytes", "source_quantized_binding_count", "source_q4_k_binding_count",
                       "source_q5_k_binding_count", "source_q6_k_binding_count", "source_q8_0_binding_count"}));
  EXPECT_EQ(json.find("mlx_model")->find("artifacts_source")->as_string(), "explicit_config");
  // Comparing the number's text also pins its form: the pack's single layer is written as 1, not
  // 1.0.
  EXPECT_EQ(json.find("mlx_model")->find("layer_count")->number_text(), "1");
  // Compact form: no white space and no trailing newline.
  const std::string text = base::json::write(json);
  // rfind with position 0 can match at the start alone, so this is a starts-with test; it fails on
  // any space after a colon or comma in this stretch.
  EXPECT_EQ(text.rfind("{\"selected_backend\":\"mlx\",\"support_tier\":\"mlx_preview\",", 0), 0u) << text;
  EXPECT_NE(text.back(), '\n');
}

// The runner's prefix cache behind the session: the second request with the same long prompt
// restores the engine core's shared prefix from the dense cache (its route says how many prompt
// tokens were reused) and generates exactly the tokens of the first.
TEST_F(PackSession, SecondRequestWithTheSamePromptIsServedFromThePrefixCache) {
  EngineSession s = session();
  std::vector<std::uint32_t> prompt;
  // 37 shares no factor with 250, so the 65 ids are all different (11, 48, 85, ...), and all lie
  // inside the vocabulary.
  for (std::uint32_t i = 0; i < 65; ++i) prompt.push_back((i * 37 + 11) % 250);
  auto first = s.generate_with_request_id(1, request(prompt, 6));
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(first->route.crossover_decisions["zo_mlx_prefix_cache_reused_tokens"], 0u);
  auto second = s.generate_with_request_id(2, request(prompt, 6));
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(second->output_tokens, first->output_tokens);
  // 65 tokens are four full blocks of 16 plus one. The 64 tokens of the full blocks are reused,
  // and the last token is left to run through the model, which yields the logits for the first
  // output.
  EXPECT_EQ(second->route.crossover_decisions["zo_mlx_prefix_cache_reused_tokens"], 64u);
  EXPECT_EQ(second->route.crossover_decisions["zo_mlx_prefix_cache_restore_source"], 2u);
}

// A large buffer the system refuses in the middle of a forward (injected through the runtime's
// allocator) fails that request with an error; the session goes on serving, token for token as
// before.
TEST_F(PackSession, RefusedLargeBufferFailsTheRequestNotTheSession) {
  EngineSession s = session();
  std::vector<std::uint32_t> prompt;
  // The ids climb from 3 to 202 and start over, so the prompt ends on 102. Reversed, it begins
  // 102, 101, ... instead of 3, 4, ..., so the two prompts differ from their first token.
  for (std::uint32_t i = 0; i < 300; ++i) prompt.push_back(3 + i % 200);
  const GenerateRequest r = request(prompt, 4);
  auto baseline = s.generate_with_request_id(1, r);
  ASSERT_TRUE(baseline.ok()) << baseline.error().message();
  ASSERT_EQ(baseline->output_tokens.size(), 4u);

  array::Allocator& al = array::allocator();
  // Buffers freed by the baseline run may sit in the allocator's cache; emptied, it cannot serve
  // the next request from them and so hide the refusal.
  al.clear_cache();
  const std::size_t prev = al.set_failing_allocation_size(8 * 1024);
  std::vector<std::uint32_t> other(prompt.rbegin(), prompt.rend());  // no prefix to restore
  auto failed = s.generate_with_request_id(2, request(other, 4));
  // Put back before anything is checked: the allocator is shared by the process, and the limit
  // would otherwise also hit the request below and later tests.
  al.set_failing_allocation_size(prev);
  // Either form of failure is accepted: a response whose status is Failed, or an error that names
  // bad_alloc.
  if (failed.ok()) {
    EXPECT_EQ(failed->status, GenerateStatus::Failed);
  } else {
    EXPECT_NE(failed.error().message().find("bad_alloc"), std::string::npos) << failed.error().message();
  }

  // The same request as the baseline under a new id; equal tokens show that the failed forward
  // left nothing behind that alters later results.
  auto after = s.generate_with_request_id(3, r);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_EQ(after->output_tokens, baseline->output_tokens);
}

}  // namespace
}  // namespace zo::sdk
