// Disk prefix-cache entries as another process (or a damaged disk) may have left them: the
// entry header, key check and checksum, a KV blob payload restored into a KV cache, and page
// manifests.
//
// Input: byte 0 holds switches, the rest is the entry file. With bit 2 set the input is a
// header and a payload, and the target puts the key the cache looks up between them (with the
// key and payload lengths set to fit); with bit 0 set it writes the right checksum into the
// header, so that mutations get past both checks to the payload readers; bit 1 also reads the
// payload as a page manifest on its own.
#include <fstream>

#include "base/temp_dir.h"
#include "fuzz_target.h"
#include "model/prefix_cache/disk_prefix_cache.h"
#include "model/prefix_cache/disk_prefix_format.h"

namespace zo::fuzz::disk_prefix_entry_target {

struct Fixture {
  base::TempDir dir{"zo-fuzz-disk-prefix"};
  std::shared_ptr<model::DiskPrefixCache> cache;
  std::vector<uint8_t> key;
};

Fixture& fixture() {
  static Fixture* f = [] {
    auto* out = new Fixture;
    model::DiskPrefixCachePolicy policy;
    policy.page_store = true;
    policy.page_bytes = 64 * 1024;
    auto cache = model::DiskPrefixCache::with_policy((out->dir / "cache").string(), policy);
    if (!cache.ok()) std::abort();
    out->cache = *cache;
    const uint32_t tokens[] = {1, 2, 3};
    out->key = *model::canonical_key_bytes("fuzz-model", "fingerprint", "route", "identity", 1, 16, 3, tokens);
    return out;
  }();
  return *f;
}

// Rewrites the checksum of an entry file in place from its own header fields, key and payload.
void fix_checksum(std::vector<uint8_t>& file) {
  if (file.size() < model::kEntryHeaderSize) return;
  const uint32_t kind = model::get_u32(&file[12]);
  const uint32_t key_len = model::get_u32(&file[16]);
  const size_t key_end = std::min<size_t>(file.size(), size_t{model::kEntryHeaderSize} + key_len);
  std::span<const uint8_t> all(file);
  std::span<const uint8_t> key = all.subspan(model::kEntryHeaderSize, key_end - model::kEntryHeaderSize);
  std::span<const uint8_t> payload = all.subspan(key_end);
  model::Digest32 sum = model::entry_checksum_oneshot(kind, model::get_u32(&file[60]), model::get_u64(&file[64]),
                                                      model::get_u64(&file[72]), key, payload);
  std::copy(sum.begin(), sum.end(), file.begin() + 28);
}

}  // namespace zo::fuzz::disk_prefix_entry_target

ZO_FUZZ_TARGET(disk_prefix_entry) {
  namespace target = zo::fuzz::disk_prefix_entry_target;
  target::Fixture& f = target::fixture();
  zo::fuzz::InputReader in(data, size);
  const uint8_t switches = in.take_byte();
  std::string_view rest = in.rest();
  std::vector<uint8_t> file(rest.begin(), rest.end());
  if ((switches & 4) && file.size() >= zo::model::kEntryHeaderSize) {
    file.insert(file.begin() + zo::model::kEntryHeaderSize, f.key.begin(), f.key.end());
    zo::model::put_u32(&file[16], static_cast<uint32_t>(f.key.size()));
    zo::model::put_u64(&file[20], file.size() - zo::model::kEntryHeaderSize - f.key.size());
  }
  if (switches & 1) target::fix_checksum(file);

  const std::string path = zo::model::DiskPrefixCache::path_for(f.cache->dir(), f.key);
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  (void)f.cache->read_entry_restored(path, f.key);
  (void)zo::model::DiskPrefixCache::read_page_manifest_for_gc(path, 1ull << 30, 1ull << 30);
  if (switches & 2) {
    const size_t skip = std::min<size_t>(file.size(), zo::model::kEntryHeaderSize + f.key.size());
    (void)zo::model::PageManifest::decode(std::span<const uint8_t>(file).subspan(skip), f.key, 1ull << 30);
  }
  // The whole lookup, which also removes an entry it finds broken.
  (void)f.cache->get_restored_timed(f.key);
  return 0;
}
