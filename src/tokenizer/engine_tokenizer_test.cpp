/*
 * Exercises loading, caching and id handling of EngineTokenizer against small model directories
 * written on the fly. Each fixture test writes tokenizer.json, and config.json where it matters,
 * then loads through from_model_dir_cached as a caller would. The cache outlives the single test,
 * so its size is compared with a count taken earlier in the same test, not with a fixed number.
 * The last test needs no files and feeds parsed JSON straight to parse_eos_token_id.
 */
#include "tokenizer/engine_tokenizer.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/temp_dir.h"

namespace zo::tokenizer {
namespace {

namespace fs = std::filesystem;

// A word-level tokenizer: "hello"=0, "world"=1, "<eos>"=2 (special), unknown words -> "<unk>"=3.
constexpr const char* kTokenizer = R"({
  "added_tokens": [{"id": 2, "content": "<eos>", "special": true}],
  "pre_tokenizer": {"type": "WhitespaceSplit"},
  "model": {"type": "WordLevel", "vocab": {"hello": 0, "world": 1, "<eos>": 2, "<unk>": 3},
            "unk_token": "<unk>"}
})";

// GoogleTest builds a new fixture for each test, so tmp_ and the files in it are not carried over
// from one test to the next.
class EngineTokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = tmp_.path(); }
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // next load or time change.
  void write(const std::string& name, const std::string& text) { std::ofstream(dir_ / name, std::ios::binary) << text; }
  base::TempDir tmp_{"zo-engine-tok"};
  fs::path dir_;
};

TEST_F(EngineTokenizerTest, EncodesDecodesAndAppendsEos) {
  write("tokenizer.json", kTokenizer);
  // Of an array only the first id is taken, so 2 is appended below and 7 is not.
  write("config.json", R"({"eos_token_id": [2, 7]})");
  auto tok = EngineTokenizer::from_model_dir_cached(dir_.string());
  ASSERT_TRUE(tok.ok()) << tok.error().to_string();
  EXPECT_EQ(tok->eos_token_id(), 2u);
  EXPECT_EQ(*tok->encode("hello  world", false), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(*tok->encode("hello zzz", true), (std::vector<uint32_t>{0, 3, 2}));
  // Empty text yields no ids of its own, which leaves the end-of-sequence id alone.
  EXPECT_EQ(*tok->encode("", true), (std::vector<uint32_t>{2}));
  // 99 is not in the vocabulary and leaves no trace in the output; 2 is special, so it shows up
  // only when special tokens are kept.
  std::vector<uint32_t> ids{0, 2, 1, 99};
  EXPECT_EQ(*tok->decode(ids, false), "hello <eos> world");  // no decoder: joined by blanks
  EXPECT_EQ(*tok->decode(ids, true), "hello world");
  EXPECT_EQ(tok->token_to_id("<eos>"), 2u);
  EXPECT_EQ(tok->id_to_token(1), "world");
  EXPECT_EQ(tok->id_to_token(99), std::nullopt);
  EXPECT_EQ(tok->encode("\xff", false).error().to_string(), "tokenization failed: the text is not valid UTF-8");
}

TEST_F(EngineTokenizerTest, NoEosWithoutConfig) {
  write("tokenizer.json", kTokenizer);
  auto tok = EngineTokenizer::from_model_dir_cached(dir_.string());
  ASSERT_TRUE(tok.ok());
  EXPECT_EQ(tok->eos_token_id(), std::nullopt);
  // Asking for the end-of-sequence id is not an error when none is known; nothing is appended.
  EXPECT_EQ(*tok->encode("hello", true), (std::vector<uint32_t>{0}));
}

TEST_F(EngineTokenizerTest, Errors) {
  auto missing = EngineTokenizer::from_model_dir_cached(dir_.string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "tokenizer file not found: " + (dir_ / "tokenizer.json").string());
  write("tokenizer.json", R"({"model": {"type": "Nope"}})");
  auto bad = EngineTokenizer::from_model_dir_cached(dir_.string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "failed to load tokenizer.json: unknown model type \"Nope\"");
  // A complete JSON document followed by extra text must be rejected, not accepted up to its end.
  write("tokenizer.json", std::string(kTokenizer) + " x");
  bad = EngineTokenizer::from_model_dir_cached(dir_.string());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, EngineTokenizerError::Kind::Load);
  EXPECT_NE(bad.error().to_string().find("trailing characters"), std::string::npos);
}

