// The DeepSeek V4 chat template writer: which directories get the built-in template, what is
// kept, and the write failure.
#include "core/convert/deepseek_v4_chat.h"

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/temp_dir.h"

namespace zo::core {
namespace {

namespace fs = std::filesystem;

void dsv4_put(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  ASSERT_TRUE(base::write_file_atomic(path.string(), text).ok());
}

TEST(DeepseekV4ChatTemplate, WritesTheBuiltInTemplateWhereNeeded) {
  base::TempDir tmp("zo-dsv4-chat");
  struct Case {
    const char* name;
    const char* manifest;  // nullptr: no file
    const char* config;
    const char* existing;  // chat_template.jinja before the call; nullptr: none
    bool deepseek;
    bool built_in;
  };
  const Case cases[] = {
      {"manifest names the family, no config", R"({"model_family": "deepseek_v4"})", nullptr, nullptr, true, true},
      {"the config names it against the manifest", R"({"model_family": "llama"})", R"({"model_type": "deepseek_v4"})",
       nullptr, true, true},
      {"blank template replaced", nullptr, R"({"model_type": "deepseek_v4"})", " \n\t\n", true, true},
      {"text kept as it is", nullptr, R"({"model_type": "deepseek_v4"})", "{{ messages }}", true, false},
      {"another family", R"({"model_family": "llama"})", R"({"model_type": "llama"})", nullptr, false, false},
      {"broken files", "{", "not json", nullptr, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    const fs::path dir = tmp.path() / std::to_string(n++);
    fs::create_directories(dir);
    if (c.manifest) dsv4_put(dir / "model-manifest.json", c.manifest);
    if (c.config) dsv4_put(dir / "config.json", c.config);
    if (c.existing) dsv4_put(dir / "chat_template.jinja", c.existing);
    auto r = ensure_deepseek_v4_chat_template(dir);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.value().has_value(), c.deepseek) << c.name;
    if (!c.deepseek) {
      EXPECT_EQ(fs::exists(dir / "chat_template.jinja"), c.existing != nullptr) << c.name;
      continue;
    }
    EXPECT_EQ(*r.value(), dir / "chat_template.jinja");
    auto text = base::read_file((dir / "chat_template.jinja").string());
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(*text, c.built_in ? std::string(kDeepseekV4ChatTemplate) : std::string(c.existing)) << c.name;
  }
}

// The markers of the DeepSeek V4 chat format, its DSML tool calls and its errors are in the
// built-in template.
TEST(DeepseekV4ChatTemplate, BuiltInTemplateCarriesTheFormat) {
  for (std::string_view marker : {"<｜begin▁of▁sentence｜>",
                                  "<｜end▁of▁sentence｜>",
                                  "<｜User｜>",
                                  "<｜Assistant｜>",
                                  "<｜latest_reminder｜>",
                                  "<tool_result>",
                                  "</tool_result>",
                                  "<think>",
                                  "</think>",
                                  "｜DSML｜",
                                  "tool_calls>",
                                  "invoke name=",
                                  "parameter name=",
                                  "## Tools",
                                  "## Response Format:",
                                  "Unknown role: ",
                                  "Invalid task: ",
                                  "<｜action｜>",
                                  "<｜query｜>",
                                  "<｜authority｜>",
                                  "<｜domain｜>",
                                  "<｜title｜>",
                                  "<｜read_url｜>",
                                  "[Unsupported "}) {
    EXPECT_NE(kDeepseekV4ChatTemplate.find(marker), std::string_view::npos) << marker;
  }
}

TEST(DeepseekV4ChatTemplate, AnUnwritableTemplateFailsAsARead) {
  base::TempDir tmp("zo-dsv4-chat");
  dsv4_put(tmp.path() / "config.json", R"({"model_type": "deepseek_v4"})");
  fs::create_directories(tmp.path() / "chat_template.jinja");  // a directory is neither read nor written
  auto r = ensure_deepseek_v4_chat_template(tmp.path());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().message().starts_with("failed to read " + (tmp.path() / "chat_template.jinja").string()))
      << r.error().message();
}

}  // namespace
}  // namespace zo::core
