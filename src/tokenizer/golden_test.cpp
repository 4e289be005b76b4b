// Encodings and decodings compared with goldens that the reference library produced (see
// tools/tokenizer_goldens). Real tokenizer files come from the set-up step's cache; a missing
// file fails the test rather than skipping it.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/json.h"
#include "tokenizer/tokenizer.h"

namespace zo::tokenizer {
namespace {

namespace json = base::json;

std::string data_dir() {
  if (const char* env = std::getenv("ZO_TOKENIZER_DATA"); env && *env) return env;
  return ZO_TOKENIZER_DATA;
}

std::string testdata(const std::string& rel) { return std::string(ZO_SOURCE_DIR) + "/src/tokenizer/testdata/" + rel; }

std::vector<uint32_t> ids_of(const json::Value& v) {
  std::vector<uint32_t> ids;
  for (const auto& x : v.items()) ids.push_back(static_cast<uint32_t>(*x.as_u64()));
  return ids;
}

void check_goldens(const std::string& name, const std::string& tokenizer_path) {
  ASSERT_TRUE(std::filesystem::exists(tokenizer_path))
      << tokenizer_path << " is missing: run scripts/setup.sh (scripts/setup.d/tokenizer-data.sh)";
  auto tok = Tokenizer::from_file(tokenizer_path);
  ASSERT_TRUE(tok.ok()) << tok.error();
  auto text = base::read_file(testdata("goldens/" + name + ".json"));
  ASSERT_TRUE(text.ok()) << text.error().message;
  auto doc = json::parse(text.value());
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  int failures = 0;
  for (const auto& c : doc->find("cases")->items()) {
    const std::string& input = c.find("text")->as_string();
    auto ids = (*tok)->encode(input, false);
    ASSERT_TRUE(ids.ok()) << ids.error();
    if (*ids != ids_of(*c.find("ids")) && ++failures < 5) {
      ADD_FAILURE() << name << ": encode differs for " << json::write(json::Value(input));
    }
    auto with_special = (*tok)->encode(input, true);
    ASSERT_TRUE(with_special.ok());
    EXPECT_EQ(*with_special, ids_of(*c.find("ids_special"))) << name << ": " << input;
    auto golden_ids = ids_of(*c.find("ids"));
    EXPECT_EQ(*(*tok)->decode(golden_ids, false), c.find("decoded")->as_string()) << name << ": " << input;
    EXPECT_EQ(*(*tok)->decode(golden_ids, true), c.find("decoded_skip")->as_string()) << name << ": " << input;
  }
  EXPECT_EQ(failures, 0);
  for (const auto& d : doc->find("decodes")->items()) {
    auto ids = ids_of(*d.find("ids"));
    EXPECT_EQ(*(*tok)->decode(ids, false), d.find("decoded")->as_string())
        << name << " decode " << json::write(*d.find("ids"));
    EXPECT_EQ(*(*tok)->decode(ids, true), d.find("decoded_skip")->as_string())
        << name << " decode skip " << json::write(*d.find("ids"));
  }
}

class RealTokenizerGolden : public ::testing::TestWithParam<const char*> {};

TEST_P(RealTokenizerGolden, MatchesReference) {
  std::string name = GetParam();
  check_goldens(name, data_dir() + "/" + name + "/tokenizer.json");
}

INSTANTIATE_TEST_SUITE_P(Files, RealTokenizerGolden,
                         ::testing::Values("qwen3", "llama3", "gemma3", "deepseek_v3", "llama2", "gptoss"));

// Every hand-written file in testdata/small has goldens of its own.
TEST(SmallTokenizerGolden, MatchesReference) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(testdata("small"))) {
    std::string name = e.path().stem().string();
    SCOPED_TRACE(name);
    check_goldens(name, e.path().string());
    ++n;
  }
  EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace zo::tokenizer
