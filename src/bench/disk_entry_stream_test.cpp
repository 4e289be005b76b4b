// The streaming verification read of disk prefix-cache entries: what it accepts, what it
// removes, and what it leaves alone.
#include "bench/disk_entry_stream.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "base/file.h"
#include "base/temp_dir.h"
#include "bench/serving_workloads.h"

namespace zo::bench {
namespace {

namespace fs = std::filesystem;

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The model name is the one input that varies, so keys built from different names stand for
// different cache entries with the same geometry and tokens.
std::vector<std::uint8_t> test_key(const std::string& model) {
  return *workload_detail::post_restart_cache_safety::workload_key(model, "default", "full_attention", 32, 4, 9,
                                                                   workload_detail::tokens_for(4));
}

std::shared_ptr<sdk::DiskPrefixCache> open_cache(const fs::path& dir, bool page_store = false) {
  sdk::DiskPrefixCachePolicy policy;
  policy.page_store = page_store;
  // With 64 KiB pages a payload of 200000 bytes needs four: three full pages make 196608 bytes and
  // the last one holds 3392.
  policy.page_bytes = 65536;
  policy.io_chunk_bytes = 65536;
  auto c = sdk::DiskPrefixCache::with_policy(dir.string(), policy);
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

TEST(BenchDiskEntryStream, HitsAndMisses) {
  base::TempDir dir("zo-bench-disk");
  auto cache = open_cache(dir / "cache");
  const auto key = test_key("m");
  const auto payload = bytes_of("payload bytes");
  ASSERT_TRUE(cache->insert_parts(key, payload, 7, 11, 12).ok());
  // The entry's modification time is set back to one second after the epoch, so that the check
  // further down can tell a refresh by the read from the time of the insert.
  const std::string path = sdk::DiskPrefixCache::path_for(cache->dir(), key);
  ::utimensat(AT_FDCWD, path.c_str(), std::array<timespec, 2>{timespec{1, 0}, timespec{1, 0}}.data(), 0);

  auto hit = streaming_get(*cache, key);
  ASSERT_TRUE(hit.ok() && hit->has_value());
  EXPECT_EQ((*hit)->payload, payload);
  EXPECT_EQ((*hit)->optional_value, 7u);
  EXPECT_EQ((*hit)->first_value, 11u);
  EXPECT_EQ((*hit)->second_value, 12u);
  // bytes_read covers the whole entry, so the expected total has the key and 80 further bytes
  // besides the payload.
  EXPECT_EQ((*hit)->bytes_read, 80 + key.size() + payload.size());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, 1);  // the read refreshed the entry's recency

  // A miss is an ok result holding an empty optional, and it must leave the other key's entry on
  // disk.
  auto miss = streaming_get(*cache, test_key("other"));
  ASSERT_TRUE(miss.ok());
  EXPECT_FALSE(miss->has_value());
  EXPECT_TRUE(fs::exists(path));
}

TEST(BenchDiskEntryStream, DamagedEntriesAreRemoved) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& other_path)> damage;
    bool removed;
  };
  const Case cases[] = {
      {"two-byte stub", [](const std::string& p, const std::string&) { std::ofstream(p, std::ios::trunc) << "ZO"; },
       true},
      {"last byte inverted",
       [](const std::string& p, const std::string&) { ASSERT_TRUE(workload_detail::flip_last_byte(p).ok()); }, true},
      {"another key's entry",
       [](const std::string& p, const std::string& other) {
         // The copied file is intact in itself; the lookup has to reject it because it was written
         // for another key.
         fs::copy_file(other, p, fs::copy_options::overwrite_existing);
       },
       true},
      {"payload one byte longer than the file",
       [](const std::string& p, const std::string&) {
         // The file is read in full before the stream below truncates it. The raised byte makes
         // the stored payload length 8 where the 7 bytes of "payload" follow.
         std::string b = *base::read_file(p);
         b[20] = static_cast<char>(b[20] + 1);
         std::ofstream(p, std::ios::binary | std::ios::trunc) << b;
       },
       true},
      {"directory at the entry path",
       [](const std::string& p, const std::string&) {
         // Unlike the damaged files, a directory in the entry's place reads as a miss and is left
         // there.
         fs::remove(p);
         fs::create_directory(p);
       },
       false},
  };
  for (const Case& c : cases) {
    // A new directory for each case keeps one case's damage from reaching the next.
    base::TempDir dir("zo-bench-disk");
    auto cache = open_cache(dir / "cache");
    const auto key = test_key("m");
    const auto other = test_key("n");
    ASSERT_TRUE(cache->insert_parts(key, bytes_of("payload"), std::nullopt, 0, 0).ok());
    ASSERT_TRUE(cache->insert_parts(other, bytes_of("other payload"), std::nullopt, 0, 0).ok());
    const std::string path = sdk::DiskPrefixCache::path_for(cache->dir(), key);
    c.damage(path, sdk::DiskPrefixCache::path_for(cache->dir(), other));
    auto got = streaming_get(*cache, key);
    // Damage has to come back as a miss and not as an error, both for the files that are removed
    // and for the directory that stays.
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_FALSE(got->has_value()) << c.name;
    EXPECT_EQ(fs::exists(path), !c.removed) << c.name;
  }
}

TEST(BenchDiskEntryStream, PageManifestEntries) {
  base::TempDir dir("zo-bench-disk");
  auto paged = open_cache(dir / "paged", /*page_store=*/true);
  const auto key = test_key("m");
  std::vector<std::uint8_t> payload(200000);
  // The byte pattern repeats every 256 bytes, which makes the three full pages equal in content;
  // the short last page differs in length.
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 31);
  ASSERT_TRUE(paged->insert_parts(key, payload, std::nullopt, 0, 0).ok());
  auto hit = streaming_get(*paged, key);
  ASSERT_TRUE(hit.ok() && hit->has_value());
  EXPECT_EQ((*hit)->payload, payload);  // reassembled from four pages
  EXPECT_GT((*hit)->bytes_read, payload.size());

  // Read by a cache without a page store: no entry, and the file stays.
  fs::create_directory(dir / "plain");
  // The copy keeps the entry's file name, so the lookup in the second directory finds the
  // manifest, but the pages it refers to are not copied along.
  const std::string entry = sdk::DiskPrefixCache::path_for(paged->dir(), key);
  fs::copy_file(entry, dir / "plain" / fs::path(entry).filename());
  auto plain = open_cache(dir / "plain");
  auto none = streaming_get(*plain, key);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_TRUE(fs::exists(dir / "plain" / fs::path(entry).filename()));

  // A page file gone: the entry is unparseable and removed.
  for (const auto& p : fs::directory_iterator(dir / "paged" / ".pages")) {
    // One lost page is enough to break the entry. The loop ends right after the removal, so the
    // iterator is not advanced over a directory that has just changed.
    fs::remove(p.path());
    break;
  }
  auto broken = streaming_get(*paged, key);
  ASSERT_TRUE(broken.ok());
  EXPECT_FALSE(broken->has_value());
  EXPECT_FALSE(fs::exists(entry));
}

}  // namespace
}  // namespace zo::bench
