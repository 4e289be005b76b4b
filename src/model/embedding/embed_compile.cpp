/*
 * Runs embedding forwards through closures that are compiled once per key and then applied again,
 * with the plain forwards as fallback. The entry points choose a path from the model's graph kind,
 * the switches and the request, prepare the padded embeddings outside the closure, and hand key,
 * policy, builder and input to run_cached. That helper looks up, builds, applies and drops entries
 * under one cache's lock and gives nothing on failure. Whatever a closure captures as a constant
 * (selection, targets, masks) must be fixed by its key, or a cached entry would answer for a
 * different request.
 */
#include "model/embedding/embed_compile.h"

#include <cstring>
#include <exception>
#include <functional>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/text.h"
#include "core/manifest/architecture_registry.h"
#include "mlx_sys/error.h"
#include "mlx_sys/ops.h"
#include "mlx_sys/stream.h"
#include "model/fastpath/switches.h"
#include "model/hardware/activation_dtype.h"
#include "model/profile/forward_profile.h"

namespace zo::model::embedding {

namespace ops = mlx_sys::ops;
using mlx_sys::MlxClosure;
using mlx_sys::MlxDtype;
using mlx_sys::MlxVectorArray;

namespace {

constexpr const char* kLogTarget = "zo_mlx::runner";
constexpr const char* kGemmaOnDenseClosure =
    "embeddinggemma must use gemma3 bidirectional embed path, not dense embed closure";

core::EmbeddingGraph graph_of(const ModelConfig& config) { return config.traits().embedding_graph; }

bool embed_profile_on() { return profile_env_enabled(kEmbedProfileSwitch); }

uint64_t thread_key() { return base::current_thread_number(); }

void warn(const char* message, const char* path, const std::string& reason) {
  ZO_WARN(kLogTarget, "{} target=\"vi_vazare_rur\" path=\"{}\" reason={}", message, path, base::debug_quote(reason));
}

// How a cache reports and treats failures.
struct CachePolicy {
  const char* path = nullptr;  // the warnings' path; nullptr: no warnings
  // The caller still gets nothing for that call, but the next call with the same key applies the
  // same closure again instead of rebuilding it.
  bool keep_on_empty = false;  // an application with no output keeps the entry
};

// Looks `key` up (building and compiling on a miss) and applies the closure to `inputs`, all
// under the cache's lock. Nothing when building, compiling or applying failed or gave no output;
// the caller then runs its plain forward (after the lock is released).
template <class Key>
std::optional<MlxArray> run_cached(EmbedClosureCache<Key>& cache, const Key& key, const CachePolicy& policy,
                                   const std::function<base::Result<MlxClosure>()>& build,
                                   const std::vector<const MlxArray*>& inputs) {
  // The lock spans compiling and applying, so threads with other keys in the same cache wait too.
  // The mutex is not recursive: a builder or closure body must not come back to this cache.
  std::lock_guard<std::mutex> lock(cache.mu);
  auto it = cache.entries.find(key);
  if (it == cache.entries.end()) {
    std::string failure;
    std::optional<MlxClosure> compiled;
    try {
      base::Result<MlxClosure> plain = build();
      if (!plain.ok()) {
        failure = plain.error();
      } else {
        base::Result<MlxClosure> c = plain.value().compile(false);
        if (c.ok()) {
          compiled.emplace(std::move(c).value());
        } else {
          failure = c.error();
        }
      }
    } catch (const std::exception& e) {
      failure = e.what();
    }
    // Nothing is stored for a failed build, so the next call with this key tries again.
    if (!compiled) {
      if (policy.path) warn("compiled_closure_build_failed", policy.path, failure);
      return std::nullopt;
    }
    // Evicting before the insert keeps the new entry out of the dropped quarter: 256 entries lose
    // 64, and the insert makes 193. Keys start with the thread number, so entries of the
    // lowest-numbered threads go first.
    embed_compile_cache_evict_if_full(cache.entries);
    it = cache.entries.emplace(key, std::move(*compiled)).first;
  }

  std::optional<std::string> failure;
  std::vector<MlxArray> out;
  (void)mlx_sys::take_last_error();
  // The pending error was taken and discarded just above, so one found after the application
  // belongs to it and not to an earlier call. A result that comes with a recorded error counts as
  // a failure.
  try {
    // MLX traces a compiled function when it is first called, so an error inside the forward body
    // usually appears here and not in the compile step.
    auto applied = it->second.try_apply(inputs);
    if (!applied.ok()) {
      failure = applied.error().text();
    } else if (std::optional<std::string> recorded = mlx_sys::take_last_error()) {
      failure = std::move(*recorded);
    } else {
      out = std::move(applied).value();
    }
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (failure) {
    if (policy.path) warn("compiled_closure_apply_failed", policy.path, *failure);
    // The failed closure is dropped, so the next call with this key builds a new one. The iterator
    // is still valid because the lock has been held since the lookup.
    cache.entries.erase(it);
    return std::nullopt;
  }
  // No output at all is what closure_of_inputs gives when it receives too few arrays.
  if (out.empty() || out.front().is_empty()) {
    if (policy.keep_on_empty) return std::nullopt;
    if (policy.path) warn("compiled_closure_apply_failed", policy.path, "empty_output");
    cache.entries.erase(it);
    return std::nullopt;
  }
  return std::move(out.front());
}

// A closure over `arity` inputs; fewer give no output.
MlxClosure closure_of_inputs(std::size_t arity, std::function<MlxArray(const MlxVectorArray&)> body) {
  return MlxClosure::new_dyn([arity, body = std::move(body)](const MlxVectorArray& in) {
    // The size is checked before the body runs, since the body reads its inputs by index.
    if (in.size() < arity) return std::vector<MlxArray>{};
    return std::vector<MlxArray>{body(in)};
  });
}

MlxClosure closure_of(std::function<MlxArray(const MlxArray&)> body) {
  return closure_of_inputs(1, [body = std::move(body)](const MlxVectorArray& in) { return body(in.get(0)); });
}

MlxArray dense_if(bool dense, const ModelWeights& weights, const MlxArray& x) {
  return dense ? apply_embedding_dense(weights, x) : x;
}

// The activation type the compiled single path converts the embeddings to.
MlxDtype single_input_dtype(const ModelConfig& config) {
  // Float16 is kept only where the family asks for it; any other answer, a wider type included,
  // becomes Bfloat16.
  return hardware::activation_dtype_for_family(config.traits_ignoring_case()) == mlx_sys::MlxDtype::Float16
             ? MlxDtype::Float16
             : MlxDtype::Bfloat16;
}

EmbeddingBatchForward plain_batch(const EmbedModel& m, const TokenRows& seqs, const std::vector<uint32_t>* targets) {
  return forward_for_embedding_batch(*m.config, *m.weights, seqs, targets);
}

EmbedBatchForward plain(const EmbedModel& m, const TokenRows& seqs, const std::vector<uint32_t>* targets) {
  EmbeddingBatchForward f = plain_batch(m, seqs, targets);
  // The false flag tells the caller that the dense pair has not been applied to these hidden
  // states.
  return {std::move(f.lengths), std::move(f.hidden), false};
}

// Keeps the sign, the exponent and the top seven mantissa bits, which rounds toward zero. One
// third, 0x3EAAAAAB as a float, becomes 0x3EAA, or 0.33203125.
uint16_t bf16_truncated(float v) {
  uint32_t bits = 0;
  std::memcpy(&bits, &v, sizeof bits);
  return static_cast<uint16_t>(bits >> 16);
}

// The shape must describe exactly values.size() elements, as the byte buffer is sized from the
// values alone.
MlxArray bf16_array(const std::vector<uint16_t>& values, const std::vector<int32_t>& shape) {
  std::vector<uint8_t> bytes(values.size() * 2);
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return MlxArray::from_owned_bytes(std::move(bytes), shape, MlxDtype::Bfloat16);
}

}  // namespace

std::pair<MlxArray, MlxArray> embedding_mean_pool_masks(const std::vector<uint64_t>& lengths, int32_t padded_len) {
  const int32_t b = static_cast<int32_t>(lengths.size()), t = padded_len;
  std::vector<uint16_t> mask(static_cast<size_t>(b) * t, 0), recip(static_cast<size_t>(b));
  for (int32_t r = 0; r < b; ++r) {
    const uint64_t len = lengths[r];
    // 0x3F80 is the upper half of the float 1.0, and so 1 in bfloat16.
    for (int32_t i = 0; i < t && static_cast<uint64_t>(i) < len; ++i) mask[static_cast<size_t>(r) * t + i] = 0x3F80;
    // An empty row gets 0 instead of infinity: its masked sum is 0, and 0 times infinity would
    // make the pooled row NaN.
    recip[r] = bf16_truncated(len == 0 ? 0.0f : 1.0f / static_cast<float>(len));
  }
  return {bf16_array(mask, {b, t, 1}), bf16_array(recip, {b, 1})};
}

// The null test also guards the callers that read m.caches after asking this.
bool embed_compile_off(const EmbedModel& m) { return m.caches == nullptr || fastpath::embed_no_compile(); }

base::Result<MlxClosure> build_embedding_forward_closure(std::shared_ptr<const ModelConfig> config,
                                                         std::shared_ptr<const ModelWeights> weights,
                                                         std::optional<uint32_t> selection, bool dense) {
  // Returned as an error value, which run_cached treats like any failed build, so the caller runs
  // its plain forward.
  if (graph_of(*config) == core::EmbeddingGraph::Gemma3Encoder) return base::err(std::string(kGemmaOnDenseClosure));
  return closure_of([config, weights, selection, dense](const MlxArray& x) {
    const MlxArray h = forward_for_embedding_body(*config, *weights, x, selection.has_value(), selection.value_or(0));
    return dense_if(dense, *weights, h);
  });
}

MlxClosure build_embedding_batch_forward_closure(std::shared_ptr<const ModelConfig> config,
                                                 std::shared_ptr<const ModelWeights> weights,
                                                 std::vector<uint32_t> targets, bool dense) {
  return closure_of([config, weights, targets = std::move(targets), dense](const MlxArray& x) {
    // The pointer refers to the closure's own copy of the targets, which lives as long as the
    // cached closure, and not to the vector of the call that built it.
    const MlxArray h = forward_for_embedding_batch_body(*config, *weights, x, &targets, nullptr);
    return dense_if(dense, *weights, h);
  });
}

MlxClosure build_embedding_mean_pool_forward_closure(std::shared_ptr<const ModelConfig> config,
                                                     std::shared_ptr<const ModelWeights> weights) {
  return closure_of([config, weights](const MlxArray& x) {
    return forward_for_embedding_batch_body(*config, *weights, x, nullptr, nullptr);
  });
}

MlxClosure build_embedding_gemma3_batch_forward_closure(std::shared_ptr<const ModelConfig> config,
                                                        std::shared_ptr<const ModelWeights> weights,
                                                        MlxArray padding_mask) {
  return closure_of([config, weights, mask = std::move(padding_mask)](const MlxArray& x) {
    // The mask is a constant of the closure, not an input, so the closure fits only batches with
    // the same row lengths.
    return ops::astype(forward_for_embedding_gemma3_batch_body(*config, *weights, x, &mask), MlxDtype::Float32);
  });
}

MlxClosure build_embedding_gemma3_pooled_batch_forward_closure(std::shared_ptr<const ModelConfig> config,
                                                               std::shared_ptr<const ModelWeights> weights,
                                                               MlxArray padding_mask, MlxArray token_mask,
                                                               MlxArray reciprocal_lengths) {
  return closure_of([config, weights, mask = std::move(padding_mask), token_mask = std::move(token_mask),
                     recip = std::move(reciprocal_lengths)](const MlxArray& x) {
    const MlxArray h = forward_for_embedding_gemma3_batch_body(*config, *weights, x, &mask);
    // The [B, T, 1] mask zeroes the padded positions, the sum drops the token axis to give [B, H],
    // and the [B, 1] reciprocals turn sums into means. A row of two tokens gives (h0 + h1) * 0.5,
    // however far it was padded.
    const MlxArray pooled = ops::multiply(ops::sum_axis(ops::multiply(h, token_mask), 1, false), recip);
    return ops::astype(apply_embedding_dense(*weights, pooled), MlxDtype::Float32);
  });
}

EmbedForward embedding_forward(const EmbedModel& m, std::span<const uint32_t> tokens,
                               std::optional<uint32_t> selection) {
  const ModelConfig& config = *m.config;
  const TokenRows one{std::vector<uint32_t>(tokens.begin(), tokens.end())};
  if (graph_of(config) == core::EmbeddingGraph::Gemma3Encoder) {
    if (embed_compile_off(m)) return {plain_batch(m, one, nullptr).hidden, false};
    // This path pads through the bucket list, so the result can have more positions than tokens:
    // with the built-in list, 20 tokens give T = 24.
    return {embedding_gemma_batch_compiled_forward(m, one).hidden, false};
  }
  // Starts again from the token ids; the embeddings prepared for the closure are not reused.
  auto fallback = [&] {
    return EmbedForward{forward_for_embedding(config, *m.weights, tokens, selection.has_value(), selection.value_or(0)),
                        false};
  };
  // A profiled body evaluates its stages while it is traced; the compiled closure then runs the
  // body again on every call (its graph depends on values), so the stage timings are still taken.
  if (embed_compile_off(m)) return fallback();

  // The token lookup, type conversion and scale stay outside the closure, so that one closure
  // serves every sequence of this length and selection.
  const uint64_t n = tokens.size();
  // The padded length is exactly n, so the single row has no padding.
  const MlxArray input = build_embedding_batch_hidden(config, *m.weights, one, 1, n, single_input_dtype(config));
  if (graph_of(config) == core::EmbeddingGraph::BidirectionalDecoder) {
    // The body's full-length mask comes from the per-thread mask cache; building it here keeps
    // its evaluation out of the traced graph (a graph that evaluates is never recorded).
    (void)build_bidirectional_padding_mask(1, n, {n}, input.dtype());
  }
  // The projection goes into the closure only for a selected position; without a selection the
  // result is every position, unprojected. The flag is in the key because the two closures differ
  // in their output.
  const bool dense = selection.has_value() && m.weights->embedding_dense_0.has_value();
  const EmbedSingleKey key{thread_key(), n, selection, dense};
  std::optional<MlxArray> out =
      run_cached(m.caches->single, key, {"embed_single", false},
                 [&] { return build_embedding_forward_closure(m.config, m.weights, selection, dense); }, {&input});
  if (!out) return fallback();
  return {std::move(*out), dense};
}

EmbedBatchForward embedding_batch_forward(const EmbedModel& m, const TokenRows& seqs,
                                          const std::vector<uint32_t>* targets) {
  const core::EmbeddingGraph graph = graph_of(*m.config);
  const bool off = embed_compile_off(m), profiling = embed_profile_on();
  if (graph == core::EmbeddingGraph::Gemma3Encoder && !profiling && !off) {
    EmbeddingBatchForward f = embedding_gemma_batch_compiled_forward(m, seqs);
    return {std::move(f.lengths), std::move(f.hidden), false};
  }
  // Only the plain decoder graph is compiled below. The bidirectional decoder goes through the
  // plain forward here, as does the Gemma encoder when profiling or when closures are off.
  if (graph != core::EmbeddingGraph::Decoder || profiling || off) return plain(m, seqs, targets);

  PaddedEmbeddingBatch in = build_embedding_batch_hidden_pub(*m.config, *m.weights, seqs, seqs.size());
  const uint64_t b = in.batch, t = in.padded_len;
  if (targets) {
    const bool dense = m.weights->embedding_dense_0.has_value();
    // Rows are padded at the end, so a target index counted in the unpadded row points to the same
    // token in the padded one. The closure holds the targets as constants, so batches of equal
    // shape but different targets need separate entries.
    const EmbedBatchKey key{thread_key(), b, t, *targets, dense};
    std::optional<MlxArray> out =
        run_cached(m.caches->batch, key, {"embed_batch", false},
                   [&]() -> base::Result<MlxClosure> {
                     return build_embedding_batch_forward_closure(m.config, m.weights, *targets, dense);
                   },
                   {&in.hidden});
    if (!out) return plain(m, seqs, targets);
    return {std::move(in.lengths), std::move(*out), dense};
  }
  // The product counts padded positions. At a threshold of 512, 4 rows of 64 (256) run plain and 8
  // rows of 64 (512) are compiled.
  if (b * t < fastpath::embed_mean_compile_threshold()) return plain(m, seqs, nullptr);
  const EmbedMeanPoolKey key{thread_key(), b, t};
  std::optional<MlxArray> out = run_cached(
      m.caches->mean_pool, key, {"embed_mean_pool", true},
      [&]() -> base::Result<MlxClosure> { return build_embedding_mean_pool_forward_closure(m.config, m.weights); },
      {&in.hidden});
  if (!out) return plain(m, seqs, nullptr);
  return {std::move(in.lengths), std::move(*out), false};
}

// REQUIRES m.caches to be set: it is read here without a test, and both callers check
// embed_compile_off first.
EmbeddingBatchForward embedding_gemma_batch_compiled_forward(const EmbedModel& m, const TokenRows& seqs) {
  PaddedEmbeddingBatch in = build_embedding_batch_hidden_pub(*m.config, *m.weights, seqs, seqs.size());
  MlxArray mask = build_bidirectional_padding_mask(in.batch, in.padded_len, in.lengths, in.hidden.dtype());
  // The lengths are needed beside B and T: rows of {5, 8} and {7, 8} can share the shape 2 x 8 but
  // need different masks.
  const EmbedGemmaKey key{thread_key(), EmbedGemmaBatchCompileKind::Hidden, in.batch, in.padded_len, in.lengths};
  std::optional<MlxArray> out =
      run_cached(m.caches->gemma, key, {nullptr, false},
                 [&]() -> base::Result<MlxClosure> {
                   // Moving the mask out is sound because run_cached calls the builder at most
                   // once per call, and nothing reads the mask afterwards.
                   return build_embedding_gemma3_batch_forward_closure(m.config, m.weights, std::move(mask));
                 },
                 {&in.hidden});
  if (!out) return plain_batch(m, seqs, nullptr);
  return {std::move(*out), std::move(in.lengths)};
}

std::optional<MlxArray> embedding_gemma_pooled_batch_forward(const EmbedModel& m, const TokenRows& seqs) {
  if (m.caches == nullptr) return std::nullopt;
  PaddedEmbeddingBatch in = build_embedding_batch_hidden_pub(*m.config, *m.weights, seqs, seqs.size());
  // Both kinds share one cache, so the kind keeps a pooled [B, H'] closure from being applied
  // where per-position states are expected.
  const EmbedGemmaKey key{thread_key(), EmbedGemmaBatchCompileKind::Pooled, in.batch, in.padded_len, in.lengths};
  // On a miss the masks are built and evaluated once; the closure then holds them.
  return run_cached(
      m.caches->gemma, key, {nullptr, true},
      [&]() -> base::Result<MlxClosure> {
        MlxArray mask = build_bidirectional_padding_mask(in.batch, in.padded_len, in.lengths, in.hidden.dtype());
        auto [token_mask, recip] = embedding_mean_pool_masks(in.lengths, static_cast<int32_t>(in.padded_len));
        // MLX arrays are lazy; evaluated first, the masks enter the closure as finished data and
        // not as pending work.
        mlx_sys::eval({&mask, &token_mask, &recip});
        return build_embedding_gemma3_pooled_batch_forward_closure(m.config, m.weights, std::move(mask),
                                                                   std::move(token_mask), std::move(recip));
      },
      {&in.hidden});
}

}  // namespace zo::model::embedding
