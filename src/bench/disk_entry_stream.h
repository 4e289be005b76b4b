// The benchmark's own lookup into a disk prefix cache: finds a key's entry file, reads it in
// chunks and verifies its checksum as the bytes arrive, and returns the payload as raw bytes
// without rebuilding a KV cache from it (a page-manifest entry is reassembled from the page
// store). A damaged entry never reaches the caller: it is removed under the cache's lock, after
// a second read there still finds it damaged, and reads as a miss.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "sdk/disk_prefix_files.h"

namespace zo::bench {

struct StreamedEntry {
  std::vector<std::uint8_t> payload;
  std::optional<std::uint32_t> optional_value;  // the header's 32-bit value (0xFFFFFFFF: none)
  std::uint64_t first_value = 0;
  std::uint64_t second_value = 0;
  std::uint64_t read_us = 0;
  std::uint64_t hash_us = 0;
  std::uint64_t bytes_read = 0;
};

// One read of the entry at `path` for `key_bytes`, without lock and without changing the disk.
base::Result<StreamedEntry, sdk::EntryReadFailure> read_entry_streaming(const sdk::DiskPrefixCache& cache,
                                                                        const std::string& path,
                                                                        std::span<const std::uint8_t> key_bytes);

// The entry of the key (its modification time refreshed), none for a miss, a damaged entry
// (then removed) or a page-manifest entry of a cache without page store; the cache error for
// another I/O failure.
base::Result<std::optional<StreamedEntry>, sdk::DiskPrefixCacheError> streaming_get(
    sdk::DiskPrefixCache& cache, std::span<const std::uint8_t> key_bytes);

// The benchmark's reads from the page store of a disk prefix cache.
struct PageStore {
  // The payload a page manifest stands for, read from the store under `root`, with the page
  // reader's timing.
  static sdk::IoResult<std::pair<std::vector<std::uint8_t>, sdk::PageReadTiming>> read_payload(
      const std::string& root, sdk::PageManifest manifest);
};

}  // namespace zo::bench
