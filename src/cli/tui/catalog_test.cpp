/*
 * Checks how repository ids become families of variants: keys, bit widths and MTP flags, display
 * and size texts, memory-fit classes, search matching, and what is read from a cache directory.
 * The TuiCatalogTest cases set up no cache of their own, so they assert nothing about installed or
 * disk_bytes, which depend on the machine. The TuiCacheTest cases share a fixture that points
 * HF_HUB_CACHE at a temporary directory before the test body runs. They write repositories there
 * first and build or scan afterwards, because the result reflects the disk at the time of that
 * call.
 */
#include "cli/tui/catalog.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/env.h"
#include "base/temp_dir.h"
#include "cli/tui/library.h"

namespace zo::tui {
namespace {
namespace fs = std::filesystem;

// The parent directories come first because an ofstream does not create them. The stream is a
// temporary, so the file is closed when the statement ends, and nothing is added to the text: "{}"
// takes exactly 2 bytes, which the size checks count on.
void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

TEST(TuiCatalogTest, KeysLabelsAndBitsOfPlainRepositories) {
  auto fams = build_families_from_repo_ids(
      {"Quorvane/Zo-Example-7B-MLX-8bit-MTP", "Quorvane/X-3bit", "Quorvane/X-bit", "Quorvane/-4bit", "Quorvane/Ab"});
  // Returns a pointer into fams, or nullptr for a key that was not built, so fams must stay
  // unchanged while the result is in use.
  auto find = [&](std::string_view key) -> const Family* {
    for (const Family& f : fams) {
      if (f.key == key) return &f;
    }
    return nullptr;
  };
  const Family* ex = find("zo-example-7b");
  ASSERT_NE(ex, nullptr);
  EXPECT_EQ(ex->variants[0].label, "Zo-Example-7B-MLX-8bit-MTP");
  EXPECT_EQ(ex->variants[0].bits, 8u);
  EXPECT_FALSE(ex->variants[0].mtp);  // not profile-backed
  EXPECT_EQ(ex->variants[0].download_ref, "Quorvane/Zo-Example-7B-MLX-8bit-MTP");
  // "X-3bit" loses its width suffix on the way to the key, while "X-bit" has no digits before
  // "bit" and keeps it. "-4bit" has no name in front of the suffix and stays whole, without a
  // "zo-" prefix.
  EXPECT_NE(find("zo-x"), nullptr);
  EXPECT_NE(find("zo-x-bit"), nullptr);
  EXPECT_NE(find("-4bit"), nullptr);
  EXPECT_NE(find("zo-ab"), nullptr);
}

// The width read from a plain repository id: MXFP8 is 8; MXFP4 takes the digits after the last
// "q", 4 when there are none, they are 0 or their number does not fit 32 bits; otherwise the
// digits right before the first "bit".
TEST(TuiCatalogTest, BitWidthsOfRepositoryIds) {
  // 12345678901 is above 4294967295, the largest 32-bit value, so that MXFP4 row falls back to 4,
  // whereas the oversized "99999999999bit" gives no width at all. Zero differs by form too: "Q0"
  // with MXFP4 becomes 4, but "0bit" stays 0.
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"o/M-MXFP8", 8u},
      {"o/M-MXFP4-Q6", 6u},
      {"o/M-MXFP4", 4u},
      {"o/M-Q0-MXFP4-Q0", 4u},
      {"o/M-MXFP4-Q12345678901", 4u},
      {"o/M-MXFP4-Q4294967295", 4294967295u},
      {"o/M-3bit", 3u},
      {"o/M-0bit", 0u},
      {"o/M-bit", std::nullopt},
      {"o/M-99999999999bit", std::nullopt},
      {"o/M", std::nullopt},
  };
  for (const auto& [repo, bits] : cases) {
    // One id per build, so the variant inspected below cannot belong to another case.
    auto fams = build_families_from_repo_ids({repo});
    ASSERT_EQ(fams.size(), 1u) << repo;
    EXPECT_EQ(fams[0].variants[0].bits, bits) << repo;
  }
}

