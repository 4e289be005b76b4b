/*
 * Two tests exercise the cache's public functions against fresh temporary directories. The first
 * drives failures through errno translation, file opening and cache opening, checking the kind or
 * the text that comes out. The second inserts one entry, finds its file again from the key alone,
 * and reads header, key and payload in turn from one descriptor, so each read starts where the
 * previous one stopped.
 */
#include "sdk/disk_prefix_files.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>

#include "base/temp_dir.h"

namespace zo::sdk {
namespace {

// The engine's errors reach the caller with their kind and text.
TEST(DiskPrefixFiles, ErrorsKeepTheirKindAndText) {
  const IoError missing = IoError::from_errno(ENOENT);
  EXPECT_EQ(missing.kind, IoKind::NotFound);
  EXPECT_EQ(missing.code, ENOENT);
  EXPECT_EQ(missing.message, "No such file or directory (os error 2)");
  EXPECT_EQ(IoError::unexpected_eof().kind, IoKind::UnexpectedEof);
  EXPECT_EQ(DiskPrefixCacheError::of_io(missing).to_string(),
            "disk-cache IO error: No such file or directory (os error 2)");

  base::TempDir dir("zo-sdk-disk-files");
  auto opened = open_read((dir / "absent").string());
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error().kind, IoKind::NotFound);
  // The same absent path that makes open_read fail is a success here with an empty optional, so a
  // caller has to check ok() first and the optional second.
  auto none = lstat_path((dir / "absent").string());
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // A page store that is a file, not a directory of the cache.
  std::ofstream(dir / ".pages") << "x";
  DiskPrefixCachePolicy paged;
  paged.page_store = true;
  auto refused = DiskPrefixCache::with_policy(dir.path().string(), paged);
  ASSERT_FALSE(refused.ok());
  // The refusal comes under the Io kind with InvalidData inside, not under InvalidDirectory, which
  // is why the text below starts with the IO prefix.
  EXPECT_EQ(refused.error().io.kind, IoKind::InvalidData);
  EXPECT_EQ(refused.error().to_string(),
            "disk-cache IO error: page store \"" + dir.path().string() + "/.pages\" is not a directory of the cache");
}

// An opened cache reports its directories and policy, and a written entry reads back through the
// entry-file functions.
TEST(DiskPrefixFiles, AnEntryWrittenByTheCacheReadsBack) {
  base::TempDir dir("zo-sdk-disk-files");
  DiskPrefixCachePolicy policy;
  policy.io_chunk_bytes = 65536;
  auto cache = DiskPrefixCache::with_policy(dir.path().string(), policy);
  ASSERT_TRUE(cache.ok()) << cache.error().to_string();
  EXPECT_EQ((*cache)->dir(), dir.path().string());
  EXPECT_EQ((*cache)->page_dir(), std::nullopt);
  EXPECT_EQ((*cache)->policy().io_chunk_bytes, 65536u);
  EXPECT_EQ((*cache)->policy().max_entry_bytes, DiskPrefixCachePolicy{}.max_entry_bytes);

  // The token count argument, 2, matches the two tokens passed. The temporary token vector dies at
  // the end of this statement, which is fine because the result owns its key bytes.
  auto key = canonical_key_bytes("m", "fp", "default", "full_attention", 1, 32, 2, std::vector<std::uint32_t>{1, 2});
  ASSERT_TRUE(key.ok());
  const std::vector<std::uint8_t> payload = {1, 2, 3};
  // 7, 11 and 12 are all different, so token and timing fields swapped on the way to the header
  // would show up in the checks below.
  ASSERT_TRUE((*cache)->insert_parts(*key, payload, 7, 11, 12).ok());

  const std::string path = DiskPrefixCache::path_for((*cache)->dir(), *key);
  auto fd = open_read(path);
  ASSERT_TRUE(fd.ok());
  // decode takes a span of fixed extent, so the buffer must be exactly kEntryHeaderSize (80) bytes
  // for the call to compile.
  std::array<std::uint8_t, kEntryHeaderSize> head{};
  ASSERT_TRUE(read_exact_fd(fd->get(), head).ok());
  const EntryHeader h = EntryHeader::decode(head);
  EXPECT_TRUE(h.well_formed_prefix());
  EXPECT_EQ(h.payload_kind, kPayloadKindBlob);
  EXPECT_EQ(h.key_len, key->size());
  EXPECT_EQ(h.payload_len, payload.size());
  EXPECT_EQ(h.sampled_token, 7u);
  EXPECT_EQ(h.prefill_us, 11u);
  EXPECT_EQ(h.serialize_us, 12u);

  // Key and payload follow the header without a gap, so the three payload bytes start at offset
  // key->size() of this buffer.
  std::vector<std::uint8_t> rest(key->size() + payload.size());
  ASSERT_TRUE(read_exact_fd(fd->get(), rest).ok());
  // The order of hashing matters: header fields, then key, then payload. Feeding the decoded
  // header values in ties them to the stored checksum as well.
  base::Sha256 hash = entry_sha256_hasher(h.payload_kind, h.sampled_token, h.prefill_us, h.serialize_us, *key);
  hash.update(rest.data() + key->size(), payload.size());
  EXPECT_EQ(hash.finish(), h.checksum);
  // Asking for one more byte must hit the end, which shows that the file is exactly 80 + key + 3
  // bytes long.
  std::uint8_t past = 0;
  auto eof = read_exact_fd(fd->get(), std::span<std::uint8_t>(&past, 1));
  ASSERT_FALSE(eof.ok());
  EXPECT_EQ(eof.error().kind, IoKind::UnexpectedEof);
}

}  // namespace
}  // namespace zo::sdk
