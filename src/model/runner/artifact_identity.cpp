/*
 * Computes one SHA-256 over a model pack from its manifest bytes, the link targets and sizes of
 * its weight files, and its small side files. The steps feed a single hash in a fixed order, so
 * changing the order, a separator or a width changes the fingerprint of the same pack. A weight
 * file that does not fit the expected link form ends the work with nullopt, while an absent side
 * file merely adds nothing.
 */
#include "model/runner/artifact_identity.h"

#include <filesystem>
#include <set>

#include "base/file.h"
#include "base/hash.h"

namespace zo::model {

namespace fs = std::filesystem;

namespace {

// Shifting fixes the byte order whatever the host uses: 258 is fed as 2, 1 and six zero bytes.
void feed_u64_le(base::Sha256& h, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  h.update(b, 8);
}

// Upper-case digits are refused, so a blob has one accepted spelling.
bool is_blob_name(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The table order is the hashing order, so reordering entries changes fingerprints.
constexpr const char* kSideFiles[] = {"tokenizer.json", "tokenizer_config.json",  "chat_template.jinja",
                                      "config.json",    "generation_config.json", "special_tokens_map.json"};

}  // namespace

std::string hex_digest(const std::array<uint8_t, 32>& digest) { return base::hex_encode(digest.data(), digest.size()); }

std::optional<std::string> artifact_fingerprint_sha256_with_domain(const core::NativeModelArtifacts& artifacts,
                                                                   std::string_view domain) {
  const fs::path& root = artifacts.root_dir;
  auto manifest = base::read_file((root / core::kNativeManifestFileName).string());
  if (!manifest.ok()) return std::nullopt;
  base::Sha256 h;
  h.update(domain);
  h.update(*manifest);

  // Many tensors can share a file; the set names each file once and in sorted order.
  std::set<std::string> files;
  for (const auto& t : artifacts.manifest.tensors) files.insert(t.file);
  for (const std::string& name : files) {
    // A zero byte ends each name in the hash, so a name holding one would blur where it stops.
    if (name.find('\0') != std::string::npos) return std::nullopt;
    fs::path joined = root / name;
    std::error_code ec;
    // symlink_status looks at the link itself, whereas file_size below follows it, so a dangling
    // link fails there and gives nullopt.
    if (!fs::is_symlink(fs::symlink_status(joined, ec)) || ec) return std::nullopt;
    fs::path target = fs::read_symlink(joined, ec);
    if (ec) return std::nullopt;
    std::string blob = target.filename().string();
    if (!is_blob_name(blob)) return std::nullopt;
    uint64_t size = fs::file_size(joined, ec);
    if (ec) return std::nullopt;
    h.update(name);
    h.update(std::string_view("\0", 1));
    h.update(blob);
    h.update(std::string_view("\0", 1));
    feed_u64_le(h, size);
  }
  for (const char* side : kSideFiles) {
    fs::path p = root / side;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) continue;
    auto content = base::read_file(p.string());
    if (!content.ok()) continue;
    // The explicit length keeps the zero byte, which a plain C string would lose.
    h.update(std::string_view("aux\0", 4));
    h.update(side);
    h.update(std::string_view("\0", 1));
    // Hashing the size ahead of the content fixes where the content ends and the next entry
    // starts.
    feed_u64_le(h, content->size());
    h.update(std::string_view("\0", 1));
    h.update(*content);
  }
  return h.finish_hex();
}

}  // namespace zo::model