TEST(TuiCatalogTest, ProfileRowsGiveAliasKeysRevisionsAndMtp) {
  auto fams = build_families_from_repo_ids(
      {"Quorvane/Zo-Qwen3.6-27B-MLX-4bit-MTP", "Quorvane/Zo-Qwen3.6-27B-MLX-6bit-MTP",
       "Quorvane/Zo-Qwen3.6-27B-MLX-ZoQ-6bit-MTP", "Quorvane/Zo-Qwen3.8-27B-MLX-ZoQ-MXFP4-MTP"});
  ASSERT_FALSE(fams.empty());
  const Family* plain = nullptr;
  for (const Family& f : fams) {
    if (f.key == "zo-qwen3.6-27b") plain = &f;
  }
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->display_name(), "Zo Qwen 3.6 27B");
  // Three Qwen 3.6 ids go in, yet two variants share this key: the ZoQ pack is not grouped with
  // the plain 4-bit and 6-bit repositories.
  ASSERT_EQ(plain->variants.size(), 2u);
  EXPECT_EQ(plain->variants[0].bits, 4u);  // sorted by width
  EXPECT_TRUE(plain->variants[0].mtp);
  EXPECT_TRUE(plain->variants[0].approx_bytes.has_value());
  // A pinned ZoQ pack downloads its revision.
  for (const Family& f : fams) {
    for (const Variant& v : f.variants) {
      if (v.repo_id == "Quorvane/Zo-Qwen3.6-27B-MLX-ZoQ-6bit-MTP") {
        // 41 is the '@' plus a revision of 40 characters.
        EXPECT_EQ(v.download_ref.size(), v.repo_id.size() + 41);
        EXPECT_EQ(v.precision(), "6-bit ZOQ candidate");
      }
    }
  }
}

TEST(TuiCatalogTest, TextFunctions) {
  EXPECT_EQ(family_display_name("qwen3-coder_next"), "Qwen3 Coder Next");
  // The empty piece between the two dashes is kept, so its separators both turn into spaces.
  EXPECT_EQ(family_display_name("a--b"), "A  B");
  // The first character takes its full upper case, which may be several characters.
  for (const auto& [key, name] : std::vector<std::pair<std::string, std::string>>{
           {"ßeta", "SSeta"},
           {"ﬁne-ﬀ", "FIne FF"},
           {"ŉ", "ʼN"},
           {"ǰ", "J\u030C"},
           {"ΐ", "\u0399\u0308\u0301"},
           {"ᾳ", "\u0391\u0399"},
           {"ᾷ", "\u0391\u0342\u0399"},
           {"ﬗa", "\u0544\u053Da"},
           {"éclair_ö", "Éclair Ö"},
           {"ωmega", "Ωmega"},
           {"", ""},
       }) {
    EXPECT_EQ(family_display_name(key), name) << key;
  }
  EXPECT_EQ(registry_family_label("zo-qwen3.6-27b"), "qwen3_next");
  EXPECT_EQ(registry_family_label("Zo-Llama3-8b"), "llama3");
  // Too short after the "zo-" prefix: the key itself, as passed in.
  EXPECT_EQ(registry_family_label("zo-ab"), "zo-ab");
  EXPECT_EQ(registry_family_label("Zo-Ab"), "Zo-Ab");
  EXPECT_EQ(registry_family_label("ab"), "ab");
  EXPECT_EQ(registry_family_label(""), "");
  EXPECT_EQ(registry_family_label("Mystery-Model"), "Mystery-Model");
  EXPECT_EQ(format_approx_bytes(std::nullopt), "size varies");
  EXPECT_EQ(format_approx_bytes(1023), "~1023.0 B");
  EXPECT_EQ(format_approx_bytes(1024), "~1.0 KB");
  // 1610612736 is 1.5 times 1024 cubed; units step at 1024, which is why 1023 is still shown in
  // bytes.
  EXPECT_EQ(format_approx_bytes(1610612736), "~1.5 GB");
  Variant v;
  // One variant is changed step by step: bits stays 4 through the OptiQ and MXFP4 cases, and only
  // the repository id selects the wording. Once bits is reset and the id has no known marker, the
  // label is the text left to show.
  v.repo_id = "o/M-optiq-4bit";
  v.bits = 4;
  EXPECT_EQ(v.precision(), "4-bit OptiQ");
  v.repo_id = "o/M-QAT-x-optiq";
  EXPECT_EQ(v.precision(), "4-bit QAT OptiQ");
  v.repo_id = "o/M-MXFP4-Q4";
  EXPECT_EQ(v.precision(), "MXFP4-Q4");
  v.repo_id = "o/M";
  v.bits.reset();
  v.label = "M";
  EXPECT_EQ(v.precision(), "M");
}

TEST(TuiCatalogTest, MemoryFitThresholds) {
  const std::uint64_t gib = 1ull << 30, host = 16 * gib;
  // With a 16 GiB host, 8 GiB is 50% and fits, 9 and 10 GiB (56.25% and 62.5%) are tight, and 11
  // GiB (68.75%) is too large. A host size of 0 counts as unknown, just like a missing model size.
  EXPECT_EQ(memory_fit(8 * gib, host), MemoryFit::kFits);
  EXPECT_EQ(memory_fit(9 * gib, host), MemoryFit::kTight);
  EXPECT_EQ(memory_fit(10 * gib, host), MemoryFit::kTight);
  EXPECT_EQ(memory_fit(11 * gib, host), MemoryFit::kTooLarge);
  EXPECT_EQ(memory_fit(std::nullopt, host), MemoryFit::kUnknown);
  EXPECT_EQ(memory_fit(gib, 0), MemoryFit::kUnknown);
}

