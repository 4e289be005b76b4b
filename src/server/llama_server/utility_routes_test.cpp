/*
 * Tests the two helpers behind the routes directly, with no AppState: the settings record as exact
 * JSON text, and the template lookup against files written to a temporary directory.
 */
#include "server/llama_server/utility_routes.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/temp_dir.h"

namespace zo::server::llama_server {
namespace {

// Comparing the full text pins key names, key order and number forms together: 0.8f has to appear
// as 0.8, and a whole float as 1.0.
TEST(LlamaServerRoutesTest, DefaultGenerationSettingsAreTheFixedRecord) {
  EXPECT_EQ(base::json::write(default_generation_settings(16384, "m").to_json()),
            R"({"n_ctx":16384,"n_predict":-1,"model":"m","seed":-1,"temperature":0.8,"dynatemp_range":0.0,)"
            R"("dynatemp_exponent":1.0,"top_k":40,"top_p":0.95,"min_p":0.05,"tfs_z":1.0,"typical_p":1.0,)"
            R"("repeat_last_n":64,"repeat_penalty":1.0,"presence_penalty":0.0,"frequency_penalty":0.0,"mirostat":0,)"
            R"("mirostat_tau":5.0,"mirostat_eta":0.1,"penalize_nl":false,"stop":[],"n_keep":0,"n_discard":0,)"
            R"("ignore_eos":false,"stream":false,"n_probs":0,"min_keep":0,"grammar":"",)"
            R"("samplers":["top_k","tfs_z","typical_p","top_p","min_p","temperature"]})");
}

TEST(LlamaServerRoutesTest, ChatTemplateTextFromTheModelDirectory) {
  struct Case {
    // nullopt means the file is not created; an empty string creates an empty file. The second
    // case depends on that difference.
    std::optional<std::string> jinja;
    std::optional<std::string> config;
    std::string want;
  };
  const Case cases[] = {
      {"J", R"({"chat_template":"C"})", "J"},
      {"", R"({"chat_template":"C"})", ""},
      {std::nullopt, R"({"chat_template":"C"})", "C"},
      {std::nullopt, R"({"chat_template":[{"name":"a","template":"A"},{"name":"default","template":"D"}]})", "D"},
      {std::nullopt, R"({"chat_template":[{"name":"a","template":"A"},{"name":"b","template":"B"}]})", "A"},
      {std::nullopt, R"({"chat_template":[]})", ""},
      {std::nullopt, R"({"chat_template":5})", ""},
      {std::nullopt, "{not json", ""},
      {std::nullopt, std::nullopt, ""},
      // A template file that is not UTF-8 text is a failed read: the config's template stands in.
      {"J\xff", R"({"chat_template":"C"})", "C"},
      {std::nullopt, "{\"chat_template\":\"C\xff\"}", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.value_or("(no config)"));
    // A new directory for each case, so no file of an earlier case can satisfy a lookup that
    // should find nothing.
    base::TempDir dir;
    // The stream is a temporary, destroyed at the end of the statement; the text is therefore
    // flushed and the file closed before chat_template_text reads it.
    if (c.jinja) std::ofstream(dir.path() / "chat_template.jinja") << *c.jinja;
    if (c.config) std::ofstream(dir.path() / "tokenizer_config.json") << *c.config;
    EXPECT_EQ(chat_template_text(dir.path()), c.want);
  }
}

}  // namespace
}  // namespace zo::server::llama_server
