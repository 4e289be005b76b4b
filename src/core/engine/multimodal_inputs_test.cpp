#include "core/engine/multimodal_inputs.h"

#include <gtest/gtest.h>

#include "core/engine/multimodal_inputs_json.h"

namespace zo::core {
namespace {

namespace json = base::json;

std::string read_multimodal_error(const char* text) {
  auto r = json::from_text<RequestMultimodalInputs>(text);
  EXPECT_FALSE(r.ok()) << text;
  return r.ok() ? std::string() : r.error().path + ": " + r.error().message;
}

TEST(RequestMultimodalInputs, EmptyForms) {
  for (const char* text : {"{}", R"({"qwen3_vl": null, "other": [1, {"x": 2}]})", "[]", "[null, null, null]"}) {
    auto r = json::from_text<RequestMultimodalInputs>(text);
    ASSERT_TRUE(r.ok()) << text << ": " << r.error().to_string();
    EXPECT_TRUE(r->is_empty()) << text;
  }
  EXPECT_TRUE(RequestMultimodalInputs{}.is_empty());
}

TEST(RequestMultimodalInputs, RefusedForms) {
  EXPECT_EQ(read_multimodal_error(R"({"qwen3_vl": null, "qwen3_vl": null})"), ": duplicate field `qwen3_vl`");
  EXPECT_EQ(read_multimodal_error(R"({"qwen3_vl": {"images": []}})"),
            "qwen3_vl: qwen3_vl multimodal inputs are not supported yet");
  EXPECT_EQ(read_multimodal_error(R"([null, null, {"images": []}])"),
            "[2]: qwen3_vl multimodal inputs are not supported yet");
  EXPECT_FALSE(read_multimodal_error("[null, null, null, null, null, null]").empty());
  for (const char* text : {R"("x")", "5", "null"}) {
    EXPECT_NE(read_multimodal_error(text).find("expected struct RequestMultimodalInputs"), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace zo::core
