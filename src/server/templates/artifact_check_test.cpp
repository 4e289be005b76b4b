/*
 * Walks one temporary Gemma 4 directory from empty to acceptable and compares the exact refusal
 * text at each step. The steps share that directory and must run in order: a newly written file
 * lifts one refusal and exposes the next, from the missing template through the tokenizer and the
 * generation config to success. `check` flattens the result to a string, so success and refusals
 * are compared the same way.
 */
#include "server/templates/artifact_check.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/temp_dir.h"

namespace zo::server {
namespace {

namespace fs = std::filesystem;

std::string check(std::string_view id, const std::optional<std::string>& dir) {
  auto r = validate_native_chat_artifact(id, dir);
  return r.ok() ? "ok" : r.error();
}

TEST(ArtifactCheck, Gemma4InstructionTunedDirectories) {
  base::TempDir tmp("zo-artifact");
  const fs::path dir = tmp.path();
  const std::string d = dir.string();
  // The directory is still empty here, so these two successes come from the id and from the absent
  // directory, not from any file.
  EXPECT_EQ(check("Qwen3-8B", d), "ok");
  EXPECT_EQ(check("gemma-4-e4b", std::nullopt), "ok");
  EXPECT_EQ(check("gemma-4-e4b", d),
            "Gemma4 chat requires an instruction-tuned MLX artifact with chat_template.jinja; " + d +
                " does not provide one. Use a gemma-4-*-it artifact or route raw base-model prompts through "
                "/v1/completions.");
  std::ofstream(dir / "chat_template.jinja") << "x";
  const std::string base =
      "Gemma4 chat requires an instruction-tuned MLX artifact; " + d + " looks like a base (pretrained) model (";
  const std::string tail = "). Use a gemma-4-*-it artifact or route raw base-model prompts through /v1/completions.";
  EXPECT_EQ(check("gemma-4-e4b", d), base + "tokenizer does not define the <turn|> chat token" + tail);
  std::ofstream(dir / "tokenizer.json") << R"({"added_tokens":[{"id":106,"content":"<turn|>"}]})";
  EXPECT_EQ(check("gemma-4-e4b", d),
            base + "cannot read generation_config.json: No such file or directory (os error 2)" + tail);
  // The stop id may be a single number or a list; 1 alone is not 106, the id tokenizer.json gave
  // the token.
  std::ofstream(dir / "generation_config.json") << R"({"eos_token_id": 1})";
  EXPECT_EQ(check("gemma-4-e4b", d), base + "generation_config.json eos_token_id does not stop on <turn|>" + tail);
  // A changed file (its size differs) is noticed on the next call.
  std::ofstream(dir / "generation_config.json") << R"({"eos_token_id": [1, 106]})";
  EXPECT_EQ(check("gemma-4-e4b", d), "ok");
}

}  // namespace
}  // namespace zo::server
