/*
 * Exercises a disk store of serialised KV caches against real directories, child processes and
 * injected write errors. Most tests derive a key with key_for and a payload with kv_blob, open a
 * cache through open_cache with some variant of small_policy, and judge the outcome by lookups and
 * by the names left in the directory. The process tests start this same binary again with a filter
 * for one DiskPrefixChild test, pass parameters through environment variables, and meet the child
 * through marker files in the cache directory. The full-disk tests install a hook that decides the
 * fate of each write, and the writer tests rely on the writer's destruction draining its queue
 * before they look at the results.
 */
#include "model/prefix_cache/disk_prefix_cache.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/env.h"
#include "base/log.h"
#include "base/process.h"
#include "base/temp_dir.h"
#include "model/kv/kv_test_util.h"
#include "model/prefix_cache/disk_prefix_format.h"
#include "model/prefix_cache/disk_prefix_writer.h"

namespace zo::model {
namespace {

namespace fs = std::filesystem;

// A serialised one-layer KV cache of `tokens` random tokens.
std::vector<std::uint8_t> kv_blob(std::uint64_t tokens, std::uint32_t seed = 1) {
  // The bytes depend on `tokens` and `seed` alone. Tests that expect shared pages, and processes
  // that compare blobs with each other, rely on equal arguments giving equal bytes.
  std::mt19937 rng(seed);
  kv_test::Tokens host;
  // One layer, in step with the "layers=1" that key_for puts into its keys. A token costs about
  // 256 bytes, so kv_blob(2048) is 512 KiB plus a header and kv_blob(16) about 4 KiB.
  MlxKVCache cache(1);
  mlx_sys::MlxArray kv = kv_test::random_tokens(2, 16, tokens, rng, &host);
  (void)cache.append_with_retained_window(0, kv, kv, false, 0);
  // The count given here is the one restores() later compares with seq_len().
  cache.advance(tokens);
  return cache.serialize_to_bytes();
}

// Different `n` give different keys, and the token list of a smaller `n` is a prefix of that of a
// larger one: n = 3 gives 1, 4, 7. With n = 0 the list is empty, which is still a usable key.
std::vector<std::uint8_t> key_for(std::uint32_t n, std::string_view model = "m") {
  std::vector<std::uint32_t> tokens(n);
  for (std::uint32_t i = 0; i < n; ++i) tokens[i] = i * 3 + 1;
  // Apart from the model these arguments are fixed, so two keys of one model differ only through
  // `n`. The key's size is the same for each `n`, because the tokens enter it as a digest; the
  // size-limit tests build on that.
  return canonical_key_bytes(model, "fingerprint", "direct", "layers=1;ordered-prefix-v2;art=fingerprint", 4, 16, n,
                             tokens)
      .value();
}

// Limits small enough to reach in a test: 64 MiB in all, 16 MiB per entry and 64 KiB pages. The
// grace period of 0 lets a collection remove an unreferenced page at once instead of waiting for
// it to age.
DiskPrefixCachePolicy small_policy(bool pages = false) {
  DiskPrefixCachePolicy p;
  p.max_bytes = 64ull << 20;
  p.max_entry_bytes = 16ull << 20;
  p.page_store = pages;
  p.page_bytes = 65536;
  p.page_gc_grace_ms = 0;
  return p;
}

// A failed open is recorded as a test failure and yields null, since gtest's ASSERT macros cannot
// be used in a function that returns a value. Tests for which opening is the point check the
// pointer themselves or call with_policy directly.
std::shared_ptr<DiskPrefixCache> open_cache(const fs::path& dir, DiskPrefixCachePolicy p) {
  auto c = DiskPrefixCache::with_policy(dir.string(), p);
  EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().to_string());
  return c.ok() ? c.value() : nullptr;
}

// Sorted because directory iteration has no defined order; one test takes the first name as its
// victim. Subdirectories and dot files are listed too, but nothing below the top level.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Matches `part` anywhere in the name, not just at its end, so ".tmp." finds a temporary file
// whatever follows the marker. Each comparison adds 0 or 1.
std::size_t count_with(const fs::path& dir, std::string_view part) {
  std::size_t n = 0;
  for (const std::string& name : names_in(dir)) n += name.find(part) != std::string::npos;
  return n;
}

// True only for a lookup that succeeds, finds an entry and yields the expected length; the
// contents are not compared. It is not a pure query, because looking up a broken entry deletes it.
bool restores(DiskPrefixCache& cache, const std::vector<std::uint8_t>& key, std::uint64_t tokens) {
  auto r = cache.get_restored_timed(key);
  return r.ok() && r.value().has_value() && r.value()->cache.seq_len() == tokens;
}

// The link resolves to the running test binary, so a child executes exactly the code its parent
// was built with, wherever the test was started from.
std::string self_exe() { return fs::read_symlink("/proc/self/exe").string(); }

// Runs one DiskPrefixChild test of this binary in a child process with `env`.
base::Child spawn_child(const std::string& test, std::map<std::string, std::string> env) {
  // The child's stdout is discarded, so its verdict reaches the parent through the exit status. A
  // skipped gtest test also exits with success; a parent that must know the body really ran needs
  // a marker file as well.
  base::ProcessOptions o;
  o.env_set = std::move(env);
  o.stdout_mode = base::Stdio::kNull;
  auto c = base::Child::spawn({self_exe(), "--gtest_filter=DiskPrefixChild." + test}, o);
  EXPECT_TRUE(c.ok());
  return std::move(c).value();
}

// ---- policy and cost model ----

TEST(DiskPrefixPolicy, EnvironmentRulesAndClamps) {
  // One variable, one raw value, and a predicate on the policy that from_env builds from it.
  struct Case {
    const char* name;
    const char* value;
    std::function<bool(const DiskPrefixCachePolicy&)> check;
  };
  // Numbers out of range are clamped: a queue depth of 0 becomes 1 and 20 becomes 8, while chunk
  // sizes end at 65536 or 16777216. Text that is not a number, or 4294967296 for a 32-bit field,
  // leaves the default in place. A total of 1000000 bytes pulls the entry limit down to a quarter,
  // 250000. Surrounding white space is ignored throughout, but case counts for the admission mode
  // ("Always" falls back to Adaptive) and not for the page store switch.
  for (const Case& c : std::vector<Case>{
           {"ZO_MLX_PREFIX_CACHE_DISK_WRITE_QUEUE_DEPTH", "0", [](auto& p) { return p.write_queue_depth == 1; }},
           {"ZO_MLX_PREFIX_CACHE_DISK_WRITE_QUEUE_DEPTH", "20", [](auto& p) { return p.write_queue_depth == 8; }},
           {"ZO_MLX_PREFIX_CACHE_DISK_IO_CHUNK_BYTES", "1000", [](auto& p) { return p.io_chunk_bytes == 65536; }},
           {"ZO_MLX_PREFIX_CACHE_DISK_IO_CHUNK_BYTES", "100000000",
            [](auto& p) { return p.io_chunk_bytes == 16777216; }},
           {"ZO_MLX_PREFIX_CACHE_DISK_MAX_BYTES", "1000000", [](auto& p) { return p.max_entry_bytes == 250000; }},
           {"ZO_MLX_PREFIX_CACHE_DISK_MAX_ENTRIES", " 12 ", [](auto& p) { return p.max_entries == 12; }},
           {"ZO_MLX_PREFIX_CACHE_DISK_MAX_ENTRIES", "12a", [](auto& p) { return p.max_entries == 1024; }},
           {"ZO_MLX_PREFIX_CACHE_DISK_MAX_ENTRIES",
            "1\xff"
            "2",
            [](auto& p) { return p.max_entries == 1024; }},
           {"ZO_MLX_PREFIX_CACHE_DISK_ADMISSION", "Always",
            [](auto& p) { return p.admission == DiskAdmission::Adaptive; }},
           {"ZO_MLX_PREFIX_CACHE_DISK_ADMISSION", " disabled ",
            [](auto& p) { return p.admission == DiskAdmission::Disabled; }},
           {"ZO_MLX_PREFIX_CACHE_DISK_ADMISSION", "always",
            [](auto& p) { return p.admission == DiskAdmission::Always; }},
           {"ZO_MLX_PREFIX_CACHE_DISK_PAGE_STORE", "yes", [](auto& p) { return p.page_store; }},
           {"ZO_MLX_PREFIX_CACHE_DISK_PAGE_STORE", " 1", [](auto& p) { return p.page_store; }},
           {"ZO_MLX_PREFIX_CACHE_DISK_PAGE_STORE", "true ", [](auto& p) { return p.page_store; }},
           {"ZO_MLX_PREFIX_CACHE_DISK_PAGE_STORE", "\tON\n", [](auto& p) { return p.page_store; }},
           {"ZO_MLX_PREFIX_CACHE_DISK_PAGE_STORE", "0", [](auto& p) { return !p.page_store; }},
           {"ZO_MLX_PREFIX_CACHE_DISK_PAGE_STORE", "", [](auto& p) { return !p.page_store; }},
           {"ZO_MLX_PREFIX_CACHE_DISK_MIN_PREFIX_TOKENS", "4294967296",
            [](auto& p) { return p.min_prefix_tokens == 2048; }},
       }) {
    // The override lives for one pass of the loop, so no row sees the value of another and the
    // defaults read after the loop see none of them.
    base::ScopedEnvOverride o(c.name, c.value);
    EXPECT_TRUE(c.check(DiskPrefixCachePolicy::from_env())) << c.name << "=" << c.value;
  }
  // Holds only if the surrounding environment sets none of these variables. The defaults are 8 GiB
  // in all and 512 MiB per entry; a quarter of 8 GiB would be 2 GiB, so the quarter rule only
  // bites with a small total.
  const DiskPrefixCachePolicy d = DiskPrefixCachePolicy::from_env();
  EXPECT_EQ(d.max_bytes, 8589934592ull);
  EXPECT_EQ(d.max_entry_bytes, 536870912ull);
  EXPECT_EQ(d.admission, DiskAdmission::Adaptive);
}

TEST(DiskPrefixPolicy, CostModelCalibratesAndAverages) {
  DiskCostModel m;
  m.record_restore(1000, 10);  // uncalibrated: nothing
  EXPECT_FALSE(m.calibrated);
  // 1000000 bytes in 1000 us make 1000 bytes per us. The first write sample is taken unweighted
  // and also stands in for the restore rate, which has no sample of its own yet.
  m.record_write(1000000, 1000);
  EXPECT_TRUE(m.calibrated);
  EXPECT_DOUBLE_EQ(m.write_bytes_per_us, 1000.0);
  EXPECT_DOUBLE_EQ(m.restore_bytes_per_us, 1000.0);
  // This sample is 2000 bytes per us and is blended in with weight 0.2: 0.8 * 1000 + 0.2 * 2000 =
  // 1200. Once calibrated, a write no longer touches the restore rate.
  m.record_write(2000000, 1000);
  EXPECT_DOUBLE_EQ(m.write_bytes_per_us, 1200.0);
  EXPECT_DOUBLE_EQ(m.restore_bytes_per_us, 1000.0);
  m.calibrate(1.0, 1.0);  // already calibrated: kept
  EXPECT_DOUBLE_EQ(m.write_bytes_per_us, 1200.0);
}

// ---- key bytes and entry format ----

TEST(DiskPrefixFormat, KeyBytesLayoutAndSeparation) {
  const std::vector<std::uint32_t> none;
  // With four empty strings and no tokens only the fixed part of the key is left, which gives the
  // base size for the sum further down.
  auto empty = canonical_key_bytes("", "", "", "", 4, 16, 0, none).value();
  ASSERT_EQ(empty.size(), 89u);
  EXPECT_EQ(get_u32(empty.data()), 25u);
  // The key ends in a 32-byte SHA-256 of the tokens, and no tokens hash like empty input.
  const auto sha_empty = base::sha256("");
  EXPECT_TRUE(std::equal(sha_empty.begin(), sha_empty.end(), empty.end() - 32));
  const std::vector<std::uint32_t> t{1, 2, 3};
  auto a = canonical_key_bytes("m", "f", "direct", "id", 4, 16, 3, t).value();
  // Each string adds just its own length: 1 for "m", 1 for "f", 6 for "direct" and 2 for "id", 99
  // bytes in all. The three tokens add nothing, because only their digest is stored.
  EXPECT_EQ(a.size(), 89u + 1 + 1 + 6 + 2);
  // This and the next two checks change one input each while the tokens stay the same. If any of
  // them were left out of the key, two incompatible caches would share one file.
  EXPECT_NE(key_sha256_hex(a), key_sha256_hex(canonical_key_bytes("m", "f", "ngram", "id", 4, 16, 3, t).value()));
  EXPECT_NE(key_sha256_hex(a),
            key_sha256_hex(canonical_key_bytes("m", "f", "direct", "id;media=x", 4, 16, 3, t).value()));
  EXPECT_NE(key_sha256_hex(a), key_sha256_hex(canonical_key_bytes("m", "f", "direct", "id", 4, 32, 3, t).value()));
  // An entry's file name is the hex SHA-256 of its key, 64 characters, plus the extension. Several
  // tests below build or recognise file names by this rule.
  EXPECT_EQ(DiskPrefixCache::path_for("/d", a), "/d/" + key_sha256_hex(a) + ".zokv");
  EXPECT_EQ(key_sha256_hex(a).size(), 64u);
}

TEST(DiskPrefixFormat, ChecksumCoversEveryField) {
  const std::vector<std::uint8_t> key{1, 2, 3};
  const std::vector<std::uint8_t> payload{9, 8, 7};
  // The reference digest. Each comparison below alters a single argument, so a field missing from
  // the hash makes its own line fail.
  const Digest32 base = DiskPrefixCache::entry_checksum_oneshot(0, kNoSampledToken, 10, 20, key, payload);
  EXPECT_NE(base, DiskPrefixCache::entry_checksum_oneshot(1, kNoSampledToken, 10, 20, key, payload));
  EXPECT_NE(base, DiskPrefixCache::entry_checksum_oneshot(0, 5, 10, 20, key, payload));
  EXPECT_NE(base, DiskPrefixCache::entry_checksum_oneshot(0, kNoSampledToken, 11, 20, key, payload));
  EXPECT_NE(base, DiskPrefixCache::entry_checksum_oneshot(0, kNoSampledToken, 10, 21, key, payload));
  EXPECT_NE(base, DiskPrefixCache::entry_checksum_oneshot(0, kNoSampledToken, 10, 20,
                                                          std::vector<std::uint8_t>{1, 2, 4}, payload));
  EXPECT_NE(base, DiskPrefixCache::entry_checksum_oneshot(0, kNoSampledToken, 10, 20, key,
                                                          std::vector<std::uint8_t>{9, 8, 6}));
  // The same digest must come out when the hasher is primed with the fields and the key first and
  // then fed the payload separately, which is what allows a payload to be hashed piece by piece.
  base::Sha256 h = DiskPrefixCache::entry_sha256_hasher(0, kNoSampledToken, 10, 20, key);
  h.update(payload.data(), payload.size());
  EXPECT_EQ(h.finish(), base);
}

// How the entry reader takes the page store's failures, their debug form, and the digest of a
// domain state (the same as the one-shot domain digest).
TEST(DiskPageStore, FailureClassesDebugFormAndDomainDigest) {
  // `io_failure` says whether page_read_error must hand back an error for this failure; `debug` is
  // the exact text of its debug form.
  struct Case {
    const char* name;
    PageStoreError error;
    bool io_failure;
    const char* debug;
  };
  // Four of the failures say something about the page itself: it is invalid, absent, damaged or
  // too short. Those yield no I/O error. Being denied access says nothing about the contents, so
  // that one is passed on as an error.
  const std::vector<Case> cases = {
      {"invalid", PageStoreError::invalid(), false, "Invalid"},
      {"not found", PageStoreError::of_io(IoError::of(IoKind::NotFound, "gone")), false, "Io(gone)"},
      {"invalid data", PageStoreError::of_io(IoError::of(IoKind::InvalidData, "invalid durable KV page")), false,
       "Io(invalid durable KV page)"},
      {"short", PageStoreError::of_io(IoError::unexpected_eof()), false, "Io(failed to fill whole buffer)"},
      {"permission", PageStoreError::of_io(IoError::of(IoKind::PermissionDenied, "denied")), true, "Io(denied)"},
  };
  for (const Case& c : cases) {
    const std::optional<IoError> io = page_read_error(c.error);
    EXPECT_EQ(io.has_value(), c.io_failure) << c.name;
    // When an error is passed on, its message comes through unchanged.
    if (io) EXPECT_EQ(io->message, c.error.io.message) << c.name;
    EXPECT_EQ(c.error.debug_string(), c.debug) << c.name;
  }
  const std::vector<std::uint8_t> data{1, 2, 3, 4};
  // The first check ties the incremental form to the one-shot form. The second shows that the
  // domain is part of the digest: the same four bytes hash differently as a page and as a payload.
  EXPECT_EQ(digest_with_hasher(domain_hasher(kPageDomain), data), domain_digest(kPageDomain, data));
  EXPECT_NE(digest_with_hasher(domain_hasher(kPageDomain), data), domain_digest(kPayloadDomain, data));
}

TEST(DiskPrefixFormat, ManifestDecodeChecks) {
  const std::vector<std::uint8_t> key{4, 5, 6};
  PageManifest m;
  // A consistent manifest: pages of at most 4 bytes adding up to 10 as 4 + 4 + 2, where the last
  // page alone may be short.
  m.page_size = 4;
  m.total_length = 10;
  m.pages = {{Digest32{1}, 4}, {Digest32{2}, 4}, {Digest32{3}, 2}};
  const std::vector<std::uint8_t> good = m.encode(key);
  ASSERT_TRUE(PageManifest::decode(good, key, 100).has_value());
  EXPECT_EQ(PageManifest::decode(good, key, 100)->page_hashes_hex().size(), 3u);
  // Works on a copy, so each damaged variant differs from the good encoding in exactly one byte.
  auto mutate = [&](std::size_t at, std::uint8_t v) {
    std::vector<std::uint8_t> b = good;
    b[at] = v;
    return b;
  };
  std::vector<std::uint8_t> longer = good;
  longer.push_back(0);
  // The lengths become 4 + 3 + 3, still 10 in total. The sum therefore cannot give this manifest
  // away; only the rule that pages before the last must be full can reject it.
  PageManifest short_middle = m;
  short_middle.pages[1].length = 3;
  short_middle.pages[2].length = 3;
  for (const auto& [what, bytes] : std::vector<std::pair<const char*, std::vector<std::uint8_t>>>{
           {"version 2", mutate(4, 2)},
           {"reserved", mutate(20, 1)},
           {"one byte too long", longer},
           {"total length 0", PageManifest{4, 0, {}, {}}.encode(key)},
           {"middle page short", short_middle.encode(key)},
       }) {
    EXPECT_FALSE(PageManifest::decode(bytes, key, 100).has_value()) << what;
  }
  // The decoder is told which key it is reading for and refuses a manifest encoded under another
  // one. The limit applies to the total length: 10 bytes pass under 100 and are refused under 9.
  EXPECT_FALSE(PageManifest::decode(good, std::vector<std::uint8_t>{4, 5, 7}, 100).has_value()) << "other key";
  EXPECT_FALSE(PageManifest::decode(good, key, 9).has_value()) << "over the limit";
}

// ---- writing, reading, eviction ----

TEST(DiskPrefixCacheIo, RoundTripInlineAndPaged) {
  // Both storage forms must behave alike to the caller: the payload inside the entry file, and the
  // payload split into pages.
  for (bool pages : {false, true}) {
    base::TempDir dir("zo-disk-prefix");
    auto cache = open_cache(dir.path(), small_policy(pages));
    const auto key = key_for(48);
    const auto blob = kv_blob(48);
    EXPECT_FALSE(cache->entry_exists(key));
    // A miss is a successful result holding no value. An error is kept for lookups that could not
    // be carried out.
    auto miss = cache->get_restored_timed(key);
    ASSERT_TRUE(miss.ok());
    EXPECT_FALSE(miss.value().has_value());
    // 77, 1234 and 56 are the sampled token, the prefill time and the serialisation time. Being
    // different, they would reveal two fields stored or read in each other's place.
    ASSERT_TRUE(cache->insert_parts(key, blob, 77, 1234, 56).ok());
    EXPECT_TRUE(cache->entry_exists(key));
    auto hit = cache->get_restored_timed(key);
    ASSERT_TRUE(hit.ok() && hit.value().has_value()) << pages;
    EXPECT_EQ(hit.value()->cache.seq_len(), 48u);
    EXPECT_EQ(hit.value()->sampled_token, 77u);
    EXPECT_EQ(hit.value()->prefill_us, 1234u);
    EXPECT_EQ(hit.value()->serialize_us, 56u);
    // A lower bound, since the bytes around the payload may be counted too.
    EXPECT_GE(hit.value()->timing.bytes_read, blob.size());
    // Serialising the restored cache again must reproduce the stored blob byte for byte, a much
    // stronger check than the length.
    EXPECT_EQ(MlxKVCache(hit.value()->cache.clone()).serialize_to_bytes(), blob);
    // The file's mode must be exactly 0600, whatever umask the test runs under.
    EXPECT_EQ(fs::status(DiskPrefixCache::path_for(dir.path().string(), key)).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(count_with(dir.path(), ".tmp."), 0u);
  }
}

TEST(DiskPrefixCacheIo, NewDirectoryIsOwnerOnlyAndWideOneKeepsItsMode) {
  base::TempDir dir("zo-disk-prefix");
  // Neither "a" nor "b" exists yet, so opening has to create more than one level. The mode is
  // checked on the innermost one.
  const fs::path fresh = dir.path() / "a" / "b";
  ASSERT_NE(open_cache(fresh, small_policy()), nullptr);
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_all);
  const fs::path wide = dir.path() / "wide";
  fs::create_directory(wide);
  // Set explicitly, because the mode create_directory leaves depends on the umask. Opening must
  // leave this 0755 alone: only a directory the cache creates itself is made private.
  fs::permissions(wide, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                            fs::perms::others_exec);
  ASSERT_NE(open_cache(wide, small_policy()), nullptr);
  EXPECT_EQ(fs::status(wide).permissions() & fs::perms::all, fs::perms::owner_all | fs::perms::group_read |
                                                                 fs::perms::group_exec | fs::perms::others_read |
                                                                 fs::perms::others_exec);
}

TEST(DiskPrefixCacheIo, BrokenFilesAreMissesAndRemoved) {
  const auto key = key_for(32);
  const auto blob = kv_blob(32);
  // `damage` receives the path of a valid, freshly written entry and spoils it in one way.
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> damage;
  };
  // The rows reach different checks: the size, the checksum, the version, the file's form, the key
  // held inside the entry, and the kind of file found at the path.
  for (const Case& c : std::vector<Case>{
           {"truncated", [](const std::string& p) { fs::resize_file(p, fs::file_size(p) - 7); }},
           {"payload byte flipped",
            [](const std::string& p) {
              // Opening for both reading and writing keeps the existing contents; a plain output
              // stream would empty the file, and the case would turn into a truncation.
              std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
              // The payload is the last part of the file, so three bytes before the end is inside
              // it and the header stays intact.
              f.seekp(static_cast<std::streamoff>(fs::file_size(p) - 3));
              f.put('\x55');
            }},
           {"version 2",
            [](const std::string& p) {
              std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
              f.seekp(4);
              f.put('\x02');
            }},
           {"foreign file", [](const std::string& p) { std::ofstream(p, std::ios::trunc) << "not a cache entry"; }},
           {"other key",
            [&](const std::string& p) {
              // Puts the intact entry of key 33 under the name of key 32. Its checksum is still
              // right, so only comparing the stored key with the requested one can expose it.
              fs::rename(DiskPrefixCache::path_for(fs::path(p).parent_path().string(), key_for(33)), p);
            }},
           {"symbolic link",
            [](const std::string& p) {
              // The link leads to a perfectly valid entry, so a lookup that followed it would
              // succeed. The expected miss comes from the link itself.
              fs::rename(p, p + ".target");
              fs::create_symlink(p + ".target", p);
            }},
       }) {
    base::TempDir dir("zo-disk-prefix");
    auto cache = open_cache(dir.path(), small_policy());
    ASSERT_TRUE(cache->insert_parts(key, blob, std::nullopt, 1, 1).ok());
    // The damage for this case moves the file of a second entry, which therefore has to exist
    // first.
    if (std::string_view(c.what) == "other key") {
      ASSERT_TRUE(cache->insert_parts(key_for(33), kv_blob(33), std::nullopt, 1, 1).ok());
    }
    const std::string path = DiskPrefixCache::path_for(dir.path().string(), key);
    c.damage(path);
    auto first = cache->get_restored_timed(key);
    ASSERT_TRUE(first.ok()) << c.what;
    EXPECT_FALSE(first.value().has_value()) << c.what;
    // symlink_status looks at the path itself. Plain fs::exists would follow a link and could call
    // a dangling one absent although it is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path))) << c.what << ": removed by its first lookup";
    // With the broken file gone, the second lookup is an ordinary miss. A bad entry costs one
    // failed read, not one per lookup.
    auto second = cache->get_restored_timed(key);
    ASSERT_TRUE(second.ok());
    EXPECT_FALSE(second.value().has_value());
    // The key can be stored again afterwards.
    ASSERT_TRUE(cache->insert_parts(key, blob, std::nullopt, 1, 1).ok());
    EXPECT_TRUE(restores(*cache, key, 32)) << c.what;
  }
}

