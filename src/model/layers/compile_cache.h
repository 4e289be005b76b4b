// Per-layer compiled-closure caches.
//
// A layer graph (a dense feed-forward block, a mixture-of-experts block, ...) can run eagerly
// or as a closure compiled once and applied to the layer's input arrays. Each entry point here
// looks the caller's key up in its cache and applies the compiled closure, or builds, compiles
// and applies it on a miss. It returns the closure's outputs or nothing; nothing means "run the
// same graph eagerly this time" and is never an error, so a cache only changes speed.
//
//   auto out = apply_layer_dense_ffn_decode(config.config_serial, il, {&x, &w, &s, &b},
//                                           [state](const mlx_sys::MlxVectorArray& in) {
//                                             return body(state, in);
//                                           });
//   MlxArray y = out ? std::move((*out)[0]) : eager(x);
//
// Keys hold the caller's salt (a model's configuration serial, mixed with graph tags), the
// layer, the calling thread's number (never reused in a process) and, in the two row-keyed
// caches, the leading-element count (product of the input's dimensions but the last). A
// compiled closure may be applied only on its compiling thread, so every thread builds its
// own. Weights travel as inputs, never as captured constants.
//
// Rules per cache (label = the "path" field of its warnings), each one CompileCacheKind:
//   "dense_ffn_decode"    ZO_MLX_DENSE_FFN_COMPILE (on), shapeless, refreshing
//   "dense_ffn_prefill"   ZO_MLX_DENSE_FFN_COMPILE_PREFILL (on), per shape, refreshing,
//                         leading elements >= the caller's minimum
//   "moe_decode"          ZO_MLX_MOE_LAYER_COMPILE (off), shapeless, one row
// A family's own graphs keep their caches in the family's folder (families/<family>/), each a
// kind of its own applied through apply_compiled.
// A refreshing cache drops a compiled closure after ZO_MLX_COMPILE_CACHE_REFRESH_THRESHOLD
// applies (default 10000). A failed compile or failed first apply is remembered for the key
// (no result from then on); a failed apply of a working closure removes the entry so the next
// call builds again.
//
// Threads: one mutex per cache, held across look-up, apply and build; never two at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "mlx_sys/array.h"
#include "mlx_sys/closure.h"
#include "mlx_sys/stream.h"

namespace zo::model::layers {

using mlx_sys::MlxArray;

// One cache's rules, and the cache itself (created on first use and never destroyed: threads may
// outlive static destruction). A kind is a static object; its address names the cache.
struct CompileCacheKind {
  const char* label = "";       // the "path" field of the cache's warnings
  bool (*enabled)() = nullptr;  // the cache's switch
  bool shapeless = false;
  bool refreshing = false;
  bool row_keyed = false;
  bool quiet_build = false;                     // quiet error capture around building
  bool quiet_first_apply = false;               // ... and around the first apply
  bool reserve_on_miss = false;                 // re-lock and reserve the key (else build under the held lock)
  bool layerless = false;                       // keyed without a layer; the warnings name none
  bool empty_first_apply_fails = false;         // a first apply giving no output array fails
  mutable std::atomic<void*> storage{nullptr};  // the cache (compile_cache.cpp)
};

// The shared blocks' caches.
enum class CompileCache : uint8_t {
  kDenseFfnDecode,
  kDenseFfnPrefill,
  kMoeDecode,
};
const CompileCacheKind& compile_cache_kind(CompileCache cache);
const char* compile_cache_label(CompileCache cache);

// A graph body: inputs by position, outputs in a fixed order. A body fails by throwing (a
// failing wrapper inside it) or by returning an empty array.
using GraphBody = std::function<std::vector<MlxArray>(const mlx_sys::MlxVectorArray&)>;
using Inputs = std::vector<const MlxArray*>;
using Outputs = std::vector<MlxArray>;

// Applies a compiled closure so that no failure inside it escapes: a fatal error, a refused
// thread, a library error or an error recorded in poison mode all give nothing.
std::optional<Outputs> try_apply_with_abort_safety(const mlx_sys::MlxClosure& closure, const Inputs& inputs);

std::optional<Outputs> apply_layer_dense_ffn_decode(uint64_t salt, uint64_t layer, const Inputs& inputs,
                                                    GraphBody body);
// Nothing without touching the cache when leading_elements < min_leading_elements.
std::optional<Outputs> apply_layer_dense_ffn_prefill_min(uint64_t salt, uint64_t layer, int64_t leading_elements,
                                                         int64_t min_leading_elements, const Inputs& inputs,
                                                         GraphBody body);
// `one_row`: the caller's step has one row.
std::optional<Outputs> apply_layer_moe_decode(uint64_t salt, uint64_t layer, bool one_row, const Inputs& inputs,
                                              GraphBody body);

// Looks the key (salt, layer, the calling thread, `leading` elements for a row-keyed kind) up in
// `kind`'s cache and applies its closure, or builds, compiles and applies `body` on a miss, by the
// kind's rules. The caller has checked the kind's switch and its own preconditions.
std::optional<Outputs> apply_compiled(const CompileCacheKind& kind, uint64_t salt, uint64_t layer,
                                      std::optional<int64_t> leading, const Inputs& inputs, GraphBody body);

// Frees every compiled closure and remembered failure of the created caches (a generation
// worker being replaced). Caches never used stay uncreated.
void clear_compile_caches();

// ZO_MLX_COMPILE_CACHE_REFRESH_THRESHOLD: "+"? digits as unsigned 64-bit; unset, invalid or 0
// give 10000. Read once per process by the caches.
uint64_t parse_refresh_threshold(std::optional<std::string_view> raw);
uint64_t compile_cache_refresh_threshold();

struct CompileCacheStats {
  uint64_t entries = 0;   // keys held (working closures and remembered failures)
  uint64_t compiles = 0;  // successful and failed compilations since process start
};
CompileCacheStats compile_cache_stats(const CompileCacheKind& kind);
CompileCacheStats compile_cache_stats(CompileCache cache);

// REQUIRES: tests only. Overrides the refresh threshold (0 restores the switch's value).
void set_compile_cache_refresh_threshold_for_testing(uint64_t threshold);

}  // namespace zo::model::layers
