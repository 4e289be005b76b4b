#include "http/extract.h"

#include <gtest/gtest.h>

#include "http/url.h"

namespace zo::http {
namespace {

TEST(ExtractTest, JsonContentTypeRecognisesJsonAndJsonSuffix) {
  struct Case {
    const char* value;  // nullptr: no header
    bool json;
  };
  const Case cases[] = {
      {"application/json", true},
      {"application/json; charset=utf-8", true},
      {"Application/JSON", true},
      {"application/vnd.api+json", true},
      {"application/problem+JSON;x=y", true},
      {" application/json ", true},
      {"text/json", false},
      {"application/jsonx", false},
      {"application/+json", false},
      {"application/x-www-form-urlencoded", false},
      {"json", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(none)");
    Headers h;
    if (c.value) h.add("Content-Type", c.value);
    EXPECT_EQ(is_json_content_type(h), c.json);
  }
}

TEST(ExtractTest, JsonBodyRejectionsCarryTheFrameworkTexts) {
  Request no_type("POST", "/x", "{}");
  auto r = json_body_text(no_type);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 415);
  EXPECT_EQ(r.error().body, "Expected request with `Content-Type: application/json`");
  EXPECT_EQ(r.error().headers.get("content-type").value_or(""), "text/plain; charset=utf-8");

  Request big("POST", "/x", "{\"a\":1}");
  big.headers.add("content-type", "application/json");
  big.body_limit = 3;
  auto b = json_body_text(big);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().status, 413);
  EXPECT_EQ(b.error().body, "Failed to buffer the request body: length limit exceeded");

  EXPECT_EQ(json_syntax_rejection("EOF while parsing at line 1 column 2").body,
            "Failed to parse the request body as JSON: EOF while parsing at line 1 column 2");
  Response data = json_data_rejection("input_tokens[0]", "invalid value at line 1 column 20");
  EXPECT_EQ(data.status, 422);
  EXPECT_EQ(data.body,
            "Failed to deserialize the JSON body into the target type: input_tokens[0]: invalid "
            "value at line 1 column 20");
}

TEST(ExtractTest, QueryPairsDecodeAndRefuseDuplicatesWhenUnique) {
  Request req("POST", "/v1/step?model=a%2Fb+c&other=1&&flag");
  auto pairs = query_pairs(req, true);
  ASSERT_TRUE(pairs.ok());
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(*pairs, (P{{"model", "a/b c"}, {"other", "1"}, {"flag", ""}}));

  Request none("POST", "/v1/step");
  EXPECT_TRUE(query_pairs(none, true)->empty());

  Request twice("POST", "/v1/step?model=a&model=b");
  auto dup = query_pairs(twice, true);
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.error().status, 400);
  EXPECT_EQ(dup.error().body, "Failed to deserialize query string: duplicate field `model`");
  EXPECT_EQ(query_pairs(twice, false)->size(), 2u);

  Request bad_utf8("GET", "/q?model=%FF");
  auto bad = query_pairs(bad_utf8, true);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().body.rfind("Failed to deserialize query string: ", 0), 0u);
}

TEST(ExtractTest, PathU64AcceptsOnlyPlainDecimalsInRange) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t value;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"42", true, 42},
      {"18446744073709551615", true, UINT64_MAX},
      {"18446744073709551616", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {"abc", false, 0},
      {"1a", false, 0},
      {" 1", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Request req("GET", "/r");
    req.params.emplace_back("request_id", c.text);
    auto r = path_u64(req, "request_id");
    ASSERT_EQ(r.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(r.error().status, 400);
      EXPECT_EQ(r.error().body, std::string("Invalid URL: Cannot parse `") + c.text + "` to a `u64`");
    }
  }
}

TEST(UrlTest, ParsesHttpAndHttpsUrls) {
  struct Case {
    const char* url;
    bool ok;
    const char* scheme;
    const char* host;
    uint16_t port;
    const char* target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1/x?y=1", true, "http", "127.0.0.1", 8080, "/v1/x?y=1"},
      {"https://example.com", true, "https", "example.com", 443, "/"},
      {"HTTP://h?q", true, "http", "h", 80, "/?q"},
      {"http://[::1]:9/p", true, "http", "::1", 9, "/p"},
      {"ftp://h/", false, "", "", 0, ""},
      {"http://:80/", false, "", "", 0, ""},
      {"http://h:0/", false, "", "", 0, ""},
      {"http://h:65536/", false, "", "", 0, ""},
      {"http://u@h/", false, "", "", 0, ""},
      {"h:80", false, "", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parse_url(c.url);
    ASSERT_EQ(u.ok(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(UrlTest, PercentDecodingKeepsBrokenEscapes) {
  EXPECT_EQ(percent_decode("a%20b%2", false), "a b%2");
  EXPECT_EQ(percent_decode("%zz+%41", true), "%zz A");
  EXPECT_EQ(percent_decode("%", false), "%");
  EXPECT_EQ(percent_encode("a b/é"), "a%20b%2F%C3%A9");
}

}  // namespace
}  // namespace zo::http
