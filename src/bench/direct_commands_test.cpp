// generate and stream: their text and JSON forms, and the program run on a generated pack.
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

// Walks one response through the body choices in turn: no ids, ids only, then text, which wins
// over the ids still set from the step before.
TEST(BenchDirectFormat, GenerateTextBodies) {
  sdk::GenerateResponse r;
  r.request_id = 1;
  r.status = sdk::GenerateStatus::Finished;
  // Stays the same for the first three cases, so that only the body differs between them.
  const std::string suffix =
      "request_id=1\nstatus=finished\nfinish_reason=none\nexecution_plan=none\noutput_token_logprobs=[]\n";
  // With neither text nor ids the body is a lone line feed.
  EXPECT_EQ(generate_text(r), "\n" + suffix);
  r.output_tokens = {4, 5};
  EXPECT_EQ(generate_text(r), "4 5\n" + suffix);
  // Text that already ends in a line feed must not gain a second one.
  r.output_text = "done\n";
  EXPECT_EQ(generate_text(r), "done\n" + suffix);
  r.output_text = "done";
  r.finish_reason = sdk::GenerateFinishReason::Stop;
  r.route.execution_plan = "plan-a";
  // Covers a plain fraction, a missing value, a zero that keeps its ".0" and a small value that
  // switches to exponent form.
  r.output_token_logprobs = {-0.25f, std::nullopt, 0.0f, 1e-5f};
  EXPECT_EQ(generate_text(r),
            "done\nrequest_id=1\nstatus=finished\nfinish_reason=stop\nexecution_plan=plan-a\n"
            "output_token_logprobs=[Some(-0.25), None, Some(0.0), Some(1e-5)]\n");

  Value json = generate_response_json(r);
  EXPECT_EQ(json.find("finish_reason")->as_string(), "stop");
  // Never set on this response, so its null must have been removed rather than written out.
  EXPECT_EQ(json.find("prompt_text"), nullptr);
  EXPECT_EQ(json.find("ttft_step"), nullptr);
  EXPECT_EQ(json.find("error"), nullptr);
  EXPECT_NE(json.find("output_token_logprobs"), nullptr);
  // Clearing the list makes the member disappear, where the text form would still print "[]".
  r.output_token_logprobs.clear();
  EXPECT_EQ(generate_response_json(r).find("output_token_logprobs"), nullptr);
}

// Checks the same step event in both forms: the text line spells out the absent values, and the
// JSON line leaves them out.
TEST(BenchDirectFormat, StreamTextLines) {
  sdk::GenerateStreamStepEvent step;
  step.request.request_id = 3;
  step.request.state = sdk::SessionRequestState::Running;
  // Two ids in the report but one in the delta, so the expected total of 2 can only come from the
  // report.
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
  // The first line feed is also the last character, which proves that the event takes exactly one
  // line.
  EXPECT_EQ(json.find('\n'), json.size() - 1);
}

// Shared arguments and environment for the tests that start the real program on the generated
// pack.
class BenchPackRun : public ::testing::Test {
 protected:
  // Asks for exactly 6 tokens and ignores the end-of-sequence token, so the output length is fixed
  // and the tests can count on it. Extra flags go at the end.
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

  // Standard error carries no line of its own about the run: the figures are the response's.
  static void expect_no_performance_line(const std::string& err) {
    EXPECT_EQ(err.find("performance "), std::string::npos) << err;
  }
};

