/*
 * Builds cache keys for prompt prefixes, hashes them, and works out how short a prefix is still
 * worth keeping. An unkeyed token hash, which depends on the tokens and their count, is stored in
 * the key; a keyed hash then covers the whole key. The token hash is computed in two places,
 * singly and per block, and both must agree bit for bit, or a block hash would not match the
 * token_hash of the same prefix.
 */
#include "model/prefix_cache/prefix_cache_key.h"

#include <unistd.h>

#include <algorithm>
#include <limits>

#include "base/saturating.h"
#include "model/fastpath/switches.h"

namespace zo::model {

namespace {

using base::sat_add;
using base::sat_mul;
constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::uint64_t kLengthMix = 0x9e3779b97f4a7c15ull;

// Each step can be undone (xor with a right shift, multiplication by an odd constant), so distinct
// inputs give distinct outputs; 0 stays 0.
std::uint64_t mix64(std::uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

}  // namespace

std::size_t MlxPrefixCacheKeyHash::operator()(const MlxPrefixCacheKey& k) const {
  std::uint64_t h = keys[0] ^ kFnvOffset;
  auto text = [&](std::string_view s) {
    for (unsigned char c : s) h = (h ^ c) * kFnvPrime;
    h = (h ^ s.size()) * kFnvPrime;  // length ends each text so fields cannot run together
  };
  auto word = [&](std::uint64_t v) { h = mix64(h ^ v ^ keys[1]); };
  text(k.model_id);
  text(k.route_policy);
  text(k.identity);
  word(k.block_size);
  word(k.token_count);
  word(k.token_hash);
  text(k.media_identity);
  return static_cast<std::size_t>(mix64(h ^ keys[1]));
}

// Reads tokens[i] unchecked, so len must not exceed tokens.size(). The length goes in after the
// loop, so the loop state can be carried on to longer prefixes; len 0 gives kFnvOffset.
std::uint64_t prefix_token_hash(std::span<const std::uint32_t> tokens, std::size_t len) {
  std::uint64_t h = kFnvOffset;
  for (std::size_t i = 0; i < len; ++i) h = (h ^ tokens[i]) * kFnvPrime;
  return h ^ (static_cast<std::uint64_t>(len) * kLengthMix);
}

std::vector<std::uint64_t> block_aligned_prefix_hashes(std::span<const std::uint32_t> tokens, std::size_t token_count,
                                                       std::uint32_t block_size) {
  std::vector<std::uint64_t> out;
  // A count past the tokens given would read beyond them (out of bounds); only the tokens there
  // are can be hashed.
  token_count = std::min(token_count, tokens.size());
  if (block_size == 0 || token_count < block_size) return out;
  out.reserve(token_count / block_size);
  std::uint64_t h = kFnvOffset;
  for (std::size_t j = 1; j <= token_count; ++j) {
    h = (h ^ tokens[j - 1]) * kFnvPrime;
    // h itself stays free of the length term so the next token can continue from it. With 5 tokens
    // and block size 2, entries come from j = 2 and j = 4; the fifth token is hashed but yields
    // nothing.
    if (j % block_size == 0) out.push_back(h ^ (static_cast<std::uint64_t>(j) * kLengthMix));
  }
  return out;
}

std::string prefix_cache_route_policy(bool ngram_acceleration_off) {
  return ngram_acceleration_off ? "direct" : "ngram";
}

std::string prefix_cache_layer_layout(std::size_t layer_count, const std::optional<std::string>& artifact_fingerprint,
                                      std::string_view model_dir) {
  std::string out = "layers=" + std::to_string(layer_count) + ";ordered-prefix-v2;";
  // A fingerprint that is present but empty still wins over model_dir.
  if (artifact_fingerprint) return out + "art=" + *artifact_fingerprint;
  return out + "root=" + std::string(model_dir);
}

std::string format_prefix_layer_layout(std::string_view layout, std::string_view media_identity) {
  std::string out(layout);
  if (!media_identity.empty()) {
    out += ";media=";
    out += media_identity;
  }
  return out;
}

MlxPrefixCacheKey prefix_cache_key_with_media(std::string_view model_id, std::string_view route_policy,
                                              std::string_view layer_layout, std::uint32_t block_size,
                                              std::span<const std::uint32_t> tokens, std::size_t token_count,
                                              std::string_view media_identity) {
  MlxPrefixCacheKey k;
  k.model_id = model_id;
  k.route_policy = route_policy;
  k.identity = format_prefix_layer_layout(layer_layout, media_identity);
  k.block_size = block_size;
  // As for the block hashes: a count past the tokens given would hash beyond them.
  token_count = std::min(token_count, tokens.size());
  k.token_count = static_cast<std::uint32_t>(std::min<std::size_t>(token_count, 4294967295u));
  k.token_hash = prefix_token_hash(tokens, token_count);
  k.media_identity = media_identity;
  return k;
}

// The spans must not point into recorded, which changes before chunk is read. A list that is too
// short gets the length of reused_prefix, so that has to equal start for the list to stay in step.
void extend_prompt_prefix_tokens(std::vector<std::uint32_t>& recorded, std::uint32_t start,
                                 std::span<const std::uint32_t> reused_prefix, std::span<const std::uint32_t> chunk) {
  if (recorded.size() > start) {
    recorded.resize(start);
  } else if (recorded.size() < start) {
    recorded.assign(reused_prefix.begin(), reused_prefix.end());
  }
  recorded.insert(recorded.end(), chunk.begin(), chunk.end());
}

std::uint64_t portable_prefix_retention_floor(std::uint64_t budget, std::uint64_t max_entries, std::uint64_t block,
                                              std::uint64_t lower_bound, std::uint64_t prefix_len,
                                              std::uint64_t bytes_per_token) {
  if (lower_bound > prefix_len || prefix_len == 0 || budget == 0 || max_entries == 0) return prefix_len;
  std::uint64_t floor = prefix_len, total = 0, count = 0;
  std::uint64_t len = prefix_len;
  while (true) {
    // Saturation keeps a huge product from wrapping to a small one that would seem to fit.
    std::uint64_t estimate = sat_add(sat_mul(len, bytes_per_token), sat_mul(4, len));
    // A candidate too large by itself is passed over and uses up neither budget. With budget 700,
    // block 16 and 10 bytes per token, 64 tokens cost 896 and are skipped, 48 cost 672 and set the
    // floor, and 32 would bring the total to 1120, which ends the walk.
    if (estimate <= budget) {
      if (count >= max_entries) break;
      total = sat_add(total, estimate);
      if (total > budget) break;
      ++count;
      floor = len;
    }
    // A block size of 0 has no shorter candidate.
    if (block == 0 || len < block || len - block < lower_bound || len - block == 0) break;
    // The test above leaves len greater than block, so the subtraction neither wraps nor reaches
    // 0.
    len -= block;
  }
  return floor;
}

std::string prefix_debug_line(std::string_view tag, std::string_view message) {
  std::string line = "ZO_PREFIX_DEBUG ";
  line += tag;
  line += ' ';
  line += message;
  line += '\n';
  return line;
}

void pfx_dbg(std::string_view tag, std::string_view message) {
  if (!fastpath::prefill_time_debug_env()) return;
  std::string line = prefix_debug_line(tag, message);
  // One write so lines of concurrent writers do not interleave; a failed write changes nothing.
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace zo::model