TEST(DiskPrefixCacheIo, LeftoverTempFileOfTheSameKeyFailsOnceThenClears) {
  base::TempDir dir("zo-disk-prefix");
  auto cache = open_cache(dir.path(), small_policy());
  const auto key = key_for(16);
  // The name an insert of this key uses in this very process: key hash, ".tmp." and the process
  // id. Any other id would not collide.
  const std::string tmp = dir.path().string() + "/" + key_sha256_hex(key) + ".tmp." + std::to_string(::getpid());
  std::ofstream(tmp) << "partial";
  // The temporary file is created exclusively, so an existing one gives EEXIST and its contents
  // are never added to. The failing insert also clears the file away, which is why the repeat goes
  // through.
  auto failed = cache->insert_parts(key, kv_blob(16), std::nullopt, 1, 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "disk-cache IO error: File exists (os error 17)");
  EXPECT_FALSE(fs::exists(tmp));
  EXPECT_TRUE(cache->insert_parts(key, kv_blob(16), std::nullopt, 1, 1).ok());
}

TEST(DiskPrefixCacheIo, OversizedEntriesAreSkippedBeforeTheLock) {
  base::TempDir dir("zo-disk-prefix");
  DiskPrefixCachePolicy p = small_policy();
  const auto key = key_for(16);
  const auto blob = kv_blob(16);
  // Exactly the size of this entry: header, key and payload. An entry right at the limit is
  // stored, and a single byte more is refused.
  p.max_entry_bytes = kEntryHeaderSize + key.size() + blob.size();
  auto cache = open_cache(dir.path(), p);
  ASSERT_TRUE(cache->insert_parts(key, blob, std::nullopt, 1, 1).ok());
  EXPECT_TRUE(cache->entry_exists(key));
  std::vector<std::uint8_t> bigger = blob;
  bigger.push_back(0);
  // Tokens 16 or 17 make no difference to the key's size, so the extra payload byte alone takes
  // this entry over the limit.
  const auto key2 = key_for(17);
  auto r = cache->insert_parts(key2, bigger, std::nullopt, 1, 1);
  // Being too large is no error. The insert succeeds, reports 0 evictions and stores nothing, so
  // callers must not take ok() as proof that the entry exists.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 0u);
  EXPECT_FALSE(cache->entry_exists(key2));
  DiskPrefixCachePolicy paged = small_policy(true);
  auto paged_cache = open_cache(dir.path() / "paged", paged);
  ASSERT_TRUE(paged_cache->insert_parts(key2, std::vector<std::uint8_t>{}, std::nullopt, 1, 1).ok());
  EXPECT_FALSE(paged_cache->entry_exists(key2)) << "an empty payload is over budget with pages";
}

