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

// The bounded count of a long text, on real and hand-written tokenizers: within the slack
// of its window cuts of the exact count, never "over" a cap the exact encoding keeps to, and
// "over" a cap far below it. The text mixes words, digits, punctuation, accents, CJK, runs of
// spaces and line breaks, so that windows are cut at every kind of place.
TEST(BoundedCount, FollowsTheExactCountOnEveryKindOfTokenizer) {
  // Byte-level with a split pattern, Metaspace, and a SentencePiece BPE without pre-tokenizer.
  std::vector<std::string> paths;
  for (const char* name : {"qwen3", "llama2", "gemma3"}) {
    paths.push_back(data_dir() + "/" + name + "/tokenizer.json");
  }
  for (const auto& e : std::filesystem::directory_iterator(testdata("small"))) paths.push_back(e.path().string());
  const std::vector<std::string> pieces = {"lorem ",      "ipsum, ", "dolor\n", "sit  ",   "amet. ", "12345 ", "café ",
                                           "東京タワー ", "   ",     "\n\n",    "x-y=z; ", "<b>",    "don't "};
  std::string text;
  uint64_t state = 7;
  while (text.size() < 24'000) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    text += pieces[(state >> 33) % pieces.size()];
  }
  // Two literal ranges, as a chat prompt's message contents.
  const std::vector<TextRange> literal = {{10, 9'000}, {11'000, 20'000}};
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    auto tok = Tokenizer::from_file(path);
    ASSERT_TRUE(tok.ok()) << tok.error();
    auto exact = (*tok)->encode_with_literal_ranges(text, false, literal);
    ASSERT_TRUE(exact.ok()) << exact.error();
    const size_t n = exact->size();
    // Windows of 2 KiB: a dozen cuts.
    auto count = [&](size_t cap) { return (*tok)->count_ids_up_to(text, literal, cap, 2048); };
    auto counted = count(SIZE_MAX);
    ASSERT_TRUE(counted.ok() && *counted) << (counted.ok() ? "over" : counted.error());
    const size_t cuts = text.size() / 1024;
    EXPECT_LE(**counted > n ? **counted - n : n - **counted, cuts * Tokenizer::kCountSlackPerCut) << n;
    EXPECT_TRUE(*count(n)) << "over a cap the exact count keeps to";
    EXPECT_FALSE(*count(n / 2)) << "not over half the exact count";
  }
}

}  // namespace
}  // namespace zo::tokenizer
