// MlxPrefixCacheKey and how the runner fills it: the key of the dense and native prefix
// caches, the word-wise prefix hashes of block-aligned prompt prefixes, the per-request list
// of prompt tokens whose KV the request cache holds, the retention floor of dense snapshots,
// and the prefix-cache debug lines.
//
//   MlxPrefixCacheKey k = prefix_cache_key_with_media(model_id, policy, layout, block, tokens, n, media);
//   std::vector<uint64_t> h = block_aligned_prefix_hashes(tokens, n, block);  // h[i] keys (i+1)*block
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zo::model {

// The token ids are not part of the key: lookups compare stored tokens before reporting a hit.
struct MlxPrefixCacheKey {
  std::string model_id;
  std::string route_policy;  // "direct" or "ngram"
  std::string identity;      // layer layout, plus ";media=" and the media identity
  std::uint32_t block_size = 0;
  std::uint32_t token_count = 0;  // saturated at 4294967295
  std::uint64_t token_hash = 0;
  std::string media_identity;  // empty without media

  bool operator==(const MlxPrefixCacheKey&) const = default;
};

// A keyed hash over all seven fields, consistent with equality; each cache draws its own keys.
struct MlxPrefixCacheKeyHash {
  std::array<std::uint64_t, 2> keys{};
  std::size_t operator()(const MlxPrefixCacheKey& k) const;
};

// Word-wise FNV-1a 64 of the first `len` tokens (each id mixed as one 32-bit word), then
// XOR (len × 0x9e3779b97f4a7c15).
std::uint64_t prefix_token_hash(std::span<const std::uint32_t> tokens, std::size_t len);

// One hash per full block of the first `token_count` tokens: entry i is the key hash of the
// prefix of (i + 1) × block_size tokens. Empty for block size 0 or less than one block.
std::vector<std::uint64_t> block_aligned_prefix_hashes(std::span<const std::uint32_t> tokens, std::size_t token_count,
                                                       std::uint32_t block_size);

// "direct" when n-gram acceleration is off for the runner, else "ngram".
std::string prefix_cache_route_policy(bool ngram_acceleration_off);
// "layers={n};ordered-prefix-v2;art={fingerprint}", or "...;root={model_dir}" without one.
std::string prefix_cache_layer_layout(std::size_t layer_count, const std::optional<std::string>& artifact_fingerprint,
                                      std::string_view model_dir);
// The layout, then ";media=" and the media identity when it is not empty.
std::string format_prefix_layer_layout(std::string_view layout, std::string_view media_identity);

// The key of the first `token_count` tokens (REQUIRES: token_count <= tokens.size()).
MlxPrefixCacheKey prefix_cache_key_with_media(std::string_view model_id, std::string_view route_policy,
                                              std::string_view layer_layout, std::uint32_t block_size,
                                              std::span<const std::uint32_t> tokens, std::size_t token_count,
                                              std::string_view media_identity);

// Keeps a request's prompt-prefix token list in step after a prefill chunk that starts at
// `start`: a longer list is cut to `start`; a shorter one is replaced by the tokens the engine
// reports as already present (`reused_prefix`); then the chunk's tokens are appended.
void extend_prompt_prefix_tokens(std::vector<std::uint32_t>& recorded, std::uint32_t start,
                                 std::span<const std::uint32_t> reused_prefix, std::span<const std::uint32_t> chunk);

// The shortest block-aligned length L (P, P-K, P-2K, ... while L >= lower bound and L > 0) such
// that dense snapshots of every fitting candidate from P down to L fit together within the byte
// budget and the entry budget. Estimates are L × bytes_per_token + 4 × L, saturating.
std::uint64_t portable_prefix_retention_floor(std::uint64_t budget_bytes, std::uint64_t max_entries,
                                              std::uint64_t block_size, std::uint64_t lower_bound,
                                              std::uint64_t prefix_len, std::uint64_t bytes_per_token);

// "ZO_PREFIX_DEBUG <tag> <message>\n".
std::string prefix_debug_line(std::string_view tag, std::string_view message);
// Writes that line to standard error in one write when ZO_MLX_PREFILL_TIME_DEBUG is on.
void pfx_dbg(std::string_view tag, std::string_view message);

}  // namespace zo::model