TEST(DiskPrefixCacheIo, EvictionKeepsTheBudgetsLeastValuableFirst) {
  base::TempDir dir("zo-disk-prefix");
  const auto blob = kv_blob(32);
  // Header, key and blob have the same size for every entry in this test, so one number describes
  // them all and prefill time alone decides which entry is worth least.
  const std::uint64_t entry_bytes = kEntryHeaderSize + key_for(1).size() + blob.size();
  DiskPrefixCachePolicy p = small_policy();
  // Room for exactly three entries; each further insert must push something out.
  p.max_bytes = entry_bytes * 3;
  p.max_entry_bytes = entry_bytes;
  auto cache = open_cache(dir.path(), p);
  // Prefill times 50, 10, 30: the entry worth 10 goes first, then the one worth 30.
  ASSERT_EQ(cache->insert_parts(key_for(1), blob, std::nullopt, 50, 1).value(), 0u);
  ASSERT_EQ(cache->insert_parts(key_for(2), blob, std::nullopt, 10, 1).value(), 0u);
  ASSERT_EQ(cache->insert_parts(key_for(3), blob, std::nullopt, 30, 1).value(), 0u);
  ASSERT_EQ(cache->insert_parts(key_for(4), blob, std::nullopt, 40, 1).value(), 1u);
  EXPECT_FALSE(cache->entry_exists(key_for(2)));
  // An unparseable file goes before any valid entry.
  std::ofstream(dir.path() / "junk.zokv") << "xx";
  // Three entries, two bytes of junk and this new entry are over the budget. Removing the junk
  // frees only 2 bytes, so one more must go, and the new entry is worth 1 against 50, 40 and 30.
  // That makes two evictions.
  ASSERT_EQ(cache->insert_parts(key_for(5), blob, std::nullopt, 1, 1).value(), 2u);
  EXPECT_FALSE(fs::exists(dir.path() / "junk.zokv"));
  EXPECT_FALSE(cache->entry_exists(key_for(5))) << "the newest but least valuable entry is evicted itself";
  std::uint64_t total = 0;
  // Counts entry files only; the lock file and other helpers are not part of the budget.
  for (const auto& e : fs::directory_iterator(dir.path())) {
    if (e.path().extension() == ".zokv") total += fs::file_size(e.path());
  }
  EXPECT_LE(total, p.max_bytes);
  // The entry budget alone also evicts.
  DiskPrefixCachePolicy few = small_policy();
  // The byte budget stays at 64 MiB and is nowhere near reached here, so any eviction is due to
  // the count of 2.
  few.max_entries = 2;
  auto by_count = open_cache(dir.path() / "count", few);
  for (std::uint32_t i = 1; i <= 3; ++i) ASSERT_TRUE(by_count->insert_parts(key_for(i), blob, std::nullopt, 5, 1).ok());
  EXPECT_FALSE(by_count->entry_exists(key_for(1))) << "equal value: the older goes";
  EXPECT_TRUE(by_count->entry_exists(key_for(3)));
}