TEST(TuiCatalogTest, FilterMatchesKeysNamesReposAndAliases) {
  Family f{"zo-alpha", {}};
  Variant v;
  v.repo_id = "Quorvane/Alpha-4bit";
  v.aliases = {"Nick"};
  f.variants.push_back(v);
  // Each query reaches a different source: the empty one matches everything, "zo alpha" with a
  // space matches only the display name since the key has a dash, "quorvane/" needs the repository
  // id and "nick" the alias. The last two also show that stored text is compared without regard to
  // case.
  for (std::string_view q : {"", "alpha", "zo alpha", "quorvane/", "nick"}) EXPECT_TRUE(f.matches_query(q)) << q;
  EXPECT_FALSE(f.matches_query("beta"));
}

// Members are destroyed in reverse order of declaration, so env_ goes before dir_ and the override
// does not outlive the directory it names. Keep that order when adding members.
class TuiCacheTest : public ::testing::Test {
 protected:
  void SetUp() override { env_ = std::make_unique<base::ScopedEnvOverride>("HF_HUB_CACHE", dir_.path().string()); }
  fs::path repo(const std::string& name) { return fs::path(dir_.path()) / name; }
  base::TempDir dir_{"zo-tui-cache"};
  std::unique_ptr<base::ScopedEnvOverride> env_;
};

TEST_F(TuiCacheTest, InstalledVariantsAndSizes) {
  write_file(repo("models--Quorvane--A-4bit") / "snapshots" / "abc" / "config.json", "{}");
  write_file(repo("models--Quorvane--A-4bit") / "blobs" / "x", std::string(1000, 'x'));
  // A snapshot directory with nothing in it does not make a repository installed, and its size
  // stays 0.
  fs::create_directories(repo("models--Quorvane--A-8bit") / "snapshots" / "empty");
  auto fams = build_families_from_repo_ids({"Quorvane/A-4bit", "Quorvane/A-8bit"});
  ASSERT_EQ(fams.size(), 1u);
  EXPECT_TRUE(fams[0].variants[0].installed);
  // 1000 bytes of blob plus the 2 bytes of config.json: the whole repository directory is counted,
  // not just the snapshot.
  EXPECT_EQ(fams[0].variants[0].disk_bytes, 1002u);
  EXPECT_FALSE(fams[0].variants[1].installed);
  EXPECT_EQ(fams[0].variants[1].disk_bytes, 0u);
  EXPECT_EQ(installed_variants(fams), (std::vector<std::pair<std::size_t, std::size_t>>{{0, 0}}));
  EXPECT_EQ(dir_size(repo("missing").string()), 0u);
  // Only what lies below the given directory counts: a file holds nothing, and a link given as
  // the start is listed like the directory it names (links below it are not followed).
  EXPECT_EQ(dir_size((repo("models--Quorvane--A-4bit") / "blobs" / "x").string()), 0u);
  fs::create_directory_symlink(repo("models--Quorvane--A-4bit"), repo("link"));
  EXPECT_EQ(dir_size(repo("link").string()), 1002u);
}

