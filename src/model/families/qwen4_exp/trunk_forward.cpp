// The Deraz Ariz trunk's entry points: the checks of a chunk and of prepared rows, the forward
// over prepared rows layer by layer (through the blocks of the trunk's other files), the verifier
// policy rows, the head's cache advance, the last logits and the forward with a request's cache.
#include "model/families/qwen4_exp/trunk_forward.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <span>

#include "base/text.h"
#include "mlx_sys/fast.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "mlx_sys/zo_shim.h"
#include "model/expert_stream/expert_stack_pager.h"
#include "model/expert_stream/selected_expert_rows.h"
#include "model/families/qwen4_exp/builders.h"
#include "model/families/qwen4_exp/internal.h"
#include "model/families/qwen4_exp/qsa_select.h"
#include "model/families/qwen4_exp/trunk_internal.h"
#include "model/fastpath/switches.h"
#include "model/forward/forward_error.h"
#include "model/kv/kv_cache.h"
#include "model/layers/embedding.h"
#include "model/layers/moe_experts.h"
#include "model/layers/moe_router.h"
#include "model/layers/projection.h"

namespace zo::model {

namespace {

// Runs a chunk of tokens through the trunk's layers and moves the request's recurrent state
// forward. Tokens are checked, embedded and copied across the residual streams; each layer then
// adds an optional per-layer embedding, a mixer branch and an expert branch before a final
// collapse yields the hidden rows and logits. The inner functions return errors and hand new state
// back in their result, while the entry that works on a request's cache stops the process on any
// mismatch. That entry also stores the states to which the cache can later be trimmed.
std::string memory_text() {
  auto reading = [](int (*fn)(size_t*)) {
    size_t v = 0;
    return fn(&v) == 0 ? "Some(" + std::to_string(v) + ")" : std::string("None");
  };
  return "active=" + reading(mlx_get_active_memory) + ", cache=" + reading(mlx_get_cache_memory) +
         ", peak=" + reading(mlx_get_peak_memory);
}

// The state belongs to this model, the chunk fits the context, and every token is in the
// vocabulary: the new position and the vocabulary size.
Qwen4ExpResult<std::pair<uint64_t, int32_t>> check_chunk(const Qwen4ExpWeights& w, std::span<const uint32_t> tokens,
                                                         const Qwen4ExpState& state, uint64_t binding_id) {
  // Equal layer counts are part of the contract: later code indexes the state's layers with the
  // weights' layer index.
  if (state.binding_id != binding_id || state.layers.size() != w.layers.size()) {
    return fail("qwen4_exp request state belongs to a different model");
  }
  uint64_t next = 0;
  // The overflow test comes first because a wrapped 64-bit sum would be small and pass the limit.
  // The limit exists because positions and lengths end up in 32-bit tensor dimensions.
  if (__builtin_add_overflow(state.position, static_cast<uint64_t>(tokens.size()), &next) ||
      next > static_cast<uint64_t>(kI32Max)) {
    return fail("qwen4_exp context length exceeds tensor dimensions");
  }
  // The embedding's row count is the vocabulary size, and the logits are later reshaped to the
  // same number, so the head must produce as many columns.
  const auto vocab = static_cast<int32_t>(w.embedding.weight.shape()[0]);
  bool ids_ok = !tokens.empty();
  for (uint32_t t : tokens) ids_ok = ids_ok && t < static_cast<uint32_t>(vocab);
  if (!ids_ok) return fail("qwen4_exp requires nonempty in-vocabulary token IDs");
  return std::make_pair(next, vocab);
}

Qwen4ExpResult<std::pair<uint64_t, int32_t>> validate_prepared_input(const Qwen4ExpWeights& w,
                                                                     std::span<const uint32_t> tokens,
                                                                     const MlxArray& prepared,
                                                                     const Qwen4ExpState& state, uint64_t binding_id) {
  ZO_TRY(auto checked, check_chunk(w, tokens, state, binding_id));
  // Prepared rows are already spread over the streams, so the last axis is the full stream width
  // and the batch is fixed at 1.
  const std::vector<int32_t> want{1, static_cast<int32_t>(tokens.size()), w.stream_geometry.width};
  if (prepared.shape() != want || !is_kernel_float(prepared.dtype())) {
    return fail("qwen4_exp prepared stream has invalid shape or dtype");
  }
  return checked;
}

}  // namespace

uint64_t qwen4_exp_next_binding_id() {
  // The function-local atomic hands out 1, 2, 3 and so on, and concurrent callers get different
  // values. State is matched to its model by this number alone.
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1);
}

