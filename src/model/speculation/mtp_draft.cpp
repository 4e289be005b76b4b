/*
 * Drafts several tokens ahead with the MTP head: each step turns a hidden row and a token into
 * logits, picks the next token, and feeds the normed row and that token into the following step.
 * The gated entry points choose how tokens are picked and whether log-probabilities are computed,
 * then try one compiled closure for the whole draft and fall back to the eager loop. Afterwards
 * the confidence gate shortens the draft and the head cache together. The asynchronous variants
 * use the eager loop only, skip the gate and return lazy arrays for mtp_lazy_draft_extract to
 * read.
 */
#include "model/speculation/mtp_draft.h"

#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>

#include "base/check.h"
#include "base/env.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/saturating.h"
#include "base/text.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/switches.h"
#include "model/hardware/activation_dtype.h"
#include "model/layers/embedding.h"
#include "model/speculation/mtp_cycle.h"

namespace zo::model {

namespace ops = mlx_sys::ops;
namespace fast = mlx_sys::fast;

namespace {

// Reads element zero straight from the array's buffer, so the array must be evaluated, non-empty
// and hold 32-bit unsigned values. read_draft and mtp_lazy_draft_extract evaluate first for that
// reason.
std::uint32_t first_u32(const MlxArray& a) { return a.data_u32()[0]; }
float first_f32(const MlxArray& a) { return a.data_f32()[0]; }

MlxArray token_array(std::uint32_t token) {
  return forward::token_ids_array(std::span<const std::uint32_t>(&token, 1));
}

// How one draft step picks its token and at which temperature its log-probability is taken.
struct DraftSelection {
  float sample_temperature = 0.0f;  // > 0: categorical draw, else argmax
  float log_prob_temperature = 1.0f;
  // When false, the draft carries no log-probabilities, and apply_mtp_confidence_gate then finds
  // nothing to cut.
  bool want_log_probs = false;
};

MlxArray select_token(const MlxArray& logits, std::uint32_t vocab, float sample_temperature) {
  return sample_temperature > 0.0f ? lazy_random_sample(logits, vocab, sample_temperature) : lazy_argmax_logits(logits);
}

// The eager loop's arrays: tokens and (when wanted) log-probabilities, not evaluated.
struct LazyDraft {
  std::vector<MlxArray> tokens, log_probs;
};

// Builds the graph for `depth` head steps without evaluating anything. The hidden row and token
// are taken by value because the loop overwrites both with each step's results, while the
// key/value state goes through one MtpKvStep on the caller's head cache.
LazyDraft eager_mtp_steps(const MtpWeights& head, const ModelWeights& target, const ModelConfig& config,
                          MlxArray hidden, MlxArray token, MlxKVCache& head_cache, std::size_t depth,
                          const DraftSelection& sel) {
  const std::uint32_t vocab = static_cast<std::uint32_t>(config.vocab_size);
  LazyDraft out;
  out.tokens.reserve(depth);
  MtpKvStep kv = MtpKvStep::on_cache(head_cache);
  for (std::size_t i = 0; i < depth; ++i) {
    MlxArray step = mtp_head_forward_inner(head, hidden, token, target, kv, config, nullptr);
    // The normed row has two uses: it gives this step's logits and becomes the next step's hidden
    // input. Feeding back the un-normed `step` would not match the post-norm row the first step
    // starts from.
    MlxArray normed = fast::rms_norm(step, &head.norm, config.rms_norm_eps);
    MlxArray logits = mtp_post_norm_to_logits(normed, head, target, config);
    MlxArray next = select_token(logits, vocab, sel.sample_temperature);
    if (sel.want_log_probs)
      out.log_probs.push_back(gpu_draft_log_prob_lazy(logits, next, vocab, sel.log_prob_temperature));
    // The token is stored before `next` is moved from below; swapping the two would store a
    // moved-from array.
    out.tokens.push_back(next);
    hidden = std::move(normed);
    token = std::move(next);
  }
  return out;
}

// Evaluates tokens and log-probabilities in one call before reading any, rather than forcing the
// graph once per value. The pointers refer to elements of `lazy`, which must stay alive and
// unresized until the evaluation returns. With depth 0 there is nothing to evaluate and the output
// lists stay empty.
MtpDraftOutput read_draft(const LazyDraft& lazy, std::size_t advanced) {
  std::vector<const MlxArray*> refs;
  for (const MlxArray& a : lazy.tokens) refs.push_back(&a);
  for (const MlxArray& a : lazy.log_probs) refs.push_back(&a);
  if (!refs.empty()) mlx_sys::eval(refs);
  MtpDraftOutput out;
  for (const MlxArray& a : lazy.tokens) out.tokens.push_back(first_u32(a));
  for (const MlxArray& a : lazy.log_probs) out.log_probs.push_back(first_f32(a));
  // Supplied by the caller rather than counted here: it is the number of cache positions the head
  // steps took, which the gate later compares with its cut.
  out.advanced = advanced;
  return out;
}

// Any empty result from the compiled path, such as a depth of 1, a switched-off feature or a
// failed build, leads to the eager loop with the same inputs. Callers therefore see one kind of
// result and never learn which path ran.
MtpDraftOutput draft_compiled_or_eager(const MtpWeights& head, const ModelWeights& target, const ModelConfig& config,
                                       const MlxArray& hidden, std::uint32_t last_token, MlxKVCache& head_cache,
                                       std::size_t depth, const DraftSelection& sel) {
  const std::uint32_t vocab = static_cast<std::uint32_t>(config.vocab_size);
  if (auto compiled =
          run_compiled_mtp_draft(head, target, config, hidden, last_token, head_cache, depth, sel.sample_temperature,
                                 sel.log_prob_temperature, vocab, sel.want_log_probs)) {
    return std::move(*compiled);
  }
  LazyDraft lazy = eager_mtp_steps(head, target, config, hidden, token_array(last_token), head_cache, depth, sel);
  return read_draft(lazy, depth);
}

// ---- the compiled-closure map --------------------------------------------------------------

using ClosureKey = std::tuple<std::uint64_t, std::size_t, std::uint32_t, std::int32_t, std::size_t, const void*,
                              const void*, const void*>;

// Holds compiled drafts for the fixed-capacity path of run_compiled_mtp_draft. An entry with no
// closure records a build that failed, so later calls with the same key go to the eager loop
// without compiling again.
struct ClosureMap {
  base::Mutex mu;
  std::map<ClosureKey, std::optional<mlx_sys::MlxClosure>> entries ZO_GUARDED_BY(mu);
  bool poisoned ZO_GUARDED_BY(mu) = false;  // an exception escaped while the lock was held
};

ClosureMap& closure_map() {
  static ClosureMap* map = new ClosureMap();  // never destroyed: closures may outlive static teardown
  return *map;
}

// The process-unique number of the calling thread (never given to a later thread, unlike a
// std::thread::id), the thread a compiled closure checks it is applied on.
std::size_t current_thread_key() { return static_cast<std::size_t>(base::current_thread_number()); }

}  // namespace

// Absent, unparsable and out-of-range text all give none. " 0.5 " gives 0.5 after trimming, "0" is
// kept and turns the gate off, and "1" is refused.
std::optional<float> parse_mtp_draft_min_confidence(RawEnv raw) {
  if (!raw) return std::nullopt;
  // Read as a 32-bit float: text beyond the double range gives infinity or zero, not nothing.
  std::optional<double> d = base::parse_double_saturating(base::trim_unicode_white_space(*raw));
  if (!d) return std::nullopt;
  const float f = static_cast<float>(*d);
  // The range is tested after narrowing to float, so 0.99999999, which rounds to 1.0f, is refused
  // as well. The finiteness test catches the infinity that saturating parsing gives for huge
  // numbers.
  if (!std::isfinite(f) || f < 0.0f || f >= 1.0f) return std::nullopt;
  return f;
}

std::optional<float> mtp_draft_min_confidence_explicit() {
  // The environment is read once, on the first call, and the result is kept for the life of the
  // process. Later changes to the variable have no effect.
  static const std::optional<float> value = [] {
    std::optional<std::string> v = base::env_var("ZO_MLX_MTP_DRAFT_MIN_CONFIDENCE");
    return parse_mtp_draft_min_confidence(v ? RawEnv(*v) : std::nullopt);
  }();
  return value;
}

// An unset variable and a refused value both end at 0.9, so bad text leaves the gate on rather
// than off.
float mtp_draft_min_confidence_from_env() { return mtp_draft_min_confidence_explicit().value_or(0.9f); }

// In stochastic mode the log-probability follows the sampling temperature, or 1 when that is not
// positive. Otherwise the head's temperature counts only with the adaptive gate on and the
// confidence gate off. With t = 0.6 in a non-stochastic mode and the adaptive gate on, c = 0 gives
// 0.6 and c = 0.9 gives 1.0.
float qwen_mtp_draft_log_prob_temperature(MtpDraftMode mode, bool adaptive_gate, float t, float c) {
  if (mode == MtpDraftMode::kStochastic) return t > 0.0f ? t : 1.0f;
  return t > 0.0f && c <= 0.0f && adaptive_gate ? t : 1.0f;
}

float qwen_mtp_draft_log_prob_temperature_from_env(float t, float c) {
  return qwen_mtp_draft_log_prob_temperature(mtp_draft_mode_from_env(), adaptive_gate_enabled_from_env(), t, c);
}

// Shortens the draft's lists and the cache by the same cut so they stay in step. With c = 0.9 the
// threshold is about -0.105, so log-probabilities -0.02, -0.3, -0.01 cut at index 1: one token
// stays, `advanced` falls from 3 to 1, and a cache of length 10 is trimmed to 8.
void apply_mtp_confidence_gate(MtpDraftOutput& draft, float c, MlxKVCache& head_cache) {
  // Written as a negated comparison so that a NaN confidence also leaves the draft alone.
  if (!(c > 0.0f) || draft.tokens.empty()) return;
  const float threshold = std::log(c);
  std::optional<std::size_t> cut;
  for (std::size_t i = 0; i < draft.log_probs.size(); ++i) {
    const float lp = draft.log_probs[i];
    // Finiteness is tested first because a NaN compares false with the threshold and would
    // otherwise pass as confident.
    if (!std::isfinite(lp) || lp < threshold) {
      cut = i;
      break;
    }
  }
  // The cut comes from the log-probability list, so it is checked against the token list: a cut at
  // or past its end would make resize grow the draft instead of shortening it.
  if (!cut || *cut >= draft.tokens.size()) return;
  const std::size_t before = draft.advanced;
  draft.tokens.resize(*cut);
  if (draft.distributions.size() > *cut)
    draft.distributions.erase(draft.distributions.begin() + static_cast<std::ptrdiff_t>(*cut),
                              draft.distributions.end());
  if (draft.log_probs.size() > *cut) draft.log_probs.resize(*cut);
  draft.advanced = *cut;
  // Also keeps the unsigned subtraction below from wrapping when the draft occupied no more
  // positions than it keeps.
  if (before <= *cut) return;
  const std::uint64_t k = before - *cut;
  const std::uint64_t len = head_cache.seq_len();
  // Clamped at zero, since a cache shorter than the number of cut positions would wrap to a huge
  // target.
  const std::uint64_t target = len > k ? len - k : 0;
  if (!head_cache.trim_to(target)) ZO_WARN("zo_mlx::mtp", "MTP confidence-gate trim refused target={}", target);
}

MtpDraftOutput mtp_draft_tokens_greedy(const MtpWeights& head, const ModelWeights& target, const ModelConfig& config,
                                       const MlxArray& hidden, std::uint32_t last_token, MlxKVCache& head_cache,
                                       std::size_t depth, std::uint32_t, bool want_log_probs) {
  return draft_compiled_or_eager(head, target, config, hidden, last_token, head_cache, depth,
                                 DraftSelection{0.0f, 1.0f, want_log_probs});
}

// Picks one of four draft kinds and then applies the gate to its result. Log-probabilities are
// requested in every kind except the last, where neither the confidence gate nor the adaptive gate
// asks for them. Without a head, or with a depth of zero, it returns before touching the cache.
MtpDraftOutput mtp_draft_tokens_gated_with(const ModelWeights& target, const ModelConfig& config,
                                           const MlxArray& hidden, std::uint32_t last_token, MlxKVCache& head_cache,
                                           std::optional<std::size_t> depth, float c, MtpDraftMode mode,
                                           bool adaptive_gate) {
  if (!target.mtp) return {};
  const MtpWeights& head = *target.mtp;
  // A request above the head's limit is lowered without notice: asking for 8 with max_depth 3
  // drafts 3.
  const std::size_t d = depth ? std::min(*depth, head.max_depth) : head.max_depth;
  if (d == 0) return {};
  const float t = head.draft_sampling.temperature;
  const std::uint32_t vocab = static_cast<std::uint32_t>(config.vocab_size);
  const float lp_t = qwen_mtp_draft_log_prob_temperature(mode, adaptive_gate, t, c);
  MtpDraftOutput out;
  if (mode == MtpDraftMode::kStochastic) {
    out = draft_compiled_or_eager(head, target, config, hidden, last_token, head_cache, d,
                                  DraftSelection{t > 0.0f ? t : 0.0f, lp_t, true});
  } else if (c > 0.0f) {
    out = mtp_draft_tokens_greedy(head, target, config, hidden, last_token, head_cache, d, vocab, true);
  } else if (t > 0.0f && adaptive_gate) {
    // Tokens are still argmax here; the head's temperature only shapes the log-probabilities.
    // Since c is not above 0 in this branch, the gate cuts nothing.
    out = draft_compiled_or_eager(head, target, config, hidden, last_token, head_cache, d,
                                  DraftSelection{0.0f, lp_t, true});
  } else {
    out = mtp_draft_tokens_greedy(head, target, config, hidden, last_token, head_cache, d, vocab, false);
  }
  apply_mtp_confidence_gate(out, c, head_cache);
  return out;
}

MtpDraftOutput mtp_draft_tokens_gated(const ModelWeights& target, const ModelConfig& config, const MlxArray& hidden,
                                      std::uint32_t last_token, MlxKVCache& head_cache,
                                      std::optional<std::size_t> depth, float min_confidence) {
  return mtp_draft_tokens_gated_with(target, config, hidden, last_token, head_cache, depth, min_confidence,
                                     mtp_draft_mode_from_env(), adaptive_gate_enabled_from_env());
}

MtpDraftOutput mtp_draft_tokens_eager(const MtpWeights& head, const ModelWeights& target, const ModelConfig& config,
                                      const MlxArray& hidden, std::uint32_t last_token, MlxKVCache& head_cache,
                                      std::size_t depth, float sample_temperature, float log_prob_temperature,
                                      bool want_log_probs) {
  LazyDraft lazy = eager_mtp_steps(head, target, config, hidden, token_array(last_token), head_cache, depth,
                                   DraftSelection{sample_temperature, log_prob_temperature, want_log_probs});
  return read_draft(lazy, depth);
}

// An explicit value wins whatever the profile, including an explicit 0, which makes the warm-up
// draft run ungated.
float mtp_warmup_min_confidence(SpeculationProfile profile, std::optional<float> explicit_value) {
  if (explicit_value) return *explicit_value;
  switch (profile) {
    case SpeculationProfile::kCoding: return 0.85f;
    case SpeculationProfile::kAgentic: return 0.8f;
    case SpeculationProfile::kAuto:
    case SpeculationProfile::kChatbot: break;
  }
  return 0.9f;
}

// Goes through the same gated entry point as real drafts, so it exercises the path the current
// switches select. A closure it leaves in the map is reused only by drafts whose whole key
// matches, including the calling thread, depth, temperature and buffer size.
void warm_up_mtp_draft(const ModelWeights& target, const ModelConfig& config) {
  if (!target.mtp) return;
  // The head's one-layer cache takes the same storage as the other warm-ups (a private block
  // pool when the FA block pool is on), and the hidden row the family's activation type.
  MlxKVCache scratch = new_mtp_draft_cache(1);
  const mlx_sys::MlxDtype dtype = hardware::activation_dtype_for_family(config.traits_ignoring_case());
  // MLX retraces a compiled function when an input's shape or type changes, so this row needs the
  // shape and type that real hidden rows have for the trace to be of use later.
  const MlxArray hidden = ops::zeros({1, 1, static_cast<int32_t>(config.hidden_size)}, dtype);
  const float min_confidence =
      mtp_warmup_min_confidence(effective_speculation_profile(), mtp_draft_min_confidence_explicit());
  (void)mtp_draft_tokens_gated(target, config, hidden, 0, scratch, std::nullopt, min_confidence);
}

// Returns while the device may still be working, so the arrays must be waited on, as
// mtp_lazy_draft_extract does, before their data is read. None means there is no head or nothing
// to draft.
std::optional<std::vector<MlxArray>> mtp_draft_tokens_greedy_async(const ModelWeights& target,
                                                                   const ModelConfig& config, const MlxArray& hidden,
                                                                   std::uint32_t last_token, MlxKVCache& head_cache,
                                                                   std::size_t depth) {
  if (!target.mtp) return std::nullopt;
  const std::size_t d = std::min(target.mtp->max_depth, depth);
  if (d == 0) return std::nullopt;
  LazyDraft lazy =
      eager_mtp_steps(*target.mtp, target, config, hidden, token_array(last_token), head_cache, d, DraftSelection{});
  std::vector<const MlxArray*> refs;
  for (const MlxArray& a : lazy.tokens) refs.push_back(&a);
  mlx_sys::async_eval(refs);
  return std::move(lazy.tokens);
}

std::vector<std::uint32_t> mtp_lazy_draft_extract(const std::vector<MlxArray>& arrays, std::size_t count) {
  // A count past the arrays given would read past the end of the list; only the arrays there are read.
  count = std::min(count, arrays.size());
  std::vector<std::uint32_t> out;
  if (count == 0) return out;
  std::vector<const MlxArray*> refs;
  for (std::size_t i = 0; i < count; ++i) refs.push_back(&arrays[i]);
  mlx_sys::eval(refs);
  for (std::size_t i = 0; i < count; ++i) out.push_back(first_u32(arrays[i]));
  return out;
}

// Replays the committed tokens through the head in one fold, then continues drafting from the
// fold's last row. The checks that need only the arguments come before the trim, because the trim
// changes the cache.
std::optional<std::vector<MlxArray>> mtp_refold_committed_draft_greedy_async(
    const ModelWeights& target, const ModelConfig& config, const MlxArray& committed_hidden,
    std::span<const std::uint32_t> committed_tokens, MlxKVCache& head_cache, std::uint64_t keep, std::size_t depth) {
  if (!target.mtp) return std::nullopt;
  const MtpWeights& head = *target.mtp;
  const std::size_t n = std::min(head.max_depth, depth);
  const std::size_t a = committed_tokens.size();
  // Accepts at most one committed token more than the draft depth: for n = 3, four tokens are
  // allowed and five are refused.
  if (n == 0 || a == 0 || a > n + 1) return std::nullopt;
  const std::vector<int32_t> s = committed_hidden.shape();
  if (s.size() != 3 || s[0] != 1 || s[1] != static_cast<int32_t>(a) ||
      s[2] != static_cast<int32_t>(config.hidden_size)) {
    return std::nullopt;
  }
  // The length is tested first because trimming can only shorten: a cache already shorter than
  // `keep` cannot supply the prefix the fold builds on.
  if (head_cache.seq_len() < keep || !head_cache.trim_to(keep)) return std::nullopt;
  // The first rotary position is the head cache's length plus its offset, saturating at the
  // largest position.
  const std::uint64_t first = base::sat_add(head_cache.seq_len(), head_cache.position_offset());
  // Matters where size_t is narrower than 64 bits: the position is clamped instead of losing its
  // upper bits.
  const std::size_t rope_base =
      first > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max() : first;
  auto fold =
      mtp_fold_committed_last_row(head, committed_hidden, committed_tokens, target, head_cache, config, rope_base);
  // This exit comes after the trim, so unlike the earlier ones it does not leave the cache at its
  // original length.
  if (!fold) return std::nullopt;
  std::vector<MlxArray> tokens;
  // The fold already supplies the logits of the first draft token, so the loop below runs only n -
  // 1 steps. For n = 3, one token comes from the fold and two from the loop.
  tokens.push_back(lazy_argmax_logits(fold->second));
  if (n > 1) {
    LazyDraft more =
        eager_mtp_steps(head, target, config, fold->first, tokens.front(), head_cache, n - 1, DraftSelection{});
    for (MlxArray& t : more.tokens) tokens.push_back(std::move(t));
  }
  std::vector<const MlxArray*> refs;
  for (const MlxArray& t : tokens) refs.push_back(&t);
  mlx_sys::async_eval(refs);
  return tokens;
}

// Compiles the same head steps as eager_mtp_steps, but with the cache state passed in and out as
// arrays. Inputs are hidden row, token, keys, values and position, plus the write offset when
// capacity is fixed. Outputs are normed row, logits and token for each step, then the final keys
// and values, 3 * depth + 2 in total.
std::optional<mlx_sys::MlxClosure> build_compiled_mtp_draft(const MtpWeights& head, const ModelWeights& target,
                                                            const ModelConfig& config, std::size_t depth,
                                                            bool fixed_capacity, float temperature) {
  if (!fastpath::mtp_compiled_head_enabled()) return std::nullopt;
  // The closure keeps plain pointers, so the head, weights and config must outlive every
  // application of it. Their addresses are part of the map key for the same reason.
  const MtpWeights* h = &head;
  const ModelWeights* w = &target;
  const ModelConfig* c = &config;
  const std::uint32_t vocab = static_cast<std::uint32_t>(config.vocab_size);
  mlx_sys::MlxClosure body = mlx_sys::MlxClosure::new_dyn(
      [h, w, c, depth, fixed_capacity, temperature, vocab](const mlx_sys::MlxVectorArray& in) {
        MlxArray hidden = in.get(0), token = in.get(1);
        const MlxArray position = in.get(4);
        MtpKvStep kv = fixed_capacity ? MtpKvStep::threaded_fixed(in.get(2), in.get(3), in.get(5))
                                      : MtpKvStep::threaded(in.get(2), in.get(3));
        std::vector<MlxArray> out;
        out.reserve(3 * depth + 2);
        for (std::size_t i = 0; i < depth; ++i) {
          // Step i runs at the starting position plus i, so a start of 10 gives 10, 11, 12. The
          // position is an input array and not a constant, which lets one compiled graph serve
          // drafts that start anywhere.
          MlxArray pos = i == 0 ? position : ops::add(position, mtp_int32_scalar(static_cast<std::int32_t>(i)));
          MlxArray step = mtp_head_forward_inner(*h, hidden, token, *w, kv, *c, &pos);
          MlxArray normed = fast::rms_norm(step, &h->norm, c->rms_norm_eps);
          MlxArray logits = mtp_post_norm_to_logits(normed, *h, *w, *c);
          MlxArray next = select_token(logits, vocab, temperature);
          out.push_back(normed);
          out.push_back(logits);
          out.push_back(next);
          hidden = std::move(normed);
          token = std::move(next);
        }
        // The closure has no access to the head cache, so the updated buffers must leave as
        // outputs for run_compiled_mtp_draft to store.
        out.push_back(kv.keys);
        out.push_back(kv.values);
        return out;
      });
  auto compiled = body.compile(false);
  if (!compiled.ok()) return std::nullopt;
  return std::move(compiled).value();
}

// Takes the cache's buffers, applies the closure, evaluates the result and only then stores the
// new buffers and length. Each early return gives none, which draft_compiled_or_eager answers with
// the eager loop.
std::optional<MtpDraftOutput> run_compiled_mtp_draft(const MtpWeights& head, const ModelWeights& target,
                                                     const ModelConfig& config, const MlxArray& hidden,
                                                     std::uint32_t last_token, MlxKVCache& head_cache,
                                                     std::size_t depth, float temperature, float log_prob_temperature,
                                                     std::uint32_t vocab, bool want_log_probs) {
  if (depth < 2 || !fastpath::mtp_compiled_head_enabled()) return std::nullopt;
  const std::uint64_t s = head_cache.seq_len(), p = head_cache.position_offset();
  const bool fixed = fastpath::mtp_compiled_head_fixed_kv_enabled();
  std::optional<KvPair> kv;
  if (fixed) {
    // Rules out wrap-around in the `s + 512` capacity request on the next line.
    if (s > std::numeric_limits<std::uint64_t>::max() - 512) return std::nullopt;
    kv = head_cache.prepare_whole_verify_layer_kv(0, s + 512);
  } else {
    kv = head_cache.logical_layer_kv(0);
  }
  if (!kv) return std::nullopt;
  // The closure takes the rotary position and the write offset as int32 inputs. Past the int32
  // range they would wrap to negative values: the head would rotate its queries and keys for the
  // wrong positions and write its keys outside the buffers. Such a cache takes the eager path,
  // whose positions are not narrowed.
  if (s + p > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
  MlxArray token = token_array(last_token);
  MlxArray position = mtp_int32_scalar(static_cast<std::int32_t>(s + p));
  MlxArray offset = mtp_int32_scalar(static_cast<std::int32_t>(s));
  std::vector<const MlxArray*> inputs = {&hidden, &token, &kv->k, &kv->v, &position};
  std::optional<std::vector<MlxArray>> outputs;
  if (fixed) {
    // The key below reads the size of axis 2, which exists only with three or more dimensions.
    if (kv->k.ndim() < 3) return std::nullopt;
    inputs.push_back(&offset);
    // Everything baked into the closure is in the key, so a change in depth, temperature, buffer
    // size or owner selects another entry. The temperature is compared by its bits, which gives
    // the map a strict order even for NaN, at the price of separate entries for 0.0 and -0.0.
    const ClosureKey key{config.config_serial,
                         depth,
                         std::bit_cast<std::uint32_t>(temperature),
                         kv->k.shape()[2],
                         current_thread_key(),
                         &config,
                         &target,
                         &head};
    ClosureMap& map = closure_map();
    // Held across lookup, build and application, so threads take turns here, while the evaluation
    // further down runs after release. Once an exception has marked the map poisoned,
    // fixed-capacity calls take the eager loop.
    base::PoisoningMutexLock lock(map.mu, &map.poisoned);
    if (map.poisoned) return std::nullopt;
    auto it = map.entries.find(key);
    if (it == map.entries.end()) {
      it = map.entries.emplace(key, build_compiled_mtp_draft(head, target, config, depth, true, temperature)).first;
    }
    if (!it->second) return std::nullopt;
    auto applied = it->second->try_apply(inputs);
    if (!applied.ok()) return std::nullopt;
    outputs = std::move(applied).value();
  } else {
    // Without fixed capacity a closure is built for this call alone and never enters the map, so
    // no lock is needed.
    std::optional<mlx_sys::MlxClosure> closure =
        build_compiled_mtp_draft(head, target, config, depth, false, temperature);
    if (!closure) return std::nullopt;
    auto applied = closure->try_apply(inputs);
    if (!applied.ok()) return std::nullopt;
    outputs = std::move(applied).value();
  }
  // The indexing below relies on this count, for example 11 outputs for depth 3. A mismatch means
  // builder and reader disagree on the layout, so it is fatal and does not fall back.
  if (outputs->size() < 3 * depth + 2) {
    ZO_FATAL_TEXT("compiled MTP draft returned " + std::to_string(outputs->size()) + " outputs for depth " +
                  std::to_string(depth));
  }
  LazyDraft lazy;
  for (std::size_t i = 0; i < depth; ++i) {
    // Outputs come in threes, so step 1 has its logits at index 4 and its token at 5. For depth 3,
    // keys follow at 9 and values at 10.
    MlxArray& tok = (*outputs)[3 * i + 2];
    if (want_log_probs) {
      lazy.log_probs.push_back(gpu_draft_log_prob_lazy((*outputs)[3 * i + 1], tok, vocab, log_prob_temperature));
    }
    lazy.tokens.push_back(tok);
  }
  MlxArray& keys = (*outputs)[3 * depth];
  MlxArray& values = (*outputs)[3 * depth + 1];
  std::vector<const MlxArray*> refs;
  for (const MlxArray& a : lazy.tokens) refs.push_back(&a);
  for (const MlxArray& a : lazy.log_probs) refs.push_back(&a);
  // Keys and values join the tokens in one evaluation, so the cache receives finished buffers and
  // not a pending graph that would grow from draft to draft.
  refs.push_back(&keys);
  refs.push_back(&values);
  mlx_sys::eval(refs);
  MtpDraftOutput out = read_draft(lazy, depth);
  // The length counts the `depth` new positions: a cache of 20 becomes 23 after a draft of 3. It
  // must agree with `advanced`, since the gate trims relative to this length.
  head_cache.set_layer_kv_logical(0, keys, values, s + depth);
  return out;
}

}  // namespace zo::model
