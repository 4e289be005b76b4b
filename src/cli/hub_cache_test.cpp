/*
 * Checks the cache lookup against small folder trees built in temporary directories, without a
 * real cache or network. The helpers write the least that counts as a usable snapshot and set
 * folder times; the tests then change single details and see whether the answer follows. Where a
 * refusal is expected, the rest of the tree is mostly kept valid, so that the rule under test is
 * the one that decides.
 */
#include "cli/hub_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/env.h"
#include "base/file.h"
#include "base/temp_dir.h"

namespace zo::cli {
namespace {
namespace fs = std::filesystem;

// Creates the parent folders first, so a test can name a deep path at once. A failed ASSERT leaves
// only this helper, and the calling test goes on.
void put(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(base::write_file_atomic(p.string(), text).ok());
}

// The smallest usable snapshot: config.json and one safetensors file without an index. The
// contents do not matter to the lookup.
void complete_snapshot(const fs::path& dir) {
  put(dir / "config.json", "{}");
  put(dir / "model.safetensors", "x");
}

// Call this after the folder has been filled, because adding an entry sets the folder's
// modification time again.
void set_mtime(const fs::path& p, time_t t) {
  // The first entry is the access time and the second the modification time, the one the lookup
  // sorts by.
  struct timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(HubCache, RootFromEnvironment) {
  // Fixes what "~/" expands to in the blocks below.
  base::ScopedEnvOverride home("HOME", "/home/u");
  {
    base::ScopedEnvOverride a("HF_HUB_CACHE", "~/hc");
    EXPECT_EQ(default_hf_cache_root(), "/home/u/hc");
  }
  {
    // Each block unsets the variables of higher priority, since one left over from the real
    // environment would win.
    base::ScopedEnvOverride a("HF_HUB_CACHE", std::nullopt);
    base::ScopedEnvOverride b("HF_HOME", "/d");
    EXPECT_EQ(default_hf_cache_root(), "/d/hub");
  }
  {
    base::ScopedEnvOverride a("HF_HUB_CACHE", std::nullopt);
    base::ScopedEnvOverride b("HF_HOME", std::nullopt);
    base::ScopedEnvOverride c("XDG_CACHE_HOME", "~/x");
    EXPECT_EQ(default_hf_cache_root(), "/home/u/x/huggingface/hub");
  }
  {
    base::ScopedEnvOverride a("HF_HUB_CACHE", std::nullopt);
    base::ScopedEnvOverride b("HF_HOME", std::nullopt);
    base::ScopedEnvOverride c("XDG_CACHE_HOME", std::nullopt);
    // HOME is not expanded, so its leading "~" has to survive.
    base::ScopedEnvOverride h("HOME", "~tilde");
    EXPECT_EQ(default_hf_cache_root(), "~tilde/.cache/huggingface/hub");
    base::ScopedEnvOverride none("HOME", std::nullopt);
    EXPECT_EQ(default_hf_cache_root(), ".cache/huggingface/hub");
  }
}

TEST(HubCache, SnapshotThroughRefs) {
  base::TempDir root("zo-cli-cache");
  fs::path repo = root / "models--o--n";
  // The newline must be trimmed before the text can name the folder "abc".
  put(repo / "refs" / "main", "abc\n");
  complete_snapshot(repo / "snapshots" / "abc");
  // A second complete snapshot, so that a lookup which wrongly moved on to other folders would
  // find something.
  complete_snapshot(repo / "snapshots" / "other");
  auto found = cached_snapshot_path("o/n", std::string("main"), root.path().string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::canonical(repo / "snapshots" / "abc").string());
  // Without config.json the ref's snapshot fails, then "main" itself; other snapshots are not tried.
  fs::remove(repo / "snapshots" / "abc" / "config.json");
  EXPECT_FALSE(cached_snapshot_path("o/n", std::string("main"), root.path().string()));
  // A revision that is itself a commit directory.
  EXPECT_TRUE(cached_snapshot_path("o/n", std::string("other"), root.path().string()));
}

TEST(HubCache, RefsNamingPathsLeadNowhere) {
  base::TempDir root("zo-cli-cache");
  // The cache sits one level below the temporary root, which leaves room for a complete snapshot
  // outside it.
  fs::path hub = root / "hub";
  fs::path repo = hub / "models--o--n";
  complete_snapshot(root / "outside");
  complete_snapshot(repo / "snapshots" / "sub" / "dir");
  // From snapshots/, three steps up lead through the repo and hub folders to the root, so the
  // first entry would reach "outside". That folder and "sub/dir" are complete snapshots, so only
  // the check on the ref's name can turn them down.
  const std::string refs[] = {"../../../outside", (root / "outside").string(), "..", ".", "sub/dir"};
  for (const std::string& ref : refs) {
    SCOPED_TRACE(ref);
    put(repo / "refs" / "main", ref + "\n");
    // Without a revision the snapshot folders are listed too, but "sub" has no config.json of its
    // own and fails.
    EXPECT_FALSE(cached_snapshot_path("o/n", std::nullopt, hub.string()));
    EXPECT_FALSE(cached_snapshot_path("o/n", std::string("main"), hub.string()));
  }
  // A plain commit name still leads to its snapshot.
  complete_snapshot(repo / "snapshots" / "abc");
  put(repo / "refs" / "main", "abc\n");
  auto found = cached_snapshot_path("o/n", std::string("main"), hub.string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::canonical(repo / "snapshots" / "abc").string());
  // A backslash is an ordinary character of a snapshot name on this platform.
  complete_snapshot(repo / "snapshots" / "sub\\dir");
  put(repo / "refs" / "main", "sub\\dir\n");
  found = cached_snapshot_path("o/n", std::string("main"), hub.string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::canonical(repo / "snapshots" / "sub\\dir").string());
}

TEST(HubCache, NewestSnapshotWithoutRevisionAndNoLinks) {
  base::TempDir root("zo-cli-cache");
  fs::path snaps = root / "models--o--n" / "snapshots";
  complete_snapshot(snaps / "old");
  complete_snapshot(snaps / "new");
  // Explicit times make the order certain even if both folders were created within one clock tick.
  set_mtime(snaps / "old", 1000);
  set_mtime(snaps / "new", 2000);
  auto found = cached_snapshot_path("o/n", std::nullopt, root.path().string());
  ASSERT_TRUE(found);
  EXPECT_EQ(fs::path(*found).filename(), "new");
  base::TempDir elsewhere("zo-cli-target");
  complete_snapshot(elsewhere.path());
  // The target is a complete snapshot, so only the link check can refuse it.
  fs::create_directory_symlink(elsewhere.path(), snaps / "linked");
  EXPECT_FALSE(cached_snapshot_path("o/n", std::string("linked"), root.path().string()));
}

TEST(HubCache, CompleteWeights) {
  base::TempDir d("zo-cli-weights");
  auto index = [&](std::string_view text) { put(d / "model.safetensors.index.json", text); };
  // The only shard on disk, which makes "b.safetensors" below a missing file.
  put(d / "a.safetensors", "x");
  // Two tensors may share a shard. The path cases point at names that are not plain, and the last
  // two show that a second JSON value after the document is refused while trailing spaces are
  // accepted.
  const std::pair<std::string, bool> cases[] = {
      {R"({"weight_map": {"t": "a.safetensors", "u": "a.safetensors"}})", true},
      {R"({"weight_map": {}})", false},
      {R"({"weight_map": {"t": "../a.safetensors"}})", false},
      {R"({"weight_map": {"t": "/a.safetensors"}})", false},
      {R"({"weight_map": {"t": "./a.safetensors"}})", false},
      {R"({"weight_map": {"t": 3}})", false},
      {R"({"weight_map": {"t": "b.safetensors"}})", false},
      {R"({"weight_map": {"t": "a.safetensors"}} {})", false},
      {R"({"weight_map": {"t": "a.safetensors"}}  )", true},
  };
  for (const auto& [text, complete] : cases) {
    index(text);
    EXPECT_EQ(snapshot_has_complete_weights(d.path().string()), complete) << text;
  }
  // A folder without an index, so the answer now comes from the scan for file extensions.
  base::TempDir plain("zo-cli-plain");
  // The leading dot makes this a hidden name without an extension, so it does not count.
  put(plain / ".safetensors", "x");
  put(plain / "w.bin", "x");
  EXPECT_FALSE(snapshot_has_complete_weights(plain.path().string()));
  // The extension is matched without regard to case.
  put(plain / "w.SafeTensors", "x");
  EXPECT_TRUE(snapshot_has_complete_weights(plain.path().string()));
}

TEST(HubCache, CachePathsAndOutputDirs) {
  EXPECT_TRUE(is_hf_cache_path("/x/models--O--N/snapshots/a"));
  EXPECT_TRUE(is_hf_cache_path("/home/u/.cache/huggingface/other"));
  // Contains "models" but has no component that starts with "models--".
  EXPECT_FALSE(is_hf_cache_path("/srv/models/my-models"));
  EXPECT_EQ(parse_output_dir("x\nOutput dir:   /a/b  \n", std::nullopt), "/a/b");
  // A label with nothing after it gives an empty text, which differs from no answer.
  EXPECT_EQ(parse_output_dir("Output dir:\r\n", std::nullopt), "");
  // Only the line right after the label is looked at, so "/a" is not found beyond the blank one.
  EXPECT_EQ(parse_output_dir("Sidecar ready at:\n\n/a\n", std::nullopt), std::nullopt);
  EXPECT_EQ(parse_output_dir("  Sidecar ready at:  \n   /a/c  \n", std::nullopt), "/a/c");
  // A given destination beats the printed line, and it need not exist.
  EXPECT_EQ(parse_output_dir("Output dir: /x", std::string("/does/not/exist")), "/does/not/exist");
}

}  // namespace
}  // namespace zo::cli