Qwen4ExpResult<Qwen4ExpOutput> forward_prepared_rows(const Qwen4ExpWeights& w, std::span<const uint32_t> tokens,
                                                     const MlxArray& prepared, const Qwen4ExpState& state,
                                                     uint64_t binding_id, bool batch_invariant, uint16_t policy) {
  ZO_TRY(auto validated, validate_prepared_input(w, tokens, prepared, state, binding_id));
  const auto [next_position, vocab] = validated;
  // The 16-bit policy packs two bytes: the low one switches the verifier policy on when non-zero,
  // the high one is the logits mode. A value of 0x0201 means verifier on and mode 2.
  const bool verifier_policy = (policy & 0xFF) != 0;
  const auto logits_mode = static_cast<uint8_t>(policy >> 8);
  // Layers update this copy. The caller sees new state only in the returned output, so an error
  // halfway through leaves its own layer list in place.
  std::vector<Qwen4ExpLayerState> layers = state.layers;
  MlxArray streams = prepared;
  const auto n = static_cast<int32_t>(tokens.size());
  for (size_t i = 0; i < w.layers.size(); ++i) {
    const Qwen4ExpLayerWeights& lw = w.layers[i];
    Qwen4ExpLayerState& ls = layers[i];
    // Weights and state must agree on having a per-layer embedding, because both optionals are
    // dereferenced below after testing only the weights.
    if (lw.ple.has_value() != ls.ple.has_value())
      return fail("qwen4_exp layer " + std::to_string(i) + " PLE state mismatch");
    if (lw.ple) {
      ZO_TRY(streams, ple_step(*lw.ple, *ls.ple, tokens, streams, batch_invariant));
    }
    // The tap's invariance argument is given the verifier policy, not batch_invariant, both here
    // and for the expert tap below.
    ZO_TRY(Qwen4ExpResidualRead mixer_read, tap_read(lw.attn_hc, streams, verifier_policy));
    const bool attention = std::holds_alternative<Qwen4ExpAttention>(lw.mixer);
    // The same variant must be active in weights and state; otherwise the std::get calls below
    // would throw.
    if (attention != std::holds_alternative<Qwen4ExpAttentionCache>(ls.mixer)) {
      return fail("qwen4_exp layer " + std::to_string(i) + " attention state mismatch");
    }
    MlxArray branch;
    if (attention) {
      auto& layer_cache = std::get<Qwen4ExpAttentionCache>(ls.mixer);
      // Every layer gets the position from before the chunk. It stays fixed through the loop and
      // is advanced only in the output.
      auto out = std::get<Qwen4ExpAttention>(lw.mixer).forward_with_verifier_policy(
          mixer_read.branch, layer_cache, state.position, batch_invariant, verifier_policy);
      if (!out.ok()) {
        return fail("qwen4_exp layer " + std::to_string(i) + " at position " + std::to_string(state.position) +
                    " with " + std::to_string(n) + " tokens: " + out.error() +
                    "; MLX memory bytes at failure: " + memory_text());
      }
      // Attention returns its new cache beside the output, so it has to be stored back; otherwise
      // the next chunk would miss these tokens.
      layer_cache = std::move(out->cache);
      branch = std::move(out->output);
    } else {
      ZO_TRY(branch, gdn_mixer(std::get<Qwen4ExpGdn>(lw.mixer), mixer_read.branch, std::get<Qwen4ExpGdnState>(ls.mixer),
                               batch_invariant, verifier_policy));
    }
    // The branch is added to the streams the tap read, so the expert tap below already sees the
    // mixer's contribution. Swapping the two would change the result.
    ZO_TRY(streams, tap_write(mixer_read, branch));
    ZO_TRY(Qwen4ExpResidualRead moe_read, tap_read(lw.mlp_hc, streams, verifier_policy));
    ZO_TRY(MlxArray moe_out, lw.moe.forward_with_verifier_policy(moe_read.branch, batch_invariant, verifier_policy));
    ZO_TRY(streams, tap_write(moe_read, moe_out));
  }
  const Qwen4ExpGatedResidual& fin = w.hc_mixer;
  // The final tap only reads. One with a write projection is a branch tap, which tap_read handles.
  if (fin.write_inject) return fail("qwen4_exp branch residual does not support final collapse");
  ZO_TRY(MlxArray normed, qwen4_exp_grouped_rms_norm(streams, fin.streams, fin.hidden, fin.width, fin.norm, fin.eps));
  // The batch of 1 and the n positions are known from the input check, so they are passed as plain
  // numbers.
  const MlxArray hidden = read_mix(fin, streams.dtype(), normed, 1, n, verifier_policy);
  Qwen4ExpOutput out;
  out.streams = streams;
  out.hidden = hidden;
  const bool head = logits_mode == kQwen4ExpLogitsAll || logits_mode == kQwen4ExpLogitsLast;
  if (logits_mode == kQwen4ExpLogitsAll) {
    out.logits = ops::reshape(to_f32(project(hidden, w.lm_head, batch_invariant)), {n, vocab});
  } else if (logits_mode == kQwen4ExpLogitsLast) {
    // Only the last position is projected, which saves the head's work for the other rows of a
    // long prefill. The result still has a row axis: [1, vocab].
    const MlxArray last = slice_along(hidden, 1, n - 1, n);
    out.logits = ops::reshape(to_f32(project(last, w.lm_head, batch_invariant)), {1, vocab});
  } else {
    // In any other mode the field holds a scalar zero with no vocabulary axis. It is left out of
    // the evaluation, and callers must not read rows from it.
    out.logits = MlxArray::from_f32(0.0f);
  }
  // This state serves to list the layers' arrays for evaluation. The pointers refer into it, so
  // the layers are moved out only after try_eval.
  Qwen4ExpState probe;
  probe.layers = std::move(layers);
  std::vector<const MlxArray*> eval = probe.arrays();
  eval.push_back(&out.streams);
  eval.push_back(&out.hidden);
  if (head) eval.push_back(&out.logits);
  // Evaluating the caches with the outputs matters because MLX is lazy: a cache left unevaluated
  // would drag this chunk's graph into the next one, and its failure would appear there.
  if (auto st = mlx_sys::try_eval(eval); !st.ok()) return fail("qwen4_exp evaluation failed: " + st.error());
  out.layers = std::move(probe.layers);
  out.binding_id = binding_id;
  out.position = next_position;
  return out;
}

