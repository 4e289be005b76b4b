// generate and stream: their text and JSON forms, and the program run on a generated pack, where
// the printed timing must agree with the session's own performance report.
#include "bench/direct_commands.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "base/json.h"
#include "base/process.h"
#include "base/temp_dir.h"
#include "bench/bench_program_test_util.h"

namespace zo::bench {
namespace {

using base::json::Value;
using testing::run_bench_program;

TEST(BenchDirectFormat, GenerateTextBodies) {
  sdk::GenerateResponse r;
  r.request_id = 1;
  r.status = sdk::GenerateStatus::Finished;
  const std::string suffix =
      "request_id=1\nstatus=finished\nfinish_reason=none\nexecution_plan=none\noutput_token_logprobs=[]\n";
  EXPECT_EQ(generate_text(r), "\n" + suffix);
  r.output_tokens = {4, 5};
  EXPECT_EQ(generate_text(r), "4 5\n" + suffix);
  r.output_text = "done\n";
  EXPECT_EQ(generate_text(r), "done\n" + suffix);
  r.output_text = "done";
  r.finish_reason = sdk::GenerateFinishReason::Stop;
  r.route.execution_plan = "plan-a";
  r.output_token_logprobs = {-0.25f, std::nullopt, 0.0f, 1e-5f};
  EXPECT_EQ(generate_text(r),
            "done\nrequest_id=1\nstatus=finished\nfinish_reason=stop\nexecution_plan=plan-a\n"
            "output_token_logprobs=[Some(-0.25), None, Some(0.0), Some(1e-5)]\n");

  Value json = generate_response_json(r);
  EXPECT_EQ(json.find("finish_reason")->as_string(), "stop");
  EXPECT_EQ(json.find("prompt_text"), nullptr);
  EXPECT_EQ(json.find("ttft_step"), nullptr);
  EXPECT_EQ(json.find("error"), nullptr);
  EXPECT_NE(json.find("output_token_logprobs"), nullptr);
  r.output_token_logprobs.clear();
  EXPECT_EQ(generate_response_json(r).find("output_token_logprobs"), nullptr);
}

TEST(BenchDirectFormat, StreamTextLines) {
  sdk::GenerateStreamStepEvent step;
  step.request.request_id = 3;
  step.request.state = sdk::SessionRequestState::Running;
  step.request.output_tokens = {7, 8};
  step.delta_tokens = {8};
  step.delta_token_logprobs = {std::nullopt};
  EXPECT_EQ(stream_event_text_line(step),
            "step id=3 state=running execution_plan=none delta_tokens=[8] delta_token_logprobs=[None] delta_text=\"\" "
            "total_output_tokens=2 finish_reason=none\n");
  const std::string json = stream_event_json_line(step);
  auto doc = base::json::parse(json);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->find("event")->as_string(), "step");
  EXPECT_EQ(doc->find("data")->find("delta_text"), nullptr);
  EXPECT_EQ(doc->find("data")->find("step")->find("step_id"), nullptr);
  EXPECT_EQ(json.find('\n'), json.size() - 1);
}

class BenchPackRun : public ::testing::Test {
 protected:
  static std::vector<std::string> flags(std::vector<std::string> extra) {
    std::vector<std::string> args{"--mlx",
                                  "--mlx-model-artifacts-dir",
                                  testing::shared_test_pack().string(),
                                  "--tokens",
                                  "1,2,3,4",
                                  "--max-output-tokens",
                                  "6",
                                  "--ignore-eos"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  static std::map<std::string, std::string> env() { return testing::native_host_env(); }

  // The key=value fields of the "performance ..." line on standard error.
  static std::map<std::string, std::string> performance_fields(const std::string& err) {
    std::map<std::string, std::string> out;
    const auto at = err.rfind("performance ");
    EXPECT_NE(at, std::string::npos) << err;
    if (at == std::string::npos) return out;
    std::istringstream words(err.substr(at + 12));
    std::string word;
    while (words >> word) {
      const auto eq = word.find('=');
      if (eq != std::string::npos) out[word.substr(0, eq)] = word.substr(eq + 1);
    }
    return out;
  }
};

TEST_F(BenchPackRun, GenerateJsonAgreesWithTheSessionsTelemetry) {
  std::vector<std::string> args{"generate"};
  for (auto& a : flags({"--json"})) args.push_back(a);
  auto run = run_bench_program(args, env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto doc = base::json::parse(run.out);
  ASSERT_TRUE(doc.ok()) << run.out;
  EXPECT_EQ(doc->find("request_id")->as_u64(), 1u);
  EXPECT_EQ(doc->find("status")->as_string(), "finished");
  EXPECT_EQ(doc->find("output_tokens")->size(), 6u);
  EXPECT_EQ(run.out.back(), '\n');

  const Value& perf = *doc->find("performance");
  auto fields = performance_fields(run.err);
  const std::uint64_t ttft = *perf.find("time_to_first_token_us")->as_u64();
  EXPECT_EQ(fields["ttft_us"], std::to_string(ttft));
  EXPECT_EQ(fields["total_time_us"], std::to_string(*perf.find("total_time_us")->as_u64()));
  EXPECT_EQ(fields["output_tokens"], "6");
  EXPECT_EQ(fields["prompt_tokens"], "4");
  const double gen_us = static_cast<double>(*perf.find("generation_time_us")->as_u64());
  const double gen_tokens = static_cast<double>(*perf.find("generation_token_count")->as_u64());
  EXPECT_NEAR(std::stod(fields["decode_tok_s"]), gen_tokens * 1e6 / gen_us, 0.01);
  EXPECT_NEAR(std::stod(fields["prefill_tok_s"]), 4 * 1e6 / static_cast<double>(ttft), 0.01);
  const Value* plan = doc->find("route")->find("execution_plan");
  EXPECT_EQ(fields["execution_plan"], plan && plan->is_string() ? plan->as_string() : "none");
}

TEST_F(BenchPackRun, GenerateTextEndsWithTheMetadataSuffix) {
  std::vector<std::string> args{"generate"};
  for (auto& a : flags({})) args.push_back(a);
  auto run = run_bench_program(args, env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("\nrequest_id=1\nstatus=finished\nfinish_reason=max_output_tokens\nexecution_plan="),
            std::string::npos)
      << run.out;
  // Without output text the body is the six output ids on one line.
  const std::string body = run.out.substr(0, run.out.find('\n'));
  EXPECT_EQ(std::count(body.begin(), body.end(), ' '), 5) << body;
  EXPECT_NE(run.out.find("\noutput_token_logprobs=["), std::string::npos);
  EXPECT_EQ(run.out.back(), '\n');
}

TEST_F(BenchPackRun, StreamJsonEventsAddUpToTheResponse) {
  std::vector<std::string> args{"stream"};
  for (auto& a : flags({"--json"})) args.push_back(a);
  auto run = run_bench_program(args, env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  std::istringstream lines(run.out);
  std::string line;
  std::vector<Value> events;
  while (std::getline(lines, line)) {
    auto doc = base::json::parse(line);
    ASSERT_TRUE(doc.ok()) << line;
    events.push_back(std::move(doc).value());
  }
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().find("event")->as_string(), "request");
  EXPECT_EQ(events.back().find("event")->as_string(), "response");
  std::size_t streamed = 0;
  for (const Value& e : events) {
    if (e.find("event")->as_string() != "step") continue;
    if (const Value* d = e.find("data")->find("delta_tokens")) streamed += d->size();
  }
  const Value& response = *events.back().find("data")->find("response");
  EXPECT_EQ(streamed, response.find("output_tokens")->size());
  auto fields = performance_fields(run.err);
  EXPECT_EQ(fields["output_tokens"], std::to_string(streamed));
  ASSERT_NE(fields["ttft_us"], "none");
  EXPECT_LE(std::stoull(fields["ttft_us"]), std::stoull(fields["total_time_us"]));
  EXPECT_GT(std::stod(fields["decode_tok_s"]), 0.0);
}

TEST_F(BenchPackRun, StreamTextLinesNameTheRequest) {
  std::vector<std::string> args{"stream"};
  for (auto& a : flags({})) args.push_back(a);
  auto run = run_bench_program(args, env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.starts_with("request id=1 backend=mlx support_tier=mlx_preview state=")) << run.out;
  EXPECT_NE(run.out.find("\nstep id=1 state="), std::string::npos);
  EXPECT_NE(run.out.find("\nresponse id=1 status=finished finish_reason=max_output_tokens"), std::string::npos);
}

TEST_F(BenchPackRun, StreamToAClosedPipeFailsAndCancels) {
  std::vector<std::string> argv{ZO_BENCH_PROGRAM, "stream"};
  for (auto& a : flags({})) argv.push_back(a);
  base::ProcessOptions opts;
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kPipe;
  opts.env_set = env();
  auto child = base::Child::spawn(argv, opts);
  ASSERT_TRUE(child.ok());
  child->close_stdout();
  auto status = child->wait_with_timeout(std::chrono::seconds(120));
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->status.code, 1);
  std::string err;
  char buf[4096];
  for (ssize_t n; (n = ::read(child->stderr_fd(), buf, sizeof(buf))) > 0;) err.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(err, "failed to write stream output: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace zo::bench
