// The result directory's file helpers: names, the JSON layout, copies and the contract-failure
// guard.
#include "bench/artifact_files.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "base/file.h"
#include "base/temp_dir.h"

namespace zo::bench {
namespace {

// The expected texts show one '-' for each character, not each byte: the two bytes C3 A9 give one
// '-', and the three bytes E2 82 AC followed by '!' give two. A '-' in the input maps to itself,
// so run_1-x stays unchanged.
TEST(BenchArtifactFiles, SanitizeComponent) {
  const std::pair<std::string, std::string> cases[] = {
      {"a.b c/\xC3\xA9", "a-b-c--"}, {"", ""}, {"run_1-x", "run_1-x"}, {"\xE2\x82\xAC!", "--"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize_component(in), out) << in;
}

TEST(BenchArtifactFiles, UniqueResultDirectories) {
  base::TempDir root("zo-bench-dirs");
  // Both calls use the same component and can fall in the same second, so the names differ through
  // the hex token; if mkdir finds a name taken, the function tries again with another token.
  auto a = create_unique_result_dir(root.path(), std::nullopt, "my run");
  auto b = create_unique_result_dir(root.path(), std::nullopt, "my run");
  // The label goes in as it stands, and the '-' before the component is added even when the
  // component is empty, which is why the pattern for c ends in a hyphen.
  auto c = create_unique_result_dir(root.path(), "contract-failure", "");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_NE(a->run_id, b->run_id);
  EXPECT_TRUE(std::regex_match(a->run_id, std::regex("[0-9]+-[0-9a-f]{12}-my-run"))) << a->run_id;
  EXPECT_TRUE(std::regex_match(c->run_id, std::regex("[0-9]+-[0-9a-f]{12}-contract-failure-"))) << c->run_id;
  EXPECT_TRUE(std::filesystem::is_directory(a->path));
  // mkdir creates one level only, so an absent root gives ENOENT, which ends the call at once;
  // only EEXIST leads to a retry.
  auto missing = create_unique_result_dir(root / "absent", std::nullopt, "x");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message.starts_with("failed to create result directory " + (root / "absent").string()))
      << missing.error().message;
}

TEST(BenchArtifactFiles, JsonLayoutAndCopies) {
  base::TempDir dir("zo-bench-files");
  base::json::Value v = base::json::Value::object();
  // Set in the order b, a so that the sorted and as-built layouts give different text.
  v.set("b", 16.0);
  v.set("a", base::json::Value::array());
  ASSERT_TRUE(write_json_file(dir / "sorted.json", v).ok());
  EXPECT_EQ(*base::read_file((dir / "sorted.json").string()), "{\n  \"a\": [],\n  \"b\": 16.0\n}");
  ASSERT_TRUE(write_json_file(dir / "record.json", v, JsonKeyOrder::AsBuilt).ok());
  EXPECT_EQ(*base::read_file((dir / "record.json").string()), "{\n  \"b\": 16.0,\n  \"a\": []\n}");
  auto bad = write_json_file(dir / "none" / "x.json", v);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message.starts_with("failed to write " + (dir / "none" / "x.json").string() + ": "));

  std::filesystem::create_directory(dir / "dest");
  EXPECT_TRUE(copy_optional_artifact_file(dir.path(), dir / "dest", "absent.json").ok());
  EXPECT_TRUE(copy_required_artifact_file(dir.path(), dir / "dest", "sorted.json").ok());
  EXPECT_EQ(*base::read_file((dir / "dest" / "sorted.json").string()),
            *base::read_file((dir / "sorted.json").string()));
  auto missing = copy_required_artifact_file(dir.path(), dir / "dest", "metrics.json");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), CliError::contract("benchmark artifact missing metrics.json: " + dir.path().string()));
}

TEST(BenchArtifactFiles, ContractFailureDirectoriesAreRefused) {
  base::TempDir dir("zo-bench-guard");
  EXPECT_TRUE(reject_contract_failure_artifact_dir(dir.path(), "baseline").ok());
  // The second and third records lack a failure object or a string code, so the defaults set
  // before the lookup stay in the message.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"failure":{"code":"scenario_shape_required","message":"no shape"}})", "(scenario_shape_required): no shape"},
      {"[1]", "(contract_validation_failed): contract failure artifact present"},
      {R"({"failure":{"code":7}})", "(contract_validation_failed): contract failure artifact present"},
  };
  for (const auto& [doc, tail] : cases) {
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the guard reads it; trunc drops the record of the previous case.
    std::ofstream(dir / "contract_failure.json", std::ios::trunc) << doc;
    auto r = reject_contract_failure_artifact_dir(dir.path(), "candidate");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CliError::contract("compare requires successful execution artifacts; candidate points to a "
                                            "contract-failure result at " +
                                            dir.path().string() + " " + tail));
  }
  // The record is read with the shared JSON loader: bytes that are not UTF-8 are a read failure
  // and malformed JSON a parse failure, each with that loader's message and kind.
  const std::string file = (dir / "contract_failure.json").string();
  // The byte FF cannot occur in UTF-8, so the loader stops before any JSON parsing.
  std::ofstream(file, std::ios::trunc | std::ios::binary) << "{\"failure\":\"\xff\"}";
  auto not_utf8 = reject_contract_failure_artifact_dir(dir.path(), "baseline");
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error(), CliError::runtime("failed to read " + file + ": stream did not contain valid UTF-8"));
  std::ofstream(file, std::ios::trunc) << "{";
  auto malformed = reject_contract_failure_artifact_dir(dir.path(), "baseline");
  ASSERT_FALSE(malformed.ok());
  EXPECT_EQ(malformed.error().kind, CliErrorKind::Contract);
  EXPECT_TRUE(malformed.error().message.starts_with("failed to parse " + file + " as JSON: "));
}

}  // namespace
}  // namespace zo::bench