// The grouping step on its own: the variant fields come from the records, installation from
// the cache, bits and MTP from the repo id; variants sort by width (none last, ties keep input
// order), families by display name (a prefix first) and then by key.
TEST_F(TuiCacheTest, FamiliesFromCatalogModels) {
  write_file(repo("models--Q--B-8bit") / "snapshots" / "abc" / "config.json", "{}");
  auto model = [](std::string key, std::string repo_id, bool from_profile = false) {
    CatalogModel m;
    m.family_key = std::move(key);
    m.repo_id = repo_id;
    m.label = repo_id.substr(repo_id.find('/') + 1);
    m.download_ref = repo_id;
    m.from_profile = from_profile;
    return m;
  };
  // zo-b is created first but must end up last, and zo_a comes before zo-a, so an output left in
  // input order would fail.
  std::vector<CatalogModel> models = {
      model("zo-b", "Q/B-8bit"),           model("zo_a", "Q/A2"),      model("zo-b", "Q/B-4bit"),
      model("zo-a", "Q/A-mtp-4bit", true), model("zo-b", "Q/B-plain"), model("zo-b", "Q/B-6bit-mtp"),
      model("zo-ab", "Q/AB-5bit"),         model("zo-b", "Q/B-other"),
  };
  // Index 3 is Q/A-mtp-4bit, the one record marked as coming from a profile.
  models[3].approx_bytes = 7;
  models[3].aliases = {"alias"};
  models[3].preset = "preset";
  models[3].download_ref = "Q/A-mtp-4bit@rev";
  const std::vector<Family> fams = build_families_from_models(models);

  std::vector<std::pair<std::string, std::vector<std::string>>> shape;
  for (const Family& f : fams) {
    std::vector<std::string> repos;
    for (const Variant& v : f.variants) repos.push_back(v.repo_id);
    shape.emplace_back(f.key, repos);
  }
  // "zo-a" and "zo_a" both display as "Zo A", so the key decides, and '-' sorts before '_'. "Zo A"
  // is a prefix of "Zo Ab" and precedes it. In zo-b the widths run 4, 6, 8, then the two without a
  // width in input order.
  const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
      {"zo-a", {"Q/A-mtp-4bit"}},
      {"zo_a", {"Q/A2"}},
      {"zo-ab", {"Q/AB-5bit"}},
      {"zo-b", {"Q/B-4bit", "Q/B-6bit-mtp", "Q/B-8bit", "Q/B-plain", "Q/B-other"}},
  };
  EXPECT_EQ(shape, expected);

  const Variant& profiled = fams[0].variants[0];
  EXPECT_TRUE(profiled.mtp);
  EXPECT_EQ(profiled.bits, 4u);
  EXPECT_EQ(profiled.approx_bytes, 7u);
  EXPECT_EQ(profiled.aliases, std::vector<std::string>{"alias"});
  EXPECT_EQ(profiled.preset, "preset");
  EXPECT_EQ(profiled.download_ref, "Q/A-mtp-4bit@rev");
  EXPECT_EQ(profiled.label, "A-mtp-4bit");
  EXPECT_FALSE(fams[3].variants[1].mtp);  // "-mtp" marks MTP only on a profile row
  EXPECT_FALSE(fams[3].variants[0].installed);
  // Index 2 is Q/B-8bit after sorting, the only repository written to disk here.
  EXPECT_TRUE(fams[3].variants[2].installed);
  EXPECT_EQ(fams[3].variants[2].disk_bytes, 2u);
  EXPECT_EQ(fams[3].variants[3].bits, std::nullopt);
}

TEST_F(TuiCacheTest, LocalScanPrefersReadySnapshots) {
  const fs::path a = repo("models--owner--ready");
  write_file(a / "snapshots" / "old" / "config.json", "{}");
  write_file(a / "snapshots" / "old" / "model.safetensors", "w");
  write_file(a / "snapshots" / "new" / "config.json", "{}");  // newer, no weights
  // The time is set after the files are written, because creating files in a directory updates its
  // modification time.
  fs::last_write_time(a / "snapshots" / "old", fs::file_time_type::clock::now() - std::chrono::hours(1));
  write_file(repo("models--owner--noweights") / "snapshots" / "s" / "config.json", "{}");
  // The next three directories must not be listed: one has no snapshot, one has no owner and name
  // after "models--", and one lacks that prefix.
  fs::create_directories(repo("models--owner--nosnaps") / "snapshots");
  fs::create_directories(repo("models--bad"));
  fs::create_directories(repo("other"));
  auto scanned = scan_local_models(dir_.path().string());
  ASSERT_TRUE(scanned.ok()) << scanned.error();
  ASSERT_EQ(scanned->size(), 2u);
  EXPECT_EQ((*scanned)[0].repo_id, "owner/noweights");
  EXPECT_FALSE((*scanned)[0].complete);
  EXPECT_EQ((*scanned)[1].repo_id, "owner/ready");
  EXPECT_TRUE((*scanned)[1].complete);
  // Weights outrank age: "old" is an hour older than "new" but is the one holding
  // model.safetensors. The count below still includes both.
  EXPECT_EQ(fs::path((*scanned)[1].snapshot).filename(), "old");
  EXPECT_EQ((*scanned)[1].snapshot_count, 2u);
  // A missing root is an empty list; a root that is a file is an error.
  EXPECT_TRUE(scan_local_models((repo("nowhere")).string())->empty());
  write_file(repo("file"), "x");
  auto bad = scan_local_models(repo("file").string());
  ASSERT_FALSE(bad.ok());
  // rfind with position 0 tests for a prefix, which leaves the rest of the message open.
  EXPECT_EQ(bad.error().rfind("Cannot read snapshot cache: ", 0), 0u);
}

}  // namespace
}  // namespace zo::tui
