/*
 * Runs the hub listing against real HTTP servers on loopback, apart from the link parser, which is
 * called directly. FakeHub serves canned pages and records the requests and the token it saw;
 * Redirector and a hand-made streaming route cover redirects and slow bodies. Environment
 * overrides are scoped objects, so each must stay alive until the call it is meant for has
 * returned.
 */
#include "cli/tui/hub_listing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "cli/tui/fake_hub_testing.h"

namespace zo::tui {
namespace {

using testing::FakeHub;

TEST(TuiHubListingTest, NextLinkComesFromRelNext) {
  EXPECT_EQ(next_link("<https://h/api/models?p=2>; rel=\"next\""), "https://h/api/models?p=2");
  // One header covers several rules: the right element is not the first, rel is matched in any
  // case and without quotes, and blanks inside the angle brackets are dropped.
  EXPECT_EQ(next_link("<https://h/a?p=1>; rel=prev, < https://h/a?p=3 >; REL=Next"), "https://h/a?p=3");
  EXPECT_EQ(next_link("<https://h/a?p=1>; rel=\"prev\""), "");
  EXPECT_EQ(next_link("<>; rel=next"), "");
  EXPECT_EQ(next_link(""), "");
}

// Of the first page only A-4bit survives: the others have a second slash, a revision, a lower-case
// owner, a numeric id, or are no object at all. The second page repeats A-4bit, which must not
// appear twice.
TEST(TuiHubListingTest, FollowsPagesKeepsValidIdsOnce) {
  FakeHub hub({R"([{"id":"Quorvane/A-4bit"},{"id":"Quorvane/x/y"},{"id":"Quorvane/A@main"},{"id":"quorvane/B"},
                  {"id":7},"x"])",
               R"([{"id":"Quorvane/B-8bit"},{"id":"Quorvane/A-4bit"}])"});
  // Blank rather than unset, to show that the fallback variable is still consulted.
  base::ScopedEnvOverride token("HF_TOKEN", "  ");
  base::ScopedEnvOverride fallback("HUGGING_FACE_HUB_TOKEN", "secret");
  auto ids = list_hub_repo_ids(hub.base_url());
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(*ids, (std::vector<std::string>{"Quorvane/A-4bit", "Quorvane/B-8bit"}));
  EXPECT_EQ(hub.requests(), 2u);
  EXPECT_EQ(hub.auth(), "Bearer secret");
}

TEST(TuiHubListingTest, FailuresAreWorded) {
  struct Case {
    std::vector<std::string> pages;
    int status;
    std::string link;
    std::string want;
  };
  // The wanted texts are compared as prefixes, since the parser's own detail follows "was not
  // JSON: ".
  const Case cases[] = {
      {{"[]"}, 200, "", "Hugging Face returned no Quorvane models"},
      {{"{}"}, 200, "", "Hugging Face model list was not a JSON array"},
      {{"nope"}, 200, "", "Hugging Face model list was not JSON: "},
      {{"[]"}, 503, "", "Hugging Face model list returned HTTP 503"},
      {{"[]"},
       200,
       "<https://elsewhere.example/api/models?p=2>; rel=next",
       "Hugging Face returned an invalid pagination link"},
  };
  for (const Case& c : cases) {
    FakeHub hub(c.pages, c.status);
    hub.link_override = c.link;
    auto ids = list_hub_repo_ids(hub.base_url());
    ASSERT_FALSE(ids.ok());
    EXPECT_EQ(ids.error().substr(0, c.want.size()), c.want);
  }
  // A Link back to the first page is refused too.
  FakeHub loop({R"([{"id":"Quorvane/A"}])"});
  // Has to match the first URL built by list_hub_repo_ids character for character, parameter order
  // included, because visited pages are compared as strings.
  loop.link_override = "<" + loop.base_url() + "/api/models?author=Quorvane&limit=1000>; rel=next";
  EXPECT_EQ(list_hub_repo_ids(loop.base_url()).error(), "Hugging Face returned an invalid pagination link");
  // Nothing listens: a transport failure.
  auto down = list_hub_repo_ids("http://127.0.0.1:9");
  ASSERT_FALSE(down.ok());
  EXPECT_EQ(down.error().rfind("Hugging Face model list request failed: ", 0), 0u);
}

TEST(TuiHubListingTest, TwentyPagesAtMost) {
  std::vector<std::string> pages;
  // Each page holds one distinct id, M0 to M19, so the size of the result equals the number of
  // pages read.
  for (int i = 0; i < 20; ++i) pages.push_back(R"([{"id":"Quorvane/M)" + std::to_string(i) + R"("}])");
  FakeHub twenty(pages);
  auto ok = list_hub_repo_ids(twenty.base_url());
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(ok->size(), 20u);
  pages.push_back(R"([{"id":"Quorvane/M20"}])");
  FakeHub more(pages);
  EXPECT_EQ(list_hub_repo_ids(more.base_url()).error(), "Hugging Face model list exceeded the pagination limit");
}