TEST(DiskPrefixCacheIo, PagesAreSharedVerifiedAndCollected) {
  base::TempDir dir("zo-disk-prefix");
  auto cache = open_cache(dir.path(), small_policy(true));
  const fs::path pages = dir.path() / ".pages";
  const auto blob = kv_blob(256);  // several 64 KiB pages
  ASSERT_TRUE(cache->insert_parts(key_for(1), blob, std::nullopt, 1, 1).ok());
  const std::size_t page_files = count_with(pages, ".zopg");
  ASSERT_GE(page_files, 2u);
  // Pages are named by the hash of their contents, so a second key with the same blob finds each
  // of its pages already there and adds no file.
  ASSERT_TRUE(cache->insert_parts(key_for(2), blob, std::nullopt, 1, 1).ok());
  EXPECT_EQ(count_with(pages, ".zopg"), page_files) << "identical payloads share their pages";
  // A damaged page of the right length is rewritten by the next insert that needs it.
  const fs::path first_page = pages / names_in(pages).front();
  {
    std::fstream f(first_page, std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites the first byte and leaves the length alone, so a check of size only would take
    // the page for good.
    f.put('\x01');
  }
  // Key 3 needs the same pages. Its insert must read the existing page's contents, notice the
  // damage and write the page afresh, which also mends key 1.
  ASSERT_TRUE(cache->insert_parts(key_for(3), blob, std::nullopt, 1, 1).ok());
  EXPECT_TRUE(restores(*cache, key_for(1), 256));
  // Unreferenced and stale files go, with a grace period of 0; other names stay.
  std::ofstream(pages / (std::string(64, 'a') + ".zopg")) << "orphan";
  std::ofstream(pages / (std::string(63, 'b') + ".zopg")) << "not a page name";
  std::ofstream(pages / "x.tmp.1.2") << "stale temp";
  fs::create_directory(pages / "sub");
  cache->gc_page_store_unlocked();
  EXPECT_FALSE(fs::exists(pages / (std::string(64, 'a') + ".zopg")));
  EXPECT_FALSE(fs::exists(pages / "x.tmp.1.2"));
  EXPECT_TRUE(fs::exists(pages / (std::string(63, 'b') + ".zopg")));
  EXPECT_TRUE(fs::exists(pages / "sub"));
  // The extra file is the one with the 63-character name: it contains ".zopg" and was left alone.
  EXPECT_EQ(count_with(pages, ".zopg"), page_files + 1);
  // Removing one page breaks its entries: the lookup removes the entry and collects.
  fs::remove(first_page);
  auto broken = cache->get_restored_timed(key_for(1));
  ASSERT_TRUE(broken.ok());
  EXPECT_FALSE(broken.value().has_value());
  EXPECT_FALSE(cache->entry_exists(key_for(1)));
  // A cache opened without the page store keeps paged entries (a miss) and their pages.
  auto plain = open_cache(dir.path(), small_policy(false));
  ASSERT_TRUE(plain->page_dir().has_value()) << "an existing .pages directory is opened anyway";
}

TEST(DiskPrefixCacheIo, YoungAndFutureOrphansSurviveTheGracePeriod) {
  base::TempDir dir("zo-disk-prefix");
  DiskPrefixCachePolicy p = small_policy(true);
  // One hour, so that a file written a moment ago counts as young.
  p.page_gc_grace_ms = 3600000;
  auto cache = open_cache(dir.path(), p);
  const fs::path orphan = dir.path() / ".pages" / (std::string(64, 'c') + ".zopg");
  // No entry refers to this page. Such a page may belong to a writer that stores its pages first
  // and its entry afterwards, and the grace period is what protects it.
  std::ofstream(orphan) << "young";
  cache->gc_page_store_unlocked();
  EXPECT_TRUE(fs::exists(orphan));
  // Puts the modification time an hour ahead. Computed as an unsigned difference, its age would
  // wrap round to a huge number and pass any grace period, even the 0 set next.
  fs::last_write_time(orphan, fs::file_time_type::clock::now() + std::chrono::hours(1));
  p.page_gc_grace_ms = 0;
  auto eager = open_cache(dir.path(), p);  // collects at start-up
  eager->gc_page_store_unlocked();
  EXPECT_TRUE(fs::exists(orphan)) << "a modification time in the future is never collected";
}

// Records whether anything opened `fifo` for reading while the guard ran: every time a reader
// waits on it, the guard opens the writing end (which lets that reader go on) and counts it.
class FifoReaderGuard {
 public:
  explicit FifoReaderGuard(std::string fifo)
      : fifo_(std::move(fifo)), thread_([this] {
          while (!done_.load()) {
            // Opening a FIFO for writing with O_NONBLOCK fails with ENXIO as long as nobody has it
            // open for reading, so success proves there is a reader. Without O_CREAT it also does
            // not bring the FIFO back after the cache has removed it; the open then simply keeps
            // failing.
            const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
              // Closing at once gives the reader an end of file instead of leaving it stuck, so a
              // cache that wrongly opens the FIFO makes the test fail rather than hang.
              ++readers_;
              ::close(fd);
            }
            // A reader blocked in open() stays there until a writer turns up, so polling every 5
            // ms still catches it.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
        }) {}
  ~FifoReaderGuard() { stop(); }
  // Can be called more than once: the destructor calls it again after a test has asked for the
  // count, and joinable() makes the second call harmless. Joining before reading makes the count
  // final.
  int stop() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
    return readers_.load();
  }

 private:
  std::string fifo_;
  std::atomic<bool> done_{false};
  std::atomic<int> readers_{0};
  // Declared last on purpose. Members are initialised in this order, and the thread uses the other
  // three as soon as it starts.
  std::thread thread_;
};

TEST(DiskPrefixCacheIo, FifoNamedLikeAnEntryIsNeverOpened) {
  base::TempDir dir("zo-disk-prefix");
  const auto key = key_for(16);
  const std::string fifo = DiskPrefixCache::path_for(dir.path().string(), key);
  const std::string other = dir.path().string() + "/other.zokv";
  // One FIFO sits at the path of a real key, the other merely has the entry extension. The first
  // can be reached by a lookup and by the eviction pass, the second only by the pass.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
  // The guards run before the cache is opened, so that an open during the start-up pass is counted
  // as well.
  FifoReaderGuard guard_entry(fifo);
  FifoReaderGuard guard_other(other);
  // Opening runs the eviction pass over both; an insert of another key runs it again.
  auto cache = open_cache(dir.path(), small_policy());
  ASSERT_NE(cache, nullptr);
  ASSERT_TRUE(cache->insert_parts(key_for(17), kv_blob(17), std::nullopt, 1, 1).ok());
  EXPECT_TRUE(restores(*cache, key_for(17), 17));
  // A lookup of the key whose path is a FIFO is a miss that removes it.
  auto looked = cache->get_restored_timed(key);
  ASSERT_TRUE(looked.ok());
  EXPECT_FALSE(looked.value().has_value());
  EXPECT_FALSE(fs::exists(fs::symlink_status(fifo)));
  // Over the entry budget the FIFO counts as broken and goes before the valid entry.
  DiskPrefixCachePolicy one = small_policy();
  // The directory now holds the second FIFO and the entry of key 17, one more than allowed.
  // Opening must settle that by removing the FIFO.
  one.max_entries = 1;
  auto tight = open_cache(dir.path(), one);
  EXPECT_FALSE(fs::exists(fs::symlink_status(other)));
  EXPECT_TRUE(tight->entry_exists(key_for(17)));
  EXPECT_EQ(guard_entry.stop(), 0) << "the entry's FIFO was opened for reading";
  EXPECT_EQ(guard_other.stop(), 0) << "a FIFO among the entries was opened by the eviction pass";
}

