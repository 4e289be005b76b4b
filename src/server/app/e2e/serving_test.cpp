// The running program's request stack: authentication, body limit, request timeout, route
// table answers. One server for the whole file.
#include <gtest/gtest.h>

#include "server/app/e2e/server_process.h"
#include "server/http/test_support.h"

namespace zo::server::e2e {
namespace {

class ServingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    write_tiny_pack(dir_->path());
    server_ = new ServerProcess({"--mlx-model-artifacts-dir", dir_->path().string(), "--model-id",
                                 " tiny ", "--api-key", "sekret", "--max-request-body-bytes",
                                 "1024", "--request-timeout-secs", "1"});
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dir_;
  }
  void SetUp() override { ASSERT_TRUE(server_->started()) << server_->stderr_text(); }

  static http::Headers token(std::string_view key = "sekret") {
    http::Headers h;
    h.set("authorization", "Bearer " + std::string(key));
    return h;
  }

  static TempDir* dir_;
  static ServerProcess* server_;
};
TempDir* ServingTest::dir_ = nullptr;
ServerProcess* ServingTest::server_ = nullptr;

TEST_F(ServingTest, ListeningLineShowsTheBindTextModelAndTier) {
  EXPECT_EQ(server_->listening_line(),
            "zo-engine-server preview listening on http://127.0.0.1:0 model_id=tiny "
            "support_tier=MlxPreview");
}

// A build that cannot execute the model yet still serves, and says so once before listening.
TEST_F(ServingTest, ModelThatThisBuildCannotExecuteIsAnnouncedOnce) {
  const std::string text = server_->stderr_text();
  const std::string line =
      "zo-engine-server: model tiny is not served by this build (native MLX request execution is "
      "not supported yet); generation routes answer 501\n";
  std::size_t at = text.find("is not served by this build");
  if (at == std::string::npos) GTEST_SKIP() << "the model is served";
  EXPECT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find("is not served by this build", at + 1), std::string::npos);
  EXPECT_LT(text.find(line), text.find("zo-engine-server preview listening on "));
}

TEST_F(ServingTest, AuthenticationAndRouteAnswers) {
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string> key;
    int status;
  };
  const Case cases[] = {
      {"GET", "/v1/models", std::nullopt, 401},
      {"GET", "/v1/models", "wrong!", 401},
      {"GET", "/v1/models", "sekret", 200},
      {"GET", "/health", std::nullopt, 200},
      {"GET", "/v1/discovery", std::nullopt, 200},
      {"GET", "/no/such/route", std::nullopt, 401},
      {"GET", "/no/such/route", "sekret", 404},
      {"GET", "/v1/chat/completions", "sekret", 405},
      {"POST", "/v1/requests/17/cancel", "sekret", 404},
      {"DELETE", "/v1/models", "sekret", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = server_->request(c.method, c.target, c.key ? token(*c.key) : http::Headers{});
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res->status, c.status);
    if (c.status == 401) {
      EXPECT_EQ(res->headers.get("www-authenticate"), "Bearer");
      EXPECT_EQ(res->body, "missing or invalid bearer token");
    }
    if (c.status == 501) {
      EXPECT_EQ(res->headers.get("content-type"), "application/json");
      EXPECT_EQ(res->body, "{\"error\":{\"type\":\"server_error\",\"code\":\"not_implemented\","
                           "\"param\":null,\"message\":\"" + std::string(c.method) + " " + c.target +
                               " is not supported yet by this build of zo-engine-server\"}}");
    }
  }
}

TEST_F(ServingTest, BodyLimitGives413AfterAuthentication) {
  auto big = server_->request("POST", "/v1/completions", token(), std::string(2000, 'x'));
  ASSERT_TRUE(big.ok()) << big.error();
  EXPECT_EQ(big->status, 413);
  auto anon = server_->request("POST", "/v1/completions", {}, std::string(2000, 'x'));
  ASSERT_TRUE(anon.ok()) << anon.error();
  EXPECT_EQ(anon->status, 401);  // refused on the header, before the body is looked at
  auto fits = server_->request("POST", "/v1/completions", token(), std::string(1024, 'x'));
  ASSERT_TRUE(fits.ok()) << fits.error();
  EXPECT_EQ(fits->status, 400);  // read, and refused as not JSON
}

TEST_F(ServingTest, RequestTimeoutGives408WhenTheResponseHeadIsLate) {
  // The handler waits for the rest of a chunked body that never comes (a body of known small
  // length would be read before the handler starts); the 1-second request timeout answers.
  http::testing::RawSocket sock(server_->port());
  ASSERT_TRUE(sock.connected());
  ASSERT_TRUE(sock.send("POST /v1/completions HTTP/1.1\r\nhost: x\r\nauthorization: Bearer sekret\r\n"
                        "transfer-encoding: chunked\r\n\r\n5\r\nhello\r\n"));
  std::string reply = sock.read_until(
      [](const std::string& s) { return s.find("timeout") != std::string::npos; },
      std::chrono::seconds(10));
  EXPECT_EQ(reply.rfind("HTTP/1.1 408", 0), 0u) << reply;
  EXPECT_NE(reply.find("request exceeded the configured server timeout"), std::string::npos);
}

}  // namespace
}  // namespace zo::server::e2e