Qwen4ExpResult<Qwen4ExpOutput> forward_with_verifier_policy_rows(const Qwen4ExpWeights& w,
                                                                 std::span<const uint32_t> tokens,
                                                                 const Qwen4ExpState& state, uint64_t binding_id,
                                                                 uint8_t verifier_policy, uint8_t logits_mode) {
  // The check runs before the embedding lookup so that an ID outside the vocabulary never indexes
  // the table. forward_prepared_rows repeats it for callers that bring their own rows.
  ZO_RETURN_IF_ERROR(check_chunk(w, tokens, state, binding_id));
  const int32_t h = w.stream_geometry.hidden, s = w.stream_geometry.streams;
  const MlxArray embedded = forward::embed_tokens_arr(forward::token_ids_array(tokens), w.embedding, h);
  const std::vector<int32_t> es = embedded.shape();
  if (es.size() != 3 || es[2] != h) {
    return fail(shape_error("embedding", embedded, "[batch, seq, " + std::to_string(h) + "]"));
  }
  if (!is_kernel_float(embedded.dtype())) return fail(dtype_error("embedding", embedded.dtype()));
  const auto n = static_cast<int32_t>(tokens.size());
  MlxArray prepared = embedded;
  if (s != 1) {
    // Every stream starts as the same embedding. With h = 2 and s = 3 a token [a, b] becomes [a,
    // b, a, b, a, b]; with one stream the embedding already has this shape.
    prepared = ops::reshape(ops::broadcast_to(ops::reshape(embedded, {1, n, 1, h}), {1, n, s, h}), {1, n, s * h});
  }
  // Packs the two bytes as forward_prepared_rows unpacks them: mode 1 with policy 0 gives 256.
  // Batch invariance is off on this path.
  return forward_prepared_rows(w, tokens, prepared, state, binding_id, false,
                               static_cast<uint16_t>((logits_mode << 8) | verifier_policy));
}

Qwen4ExpResult<MlxArray> qwen4_exp_attention_forward(const Qwen4ExpAttention& layer, const MlxArray& x,
                                                     Qwen4ExpAttentionCache& cache, uint64_t offset,
                                                     bool batch_invariant, bool verifier_policy) {
  ZO_TRY(Qwen4ExpAttentionOutput out,
         layer.forward_with_verifier_policy(x, cache, offset, batch_invariant, verifier_policy));
  // Reached only when the forward succeeded, so a failed call does not overwrite the caller's
  // cache.
  cache = std::move(out.cache);
  return std::move(out.output);
}