TEST(DiskPrefixCacheIo, PageStoreLinkedElsewhereIsNeverUsed) {
  base::TempDir dir("zo-disk-prefix");
  const fs::path elsewhere = dir.path() / "elsewhere";
  const fs::path cache_dir = dir.path() / "cache";
  fs::create_directories(elsewhere);
  fs::create_directories(cache_dir);
  // Files of another program that look like stale pages and temporary files.
  const fs::path page_like = elsewhere / (std::string(64, 'd') + ".zopg");
  const fs::path tmp_like = elsewhere / "report.tmp.docx";
  std::ofstream(page_like) << "theirs";
  std::ofstream(tmp_like) << "theirs";
  // Mode 0744, deliberately not the owner-only mode the cache gives its own directories, so a
  // chmod through the link would show at the end.
  fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  fs::create_directory_symlink(elsewhere, cache_dir / ".pages");
  // With the page store on the cache refuses to open; with it off the link is no page store.
  auto paged = DiskPrefixCache::with_policy(cache_dir.string(), small_policy(true));
  ASSERT_FALSE(paged.ok());
  EXPECT_EQ(paged.error().kind, DiskPrefixCacheError::Kind::Io);
  auto plain = open_cache(cache_dir, small_policy(false));
  ASSERT_NE(plain, nullptr);
  EXPECT_FALSE(plain->page_dir().has_value());
  plain->gc_page_store_unlocked();
  EXPECT_TRUE(fs::exists(page_like));
  EXPECT_TRUE(fs::exists(tmp_like));
  EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// Someone with write rights on the cache directory swaps ".pages" for a link once the cache is
// open: the collector sweeps nothing through it.
TEST(DiskPrefixCacheIo, PageStoreSwappedForALinkAfterOpeningIsNotSwept) {
  base::TempDir dir("zo-disk-prefix");
  const fs::path elsewhere = dir.path() / "elsewhere";
  const fs::path cache_dir = dir.path() / "cache";
  fs::create_directories(elsewhere);
  auto cache = open_cache(cache_dir, small_policy(true));
  ASSERT_NE(cache, nullptr);
  // Makes the cache use its real page store before the swap, so that it holds a page directory it
  // has already accepted.
  ASSERT_TRUE(cache->insert_parts(key_for(1), kv_blob(64), std::nullopt, 1, 1).ok());
  const fs::path page_like = elsewhere / (std::string(64, 'd') + ".zopg");
  const fs::path tmp_like = elsewhere / "report.tmp.docx";
  std::ofstream(page_like) << "theirs";
  std::ofstream(tmp_like) << "theirs";
  // The real store is moved aside and the link takes over its name. A check made only while
  // opening cannot notice this; the collector has to look again.
  fs::rename(cache_dir / ".pages", dir.path() / "moved-pages");
  fs::create_directory_symlink(elsewhere, cache_dir / ".pages");
  {
    // The directory lock is held around the collection and released at the end of the block.
    auto lock = DiskPrefixCache::lock_exclusive(cache_dir.string());
    ASSERT_TRUE(lock.ok());
    cache->gc_page_store_unlocked();  // grace period 0: both would go if the link were followed
  }
  EXPECT_TRUE(fs::exists(page_like));
  EXPECT_TRUE(fs::exists(tmp_like));
}

// The cache's reads open files only after checking them without following links; the open
// itself follows none either, so a link swapped in between cannot lead the read elsewhere.
TEST(DiskPrefixCacheIo, ReadsNeverOpenThroughALink) {
  base::TempDir dir("zo-disk-prefix");
  const fs::path target = dir.path() / "elsewhere";
  std::ofstream(target) << "theirs";
  fs::create_symlink(target, dir.path() / "link.zokv");
  auto opened = open_read((dir.path() / "link.zokv").string());
  ASSERT_FALSE(opened.ok());
  // ELOOP is what open() with O_NOFOLLOW reports for a symbolic link in the last part of the path.
  EXPECT_EQ(opened.error().code, ELOOP);
  // The same file opens under its own name, so the refusal above was due to the link and not to
  // the file's contents or mode.
  EXPECT_TRUE(open_read(target.string()).ok());
}

// A link planted under the lock file's name is never followed: nothing is created where it
// points, and the cache's writes fail instead of locking a file elsewhere.
TEST(DiskPrefixCacheIo, LockFileLinkIsNotFollowed) {
  base::TempDir dir("zo-disk-prefix");
  const fs::path cache_dir = dir.path() / "cache";
  // Left uncreated on purpose. Creating the lock file through the dangling link would make this
  // file appear, which is what the check at the end looks for.
  const fs::path target = dir.path() / "created-elsewhere";
  fs::create_directories(cache_dir);
  fs::create_symlink(target, cache_dir / ".zokv.lock");
  // Opening succeeds in spite of the unusable lock file. It is the insert, which needs the lock,
  // that has to fail.
  auto cache = open_cache(cache_dir, small_policy());
  ASSERT_NE(cache, nullptr);
  auto r = cache->insert_parts(key_for(1), kv_blob(16), std::nullopt, 1, 1);
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(cache->entry_exists(key_for(1)));
  EXPECT_FALSE(fs::exists(fs::symlink_status(target))) << "the lock created a file through the link";
  // The planted link stays as it is; it is not replaced with a proper lock file.
  EXPECT_TRUE(fs::is_symlink(cache_dir / ".zokv.lock"));
}

TEST(DiskPrefixCacheIo, OnlyTheCachesOwnTemporaryFilesAreSwept) {
  base::TempDir dir("zo-disk-prefix");
  const fs::path pages = dir.path() / ".pages";
  fs::create_directories(pages);
  // 64 lowercase hex digits, the form of a real key hash.
  const std::string hex(64, 'e');
  struct Case {
    fs::path path;
    bool swept;
  };
  // In the cache directory a temporary file must match the cache's own patterns in full, since
  // other files may lie beside it. Inside .pages any valid UTF-8 name containing ".tmp." is swept.
  const std::vector<Case> cases = {
      {dir.path() / (hex + ".tmp.123"), true},                  // an entry an earlier process was writing
      {dir.path() / ".calib.tmp.123.4", true},                  // a throughput probe
      {dir.path() / "notes.tmp.txt", false},                    // someone else's file
      {dir.path() / (hex + ".tmp.12a"), false},                 // not a process id
      {dir.path() / (std::string(64, 'E') + ".tmp.1"), false},  // not lowercase hex
      {dir.path() / "x\xff.tmp.1", false},                      // not UTF-8
      {pages / (hex + ".tmp.1.2"), true},                       // a page an earlier process was writing
      {pages / "x.tmp.1", true},                                // any temporary name in the page store
      {pages / "x\xff.tmp.1", false},                           // not UTF-8
  };
  // All files are created before the cache is opened, because the sweep under test is part of
  // opening.
  for (const Case& c : cases) std::ofstream(c.path) << "x";
  auto cache = open_cache(dir.path(), small_policy(true));  // start-up sweep and collection
  ASSERT_NE(cache, nullptr);
  for (const Case& c : cases) EXPECT_EQ(fs::exists(c.path), !c.swept) << c.path;
}

// ---- processes ----

// Child helpers: each does its part only when started by a parent test.
TEST(DiskPrefixChild, HoldLock) {
  // In a normal run of the test binary the variable is unset and the helper skips itself; only
  // spawn_child supplies it.
  const auto dir = base::env_var_now("ZO_TEST_DISK_DIR");
  if (!dir) GTEST_SKIP();
  auto lock = DiskPrefixCache::lock_exclusive(*dir);
  ASSERT_TRUE(lock.ok());
  // Written once the lock is held, so a parent that sees the marker knows its next insert will
  // meet a taken lock.
  std::ofstream(*dir + "/locked") << "1";
  // Must outlast the time an insert waits for the lock, otherwise the parent would get the lock
  // instead of the expected timeout.
  std::this_thread::sleep_for(std::chrono::milliseconds(3000));
}

TEST(DiskPrefixChild, WriteEntries) {
  const auto dir = base::env_var_now("ZO_TEST_DISK_DIR");
  if (!dir) GTEST_SKIP();
  // Both variables are dereferenced without a check: whoever sets ZO_TEST_DISK_DIR for this helper
  // must set FROM and COUNT as well.
  const std::uint32_t from = static_cast<std::uint32_t>(std::stoul(*base::env_var_now("ZO_TEST_DISK_FROM")));
  const std::uint32_t count = static_cast<std::uint32_t>(std::stoul(*base::env_var_now("ZO_TEST_DISK_COUNT")));
  DiskPrefixCachePolicy p = small_policy(base::env_var_now("ZO_TEST_DISK_PAGES").has_value());
  // Budgets far above what the parents ask for, so the writer does not evict entries the parent
  // wants to find later.
  p.max_bytes = 1ull << 30;
  p.max_entries = 100000;
  auto cache = DiskPrefixCache::with_policy(*dir, p).value();
  // One blob for all entries of this writer. With the page store on, they therefore share their
  // pages.
  const auto blob = kv_blob(512, from);
  for (std::uint32_t i = from; i < from + count; ++i) {
    // Writers contend for the directory lock; on a loaded machine one may wait past the lock's
    // deadline, which fails only that insert: it is tried again.
    auto r = cache->insert_parts(key_for(i), blob, std::nullopt, 100, 1);
    for (int retry = 0;
         retry < 5 && !r.ok() && r.error().to_string().find("lock acquisition timed out") != std::string::npos;
         ++retry) {
      r = cache->insert_parts(key_for(i), blob, std::nullopt, 100, 1);
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    // Appears only after the first insert has returned, so a parent that has seen it can count on
    // one finished entry.
    if (i == from) std::ofstream(*dir + "/started") << "1";
  }
}

TEST(DiskPrefixChild, FileSizeLimit) {
  const auto dir = base::env_var_now("ZO_TEST_DISK_DIR");
  if (!dir) GTEST_SKIP();
  const bool pages = base::env_var_now("ZO_TEST_DISK_PAGES").has_value();
  DiskPrefixCachePolicy p = small_policy(pages);
  p.page_bytes = 131072;  // a full page is over the limit, like an entry of the whole blob
  auto cache = DiskPrefixCache::with_policy(*dir, p).value();
  ::signal(SIGXFSZ, SIG_IGN);
  // Going over RLIMIT_FSIZE raises SIGXFSZ, which would end the process by default. With the
  // signal ignored, write() returns EFBIG instead, and the cache has an error to handle. The limit
  // is set after opening and applies to each file this process writes from then on.
  const struct rlimit limit { 65536, 65536 };
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  // 512 KiB against a limit of 64 KiB: too large as one entry file, and with pages of 128 KiB too
  // large as a single page.
  auto r = cache->insert_parts(key_for(1), kv_blob(2048), std::nullopt, 1, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "disk-cache IO error: File too large (os error 27)");
  EXPECT_FALSE(cache->entry_exists(key_for(1)));
  EXPECT_EQ(count_with(*dir, ".tmp."), 0u);
  if (pages) {
    EXPECT_EQ(count_with(*dir + "/.pages", ".tmp."), 0u) << "a failed page write leaves nothing";
  }
  // Smaller entries still fit and are written.
  ASSERT_TRUE(cache->insert_parts(key_for(2), kv_blob(16), std::nullopt, 1, 1).ok());
  EXPECT_TRUE(restores(*cache, key_for(2), 16));
  // Reached only if no ASSERT above has returned early. The parent looks for it, because a skipped
  // helper would exit with success too.
  std::ofstream(*dir + "/ran") << "1";
}

// The churn of the kill test: a small cache that every insert pushes over its budgets, so that
// writes of pages and entries, eviction, collection, repairs by readers and the start-up sweep
// are all under way when the process dies.
constexpr std::uint32_t kChurnKeys = 12;

DiskPrefixCachePolicy churn_policy(bool pages) {
  // Twelve keys compete for five places, so evictions go on all the time.
  DiskPrefixCachePolicy p = small_policy(pages);
  p.max_bytes = 4ull << 20;
  p.max_entries = 5;
  return p;
}

// The blob stored under churn key `k`: the same bytes in every process, of 1 to 4 pages.
const std::vector<std::uint8_t>& churn_blob(std::uint32_t k) {
  // Kept for the life of the process, since making a blob is slow compared with the disk work.
  // References into a std::map stay valid as more blobs are added.
  static std::map<std::uint32_t, std::vector<std::uint8_t>> blobs;
  auto it = blobs.find(k);
  // Size and seed both follow from `k`: k = 5 gives 768 * 2 = 1536 tokens with seed 1005. The
  // parent can thus rebuild the expected bytes without any exchange with the writer.
  if (it == blobs.end()) it = blobs.emplace(k, kv_blob(768 * (1 + k % 4), 1000 + k)).first;
  return it->second;
}

TEST(DiskPrefixChild, ChurnUntilKilled) {
  const auto dir = base::env_var_now("ZO_TEST_DISK_DIR");
  if (!dir) GTEST_SKIP();
  const std::uint32_t seed = static_cast<std::uint32_t>(std::stoul(*base::env_var_now("ZO_TEST_DISK_SEED")));
  const DiskPrefixCachePolicy p = churn_policy(base::env_var_now("ZO_TEST_DISK_PAGES").has_value());
  std::mt19937 rng(seed);
  // All blobs are made before the marker is written, so the parent's short delay before the kill
  // falls into disk work and not into this preparation.
  for (std::uint32_t k = 0; k < kChurnKeys; ++k) (void)churn_blob(k);
  // Started from here on: the kill may also come during the opening's sweep and eviction.
  fs::create_directories(*dir);
  // The seed is part of the name, so that two writers in one directory can be told apart.
  std::ofstream(*dir + "/started." + std::to_string(seed)) << "1";
  auto cache = DiskPrefixCache::with_policy(*dir, p).value();
  for (;;) {
    const std::uint32_t k = rng() % kChurnKeys;
    // Out of ten draws, 0 reopens the cache, 1 to 3 look a key up and 4 to 9 insert one.
    const std::uint32_t what = rng() % 10;
    if (what == 0) {
      cache = DiskPrefixCache::with_policy(*dir, p).value();  // a restart: sweep, eviction, collection
    } else if (what <= 3) {
      // What this process reads back is what was stored, or nothing; anything else ends it
      // with a signal other than the parent's.
      auto hit = cache->get_restored_timed(key_for(k));
      // Errors and misses are accepted, as the other writer may hold the lock or have evicted the
      // key. Wrong bytes are not: abort() ends the child with SIGABRT, and the parent insists on
      // SIGKILL.
      if (hit.ok() && hit.value().has_value() && hit.value()->cache.serialize_to_bytes() != churn_blob(k)) ::abort();
    } else {
      (void)cache->insert_parts(key_for(k), churn_blob(k), std::nullopt, 100 + k, 1);
    }
  }
}

// Writers killed at random moments, one or two at a time over one directory, with and without
// the page store. After each kill the next start opens the cache, leaves no temporary file and
// no unreferenced page behind (the grace period is 0), keeps both budgets, and every entry it
// finds restores to exactly the bytes that were stored under its key.
TEST(DiskPrefixCacheProcesses, RandomKillsNeverLeaveATornOrForeignEntry) {
  // A fixed seed repeats the choice of writers, seeds and delays; the exact instant of each kill
  // still depends on scheduling.
  std::mt19937 rng(20261220);
  // A file name is a hash and cannot be turned back into its key, so all possible names are worked
  // out in advance.
  std::map<std::string, std::uint32_t> key_of_name;
  for (std::uint32_t k = 0; k < kChurnKeys; ++k) key_of_name[key_sha256_hex(key_for(k)) + ".zokv"] = k;
  for (bool pages : {false, true}) {
    base::TempDir tmp("zo-disk-prefix");
    // Not created here, so the first writers also go through the creation of the directory.
    const fs::path dir = tmp.path() / "cache";
    const DiskPrefixCachePolicy p = churn_policy(pages);
    std::size_t restored = 0;
    // The directory is kept across the rounds, and each round starts from whatever the last kills
    // and the following clean-up left.
    for (int round = 0; round < 12; ++round) {
      std::vector<base::Child> writers;
      std::vector<std::string> seeds;
      const int n = 1 + static_cast<int>(rng() % 2);
      for (int w = 0; w < n; ++w) {
        seeds.push_back(std::to_string(rng() % 1000000));
        std::map<std::string, std::string> env{{"ZO_TEST_DISK_DIR", dir.string()}, {"ZO_TEST_DISK_SEED", seeds.back()}};
        if (pages) env["ZO_TEST_DISK_PAGES"] = "1";
        writers.push_back(spawn_child("ChurnUntilKilled", env));
      }
      for (const std::string& seed : seeds) {
        // Waits up to 5 seconds for each writer. The marker is then removed so that it does not
        // stay among the cache's files.
        for (int i = 0; i < 1000 && !fs::exists(dir / ("started." + seed)); ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        fs::remove(dir / ("started." + seed));
      }
      // Between 5 and 104 ms, which spreads the kills over start-up, writing and eviction.
      std::this_thread::sleep_for(std::chrono::milliseconds(5 + rng() % 100));
      // All writers are signalled before any is waited for, so none works on alone while another
      // is being reaped.
      for (base::Child& w : writers) w.signal(SIGKILL);
      for (base::Child& w : writers) {
        const base::ExitStatus st = w.wait().value();
        ASSERT_EQ(st.signal, SIGKILL) << "a writer ended by itself: " << st.text();
      }

      // Opening does the cleaning up. What follows judges the directory as it stands right after
      // that.
      auto cache = open_cache(dir, p);
      ASSERT_NE(cache, nullptr) << "round " << round;
      std::uint64_t bytes = 0;
      std::uint64_t entries = 0;
      std::set<std::string> referenced;
      // Names, sizes and references are gathered before any lookup, because a lookup deletes a
      // broken entry and would hide it from these checks.
      for (const std::string& name : names_in(dir)) {
        EXPECT_EQ(name.find(".tmp."), std::string::npos) << "left over: " << name;
        if (!has_extension(name, "zokv")) continue;
        ++entries;
        bytes += fs::file_size(dir / name);
        // Entries that hold their payload inline have no manifest and add nothing to the
        // referenced pages.
        auto m = DiskPrefixCache::read_page_manifest_for_gc((dir / name).string(), p.max_bytes, p.max_entry_bytes);
        ASSERT_TRUE(m.ok());
        if (m.value().has_value()) {
          for (const std::string& page : m.value()->page_hashes_hex()) referenced.insert(page + ".zopg");
        }
      }
      if (pages) {
        for (const std::string& name : names_in(dir / ".pages")) {
          EXPECT_EQ(name.find(".tmp."), std::string::npos) << "left over page: " << name;
          EXPECT_EQ(referenced.count(name), 1u) << "unreferenced page: " << name;
          // A page counts once, however many entries share it, and together with the entry files
          // it has to fit the byte budget.
          bytes += fs::file_size(dir / ".pages" / name);
        }
      }
      EXPECT_LE(entries, p.max_entries) << "round " << round;
      EXPECT_LE(bytes, p.max_bytes) << "round " << round;
      for (const std::string& name : names_in(dir)) {
        if (!has_extension(name, "zokv")) continue;
        auto it = key_of_name.find(name);
        ASSERT_NE(it, key_of_name.end()) << "an entry nobody wrote: " << name;
        auto hit = cache->get_restored_timed(key_for(it->second));
        // No writer is running any more, so neither a busy lock nor an eviction can excuse an
        // error or a miss here.
        ASSERT_TRUE(hit.ok()) << hit.error().to_string();
        // Entries appear only complete; a complete entry restores to exactly its bytes.
        ASSERT_TRUE(hit.value().has_value()) << "an entry under its final name did not restore: " << name;
        EXPECT_EQ(hit.value()->cache.serialize_to_bytes(), churn_blob(it->second)) << name;
        ++restored;
      }
    }
    // Guards against an empty success: with no entry ever stored, all the checks above would pass
    // without testing anything.
    EXPECT_GT(restored, 0u) << "the writers never got an entry in";
  }
}

TEST(DiskPrefixCacheProcesses, LockHeldByAnotherProcessTimesOut) {
  base::TempDir dir("zo-disk-prefix");
  // Opened before the lock holder starts, so the insert is the only operation that meets the held
  // lock.
  auto cache = open_cache(dir.path(), small_policy());
  base::Child holder = spawn_child("HoldLock", {{"ZO_TEST_DISK_DIR", dir.path().string()}});
  for (int i = 0; i < 200 && !fs::exists(dir.path() / "locked"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(dir.path() / "locked"));
  auto r = cache->insert_parts(key_for(1), kv_blob(16), std::nullopt, 1, 1);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "disk-cache IO error: disk prefix-cache lock acquisition timed out");
  EXPECT_FALSE(cache->entry_exists(key_for(1)));
  // By the time the child has ended its lock is gone, and the very insert that timed out now
  // succeeds.
  ASSERT_TRUE(holder.wait().ok());
  EXPECT_TRUE(cache->insert_parts(key_for(1), kv_blob(16), std::nullopt, 1, 1).ok());
}

TEST(DiskPrefixCacheProcesses, TwoWritersShareOneDirectory) {
  for (bool pages : {false, true}) {
    base::TempDir dir("zo-disk-prefix");
    // The map is passed by value, so it can be changed for the second writer after the first has
    // been started.
    std::map<std::string, std::string> env{{"ZO_TEST_DISK_DIR", dir.path().string()}, {"ZO_TEST_DISK_COUNT", "12"}};
    if (pages) env["ZO_TEST_DISK_PAGES"] = "1";
    env["ZO_TEST_DISK_FROM"] = "100";
    base::Child a = spawn_child("WriteEntries", env);
    env["ZO_TEST_DISK_FROM"] = "200";
    base::Child b = spawn_child("WriteEntries", env);
    EXPECT_TRUE(a.wait().value().success());
    EXPECT_TRUE(b.wait().value().success());
    auto cache = open_cache(dir.path(), small_policy(pages));
    // The writers cover 100 to 111 and 200 to 211. The sample takes the first, a middle and the
    // last key of each range.
    for (std::uint32_t i : {100u, 105u, 111u, 200u, 206u, 211u}) EXPECT_TRUE(restores(*cache, key_for(i), 512)) << i;
  }
}

TEST(DiskPrefixCacheProcesses, KilledWriterLeavesAUsableCache) {
  base::TempDir dir("zo-disk-prefix");
  base::Child writer = spawn_child(
      "WriteEntries",
      {{"ZO_TEST_DISK_DIR", dir.path().string()}, {"ZO_TEST_DISK_FROM", "1"}, {"ZO_TEST_DISK_COUNT", "100000"}});
  for (int i = 0; i < 500 && !fs::exists(dir.path() / "started"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Lets the writer get well past its first entry, so the kill lands somewhere in a run of
  // inserts.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  writer.signal(SIGKILL);
  ASSERT_EQ(writer.wait().value().signal, SIGKILL);
  auto cache = open_cache(dir.path(), small_policy());
  EXPECT_EQ(count_with(dir.path(), ".tmp."), 0u) << "the next start removes interrupted writes";
  std::size_t restored = 0;
  for (const std::string& name : names_in(dir.path())) {
    if (!has_extension(name, "zokv")) continue;
    // The writer numbers its keys from 1, so trying the numbers in turn finds the key behind a
    // hashed name. Three matches are enough; each one may take many hashes.
    for (std::uint32_t i = 1; i < 100000; ++i) {
      if (name == key_sha256_hex(key_for(i)) + ".zokv") {
        EXPECT_TRUE(restores(*cache, key_for(i), 512)) << name;
        ++restored;
        break;
      }
    }
    if (restored >= 3) break;
  }
  // One entry is certain, because the marker was written after the first insert had completed.
  EXPECT_GE(restored, 1u);
  // Key 0 was never used by the writer, so finding it proves a new write and not a leftover.
  ASSERT_TRUE(cache->insert_parts(key_for(0), kv_blob(16), std::nullopt, 1, 1).ok());
  EXPECT_TRUE(restores(*cache, key_for(0), 16));
}

TEST(DiskPrefixCacheProcesses, FileSizeLimitFailsTheWriteGracefully) {
  for (bool pages : {false, true}) {
    base::TempDir dir("zo-disk-prefix");
    std::map<std::string, std::string> env{{"ZO_TEST_DISK_DIR", dir.path().string()}};
    if (pages) env["ZO_TEST_DISK_PAGES"] = "1";
    base::Child child = spawn_child("FileSizeLimit", env);
    EXPECT_TRUE(child.wait().value().success()) << pages;
    // Success alone could also mean the helper was skipped; the marker shows that it ran to its
    // end.
    EXPECT_TRUE(fs::exists(dir.path() / "ran")) << pages;
  }
}

// ---- full file system ----

// The cache directory on a file system of `capacity` bytes: while the object lives, a write of
// the cache fails with `error` once the files under the directory and the bytes asked for would
// pass the capacity. `writes` counts the writes asked for.
class SmallFileSystem {
 public:
  SmallFileSystem(fs::path root, std::uint64_t capacity, int error = ENOSPC)
      : root_(std::move(root)), capacity_(capacity), error_(error) {
    // The hook is global and captures `this`, so only one such object may be alive at a time and
    // it has to outlive all the writes it should judge.
    set_disk_write_fault_for_testing([this](int, std::size_t bytes) {
      // Counted before the decision, so refused writes are included.
      writes.fetch_add(1);
      // 0 lets the write go ahead. A write that fills the capacity exactly still passes; with a
      // capacity of 0 each non-empty write fails.
      return used() + bytes > capacity_.load() ? error_ : 0;
    });
  }
  // Takes the hook out again, so that no later write calls into a destroyed object.
  ~SmallFileSystem() { set_disk_write_fault_for_testing({}); }
  // A copy would remove the hook on its destruction while the original still relied on it.
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;

  std::uint64_t used() const {
    std::uint64_t total = 0;
    std::error_code ec;
    // Walks the tree afresh for each write. Error codes are used instead of exceptions, because
    // the cache may remove files during the walk.
    for (auto it = fs::recursive_directory_iterator(root_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (it->is_regular_file(ec)) total += it->file_size(ec);
    }
    return total;
  }
  void set_capacity(std::uint64_t bytes) { capacity_.store(bytes); }

  // Atomic because the hook runs on whichever thread is writing, which for the writer tests is not
  // the test's own.
  std::atomic<int> writes{0};

 private:
  fs::path root_;
  std::atomic<std::uint64_t> capacity_;
  int error_;
};

// The prefix-cache warnings logged while the object lives.
class CapturedWarnings {
 public:
  // An unnamed temporary file that disappears when it is closed.
  CapturedWarnings() : file_(std::tmpfile()) {
    // Colour is off because escape codes inside a line could break up the text that count()
    // searches for.
    base::install_logging(*base::LogFilter::parse("vi_vazare_rur::prefix_cache=warn"),
                          {.stream = file_, .color = base::LogColor::kNever});
  }
  ~CapturedWarnings() {
    // Logging is shut down first; the logger must not be left with a closed stream.
    base::shutdown_logging();
    std::fclose(file_);
  }
  CapturedWarnings(const CapturedWarnings&) = delete;
  CapturedWarnings& operator=(const CapturedWarnings&) = delete;

  std::size_t count(std::string_view text) {
    // The flush brings buffered log lines into the file before it is read from the start. Reading
    // to the end leaves the position there, so later log lines are appended and count() can be
    // called again.
    std::fflush(file_);
    std::rewind(file_);
    std::string all;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof(buf), file_)) > 0;) all.append(buf, n);
    std::size_t hits = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++hits;
    return hits;
  }

 private:
  std::FILE* file_;
};

// A failed write fails that one insert with an I/O error: no entry of the cache is removed to
// make room, nothing is retried, and the next insert is attempted as usual.
TEST(DiskPrefixCacheFull, AFailedWriteFailsThatInsertOnlyAndTheNextOneIsAttempted) {
  struct Case {
    bool pages;
    int error;
    const char* text;
  };
  // The numbers and wording are those of Linux. Both storage forms are covered for a full disk and
  // for an exhausted quota.
  const Case cases[] = {
      {false, ENOSPC, "disk-cache IO error: No space left on device (os error 28)"},
      {true, ENOSPC, "disk-cache IO error: No space left on device (os error 28)"},
      {false, EDQUOT, "disk-cache IO error: Disk quota exceeded (os error 122)"},
      {true, EDQUOT, "disk-cache IO error: Disk quota exceeded (os error 122)"},
      {false, EIO, "disk-cache IO error: Input/output error (os error 5)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pages=" << c.pages << " errno=" << c.error);
    base::TempDir dir("zo-disk-prefix");
    auto cache = open_cache(dir.path(), small_policy(c.pages));
    // Key 1 is worth 10 and the inserts that fail below are worth 30. If the cache evicted to make
    // room, key 1 would go first, so its survival is the telling check.
    ASSERT_TRUE(cache->insert_parts(key_for(1), kv_blob(32, 1), std::nullopt, 10, 1).ok());
    ASSERT_TRUE(cache->insert_parts(key_for(2), kv_blob(32, 2), std::nullopt, 5000, 1).ok());
    {
      // No write goes through, whatever the cache could free.
      SmallFileSystem disk(dir.path(), 0, c.error);
      for (std::uint32_t k = 3; k <= 4; ++k) {
        const int writes = disk.writes.load();
        // A different seed per key gives different pages. With shared pages there might be no page
        // to write, and the failure would come at another point.
        auto r = cache->insert_parts(key_for(k), kv_blob(32, k), std::nullopt, 30, 1);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().kind, DiskPrefixCacheError::Kind::Io);
        EXPECT_EQ(r.error().to_string(), c.text);
        // The insert gives up at the first refused write: it neither tries again nor goes on to
        // write other parts.
        EXPECT_EQ(disk.writes.load(), writes + 1) << "one attempt per insert, no retry";
      }
    }
    // Nothing was evicted for room, no temporary file is left, and lookups answer.
    EXPECT_TRUE(restores(*cache, key_for(1), 32));
    EXPECT_TRUE(restores(*cache, key_for(2), 32));
    EXPECT_EQ(count_with(dir.path(), ".tmp."), 0u);
    if (c.pages) EXPECT_EQ(count_with(dir.path() / ".pages", ".tmp."), 0u);
    // Once there is room again, the same key is stored.
    auto again = cache->insert_parts(key_for(3), kv_blob(32, 3), std::nullopt, 30, 1);
    ASSERT_TRUE(again.ok()) << again.error().to_string();
    EXPECT_TRUE(restores(*cache, key_for(3), 32));
  }
}

// ---- writer thread ----

TEST(DiskPrefixWriter, WritesQueuedJobsAndDrainsOnDrop) {
  base::TempDir dir("zo-disk-prefix");
  DiskPrefixCachePolicy p = small_policy();
  p.write_queue_depth = 8;
  auto cache = open_cache(dir.path(), p);
  {
    auto writer = DiskPrefixCacheWriter::spawn(cache, p).value();
    // Linux cuts thread names to 15 characters, the length of the name compared here. A new thread
    // may not have its name yet, so the search is repeated for up to a second.
    bool named = false;
    for (int attempt = 0; attempt < 200 && !named; ++attempt) {
      for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        named = named || name == "zo-mlx-disk-pre";
      }
      if (!named) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(named);
    for (std::uint32_t i = 1; i <= 3; ++i) {
      auto payload = std::make_shared<const std::vector<std::uint8_t>>(kv_blob(16, i));
      // Accepted means queued and not yet stored. Leaving the block destroys the writer, which
      // works off the queue first, so the lookups may follow directly.
      EXPECT_EQ(writer->try_offer(DiskPrefixWriteJob{key_for(i), std::nullopt, payload, 10, 1}),
                DiskPrefixCacheWriter::Offer::Accepted);
    }
  }
  for (std::uint32_t i = 1; i <= 3; ++i) EXPECT_TRUE(restores(*cache, key_for(i), 16)) << i;
  // The throughput probe's file must be gone as well.
  EXPECT_EQ(count_with(dir.path(), ".calib.tmp."), 0u);
}

// A dense snapshot's chunked payload (a blob larger than one chunk) is gathered by the writer
// thread and written as the same entry a contiguous buffer makes.
TEST(DiskPrefixWriter, WritesChunkedPayloads) {
  base::TempDir dir("zo-disk-prefix");
  DiskPrefixCachePolicy p = small_policy();
  auto cache = open_cache(dir.path(), p);
  const std::vector<std::uint8_t> blob = kv_blob(2048);  // 512 KiB and a header: three chunks
  SnapshotPayloadWriter pieces;
  // Pieces of 100000 bytes do not divide the blob evenly: there are six, the last one shorter,
  // which the std::min takes care of.
  for (std::size_t at = 0; at < blob.size(); at += 100000) {
    pieces.write(std::span<const std::uint8_t>(blob).subspan(at, std::min<std::size_t>(100000, blob.size() - at)));
  }
  {
    auto writer = DiskPrefixCacheWriter::spawn(cache, p).value();
    ASSERT_EQ(writer->try_offer(DiskPrefixWriteJob{key_for(1), std::nullopt, pieces.finish(), 10, 1}),
              DiskPrefixCacheWriter::Offer::Accepted);
  }  // drained here
  EXPECT_TRUE(restores(*cache, key_for(1), 2048));
}

TEST(DiskPrefixWriter, CountersAreReadAndResetAndFailuresCounted) {
  base::TempDir dir("zo-disk-prefix");
  DiskPrefixCachePolicy p = small_policy();
  auto cache = open_cache(dir.path(), p);
  auto writer = DiskPrefixCacheWriter::spawn(cache, p).value();
  auto payload = std::make_shared<const std::vector<std::uint8_t>>(kv_blob(16));
  ASSERT_EQ(writer->try_offer(DiskPrefixWriteJob{key_for(1), std::nullopt, payload, 10, 1}),
            DiskPrefixCacheWriter::Offer::Accepted);
  // A leftover temporary file of the next key makes its write fail.
  std::ofstream(dir.path().string() + "/" + key_sha256_hex(key_for(2)) + ".tmp." + std::to_string(::getpid())) << "x";
  DiskWriterCounters total;
  for (int i = 0; i < 500 && total.committed < 1; ++i) {
    // Reading the counters also resets them, so each reading has to be added to a running total.
    total.committed += writer->take_counters().committed;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(writer->try_offer(DiskPrefixWriteJob{key_for(2), std::nullopt, payload, 10, 1}),
            DiskPrefixCacheWriter::Offer::Accepted);
  for (int i = 0; i < 500 && total.failed < 1; ++i) {
    // Taken once per pass into a local: a second call for the other field would find the counters
    // already reset.
    const DiskWriterCounters c = writer->take_counters();
    total.failed += c.failed;
    total.committed += c.committed;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(total.committed, 1u);
  EXPECT_EQ(total.failed, 1u);
  // Both jobs are accounted for, so a further reading must show nothing new.
  const DiskWriterCounters again = writer->take_counters();
  EXPECT_EQ(again.committed + again.failed, 0u);
  EXPECT_TRUE(writer->cost_model()->read().calibrated);
}

TEST(DiskPrefixWriter, CalibrationProbeNeverWritesThroughALink) {
  for (bool hard : {false, true}) {
    base::TempDir dir("zo-disk-prefix");
    const fs::path target = dir.path() / "precious";
    std::ofstream(target) << "keep me";
    // Links under every probe name this process may use next.
    for (int seq = 0; seq < 256; ++seq) {
      const fs::path probe = dir.path() / (".calib.tmp." + std::to_string(::getpid()) + "." + std::to_string(seq));
      // Refusing to follow symbolic links is no help against a hard link, which opens like any
      // ordinary file, so both kinds are tried.
      if (hard) {
        fs::create_hard_link(target, probe);
      } else {
        fs::create_symlink(target, probe);
      }
    }
    DiskCostModelCell cost;
    calibrate_disk_throughput(dir.path().string(), 65536, cost);
    std::ifstream in(target);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Compared inside EXPECT_TRUE so that a failure prints the size and not what may be 64 KiB of
    // probe data.
    EXPECT_TRUE(content == "keep me") << (hard ? "hard" : "symbolic") << " link's target now holds " << content.size()
                                      << " bytes";
    EXPECT_TRUE(cost.read().calibrated) << "the probe is measured in a file of its own";
  }
}

// A full disk fails each store on its own: every queued job is attempted, counted and warned
// about, and the entries already stored stay.
TEST(DiskPrefixWriter, AFullDiskFailsEachQueuedStoreOnItsOwn) {
  base::TempDir dir("zo-disk-prefix");
  DiskPrefixCachePolicy p = small_policy();
  p.write_queue_depth = 8;
  auto cache = open_cache(dir.path(), p);
  ASSERT_TRUE(cache->insert_parts(key_for(1), kv_blob(16, 1), std::nullopt, 5000, 1).ok());
  // Worth 1, less than any of the queued jobs at 10, so it would be the first victim if the writer
  // tried to make room.
  ASSERT_TRUE(cache->insert_parts(key_for(9), kv_blob(16, 9), std::nullopt, 1, 1).ok());
  // The full disk and the log capture are set up outside the writer's block and so outlive its
  // thread, which uses both until it has ended.
  SmallFileSystem disk(dir.path(), 0);
  CapturedWarnings warnings;
  DiskWriterCounters total;
  {
    auto writer = DiskPrefixCacheWriter::spawn(cache, p).value();
    for (std::uint32_t k = 2; k <= 5; ++k) {
      auto payload = std::make_shared<const std::vector<std::uint8_t>>(kv_blob(16, k));
      EXPECT_EQ(writer->try_offer(DiskPrefixWriteJob{key_for(k), std::nullopt, payload, 10, 1}),
                DiskPrefixCacheWriter::Offer::Accepted);
    }
    // The counters belong to the writer, so they have to be collected while it is alive. The wait
    // is limited to about 5 seconds.
    for (int i = 0; i < 1000 && total.failed < 4; ++i) {
      const DiskWriterCounters c = writer->take_counters();
      total.failed += c.failed;
      total.committed += c.committed;
      if (total.failed < 4) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // Every job was attempted and failed with its own warning; the entries already stored stay.
  EXPECT_EQ(total.failed, 4u);
  EXPECT_EQ(total.committed, 0u);
  EXPECT_EQ(warnings.count("background disk prefix-cache insert failed; entry skipped"), 4u);
  // The disk still counts as full here, which shows that lookups do not depend on being able to
  // write.
  EXPECT_TRUE(restores(*cache, key_for(1), 16));
  EXPECT_TRUE(restores(*cache, key_for(9), 16));
  for (std::uint32_t k = 2; k <= 5; ++k) EXPECT_FALSE(cache->entry_exists(key_for(k))) << k;
}

}  // namespace
}  // namespace zo::model
