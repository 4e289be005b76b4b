/*
 * Checks the alias and pin tables for internal consistency, then the lookups, payload, support
 * tiers and Qwen 3.8 refusals that are built on them. Table checks walk the rows and pins and
 * compare exact totals, so adding or removing an entry means updating the counts here. The
 * behaviour checks run small query tables through the public functions and print the failing query
 * or alias.
 */
#include "cli/profiles.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace zo::cli {
namespace {

TEST(Profiles, TableShape) {
  const auto& rows = model_profiles();
  // A fatal check, because front() and back() below need a non-empty table.
  ASSERT_EQ(rows.size(), 93u);
  // First and last rows are fixed because lookups take the first match, which makes table order
  // part of the behaviour.
  EXPECT_EQ(rows.front().alias, "zo-qwen3.8-flash-next-zoq-mxfp4");
  EXPECT_EQ(rows.back().repo_id, "Quorvane/Zo-gpt-oss-20b-MLX-ZoQ-6bit");
  std::map<std::string, std::string> owner;
  for (const ModelProfile& row : rows) {
    ASSERT_TRUE(row.approx_bytes.has_value()) << row.alias;
    EXPECT_TRUE(row.download_managed);
    EXPECT_EQ(row.alias, normalize_alias(row.alias)) << "primary aliases are lower-case";
    // A set absorbs repeats within one row, such as an alias listed again among its own aliases.
    // Only a key shared by two different rows can then fail the insertion below.
    std::set<std::string> keys = {normalize_alias(row.alias)};
    for (const std::string& a : row.aliases) keys.insert(normalize_alias(a));
    for (const std::string& k : keys) {
      // On a clash emplace keeps the earlier owner, so the message can name both rows.
      auto [it, inserted] = owner.emplace(k, row.alias);
      EXPECT_TRUE(inserted) << k << " belongs to " << it->second << " and " << row.alias;
    }
  }
  EXPECT_EQ(owner.size(), 376u) << "distinct normalised alias keys";
  std::set<std::string> pins;
  size_t certified = 0;
  for (const ProfilePin& pin : profile_pins()) {
    EXPECT_EQ(pin.revision.size(), 40u);
    // Together with the length check this demands a full commit in lower-case hex, so a branch
    // name or a shortened commit fails.
    EXPECT_EQ(pin.revision.find_first_not_of("0123456789abcdef"), std::string_view::npos);
    pins.insert(std::string(pin.revision));
    certified += pin.certified;
  }
  // Counts distinct revisions, not pins, since the set merges pins that share a commit.
  EXPECT_EQ(pins.size(), 44u);
  EXPECT_EQ(certified, 31u);
  for (const ModelProfile& row : rows) {
    // Works in both directions: a repository id containing "ZoQ" must have a pin, and one without
    // it must have none.
    EXPECT_EQ(profile_revision(row.repo_id).has_value(), row.repo_id.find("ZoQ") != std::string::npos) << row.alias;
  }
}

TEST(Profiles, Lookups) {
  // Queries mix case, outer spaces, underscores and ":zoq" forms. " Gemma_4_12B " becomes
  // "gemma-4-12b", which is a secondary alias of the gemma4-12b row.
  const std::pair<std::string, std::string> cases[] = {
      {" Gemma_4_12B ", "gemma4-12b"},
      {"GLM4_MOE_LITE", "glm4.7-flash-4bit"},
      {"glm4-moe-lite", "glm4.7-flash-4bit"},
      {"qwen3.6-27b:ZOQ", "zo-qwen3.6-27b-zoq-6bit"},
      {"qwen3.6-27b:zoq-4bit", "zo-qwen3.6-27b-zoq-4bit"},
      {"zo-pryn-coder-35b", "zo-pryn-coder-35b"},
      {"qwen3.8-27b:zoq", "zo-qwen3.8-27b-zoq-mxfp4"},
      {"muse-glimmer-30b:zoq", "zo-muse-glimmer-30b-6bit"},
      {"muse-glimmer-30b:zoq-4bit", "zo-muse-glimmer-30b"},
      {"qwen3-vl-8b:zoq", "zo-qwen3-vl-8b"},
      {"qwen3-vl-8b:zoq-4bit", "zo-qwen3-vl-8b-4bit"},
      {"gpt-oss-20b-4bit", "gpt-oss-20b"},
      {"gpt-oss-20b:zoq", "zo-gpt-oss-20b-zoq-6bit"},
      {"holo3-35b:zoq", "holo3-35b-6bit"},
      {"mistral-small:zoq", "zo-mistral-small"},
      {"nemotron-3-nano:zoq", "zo-nemotron-3-nano-6bit"},
      {"ornith-35b:zoq-4bit", "ornith-35b"},
      {"qwen3-asr-1.7b:zoq", "zo-qwen3-asr-1.7b-6bit"},
      {"unlimited-ocr:zoq", "zo-unlimited-ocr"},
      {"Gemma-4-26B", "gemma4-26b"},
      {"zo_embeddinggemma_300m", "zo-embeddinggemma-300m"},
  };
  for (const auto& [query, alias] : cases) {
    auto p = profile_for_model(query);
    // Stops before the dereference below when nothing was found.
    ASSERT_TRUE(p.has_value()) << query;
    EXPECT_EQ(p->alias, alias) << query;
  }
  // Keys must match whole, so a bare family prefix finds no row.
  EXPECT_FALSE(profile_for_model("qwen3.6").has_value());
  // Refused as a retired target through its "-4bit" marker, before the table is searched.
  EXPECT_FALSE(profile_for_model("zo-qwen3.8-27b-4bit").has_value());
}

// Every ZoQ pack answers to its family name followed by ":zoq-..." or ":zoq".
TEST(Profiles, ZoqPacksAnswerToTheirFamilyForm) {
  for (const ModelProfile& row : model_profiles()) {
    if (row.repo_id.find("ZoQ") == std::string::npos) continue;
    bool family_form = false;
    // One alias containing ":zoq" is enough for the row to pass.
    for (const std::string& a : row.aliases) family_form |= a.find(":zoq") != std::string::npos;
    EXPECT_TRUE(family_form) << row.alias;
  }
}

TEST(Profiles, PinsCertificationAndPayload) {
  EXPECT_FALSE(profile_revision("mlx-community/Qwen3.6-27B-4bit"));
  EXPECT_TRUE(profile_revision("Quorvane/Zo-Qwen3.6-27B-MLX-ZoQ-6bit-MTP"));
  // Same letters as the line above in lower case: pins are compared byte for byte, unlike aliases.
  EXPECT_FALSE(profile_revision("quorvane/zo-qwen3.6-27b-mlx-zoq-6bit-mtp"));
  EXPECT_FALSE(profile_certification("Quorvane/Zo-Holo3-35B-A3B-MLX-ZoQ-4bit"));
  EXPECT_EQ(profile_certification("Quorvane/Zo-Qwen3.6-27B-MLX-ZoQ-6bit-MTP"), "candidate");
  auto gemma = profile_for_model("gemma4-12b");
  ASSERT_TRUE(gemma);
  base::json::Value payload = model_profile_payload(*gemma);
  // Sorted keys make the expected text independent of the order in which fields are set. This row
  // has no pin, so certification and revision are both null.
  EXPECT_EQ(base::json::write(payload, {.sort_keys = true}),
            "{\"aliases\":[\"gemma4-12b\",\"gemma-4-12b\",\"gemma-4-12b-it\",\"gemma4-12b-4bit\"],"
            "\"certification\":null,\"downloadable\":false,\"kind\":\"supported_alias\",\"label\":\"gemma4-12b\","
            "\"preset\":\"gemma4-12b\",\"repo_id\":\"mlx-community/gemma-4-12B-it-4bit\",\"revision\":null}");
}

TEST(Profiles, SupportTiers) {
  // The capital makes this an unknown family, which falls back to tier 1 instead of the 0 of
  // "qwen3".
  EXPECT_EQ(support_tier_for_family("Qwen3"), 1);
  EXPECT_EQ(support_tier_for_family("qwen3"), 0);
  EXPECT_EQ(support_tier_for_family("hy_v3"), 2);
  EXPECT_EQ(support_tier_name(2), "experimental");
}

TEST(Profiles, RetiredQwen38Targets) {
  const std::string retired =
      "Qwen 3.8 affine and non-MTP packs are retired; use qwen3.8-27b:zoq or qwen3.8-flash-next:mxfp4 (MLX ZoQ "
      "MXFP4 MTP)";
  const std::string pending = "Qwen 3.8 ZoQ MXFP8 MTP pack admission is pending; use pinned MXFP4 MTP";
  // The cases cover case folding, the pending text winning over a retired marker, a revision after
  // '@' being ignored, and a Quorvane pack refused only for lacking the "-mxfp4-mtp" ending.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"qwen3.8-27b-4bit", retired},
      {"QWEN38-27B-6BIT", retired},
      {"qwen3.8-flash-next-mxfp8", pending},
      {"qwen3.8-27b-4bit-mxfp8", pending},
      {"Quorvane/Zo-Qwen3.8-27B-MLX-ZoQ-MXFP4-MTP", std::nullopt},
      {"Quorvane/Zo-Qwen3.8-27B-MLX-ZoQ-MXFP4-MTP@main", std::nullopt},
      {"Quorvane/Zo-Qwen3.8-27B-MLX-ZoQ-MXFP4", retired},
      {"qwen3.8-27b:zoq@x-4bit", std::nullopt},
      {"qwen3.8-27b-mxfp4-base", retired},
      {"gemma4-12b-4bit", std::nullopt},
  };
  for (const auto& [target, expected] : cases) EXPECT_EQ(qwen38_target_error(target), expected) << target;
}

}  // namespace
}  // namespace zo::cli
