// NgramTable: the per-request prompt-lookup predictor of speculative decoding.
//
// The table learns, from the request's prompt tail and from every token the request emits,
// which token followed each 2-, 3- and 4-token context, and drafts a short run of next tokens
// by chaining the best continuations. It is CPU-only, bounded (4096 contexts per order, 4
// continuations per context) and owned by the thread that decodes the request.
//
//   NgramTable table;
//   for (uint32_t t : prompt_tail) table.observe(t, /*from_prompt=*/true);
//   NgramDraftOutcome d = table.predict_with_policy(policy);   // does not modify the table
//   ... verify d.tokens ...
//   table.record_draft_feedback(d.tokens, accepted, policy);    // before observing them
//   for (uint32_t t : emitted) table.observe(t, false);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zo::model {

inline constexpr std::size_t kNgramMaxContextsPerOrder = 4096;
inline constexpr std::size_t kNgramMaxContinuations = 4;

struct ContinuationStats {
  std::uint64_t last_seen = 0;
  std::uint32_t token = 0;
  std::uint32_t count = 0;
  std::uint32_t prompt_count = 0;
  std::uint32_t accepted = 0;
  std::uint32_t rejected = 0;
};

// The statistics of one context.
struct NgramPrediction {
  std::vector<ContinuationStats> continuations;  // at most 4
  std::uint32_t best_token = 0;
  std::uint32_t best_count = 0;
  std::uint32_t best_prompt_count = 0;
  std::uint64_t best_last_seen = 0;
  std::uint64_t last_seen = 0;
  std::uint32_t total = 0;  // observations minus the counts of dropped continuations

  static NgramPrediction first(std::uint32_t token, std::uint64_t stamp, bool from_prompt);
  void record(std::uint32_t token, std::uint64_t stamp, bool from_prompt);
  ContinuationStats* find(std::uint32_t token);
};

enum class NgramPolicyVariant : std::uint8_t { kDefault = 0, kLatest = 1, kSharedPool = 2 };

struct NgramDraftPolicy {
  std::size_t max_draft_len = 0;
  std::size_t min_order = 2;  // 2, 3, or 4 and more (4-token contexts only)
  std::uint32_t min_support = 1;
  float min_confidence = 0.0f;
  NgramPolicyVariant variant = NgramPolicyVariant::kDefault;
  bool support_bounded_lookahead = false;
  bool prompt_relaxes_support = false;
};

enum class NgramOrder : std::uint8_t { kBigram = 0, kTrigram = 1, kFourgram = 2 };

struct NgramProposal {
  std::uint32_t token = 0;
  std::uint32_t support = 0;
  float confidence = 0.0f;
};

struct NgramDraftStep {
  NgramOrder order = NgramOrder::kBigram;
  std::array<std::uint32_t, 4> key{};  // the first key_len entries
  std::uint8_t key_len = 0;
  NgramProposal proposal;
};

// A selection: a step, or none with `filtered` telling that a matching context failed the policy.
struct NgramStepChoice {
  std::optional<NgramDraftStep> step;
  bool filtered = false;
};

enum class NgramStopReason : std::uint8_t { kNoCandidate = 0, kConfidenceFiltered = 1, kLengthLimit = 2 };

struct NgramDraftOutcome {
  std::vector<std::uint32_t> tokens;
  std::vector<float> confidences;  // one per token
  std::size_t max_draft_len = 0;
  NgramStopReason stop_reason = NgramStopReason::kNoCandidate;
};

// The proposal of one context under `policy`, or nothing when it fails support or confidence.
std::optional<NgramProposal> draft_step_from_prediction(const NgramPrediction& prediction,
                                                        const NgramDraftPolicy& policy);

class NgramTable {
 public:
  // Records that `token` followed the current history, then appends it (history keeps 4).
  void observe(std::uint32_t token, bool from_prompt);

  NgramStepChoice select_draft_step(std::span<const std::uint32_t> context, const NgramDraftPolicy& policy) const;
  NgramDraftOutcome predict_with_policy(const NgramDraftPolicy& policy) const;

  // Credits (accepted) or debits (first rejected) the continuations that produced `draft`.
  // REQUIRES: the history still ends where the draft began.
  void record_draft_feedback(std::span<const std::uint32_t> draft, std::size_t accepted,
                             const NgramDraftPolicy& policy);

  const std::deque<std::uint32_t>& history() const { return history_; }
  std::uint64_t clock() const { return clock_; }
  std::size_t size(NgramOrder order) const;
  const NgramPrediction* find(NgramOrder order, std::span<const std::uint32_t> key) const;

 private:
  template <std::size_t N>
  struct KeyHash {
    std::size_t operator()(const std::array<std::uint32_t, N>& k) const {
      std::uint64_t h = 0xcbf29ce484222325ull;
      for (std::uint32_t v : k) h = (h ^ v) * 0x100000001b3ull;
      return static_cast<std::size_t>(h ^ (h >> 29));
    }
  };
  template <std::size_t N>
  using Map = std::unordered_map<std::array<std::uint32_t, N>, NgramPrediction, KeyHash<N>>;

  template <std::size_t N>
  static void update(Map<N>& map, const std::array<std::uint32_t, N>& key, std::uint32_t token, std::uint64_t stamp,
                     bool from_prompt);
  NgramPrediction* find_mut(NgramOrder order, std::span<const std::uint32_t> key);

  std::deque<std::uint32_t> history_;
  Map<2> bigrams_;
  Map<3> trigrams_;
  Map<4> fourgrams_;
  std::uint64_t clock_ = 0;
};

// 2 when at most half of the prompt's 4-token windows are distinct, else 1 (also under 4 tokens).
std::uint32_t classify_prompt_class(std::span<const std::uint32_t> tokens);

// The variant named by a ZO_MLX_NGRAM_POLICY value (nullopt = unset): ASCII lower-cased, "_"
// read as "-", not trimmed; "llama", "latest", "llama-map" -> Latest; "shared",
// "shared-pool" -> SharedPool; else Default.
NgramPolicyVariant ngram_policy_variant_from_text(std::optional<std::string_view> raw);
// Reads ZO_MLX_NGRAM_POLICY now (the runner reads it once when it is built and keeps it).
NgramPolicyVariant ngram_policy_variant_from_env();

}  // namespace zo::model
