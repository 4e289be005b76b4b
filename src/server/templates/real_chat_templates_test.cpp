// The real chat checkpoints' own templates, rendered by the engine, against the prompts the
// models' reference tooling renders (transformers' apply_chat_template, committed by
// tools/reference/chat_reference.py): every conversation, with and without the generation
// prompt, byte for byte.

#include <gtest/gtest.h>

#include <string>

#include "base/file.h"
#include "base/json.h"
#include "base/real_model_cache.h"
#include "core/convert/convert.h"
#include "server/templates/checkpoint_template.h"

namespace zo::server {
namespace {

using base::json::Value;

Value goldens() {
  auto text = base::read_file(std::string(ZO_SOURCE_DIR) + "/src/server/templates/testdata/real_chat_templates.json");
  EXPECT_TRUE(text.ok());
  auto doc = base::json::parse(text.ok() ? *text : "{}");
  EXPECT_TRUE(doc.ok());
  return doc.ok() ? std::move(doc).value() : Value::object();
}

TEST(RealChatTemplates, CheckpointTemplatesRenderAsTheReferenceDoes) {
  const Value doc = goldens();
  ASSERT_TRUE(doc.find("models") && !doc.find("models")->items().empty());
  for (const Value& model : doc.find("models")->items()) {
    const std::string repo = model.find("repo")->as_string();
    // The tests run the smallest checkpoints only (set-up downloads those).
    if (!base::real_models::is_listed(std::string(ZO_SOURCE_DIR) + "/scripts/real-models.txt", repo)) continue;
    ZO_REQUIRE_REAL_MODEL(dir, repo, model.find("commit")->as_string());
    // The family the conversion gives the checkpoint, and the template that replaces its format.
    auto manifest = core::convert_hf_model_dir(dir);
    ASSERT_TRUE(manifest.ok()) << manifest.error().message();
    const ChatPromptTemplate family = resolve_chat_template(repo, manifest->model_family);
    auto own = load_checkpoint_chat_template(dir, family);
    ASSERT_TRUE(own.ok()) << own.error();
    ASSERT_TRUE(*own) << repo << ": the " << chat_template_label(family) << " format was kept";

    size_t equal = 0, total = 0;
    for (const Value& c : model.find("cases")->items()) {
      std::optional<Value> tools;
      if (const Value* t = c.find("tools")) tools = *t;
      std::optional<bool> thinking;
      if (const Value* t = c.find("enable_thinking")) thinking = t->as_bool();
      const bool generation = c.find("add_generation_prompt")->as_bool();
      auto rendered = render_checkpoint_chat(***own, *c.find("messages"), tools, generation, thinking);
      ++total;
      ASSERT_TRUE(rendered.ok()) << rendered.error();
      EXPECT_EQ(rendered->text, c.find("expected")->as_string())
          << repo << ": " << c.find("name")->as_string() << ", add_generation_prompt " << generation;
      if (rendered->text == c.find("expected")->as_string()) ++equal;
    }
    RecordProperty(repo, std::to_string(equal) + " of " + std::to_string(total));
  }
}

}  // namespace
}  // namespace zo::server
