/*
 * Turns token rows of unequal length into one embedded rectangle and decides how much padding that
 * rectangle may carry. The padded length comes from the longest row and a bucket list, so that
 * batches of nearby lengths share a shape; the ids are then laid out row by row, embedded in one
 * flat lookup and reshaped. Grouping rows by length is a separate step that works on lengths
 * alone. The bucket list and the grouping switch sit in process-wide cells, so a later change of
 * the environment has no effect.
 */
#include "model/embedding/embed_batching.h"

#include <algorithm>
#include <array>
#include <limits>
#include <numeric>
#include <string>

#include "base/check.h"
#include "base/env.h"
#include "base/integer_text.h"
#include "base/text.h"
#include "mlx_sys/activations.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "model/fastpath/switch_cell.h"
#include "model/layers/embedding.h"
#include "model/layers/family.h"

namespace zo::model::embedding {

namespace ops = mlx_sys::ops;

namespace {

// Has to stay in ascending order, because embed_padded_length searches it by bisection.
constexpr std::array<uint64_t, 20> kEmbedBuckets = {8,   16,  24,  32,   48,   64,   96,   128,  192,  256,
                                                    384, 512, 768, 1024, 1536, 2048, 3072, 4096, 6144, 8192};

// The bucket list and the length-split switch, each read once per process on first use.
constinit fastpath::SwitchCell<std::vector<uint64_t>> g_buckets;
constinit fastpath::SwitchCell<bool> g_length_split;

}  // namespace

std::span<const uint64_t> default_embed_length_buckets() { return kEmbedBuckets; }

std::vector<uint64_t> parse_embed_length_buckets(std::optional<std::string_view> value) {
  const std::vector<uint64_t> builtin(kEmbedBuckets.begin(), kEmbedBuckets.end());
  if (!value) return builtin;
  const std::string v = base::ascii_lowercase(base::trim_unicode_white_space(*value));
  // The flag words are tested before the list is parsed, so a lone "1" below means the built-in
  // list and not a single bucket of length 1.
  if (v.empty() || base::parse_off_flag(v)) return {};
  if (base::parse_flag(v) || v == "default") return builtin;
  std::vector<uint64_t> out;
  std::string_view rest = v;
  while (true) {
    const size_t comma = rest.find(',');
    // Without a further comma the position is npos and substr takes the whole remainder, so the
    // last item is handled before the loop ends.
    const std::string_view item = base::trim_unicode_white_space(rest.substr(0, comma));
    if (!item.empty() && item != "+" && item != "-") {
      auto n = base::parse_unsigned_text(item, std::numeric_limits<uint64_t>::max());
      if (n.ok() && *n != 0) out.push_back(*n);
    }
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  // The sort is needed by the bisection in embed_padded_length. For example "64, 8,x,0,8" gives
  // {8, 64}.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

const std::vector<uint64_t>& embed_length_bucket() {
  return g_buckets.get([] { return parse_embed_length_buckets(base::env_var("ZO_EMBED_MAX_LEN_BUCKETS")); });
}

bool embed_length_split_enabled() {
  return g_length_split.get([] {
    const std::optional<std::string> v = base::env_var("ZO_EMBED_LENGTH_SPLIT");
    if (!v) return true;
    return base::parse_flag(base::trim_unicode_white_space(*v));
  });
}

// With the built-in list, 112 goes to 128 (16 added) and 210 to 256 (46 added, 4 * 46 = 184 <=
// 210), but 100 stays 100, since 28 added is over 16 and 4 * 28 = 112 > 100. A length past the
// last bucket, or an empty list, leaves the length as it is. The list must be sorted.
uint64_t embed_padded_length(uint64_t longest, std::span<const uint64_t> buckets) {
  const auto it = std::lower_bound(buckets.begin(), buckets.end(), longest);
  if (it == buckets.end()) return longest;
  const uint64_t pad = *it - longest;
  return (pad <= 16 || 4 * pad <= longest) ? *it : longest;
}

std::vector<std::vector<size_t>> embed_length_affinity_groups(std::span<const uint64_t> lengths) {
  std::vector<size_t> order(lengths.size());
  std::iota(order.begin(), order.end(), size_t{0});
  // The stable sort keeps equal lengths in input order, and the ascending order means the first
  // row of a group stays its shortest.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return lengths[a] < lengths[b]; });
  std::vector<std::vector<size_t>> groups;
  uint64_t lo = 0, hi = 0;
  for (size_t idx : order) {
    const uint64_t len = lengths[idx];
    if (!groups.empty()) {
      const uint64_t new_hi = std::max(hi, len), new_lo = std::min(lo, len);
      // The limit saturates at the largest value; a wrapped sum would be tiny and split rows that
      // belong together.
      const uint64_t limit =
          new_lo > std::numeric_limits<uint64_t>::max() - 32 ? std::numeric_limits<uint64_t>::max() : new_lo + 32;
      // From a shortest row of 10, a row of 15 still joins (ratio exactly 1.5) and one of 16 opens
      // a new group. With a shortest row of 0 the ratio is skipped to avoid dividing by zero, and
      // only the 32-position limit applies.
      const bool split = new_hi > limit || (new_lo > 0 && double(new_hi) / double(new_lo) > 1.5);
      if (!split) {
        groups.back().push_back(idx);
        lo = new_lo;
        hi = new_hi;
        continue;
      }
    }
    groups.push_back({idx});
    lo = hi = len;
  }
  return groups;
}

MlxArray build_embedding_batch_hidden(const ModelConfig& config, const ModelWeights& weights, const TokenRows& seqs,
                                      uint64_t batch, uint64_t padded_len,
                                      std::optional<mlx_sys::MlxDtype> activation) {
  // The ids become one array of B x P elements, and the runtime's shapes count elements in
  // signed 32 bits: a larger batch would build an array of a wrapped (wrong) size, so the
  // capacity is bounded by that count, below the address space.
  ZO_CHECK_MSG(padded_len == 0 || batch <= std::numeric_limits<int32_t>::max() / padded_len,
               "embedding batch capacity overflow");
  // The zero fill is the padding itself: the loop writes only each row's own ids at the start of
  // its slot. Slots without a sequence stay all padding, and sequences past `batch` are not read.
  std::vector<uint32_t> ids(batch * padded_len, 0);
  for (size_t i = 0; i < seqs.size() && i < batch; ++i) {
    // A longer row would spill into the next row's slot, or past the end of the buffer for the
    // last one.
    ZO_CHECK_MSG(seqs[i].size() <= padded_len, "embedding row longer than its padded length");
    std::copy(seqs[i].begin(), seqs[i].end(), ids.begin() + static_cast<std::ptrdiff_t>(i * padded_len));
  }
  const int32_t h = static_cast<int32_t>(config.hidden_size);
  MlxArray hidden = forward::embed_tokens(ids, weights.embedding, h);
  hidden = ops::reshape(hidden, {static_cast<int32_t>(batch), static_cast<int32_t>(padded_len), h});
  if (config.traits_ignoring_case().embedding_rms_norm) {
    hidden = mlx_sys::fast::rms_norm(hidden, nullptr, config.rms_norm_eps);
  }
  if (activation && hidden.dtype() != *activation) hidden = ops::astype(hidden, *activation);
  if (config.hidden_states_scale) {
    // The scalar takes the type `hidden` has after the conversion above, so the multiplication
    // does not promote the result to a wider type.
    hidden = ops::multiply(hidden, ops::cached_scalar(hidden.dtype(), *config.hidden_states_scale));
  }
  return hidden;
}

PaddedEmbeddingBatch build_embedding_batch_hidden_pub(const ModelConfig& config, const ModelWeights& weights,
                                                      const TokenRows& seqs, uint64_t batch) {
  PaddedEmbeddingBatch out;
  out.batch = batch;
  uint64_t longest = 0;
  for (const auto& s : seqs) {
    out.lengths.push_back(s.size());
    longest = std::max<uint64_t>(longest, s.size());
  }
  const std::vector<uint64_t>& buckets = embed_length_bucket();
  out.padded_len = embed_padded_length(longest, buckets);
  out.hidden = build_embedding_batch_hidden(config, weights, seqs, batch, out.padded_len);
  return out;
}

}  // namespace zo::model::embedding
