// The DeepSeek V4 chat template writer: which directories get the built-in template, what is
// kept, and the write failure.
#include "core/convert/deepseek_v4_chat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/file.h"
#include "base/file_size_limit.h"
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

// In a hub-cache snapshot the files are links into the shared blob store: a blank template
// that is such a link is replaced by a file of the model directory, never written through.
TEST(DeepseekV4ChatTemplate, ABlankLinkedTemplateLeavesItsBlobAlone) {
  base::TempDir tmp("zo-dsv4-chat");
  const fs::path blob = tmp.path() / "blobs" / "0123abcd";
  dsv4_put(blob, "\n");
  const fs::path snapshot = tmp.path() / "snapshots" / "c0ffee";
  dsv4_put(snapshot / "config.json", R"({"model_type": "deepseek_v4"})");
  fs::create_symlink(blob, snapshot / "chat_template.jinja");
  auto r = ensure_deepseek_v4_chat_template(snapshot);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_FALSE(fs::is_symlink(snapshot / "chat_template.jinja"));
  EXPECT_TRUE(*base::read_file((snapshot / "chat_template.jinja").string()) == kDeepseekV4ChatTemplate);
  EXPECT_EQ(*base::read_file(blob.string()), "\n");
}

// A write cut short (here by the file-size limit, as a full disk would) fails and leaves no
// partial template behind: the next call must not keep a truncated file as a non-blank one.
TEST(DeepseekV4ChatTemplate, AWriteCutShortLeavesNoPartialTemplate) {
  base::TempDir tmp("zo-dsv4-chat");
  dsv4_put(tmp.path() / "config.json", R"({"model_type": "deepseek_v4"})");
  const fs::path path = tmp.path() / "chat_template.jinja";
  for (const char* before : {static_cast<const char*>(nullptr), "  \n"}) {
    SCOPED_TRACE(before == nullptr ? "no template" : "a blank template");
    if (before != nullptr) dsv4_put(path, before);
    auto cut = [&] {
      const base::ScopedFileSizeLimit tiny(64);
      EXPECT_TRUE(tiny.ok());
      return ensure_deepseek_v4_chat_template(tmp.path());
    }();
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().message(), "failed to read " + path.string() + ": File too large (os error 27)");
    // The earlier content (or none) stays, and no temporary file is left.
    if (before == nullptr) {
      EXPECT_FALSE(fs::exists(path));
    } else {
      EXPECT_EQ(*base::read_file(path.string()), before);
    }
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (before == nullptr ? std::vector<std::string>{"config.json"}
                                        : std::vector<std::string>{"chat_template.jinja", "config.json"}));

    auto again = ensure_deepseek_v4_chat_template(tmp.path());
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_TRUE(*base::read_file(path.string()) == kDeepseekV4ChatTemplate) << "the built-in template, whole";
    fs::remove(path);
  }
}

}  // namespace
}  // namespace zo::core