TEST_F(BenchPackRun, GenerateJsonCarriesTheSessionsReports) {
  std::vector<std::string> args{"generate"};
  for (auto& a : flags({"--json"})) args.push_back(a);
  auto run = run_bench_program(args, env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  auto doc = base::json::parse(run.out);
  ASSERT_TRUE(doc.ok()) << run.out;
  // The first request of a fresh session has id 1; the text tests rely on this as well.
  EXPECT_EQ(doc->find("request_id")->as_u64(), 1u);
  EXPECT_EQ(doc->find("status")->as_string(), "finished");
  EXPECT_EQ(doc->find("output_tokens")->size(), 6u);
  EXPECT_EQ(run.out.back(), '\n');

  const Value& perf = *doc->find("performance");
  EXPECT_NE(perf.find("time_to_first_token_us"), nullptr);
  EXPECT_NE(perf.find("total_time_us"), nullptr);
  // A value that is not an unsigned number is read as 99, which fails the limit of 6 instead of
  // passing unnoticed.
  EXPECT_LE(perf.find("generation_token_count")->as_u64().value_or(99), 6u);
  expect_no_performance_line(run.err);
}

TEST_F(BenchPackRun, GenerateTextEndsWithTheMetadataSuffix) {
  std::vector<std::string> args{"generate"};
  for (auto& a : flags({})) args.push_back(a);
  auto run = run_bench_program(args, env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // The leading line feed in the pattern shows that the suffix starts on its own line after the
  // body.
  EXPECT_NE(run.out.find("\nrequest_id=1\nstatus=finished\nfinish_reason=max_output_tokens\nexecution_plan="),
            std::string::npos)
      << run.out;
  // Without output text the body is the six output ids on one line.
  const std::string body = run.out.substr(0, run.out.find('\n'));
  // Six ids joined by single spaces leave five spaces.
  EXPECT_EQ(std::count(body.begin(), body.end(), ' '), 5) << body;
  EXPECT_NE(run.out.find("\noutput_token_logprobs=["), std::string::npos);
  EXPECT_EQ(run.out.back(), '\n');
}

// Parses each output line by itself, so a document spread over several lines would fail here.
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
  // The least a run can give is one request, one step and one response.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().find("event")->as_string(), "request");
  EXPECT_EQ(events.back().find("event")->as_string(), "response");
  std::size_t streamed = 0;
  for (const Value& e : events) {
    if (e.find("event")->as_string() != "step") continue;
    // A step without new tokens has no delta_tokens member, so its absence adds nothing to the
    // sum.
    if (const Value* d = e.find("data")->find("delta_tokens")) streamed += d->size();
  }
  const Value& response = *events.back().find("data")->find("response");
  // The deltas must add up to the final list: a token sent twice or left out of the steps would
  // break the equality.
  EXPECT_EQ(streamed, response.find("output_tokens")->size());
  expect_no_performance_line(run.err);
}

TEST_F(BenchPackRun, StreamTextLinesNameTheRequest) {
  std::vector<std::string> args{"stream"};
  for (auto& a : flags({})) args.push_back(a);
  auto run = run_bench_program(args, env());
  ASSERT_EQ(run.exit_code, 0) << run.err;
  // Only the start is compared, up to "state=", as the state and the plan after it are left open.
  EXPECT_TRUE(run.out.starts_with("request id=1 backend=mlx support_tier=mlx_preview state=")) << run.out;
  EXPECT_NE(run.out.find("\nstep id=1 state="), std::string::npos);
  EXPECT_NE(run.out.find("\nresponse id=1 status=finished finish_reason=max_output_tokens"), std::string::npos);
  expect_no_performance_line(run.err);
}

// Checks the failure path by its two visible results, the exit code and the message on standard
// error.
TEST_F(BenchPackRun, StreamToAClosedPipeFailsAndCancels) {
  std::vector<std::string> argv{ZO_BENCH_PROGRAM, "stream"};
  for (auto& a : flags({})) argv.push_back(a);
  base::ProcessOptions opts;
  opts.stdout_mode = base::Stdio::kPipe;
  opts.stderr_mode = base::Stdio::kPipe;
  opts.env_set = env();
  auto child = base::Child::spawn(argv, opts);
  ASSERT_TRUE(child.ok());
  // Closes the only reading end held here, so the child's writes fail with EPIPE. Events written
  // before the close do no harm, as a later write fails with the same message.
  child->close_stdout();
  auto status = child->wait_with_timeout(std::chrono::seconds(120));
  ASSERT_TRUE(status.ok());
  // A write failure in stream comes back as an ordinary runtime error with code 1, unlike
  // generate, which leaves with 101.
  EXPECT_EQ(status->status.code, 1);
  std::string err;
  char buf[4096];
  // Reads until end of file, after the child has ended; the one short message fits in the pipe, so
  // the child need not wait for a reader.
  for (ssize_t n; (n = ::read(child->stderr_fd(), buf, sizeof(buf))) > 0;) err.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(err, "failed to write stream output: Broken pipe (os error 32)\n");
}

}  // namespace
}  // namespace zo::bench