Qwen4ExpResult<Qwen4ExpState> qwen4_exp_head_advance_cache(const Qwen4ExpWeights& head,
                                                           std::span<const uint32_t> tokens, const MlxArray& prepared,
                                                           const Qwen4ExpState& state, uint64_t binding_id) {
  ZO_TRY(auto validated, validate_prepared_input(head, tokens, prepared, state, binding_id));
  // The input check has already matched the two layer counts, so this test also guarantees that
  // state.layers[0] exists.
  if (head.layers.size() != 1) return fail("qwen4_exp cache-only advance requires exactly one QSA layer");
  const Qwen4ExpLayerWeights& lw = head.layers[0];
  const auto* attention = std::get_if<Qwen4ExpAttention>(&lw.mixer);
  if (attention == nullptr) return fail("qwen4_exp cache-only advance requires QSA attention");
  // The embedding step would have to run before the tap and advance its own history, which this
  // shortcut does not do, so either side having one is refused.
  if (lw.ple || state.layers[0].ple) return fail("qwen4_exp cache-only advance does not support PLE");
  if (!std::holds_alternative<Qwen4ExpAttentionCache>(state.layers[0].mixer)) {
    return fail("qwen4_exp cache-only QSA state mismatch");
  }
  // Uses the strict setting throughout: the tap and the attention below are both run with their
  // flags set to true.
  ZO_TRY(Qwen4ExpResidualRead read, tap_read(lw.attn_hc, prepared, true));
  Qwen4ExpState next;
  next.layers = state.layers;
  next.binding_id = state.binding_id;
  next.position = validated.first;
  // Only the caches the attention returns are kept: its output, the experts, the collapse and
  // the head's logits do not change them.
  auto& head_cache = std::get<Qwen4ExpAttentionCache>(next.layers[0].mixer);
  ZO_TRY(Qwen4ExpAttentionOutput out,
         attention->forward_with_verifier_policy(read.branch, head_cache, state.position, true, true));
  head_cache = std::move(out.cache);
  // Only the state's arrays are evaluated, so the attention output is computed only as far as the
  // caches depend on it.
  if (auto st = mlx_sys::try_eval(next.arrays()); !st.ok()) {
    return fail("qwen4_exp cache-only evaluation failed: " + st.error());
  }
  return next;
}

MlxArray qwen4_exp_last_logits(int32_t vocab, const MlxArray& logits) {
  // Needs a [rows, vocab] array with at least one row. Five rows select row 4; logits made in
  // last-only mode have one row, and row 0 is taken.
  const int32_t rows = logits.shape()[0];
  return ops::reshape(ops::slice(logits, {rows - 1, 0}, {rows, vocab}, {1, 1}), {vocab});
}

namespace {

[[noreturn]] void fatal_unequal(const char* message, uint64_t left, uint64_t right, base::CallerSite where = {}) {
  base::fatal_text_at(
      std::string(message) + " (left: " + std::to_string(left) + ", right: " + std::to_string(right) + ")", where);
}

}  // namespace

