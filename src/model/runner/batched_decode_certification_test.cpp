/*
 * Checks the evidence check at three levels: JSON text against a hand-made context, the digest of
 * the environment variables, and the real file inside a generated model directory. One helper
 * builds a context, another turns a context into JSON that matches it, and each test then spoils
 * one thing and expects the status for it. The host test takes its context from the production
 * builder instead, so its evidence fits whatever machine runs it.
 */
#include "model/runner/batched_decode_certification.h"

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "base/hash.h"
#include "base/json.h"
#include "model/runner/runner_test_util.h"

namespace zo::model {
namespace {

namespace json = base::json;
using Status = BatchedDecodeCertificationStatus;

// Fixed values that stand in for a host's own, so the text cases need no pack or GPU. The required
// rows stay empty here; a test that expects coverage to be judged must fill them first, as
// EvidenceCases does.
BatchedDecodeCertificationContext context() {
  BatchedDecodeCertificationContext c;
  c.model_family = "qwen3";
  c.artifact_fingerprint_sha256 = std::string(64, 'a');
  c.engine_version = "7.7.0";
  c.mlx_version = "0.32.3";
  c.device_architecture = "applegpu_g16s";
  c.runtime_contract = "zo.mlx.batched_decode.runtime.v4";
  c.numerics_env_sha256 = numerics_env_sha256_from_iter({});
  return c;
}

// Builds one row of the evidence. gen_len is always 64, as in the required rows; sampling and
// passed default to the values a good row has, so a case names them only to break them.
json::Value scenario(std::uint32_t batch, std::uint32_t prompt_len, std::uint64_t seed, bool ragged,
                     const char* sampling = "greedy", bool passed = true) {
  json::Value s = json::Value::object();
  s.set("batch", batch);
  s.set("prompt_len", prompt_len);
  s.set("gen_len", 64);
  s.set("prompt_seed", seed);
  s.set("ragged", ragged);
  s.set("sampling", sampling);
  s.set("passed", passed);
  return s;
}

// Copies the identity fields from the context, so the result agrees with it by construction. The
// schema, verdict and rows are literals and do not follow the context: changing the required
// matrix means changing the rows here too.
json::Value evidence(const BatchedDecodeCertificationContext& c) {
  json::Value e = json::Value::object();
  e.set("schema_version", "zo.mlx.batched_decode_certification.v1");
  e.set("verdict", "pass");
  e.set("model_family", c.model_family);
  e.set("artifact_fingerprint_sha256", c.artifact_fingerprint_sha256);
  e.set("engine_version", c.engine_version);
  e.set("mlx_version", c.mlx_version);
  e.set("device_architecture", c.device_architecture);
  e.set("runtime_contract", c.runtime_contract);
  e.set("numerics_env_sha256", c.numerics_env_sha256);
  json::Value rows = json::Value::array();
  for (auto r : {scenario(2, 32, 0, false), scenario(4, 32, 0, false), scenario(4, 128, 0, false),
                 scenario(4, 128, 1, false), scenario(4, 512, 0, false), scenario(4, 128, 0, true),
                 scenario(8, 128, 0, false), scenario(2, 992, 0, false)}) {
    rows.push_back(r);
  }
  e.set("scenarios", rows);
  return e;
}

// Every case starts from valid evidence and makes one edit, so the status can be traced to that
// edit. An unknown key is tolerated, while text is compared exactly: "PASS" and "Greedy" are both
// refused. A failed row counts even when it is not a required one, as the extra batch of 16 shows.
// Erasing index 5 removes the ragged 4 by 128 row; the unragged row with the same numbers remains
// and does not cover it. A batch of -1 cannot be an unsigned count, so it is Invalid, not a
// coverage gap.
TEST(BatchedDecodeCertification, EvidenceCases) {
  BatchedDecodeCertificationContext c = context();
  struct Case {
    const char* name;
    std::function<void(json::Value&)> edit;
    Status want;
  };
  const std::vector<Case> cases = {
      {"valid", [](json::Value&) {}, Status::Certified},
      {"extra key", [](json::Value& e) { e.set("notes", "x"); }, Status::Certified},
      {"verdict in capitals", [](json::Value& e) { e.set("verdict", "PASS"); }, Status::Failed},
      {"failed extra row",
       [](json::Value& e) { e.find("scenarios")->push_back(scenario(16, 8, 3, false, "greedy", false)); },
       Status::Failed},
      {"missing ragged row",
       [](json::Value& e) { e.find("scenarios")->items().erase(e.find("scenarios")->items().begin() + 5); },
       Status::CoverageIncomplete},
      {"sampling case", [](json::Value& e) { e.find("scenarios")->items()[0] = scenario(2, 32, 0, false, "Greedy"); },
       Status::CoverageIncomplete},
      {"schema", [](json::Value& e) { e.set("schema_version", "v0"); }, Status::Invalid},
      {"missing key", [](json::Value& e) { e.erase("mlx_version"); }, Status::Invalid},
      {"wrong type", [](json::Value& e) { e.find("scenarios")->items()[0].set("batch", -1); }, Status::Invalid},
      {"model", [](json::Value& e) { e.set("model_family", "llama3"); }, Status::ModelMismatch},
      {"artifact", [](json::Value& e) { e.set("artifact_fingerprint_sha256", std::string(64, 'b')); },
       Status::ArtifactMismatch},
      {"engine", [](json::Value& e) { e.set("engine_version", "7.6.0"); }, Status::EngineMismatch},
      {"mlx", [](json::Value& e) { e.set("mlx_version", "0.30.0"); }, Status::MlxMismatch},
      {"device", [](json::Value& e) { e.set("device_architecture", "x"); }, Status::DeviceMismatch},
      {"runtime", [](json::Value& e) { e.set("runtime_contract", "v3"); }, Status::RuntimeMismatch},
      {"environment", [](json::Value& e) { e.set("numerics_env_sha256", std::string(64, '0')); },
       Status::EnvironmentMismatch},
  };
  // The eight required rows, as the context builder lists them.
  for (auto [b, p, s, r] : {std::tuple{2u, 32u, 0ull, false},
                            {4u, 32u, 0ull, false},
                            {4u, 128u, 0ull, false},
                            {4u, 128u, 1ull, false},
                            {4u, 512u, 0ull, false},
                            {4u, 128u, 0ull, true},
                            {8u, 128u, 0ull, false},
                            {2u, 992u, 0ull, false}}) {
    // The braces fill the scenario by position: batch, prompt_len, gen_len, prompt_seed, ragged,
    // sampling, passed. Reordering the struct's fields would change what these values mean.
    c.required.push_back({b, p, 64, s, r, "greedy", true});
  }
  // Ties the hand-written list to the production one, row by row and in the same order. The size
  // is asserted first because the loop indexes both lists.
  const auto builtin = required_certification_scenarios();
  ASSERT_EQ(builtin.size(), c.required.size());
  for (std::size_t i = 0; i < builtin.size(); ++i) {
    EXPECT_EQ(builtin[i].batch, c.required[i].batch);
    EXPECT_EQ(builtin[i].prompt_len, c.required[i].prompt_len);
    EXPECT_EQ(builtin[i].prompt_seed, c.required[i].prompt_seed);
    EXPECT_EQ(builtin[i].ragged, c.required[i].ragged);
    EXPECT_EQ(builtin[i].gen_len, 64u);
    EXPECT_EQ(builtin[i].sampling, "greedy");
  }
  for (const Case& k : cases) {
    // Built afresh for each case, so that no edit leaks into the next one.
    json::Value e = evidence(c);
    k.edit(e);
    EXPECT_EQ(validate_certification_text(json::write(e), c), k.want) << k.name;
  }
  EXPECT_EQ(validate_certification_text("{} trailing", c), Status::Invalid);
  EXPECT_EQ(certification_status_reason(Status::Missing), "certification_missing");
  EXPECT_EQ(certification_status_reason(Status::CoverageIncomplete), "certification_coverage_incomplete");
}

TEST(BatchedDecodeCertification, NumericsEnvironmentDigest) {
  base::Sha256 h;
  // The length is given because the literal holds a NUL: 37 characters of text plus the NUL make
  // 38. Without it the view would stop before the NUL and the digest would differ.
  h.update(std::string_view("zo.mlx.batched_decode.numerics_env.v1\0", 38));
  // PATH has neither prefix and is dropped, so the digest equals that of the header alone.
  EXPECT_EQ(numerics_env_sha256_from_iter({{"PATH", "/bin"}}), h.finish_hex());
  const std::string base = numerics_env_sha256_from_iter({{"ZO_MLX_A", "1"}, {"MLX_B", "2"}});
  // The same two variables in another order, plus a batched-decode switch, must give the same
  // digest: input order and that switch do not count.
  EXPECT_EQ(numerics_env_sha256_from_iter({{"MLX_B", "2"}, {"ZO_MLX_BATCHED_DECODE_MAX", "4"}, {"ZO_MLX_A", "1"}}),
            base);
  // A variable set to the empty string still adds its "ZO_MLX_C=" line, so it differs from one
  // that is not set.
  EXPECT_NE(numerics_env_sha256_from_iter({{"ZO_MLX_A", "1"}, {"MLX_B", "2"}, {"ZO_MLX_C", ""}}), base);
  base::Sha256 manual;
  manual.update(std::string_view("zo.mlx.batched_decode.numerics_env.v1\0", 38));
  // Spells out the hashed bytes. MLX_B comes first because the pairs are sorted by name, although
  // it was passed second.
  manual.update("MLX_B=2\nZO_MLX_A=1\n");
  EXPECT_EQ(base, manual.finish_hex());
}

// Walks one directory through its states in order, each step building on the files the previous
// one left. A directory under the evidence name counts as Missing, just like no entry at all, and
// must be removed before a file can take the name. A truncated document is Invalid.
TEST(BatchedDecodeCertification, FileStates) {
  testing::RunnerTempDir dir;
  auto art = testing::generated_artifacts(dir.path(), tools::TestPackOptions{});
  const auto env = process_environment();
  EXPECT_EQ(validate_batched_decode_certification(art, std::string(64, 'a'), env), Status::Missing);
  std::filesystem::create_directory(dir.path() / "batched-decode-certification.json");
  EXPECT_EQ(validate_batched_decode_certification(art, std::string(64, 'a'), env), Status::Missing);
  std::filesystem::remove(dir.path() / "batched-decode-certification.json");
  testing::write_text(dir.path() / "batched-decode-certification.json", "{");
  EXPECT_EQ(validate_batched_decode_certification(art, std::string(64, 'a'), env), Status::Invalid);
  // A well-formed file on a pack without a fingerprint: the context fails first.
  BatchedDecodeCertificationContext c = context();
  json::Value e = evidence(c);
  // The schema is spoilt on purpose: were it checked before the context is built, the result would
  // be Invalid. Getting ArtifactIdentityUnavailable pins the order.
  e.set("schema_version", "wrong");
  testing::write_text(dir.path() / "batched-decode-certification.json", json::write(e));
  EXPECT_EQ(validate_batched_decode_certification(art, std::nullopt, env), Status::ArtifactIdentityUnavailable);
}

// The CPU runtime names a device architecture of its own, so evidence made on this host passes
// here, and the same evidence naming another device does not.
TEST(BatchedDecodeCertification, EvidenceOfThisHostPasses) {
  testing::RunnerTempDir dir;
  auto art = testing::generated_artifacts(dir.path(), tools::TestPackOptions{});
  // The same snapshot goes to the context builder and to both checks, so variables set on the test
  // machine enter both sides of the digest comparison equally.
  const auto env = process_environment();
  const std::string fingerprint(64, 'b');
  auto here = batched_decode_certification_context(art, fingerprint, env);
  ASSERT_TRUE(here.ok());
  // With a start position of 0, rfind can only match at the very beginning, so this tests for the
  // "cpu:" prefix.
  EXPECT_EQ(here.value().device_architecture.rfind("cpu:", 0), 0u) << here.value().device_architecture;
  const auto path = dir.path() / "batched-decode-certification.json";
  json::Value e = evidence(here.value());
  testing::write_text(path, json::write(e));
  EXPECT_EQ(validate_batched_decode_certification(art, fingerprint, env), Status::Certified);
  // Only this field changes between the two writes, so the new status can come from nothing else.
  e.set("device_architecture", "applegpu_g16s");
  testing::write_text(path, json::write(e));
  EXPECT_EQ(validate_batched_decode_certification(art, fingerprint, env), Status::DeviceMismatch);
}

}  // namespace
}  // namespace zo::model
