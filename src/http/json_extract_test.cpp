#include "http/json_extract.h"

#include <gtest/gtest.h>

namespace zo::http {
namespace {

struct Body {
  std::vector<uint32_t> input_tokens;
  std::optional<uint32_t> max_output_tokens;
};

}  // namespace
}  // namespace zo::http

template <>
struct zo::base::json::RecordSpec<zo::http::Body> {
  static constexpr std::string_view kName = "Body";
  static constexpr auto kFields = std::tuple{
      field("input_tokens", &zo::http::Body::input_tokens, kDefault),
      field("max_output_tokens", &zo::http::Body::max_output_tokens),
  };
};

namespace zo::http {
namespace {

TEST(JsonBodyTest, RejectionsComeInOrderWithTheirStatuses) {
  struct Case {
    const char* name;
    const char* content_type;  // nullptr: none
    std::string body;
    int status;
    std::string prefix;  // of the plain-text answer; empty for success
  };
  const std::vector<Case> cases = {
      {"no content type", nullptr, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"wrong content type", "text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"too large", "application/json", "{\"input_tokens\":[" + std::string(100, '1') + "]}", 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"truncated", "application/json", "{\"input_tokens\":[1,", 400, "Failed to parse the request body as JSON: "},
      {"trailing data", "application/json", "{} {}", 400, "Failed to parse the request body as JSON: "},
      {"empty body", "application/json", "", 400, "Failed to parse the request body as JSON: "},
      {"negative token", "application/json", "{\"input_tokens\":[-1]}", 422,
       "Failed to deserialize the JSON body into the target type: input_tokens[0]: "},
      {"token too large", "application/json", "{\"input_tokens\":[4294967296]}", 422,
       "Failed to deserialize the JSON body into the target type: input_tokens[0]: "},
      {"duplicate key", "application/json", "{\"max_output_tokens\":1,\"max_output_tokens\":2}", 422,
       "Failed to deserialize the JSON body into the target type: "},
      {"null list", "application/json", "{\"input_tokens\":null}", 422,
       "Failed to deserialize the JSON body into the target type: input_tokens: "},
      // The first fault in text order decides between 422 and 400.
      {"wrong type, then broken", "application/json", "{\"input_tokens\":[-1],\"max_output_tokens\":", 422,
       "Failed to deserialize the JSON body into the target type: input_tokens[0]: "},
      {"broken, then wrong type", "application/json", "{\"input_tokens\":[1,,-1],\"max_output_tokens\":\"x\"}", 400,
       "Failed to parse the request body as JSON: "},
      {"fine", "application/vnd.x+json", "{\"input_tokens\":[1,2],\"max_output_tokens\":null,\"other\":3}", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req("POST", "/v1/generate", c.body);
    req.body_limit = 64;
    if (c.content_type) req.headers.add("content-type", c.content_type);
    auto r = json_body<Body>(req);
    if (c.status == 200) {
      ASSERT_TRUE(r.ok()) << r.error().body;
      EXPECT_EQ(r->input_tokens, (std::vector<uint32_t>{1, 2}));
      EXPECT_FALSE(r->max_output_tokens.has_value());
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, c.status);
    EXPECT_EQ(r.error().body.rfind(c.prefix, 0), 0u) << r.error().body;
    EXPECT_EQ(r.error().headers.get("content-type").value_or(""), "text/plain; charset=utf-8");
    if (c.status == 400 || c.status == 422) {
      EXPECT_NE(r.error().body.find(" at line 1 column "), std::string::npos) << r.error().body;
    }
  }
}

}  // namespace
}  // namespace zo::http
