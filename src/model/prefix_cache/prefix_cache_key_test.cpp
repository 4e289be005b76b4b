/*
 * Checks the key helpers against values worked out separately: token hashes against a second FNV
 * loop, layouts and debug lines against literal text, retention floors against a table of known
 * sizes. Key hashing runs with fixed hash keys, so its results repeat from run to run. The tests
 * share no state, but the calls on rec in the bookkeeping test build on one another.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "model/prefix_cache/prefix_cache_key.h"

namespace zo::model {
namespace {

constexpr std::uint64_t kMix = 0x9e3779b97f4a7c15ull;

// Leaves out the length term, so the expectations xor in count * kMix themselves.
std::uint64_t fnv_words(std::initializer_list<std::uint32_t> ts) {
  std::uint64_t h = 0xcbf29ce484222325ull;
  for (std::uint32_t t : ts) h = (h ^ t) * 0x100000001b3ull;
  return h;
}

TEST(PrefixCacheKey, BlockHashesMatchKeyHashes) {
  std::vector<std::uint32_t> tokens{1, 2, 3, 4};
  std::vector<std::uint64_t> h = block_aligned_prefix_hashes(tokens, 4, 2);
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0], fnv_words({1, 2}) ^ (2 * kMix));
  EXPECT_EQ(h[1], fnv_words({1, 2, 3, 4}) ^ (4 * kMix));
  // Ties the two hash paths together: a block hash has to equal the token_hash of a key built for
  // the same two tokens.
  EXPECT_EQ(h[0], prefix_cache_key_with_media("m", "ngram", "L", 2, tokens, 2, "").token_hash);
  // The third token belongs to an unfinished block and adds no entry.
  EXPECT_EQ(block_aligned_prefix_hashes(tokens, 3, 2).size(), 1u);
  EXPECT_TRUE(block_aligned_prefix_hashes(tokens, 4, 0).empty());
  EXPECT_TRUE(block_aligned_prefix_hashes({}, 0, 16).empty());
  EXPECT_TRUE(block_aligned_prefix_hashes(tokens, 4, 5).empty());
  // Whole 32-bit words, not bytes.
  std::vector<std::uint32_t> one{0x01020304};
  std::uint64_t bytewise = 0xcbf29ce484222325ull;
  // Takes the bytes of 0x01020304 from lowest to highest, the order a byte-wise FNV would see in
  // little-endian memory.
  for (std::uint8_t b : {0x04, 0x03, 0x02, 0x01}) bytewise = (bytewise ^ b) * 0x100000001b3ull;
  EXPECT_NE(prefix_token_hash(one, 1), bytewise ^ kMix);
  EXPECT_EQ(prefix_token_hash(one, 1), fnv_words({0x01020304}) ^ kMix);
}

TEST(PrefixCacheKey, IdentityAndLayout) {
  EXPECT_EQ(prefix_cache_layer_layout(28, std::string("abc"), "/m"), "layers=28;ordered-prefix-v2;art=abc");
  EXPECT_EQ(prefix_cache_layer_layout(2, std::nullopt, "/models/x"), "layers=2;ordered-prefix-v2;root=/models/x");
  EXPECT_EQ(format_prefix_layer_layout("L", ""), "L");
  EXPECT_EQ(format_prefix_layer_layout("L", "img:1"), "L;media=img:1");
  EXPECT_EQ(prefix_cache_route_policy(true), "direct");
  EXPECT_EQ(prefix_cache_route_policy(false), "ngram");
  std::vector<std::uint32_t> t{5, 6, 7};
  MlxPrefixCacheKey a = prefix_cache_key_with_media("m", "direct", "L", 16, t, 3, "");
  MlxPrefixCacheKey b = prefix_cache_key_with_media("m", "direct", "L", 16, t, 3, "img");
  EXPECT_EQ(a.identity, "L");
  EXPECT_EQ(b.identity, "L;media=img");
  EXPECT_EQ(a.token_count, 3u);
  EXPECT_NE(a, b);
  MlxPrefixCacheKeyHash hash{{1, 2}};
  EXPECT_EQ(hash(a), hash(prefix_cache_key_with_media("m", "direct", "L", 16, t, 3, "")));
  std::unordered_set<std::size_t> seen;
  for (std::uint32_t n = 0; n <= 3; ++n)
    seen.insert(hash(prefix_cache_key_with_media("m", "direct", "L", 16, t, n, "")));
  // Only the token count passed in differs, so four distinct hashes show that prefixes of 0 to 3
  // tokens are kept apart.
  EXPECT_EQ(seen.size(), 4u);
  // Field boundaries matter: ("ab", "c") and ("a", "bc") differ.
  MlxPrefixCacheKey x = a, y = a;
  // Run together, both pairs spell abc; the length mixed in after each text is what separates
  // them.
  x.model_id = "ab", x.route_policy = "c";
  y.model_id = "a", y.route_policy = "bc";
  EXPECT_NE(hash(x), hash(y));
}

TEST(PrefixCacheKey, PromptPrefixBookkeeping) {
  std::vector<std::uint32_t> rec{1, 2, 3, 4};
  std::vector<std::uint32_t> reused{9, 9};
  std::vector<std::uint32_t> chunk{7, 8};
  extend_prompt_prefix_tokens(rec, 2, reused, chunk);  // longer: cut to 2, then append
  EXPECT_EQ(rec, (std::vector<std::uint32_t>{1, 2, 7, 8}));
  // rec still holds the 4 tokens from the step before, which equals start, so reused is ignored.
  extend_prompt_prefix_tokens(rec, 4, reused, chunk);  // in step: append
  EXPECT_EQ(rec, (std::vector<std::uint32_t>{1, 2, 7, 8, 7, 8}));
  std::vector<std::uint32_t> empty;
  extend_prompt_prefix_tokens(empty, 2, reused, chunk);  // shorter: take the reused prefix
  EXPECT_EQ(empty, (std::vector<std::uint32_t>{9, 9, 7, 8}));
}

TEST(PrefixCacheKey, RetentionFloor) {
  // Estimates with 10 bytes per token are 14 x L: 64 -> 896, 48 -> 672, 32 -> 448, 16 -> 224.
  struct Case {
    std::uint64_t budget, entries, lower, bytes_per_token, want;
  };
  // The four candidates add up to 896 + 672 + 448 + 224 = 2240. With an entry budget of 2, lengths
  // 64 and 48 are taken and the walk stops at 32. With lower bound 32, the step down to 16 is
  // refused.
  for (const Case& c : std::vector<Case>{
           {0, 8, 0, 10, 64},              // no budget
           {1000, 0, 0, 10, 64},           // no entries
           {1000, 8, 80, 10, 64},          // lower bound above the prefix
           {100, 8, 16, 10, 64},           // nothing fits: the full length
           {900, 8, 16, 10, 64},           // 896 fits; 896 + 672 does not
           {700, 8, 16, 10, 48},           // the full prefix alone is too large; 672 fits
           {2240, 8, 16, 10, 16},          // all four fit exactly
           {2240, 2, 16, 10, 48},          // the entry budget stops at two
           {2240, 8, 32, 10, 32},          // lower bound 32
           {1000, 8, 16, UINT64_MAX, 64},  // saturating estimates never fit
       }) {
    EXPECT_EQ(portable_prefix_retention_floor(c.budget, c.entries, 16, c.lower, 64, c.bytes_per_token), c.want)
        << c.budget << " " << c.entries << " " << c.lower;
  }
  // An empty prefix returns its own length, 0, before the walk starts.
  EXPECT_EQ(portable_prefix_retention_floor(1000, 8, 16, 0, 0, 10), 0u);
}

TEST(PrefixCacheKey, DebugLine) {
  EXPECT_EQ(prefix_debug_line("restore", "reused_tokens=3 cache_seq=4"),
            "ZO_PREFIX_DEBUG restore reused_tokens=3 cache_seq=4\n");
}

}  // namespace
}  // namespace zo::model
