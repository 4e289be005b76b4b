// GET /metrics on the running program: the page parses for promtool and its counters move as
// requests are served.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "server/app/e2e/server_process.h"

namespace zo::server::e2e {
namespace {

// Starts a server on a tiny pack, scrapes the metrics page before and after a fixed set of
// requests, and compares the counters as exact differences. The expected deltas depend on the
// order of calls, because each scrape is itself a request the server counts; an extra request
// between two scrapes would break them. The last page is then saved to disk and given to promtool,
// if that is installed.
TEST(MetricsEndToEnd, CountersMoveAsRequestsAreServedAndPromtoolReadsThePage) {
  TempDir dir;
  write_tiny_pack(dir.path());
  ServerProcess server({"--mlx-model-artifacts-dir", dir.path().string(), "--model-id", "tiny"});
  ASSERT_TRUE(server.started()) << server.stderr_text();

  // The checks here are EXPECT because ASSERT expands to a bare return, which does not compile in
  // a lambda that returns the body.
  auto scrape = [&] {
    auto res = server.request("GET", "/metrics");
    EXPECT_TRUE(res.ok());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->headers.get("content-type"), "text/plain; version=0.0.4");
    return res->body;
  };
  const std::string first = scrape();
  const std::string second = scrape();
  // The scrape counts itself.
  EXPECT_EQ(metric_value(second, "zo_engine_http_requests_total"),
            *metric_value(first, "zo_engine_http_requests_total") + 1);
  // The scrape is still being answered while its page is written, so at least one request is in
  // flight.
  EXPECT_GE(metric_value(second, "zo_engine_http_requests_in_flight"), 1u);

  http::Headers json;
  json.set("content-type", "application/json");
  for (int i = 0; i < 3; ++i) {
    auto reply = server.request("POST", "/v1/generate", json,
                                R"({"input_tokens":[11,12,13],"max_output_tokens":4,"sampling":{"ignore_eos":true}})");
    ASSERT_TRUE(reply.ok());
    ASSERT_EQ(reply->status, 200) << reply->body;
  }
  // A lone brace is incomplete JSON. Integer division accepts any 4xx, for example 422 / 100 = 4.
  auto bad = server.request("POST", "/v1/generate", json, "{");
  ASSERT_TRUE(bad.ok());
  ASSERT_EQ(bad->status / 100, 4);
  const std::string third = scrape();
  // Three generations, the malformed request and the third scrape: 3 + 1 + 1 = 5.
  EXPECT_EQ(metric_value(third, "zo_engine_http_requests_total"),
            *metric_value(second, "zo_engine_http_requests_total") + 5);
  // Three generations plus one scrape answered 200 make 4; the malformed request counts under 4xx
  // instead.
  EXPECT_EQ(metric_value(third, "zo_engine_http_status_2xx_total"),
            *metric_value(second, "zo_engine_http_status_2xx_total") + 4);
  EXPECT_EQ(metric_value(third, "zo_engine_http_status_4xx_total"),
            *metric_value(second, "zo_engine_http_status_4xx_total") + 1);
  EXPECT_EQ(metric_value(third, "zo_engine_generation_completed_requests_total"),
            *metric_value(second, "zo_engine_generation_completed_requests_total") + 3);
  // The earlier page may have no sample for this model, as nothing had been generated yet; a
  // missing one counts as 0.
  EXPECT_GT(*metric_value(third, "zo_engine_steps_total{model=\"tiny\"}"),
            metric_value(second, "zo_engine_steps_total{model=\"tiny\"}").value_or(0));
  EXPECT_GT(*metric_value(third, "zo_engine_model_memory_weight_artifact_bytes{model=\"tiny\"}"), 0u);
  EXPECT_GT(*metric_value(third, "zo_engine_memory_host_resident_bytes"), 0u);

  auto version = base::run({"promtool", "--version"}, {}, std::chrono::seconds(10));
  // Skipping returns from the test here, after the counter checks have already run.
  if (!version.ok() || !version->status.success()) GTEST_SKIP() << "promtool is not installed (scripts/setup.sh)";
  const auto file = dir.path() / "page.prom";
  std::ofstream(file) << third;
  // The path is passed as $1 (the second "sh" fills $0), so the shell does not parse it. Joining
  // stderr to stdout lets the search for "error" below see both.
  auto out = base::run({"sh", "-c", "promtool check metrics < \"$1\" 2>&1", "sh", file.string()}, {},
                       std::chrono::seconds(30));
  ASSERT_TRUE(out.ok());
  // 0: clean, 3: lint findings only (the naming style of names the catalogue fixes; the unit
  // test of the page checks their kinds); 1: the page does not parse.
  EXPECT_TRUE(out->status.code == 0 || out->status.code == 3) << out->status.text() << "\n" << out->stdout_data;
  EXPECT_EQ(out->stdout_data.find("error"), std::string::npos) << out->stdout_data;
}

}  // namespace
}  // namespace zo::server::e2e