Qwen4ExpOutput qwen4_exp_forward_with_cache_rows(uint64_t binding_id, const Qwen4ExpWeights* weights,
                                                 std::span<const uint32_t> tokens, MlxKVCache& cache,
                                                 uint64_t token_offset, bool canonical_verification,
                                                 uint8_t logits_mode, MlxArray* out_slot) {
  if (weights == nullptr) ZO_FATAL_TEXT("Deraz Ariz requires dedicated weights");
  // The caller's offset and the cache must name the same boundary. The recurrent state is compared
  // with the same number further down, so all three agree before any token runs.
  if (token_offset != cache.seq_len()) {
    fatal_unequal("Deraz Ariz token offset must match request cache", token_offset, cache.seq_len());
  }
  // The trunk's recurrent state needs every earlier position, and it has no media positions:
  // a cache that starts past position 0 or carries a media position shift cannot be continued.
  if (cache.position_offset() != 0) {
    fatal_unequal("Deraz Ariz requires its complete recurrent prefix", cache.position_offset(), 0);
  }
  if (cache.mrope_position_delta() != 0) {
    ZO_FATAL_TEXT("Deraz Ariz media positions are not supported by the text trunk (left: " +
                  std::to_string(cache.mrope_position_delta()) + ", right: 0)");
  }
  Qwen4ExpState start;
  // A state restored from a stored prefix was checked and bound to this model by the restore;
  // one bound to another model is refused by the trunk.
  if (const std::shared_ptr<const Qwen4ExpState>& held = qwen4_exp_state(cache)) {
    // A copy, so the held state stays unchanged while this chunk runs and can still serve as a
    // trim target.
    start = *held;
  } else {
    // Fresh state is right only at position 0. Starting empty after a cached prefix would silently
    // drop the earlier tokens from the recurrent state.
    if (token_offset != 0) {
      fatal_unequal("Deraz Ariz requires restored recurrent state for a cached prefix", token_offset, 0);
    }
    start = Qwen4ExpState::create(weights->layers, binding_id);
  }
  if (start.position != token_offset) {
    fatal_unequal("Deraz Ariz recurrent state must match the cache boundary", start.position, token_offset);
  }
  Qwen4ExpOutput out;
  // The states the cache can be trimmed back to: the start, and after each token but the last
  // of a token-by-token verification (exactly the states of decoding those tokens one by one).
  // The recurrent state cannot be recomputed from the attention buffers, so without them the
  // trims the runner makes (a decode step taken back, a verified window cut to its accepted
  // prefix) would be refused and stop the request, or feed a token through the state twice and
  // leave it a position ahead of the cache (MlxKVCache::trim_to).
  std::vector<Qwen4ExpState> passed{start};
  // A window of 4 tokens from position p leaves four trim states, p to p + 3, with the final state
  // at p + 4. A single token needs no loop, as its start is already in the list.
  if (canonical_verification && tokens.size() > 1) {
    Qwen4ExpState running = start;
    std::vector<MlxArray> streams, hidden, logits;
    // Iterates by reference because the address of t is used twice: for the one-token span and for
    // recognising the last element.
    for (const uint32_t& t : tokens) {
      // All logits are requested whatever logits_mode says; that parameter takes effect only in
      // the single-pass branch.
      auto step = forward_with_verifier_policy_rows(*weights, std::span<const uint32_t>(&t, 1), running, binding_id, 0,
                                                    kQwen4ExpLogitsAll);
      if (!step.ok()) ZO_FATAL_TEXT("Deraz Ariz verification failed: " + step.error());
      // The layers are copied here because the step's own are moved into out at the end of the
      // loop body.
      running.layers = step->layers;
      running.position = step->position;
      if (&t != &tokens.back()) {
        // Its caches are views of the final state's, made below; this copy need not hold them.
        passed.push_back(running);
        for (Qwen4ExpLayerState& l : passed.back().layers) {
          if (auto* a = std::get_if<Qwen4ExpAttentionCache>(&l.mixer)) *a = Qwen4ExpAttentionCache{};
        }
      }
      streams.push_back(step->streams);
      hidden.push_back(step->hidden);
      logits.push_back(step->logits);
      // Each turn overwrites these two fields, so after the loop they describe the state behind
      // the last token.
      out.layers = std::move(step->layers);
      out.position = step->position;
    }
    auto join = [](const std::vector<MlxArray>& parts, int32_t axis) {
      std::vector<const MlxArray*> p;
      for (const MlxArray& a : parts) p.push_back(&a);
      return ops::concatenate(p, axis);
    };
    out.binding_id = binding_id;
    // Streams and hidden rows are [1, 1, width] per token and are joined along the sequence axis.
    // Logits have no batch axis, being [1, vocab] per token, so they are joined along axis 0.
    out.streams = join(streams, 1);
    out.hidden = join(hidden, 1);
    out.logits = join(logits, 0);
  } else {
    auto result = forward_with_verifier_policy_rows(*weights, tokens, start, binding_id, 0, logits_mode);
    if (!result.ok()) ZO_FATAL_TEXT("Deraz Ariz forward failed: " + result.error());
    out = std::move(*result);
  }
  auto next = std::make_shared<Qwen4ExpState>();
  // Copied, not moved, because out is still returned to the caller with its layers.
  next->layers = out.layers;
  next->binding_id = binding_id;
  next->position = out.position;
  std::vector<std::shared_ptr<const Qwen4ExpState>> rollback;
  rollback.reserve(passed.size());
  for (const Qwen4ExpState& p : passed)
    rollback.push_back(std::make_shared<Qwen4ExpState>(p.with_caches_viewing(*next)));
  set_qwen4_exp_state(cache, std::move(next), std::move(rollback));
  // Only a one-token step fills the slot, and what it gets is the full stream rows, not the
  // collapsed hidden row.
  if (tokens.size() == 1 && out_slot != nullptr) *out_slot = out.streams;
  return out;
}

}  // namespace zo::model