TEST_F(EngineTokenizerTest, CachesPerDirectoryAndReloadsChangedFiles) {
  write("tokenizer.json", kTokenizer);
  ASSERT_TRUE(EngineTokenizer::from_model_dir_cached(dir_.string()).ok());
  // Taken after the first load, so this directory is already counted and the later checks expect
  // the number to stay the same.
  size_t entries = EngineTokenizer::cache_size();

  // Unchanged modification times: served from the cache, the file is not read again.
  auto t = fs::last_write_time(dir_ / "tokenizer.json");
  write("tokenizer.json", "not json");
  // Putting the old time back restores the old key. The content is now unparsable, so the load
  // below can succeed only from the cache.
  fs::last_write_time(dir_ / "tokenizer.json", t);
  auto cached = EngineTokenizer::from_model_dir_cached(dir_.string());
  ASSERT_TRUE(cached.ok());
  EXPECT_EQ(*cached->encode("world", false), (std::vector<uint32_t>{1}));

  // Through a symbolic link: the same entry.
  fs::path link = dir_.string() + "_link";
  // Clears a link left by an interrupted run, since creating one over an existing path would
  // throw.
  fs::remove(link);
  fs::create_directory_symlink(dir_, link);
  // The file still holds "not json", so success here shows that the link resolved to the cached
  // key.
  ASSERT_TRUE(EngineTokenizer::from_model_dir_cached(link.string()).ok());
  EXPECT_EQ(EngineTokenizer::cache_size(), entries);
  fs::remove(link);

  // A new config.json changes the key: reloaded (and the broken tokenizer.json now fails).
  write("tokenizer.json", kTokenizer);
  // The null yields no id, so the lookup goes on to text_config and finds 3.
  write("config.json", R"({"eos_token_id": null, "text_config": {"eos_token_id": 3}})");
  // Five seconds past t makes this key newer than the stored one, so the new entry replaces it and
  // the count does not grow.
  fs::last_write_time(dir_ / "tokenizer.json", t + std::chrono::seconds(5));
  auto reloaded = EngineTokenizer::from_model_dir_cached(dir_.string());
  ASSERT_TRUE(reloaded.ok());
  EXPECT_EQ(reloaded->eos_token_id(), 3u);
  EXPECT_EQ(EngineTokenizer::cache_size(), entries);

  // An older file is loaded but does not replace the newer entry.
  write("config.json", R"({"eos_token_id": 1})");
  fs::last_write_time(dir_ / "config.json", fs::last_write_time(dir_ / "config.json"));
  // Back at t, the tokenizer time is older than the stored t + 5 s. It is compared first, so the
  // rewritten config.json cannot make the key newer. The id 1 below shows that the files were read
  // again.
  fs::last_write_time(dir_ / "tokenizer.json", t);
  auto older = EngineTokenizer::from_model_dir_cached(dir_.string());
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(older->eos_token_id(), 1u);
  EXPECT_EQ(EngineTokenizer::cache_size(), entries);
}

// Several threads may miss and load at once. Each store first erases the directory's entry, so one
// remains whatever the order.
TEST_F(EngineTokenizerTest, ConcurrentLoadsLeaveOneEntry) {
  write("tokenizer.json", kTokenizer);
  size_t before = EngineTokenizer::cache_size();
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto tok = EngineTokenizer::from_model_dir_cached(dir_.string());
      ASSERT_TRUE(tok.ok());
      EXPECT_EQ(*tok->encode("hello world", false), (std::vector<uint32_t>{0, 1}));
    });
  }
  // The threads use the fixture by reference and must finish before the count is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(EngineTokenizer::cache_size(), before + 1);
}

TEST(ParseEosTokenId, Rules) {
  // The cases cover the first element of nested arrays, the fallback to text_config, and the upper
  // limit: 4294967295 is kept, while one more yields nothing instead of wrapping to 0. A float
  // such as 2.0 and a string such as "2" are not converted.
  struct Case {
    const char* config;
    std::optional<uint32_t> expected;
  } cases[] = {
      {R"({"eos_token_id": 2})", 2},
      {R"({"eos_token_id": [1, 2]})", 1},
      {R"({"eos_token_id": [[5], 2]})", 5},
      {R"({"eos_token_id": []})", std::nullopt},
      {R"({"eos_token_id": 2.0})", std::nullopt},
      {R"({"eos_token_id": -1})", std::nullopt},
      {R"({"eos_token_id": 4294967295})", 4294967295u},
      {R"({"eos_token_id": 4294967296})", std::nullopt},
      {R"({"eos_token_id": "2"})", std::nullopt},
      {R"({"eos_token_id": null, "text_config": {"eos_token_id": 107}})", 107},
      {R"({"text_config": {"eos_token_id": [106, 1]}})", 106},
      {R"({"text_config": 3})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = base::json::parse(c.config);
    // Each input has to be valid JSON, so an absent id comes from the rules and not from a parse
    // failure.
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ(parse_eos_token_id(doc.value()), c.expected) << c.config;
  }
}

}  // namespace
}  // namespace zo::tokenizer