// A listing route on loopback that answers with a redirect to `location(base_url)`.
struct Redirector {
  // The handlers capture this, and the location is worked out per request: base_url() needs the
  // server's port, which exists only once the constructor's last statement has run.
  explicit Redirector(std::function<std::string(const std::string&)> location) {
    auto router = std::make_shared<http::Router>();
    router->get("/api/models", [this, location](http::Request&) {
      http::Response r = http::Response::empty(302);
      r.headers.set("location", location(base_url()));
      return r;
    });
    router->get("/api/moved", [this](http::Request& req) {
      std::lock_guard lock(mu);
      auth = std::string(req.headers.get("authorization").value_or(""));
      return http::Response::json(200, R"([{"id":"Quorvane/A"}])");
    });
    server = std::move(*http::Server::start(http::ServerOptions{}, router));
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server->port()); }
  std::string seen_auth() {
    std::lock_guard lock(mu);
    return auth;
  }
  // Guards auth, which the server's handler writes while the test reads it.
  std::mutex mu;
  std::string auth;
  // Declared last so that it is destroyed first, while the mutex and the string its handlers use
  // still exist.
  std::unique_ptr<http::Server> server;
};

TEST(TuiHubListingTest, TokenFollowsRedirectsOnlyWithinTheHubsOrigin) {
  base::ScopedEnvOverride token("HF_TOKEN", "secret");
  // Another port is another origin: the page is fetched without the token.
  FakeHub storage({R"([{"id":"Quorvane/A"}])"});
  // The lambda refers to storage, which is declared earlier and so outlives this server.
  Redirector away([&](const std::string&) { return storage.base_url() + "/api/models?author=Quorvane"; });
  auto ids = list_hub_repo_ids(away.base_url());
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(storage.requests(), 1u);
  EXPECT_EQ(storage.auth(), "");
  // A redirect within the hub keeps it.
  Redirector within([](const std::string& self) { return self + "/api/moved"; });
  ids = list_hub_repo_ids(within.base_url());
  ASSERT_TRUE(ids.ok()) << ids.error();
  EXPECT_EQ(within.seen_auth(), "Bearer secret");
}

// 400 bytes at 20 ms apart take about 8 seconds, against a limit of 300 ms. The expected prefix
// belongs to the body read, which shows that the headers had arrived and the deadline struck
// afterwards.
TEST(TuiHubListingTest, APageEndsWithinItsTimeLimitHoweverQuickEachRead) {
  // The body trickles in a byte every 20 ms: no single read waits long, but the page as a whole
  // would take seconds, and its time limit ends it.
  auto router = std::make_shared<http::Router>();
  router->get("/api/models", [](http::Request&) {
    auto [tx, rx] = http::make_stream(1);
    // The detached thread owns the sending end and stops at the first send that reports failure,
    // so it does not run on for the full 8 seconds once the client has gone.
    std::thread([tx = std::move(tx)]() mutable {
      if (!tx.send("[")) return;
      for (int i = 0; i < 400; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!tx.send(" ")) return;
      }
      tx.send("]");
    }).detach();
    return http::Response::streaming(200, "application/json", std::move(rx));
  });
  auto server = std::move(*http::Server::start(http::ServerOptions{}, router));
  auto ids = list_hub_repo_ids("http://127.0.0.1:" + std::to_string(server->port()), std::chrono::milliseconds(300));
  ASSERT_FALSE(ids.ok());
  EXPECT_EQ(ids.error().rfind("reading Hugging Face response: ", 0), 0u) << ids.error();
}

TEST(TuiHubListingTest, OfflineModeSkipsTheNetwork) {
  for (const char* v : {"TRUE", "Yes", "1", "on"}) {
    base::ScopedEnvOverride off("HF_HUB_OFFLINE", v);
    auto r = run_hub_listing();
    ASSERT_TRUE(std::holds_alternative<CatalogFailed>(r)) << v;
    EXPECT_EQ(std::get<CatalogFailed>(r).error, "Hugging Face offline mode is enabled");
  }
  FakeHub hub({R"([{"id":"Quorvane/Zo-Alpha-4bit"}])"});
  // The value is not trimmed, so " 1" does not switch offline mode on, and neither does an empty
  // one. These cases do reach the network, hence the fake hub.
  for (const char* v : {"0", " 1", ""}) {
    base::ScopedEnvOverride off("HF_HUB_OFFLINE", v);
    // The added slash also checks that hub_endpoint strips it.
    base::ScopedEnvOverride endpoint("HF_ENDPOINT", hub.base_url() + "/");
    auto r = run_hub_listing();
    ASSERT_TRUE(std::holds_alternative<CatalogHub>(r)) << v;
    EXPECT_EQ(std::get<CatalogHub>(r).families.size(), 1u);
  }
}

}  // namespace
}  // namespace zo::tui
