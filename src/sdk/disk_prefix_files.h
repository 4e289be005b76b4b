// The disk prefix cache's files as the programs above the engine session see them: the cache
// with its policy, key bytes and errors, the entry file's header, payload kinds and checksum,
// the page store's manifests and payload reader, and the plain file I/O they are read with. The
// benchmark reads and damages entries through these without running a model.
//
//   auto cache = sdk::DiskPrefixCache::with_policy(dir, sdk::DiskPrefixCachePolicy{});
//   const std::string path = sdk::DiskPrefixCache::path_for((*cache)->dir(), key_bytes);
#pragma once

#include "model/prefix_cache/disk_io.h"
#include "model/prefix_cache/disk_page_store.h"
#include "model/prefix_cache/disk_prefix_cache.h"
#include "model/prefix_cache/disk_prefix_format.h"

namespace zo::sdk {

using model::canonical_key_bytes;
using model::Digest32;
using model::DiskPrefixCache;
using model::DiskPrefixCacheError;
using model::DiskPrefixCachePolicy;
using model::elapsed_micros;
using model::entry_sha256_hasher;
using model::EntryHeader;
using model::EntryReadFailure;
using model::Fd;
using model::IoError;
using model::IoKind;
using model::IoResult;
using model::kEntryHeaderSize;
using model::kMaxManifestBytes;
using model::kNoSampledToken;
using model::kPayloadKindBlob;
using model::kPayloadKindManifest;
using model::lstat_path;
using model::open_read;
using model::page_error_is_unparseable;
using model::PageManifest;
using model::PagePayloadReader;
using model::PageReadTiming;
using model::read_exact_fd;
using model::steady_ns;

}  // namespace zo::sdk
