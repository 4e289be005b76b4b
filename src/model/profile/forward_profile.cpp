// The process-wide profile records, each one value of profile_record.h.
#include "model/profile/forward_profile.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>

#include "base/check.h"
#include "base/env.h"
#include "base/mutex.h"
#include "mlx_sys/stream.h"
#include "model/profile/profile_record.h"

namespace zo::model {

// The position is the stage index used for `stages` in the decode and prefill records, and
// prefill_profile_dump_text pairs names with values by it. Reordering the names without the stage
// constants would mislabel the timings.
const std::array<std::string_view, kForwardProfileStageCount> kForwardProfileStageNames = {
    "per_layer_input_wall_us",
    "pre_sdpa_wall_us",
    "pre_sdpa_qkv_proj_wall_us",
    "pre_sdpa_qk_norm_wall_us",
    "pre_sdpa_rope_kv_wall_us",
    "sdpa_wall_us",
    "post_attn_wall_us",
    "post_attn_ffn_wall_us",
    "post_attn_ffn_gate_up_wall_us",
    "post_attn_ffn_activation_wall_us",
    "post_attn_ffn_down_wall_us",
    "post_attn_output_proj_wall_us",
    "post_attn_residual_norm_wall_us",
    "post_attn_residual_gate_wall_us",
    "lm_head_wall_us",
    "moe_router_wall_us",
    "moe_expert_gate_up_wall_us",
    "moe_expert_activation_wall_us",
    "moe_expert_down_wall_us",
    "moe_expert_weighted_sum_wall_us",
    "moe_shared_expert_wall_us",
};

namespace {

// Dense FFN and fused-router records share a snapshot type; distinct tags keep them apart.
struct DenseFfnTag {
  DenseFfnFastpathSnapshot v;
};
struct RouterTag {
  MoeRouterFusedSnapshot v;
};

// T alone selects the record, so callers name it explicitly while the closure's type is deduced.
template <class T, class F>
void update(F&& f) {
  update_profile_record<T>(std::forward<F>(f));
}

template <class T>
T take() {
  return take_profile_record<T>();
}

// Takes a 64-bit amount so that callers can pass layer counts, token counts and times without
// narrowing them first.
void add(std::uint32_t& field, std::uint64_t v) { add_profile_field(field, v); }

std::uint32_t time_stage(ProfileClock::time_point start, const std::vector<const mlx_sys::MlxArray*>& arrays) {
  return eval_profile_stage(start, arrays);
}

}  // namespace

// MLX builds its graph lazily, so without the eval the clock would cover little more than graph
// construction. `start` has to be taken before the stage's operations are built. Each timed stage
// forces an evaluation of its own, so a profiled run is not scheduled like an unprofiled one.
std::uint32_t eval_profile_stage(ProfileClock::time_point start, const std::vector<const mlx_sys::MlxArray*>& arrays) {
  mlx_sys::eval(arrays);
  return elapsed_micros(start, ProfileClock::now());
}

// Clamping b first keeps the 64-bit sum from wrapping. For a = 4294967290 and b = 10 the sum is
// 4294967300, and the result is 4294967295.
std::uint32_t saturating_add_u32(std::uint32_t a, std::uint64_t b) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  std::uint64_t s = static_cast<std::uint64_t>(a) + std::min(b, kMax);
  return static_cast<std::uint32_t>(std::min(s, kMax));
}

// A `now` before `start` gives 0; cast to unsigned, the negative count would otherwise saturate to
// the maximum. Intervals longer than about 71 minutes stay at the 32-bit maximum.
std::uint32_t elapsed_micros(ProfileClock::time_point start, ProfileClock::time_point now) {
  if (now < start) return 0;
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
  return saturating_add_u32(0, static_cast<std::uint64_t>(us));
}

bool profile_env_enabled(std::string_view name) { return base::env_flag(name); }

// Does not look at the decode switch: whoever calls it decides whether profiling is on. The stage
// is checked before it indexes the array.
void record_decode_profile_stage(std::size_t stage, std::uint64_t micros) {
  ZO_CHECK(stage < kForwardProfileStageCount);
  update<DecodeProfileSnapshot>([&](DecodeProfileSnapshot& r) {
    r.enabled = 1;
    add(r.stages[stage], micros);
  });
}

void record_prefill_profile_stage(std::size_t stage, std::uint64_t micros) {
  ZO_CHECK(stage < kForwardProfileStageCount);
  update<PrefillProfileSnapshot>([&](PrefillProfileSnapshot& r) {
    r.enabled = 1;
    add(r.stages[stage], micros);
  });
}

// When both flags are set, decode wins, so one evaluation is charged to one record only. With
// neither set nothing is evaluated and the arrays stay lazy.
void forward_profile_eval_elapsed(bool decode_active, bool prefill_active, std::size_t stage,
                                  ProfileClock::time_point start, const std::vector<const mlx_sys::MlxArray*>& arrays) {
  if (decode_active) {
    record_decode_profile_stage(stage, time_stage(start, arrays));
  } else if (prefill_active) {
    record_prefill_profile_stage(stage, time_stage(start, arrays));
  }
}

// Valid stages are 0 to 10, and they index this record's own stages, not
// kForwardProfileStageNames. An inactive call returns before the check and evaluates nothing.
void linear_attention_profile_eval_elapsed(bool active, std::size_t stage, ProfileClock::time_point start,
                                           const std::vector<const mlx_sys::MlxArray*>& arrays) {
  if (!active) return;
  ZO_CHECK(stage < 11);
  // Timed before update(), so that the evaluation does not run inside the record's update.
  std::uint32_t us = time_stage(start, arrays);
  update<LinearAttentionProfileSnapshot>([&](LinearAttentionProfileSnapshot& r) {
    r.enabled = 1;
    add(r.stages[stage], us);
  });
}

// Works like the linear-attention variant, with stages 0 to 9 of the embed record.
void embed_profile_eval_elapsed(bool active, std::size_t stage, ProfileClock::time_point start,
                                const std::vector<const mlx_sys::MlxArray*>& arrays) {
  if (!active) return;
  ZO_CHECK(stage < 10);
  std::uint32_t us = time_stage(start, arrays);
  update<EmbedProfileSnapshot>([&](EmbedProfileSnapshot& r) {
    r.enabled = 1;
    add(r.stages[stage], us);
  });
}

// `layers` adds up over steps: two steps of a 32-layer model leave prefill_steps at 2 and layers
// at 64, so a per-step figure needs a division.
void record_prefill_profile_step(std::uint64_t layer_count, std::uint64_t token_count) {
  update<PrefillProfileSnapshot>([&](PrefillProfileSnapshot& r) {
    r.enabled = 1;
    add(r.prefill_steps, 1);
    add(r.layers, layer_count);
    add(r.tokens, token_count);
  });
}

// Leaves `enabled` as it is; in this record the stage recorder sets it.
void record_decode_profile_step(std::uint64_t layer_count) {
  update<DecodeProfileSnapshot>([&](DecodeProfileSnapshot& r) {
    add(r.decode_steps, 1);
    add(r.layers, layer_count);
  });
}

// Unlike the decode and prefill recorders, the MoE ones test their switch themselves, so they may
// be called unconditionally. Stages are numbered from 1 to 4; another number adds no time but
// still marks the record enabled.
void record_moe_profile_stage(int stage, std::uint64_t micros) {
  if (!profile_env_enabled(kMoeProfileSwitch)) return;
  update<MoeProfileSnapshot>([&](MoeProfileSnapshot& r) {
    r.enabled = 1;
    switch (stage) {
      case 1: add(r.expert_gate_up_us, micros); break;
      case 2: add(r.expert_activation_us, micros); break;
      case 3: add(r.expert_down_us, micros); break;
      case 4: add(r.weighted_sum_us, micros); break;
      default: break;
    }
  });
}

// Adds time without counting a layer, for spans that are not one whole layer.
void record_moe_profile_total(std::uint64_t micros) {
  if (!profile_env_enabled(kMoeProfileSwitch)) return;
  update<MoeProfileSnapshot>([&](MoeProfileSnapshot& r) { add(r.total_us, micros); });
}

// Feeds the same total_us as record_moe_profile_total, so a span reported through both would count
// twice.
void record_moe_profile_layer(std::uint64_t micros) {
  if (!profile_env_enabled(kMoeProfileSwitch)) return;
  update<MoeProfileSnapshot>([&](MoeProfileSnapshot& r) {
    r.enabled = 1;
    add(r.moe_layers, 1);
    add(r.total_us, micros);
  });
}

// The fast-path counters below are not behind a switch. Attempts, hits and fallbacks are separate
// calls, and nothing here ties their sums together, so a caller reports the attempt and its
// outcome itself.
void record_qwen_dense_ffn_gate_up_matvec_metal_attempt() {
  update<DenseFfnTag>([](DenseFfnTag& r) { add(r.v.attempts, 1); });
}
void record_qwen_dense_ffn_gate_up_matvec_metal_hit() {
  update<DenseFfnTag>([](DenseFfnTag& r) { add(r.v.hits, 1); });
}
void record_qwen_dense_ffn_gate_up_matvec_metal_fallback() {
  update<DenseFfnTag>([](DenseFfnTag& r) { add(r.v.fallbacks, 1); });
}
void record_moe_router_fused_attempt() {
  update<RouterTag>([](RouterTag& r) { add(r.v.attempts, 1); });
}
void record_moe_router_fused_hit() {
  update<RouterTag>([](RouterTag& r) { add(r.v.hits, 1); });
}
void record_moe_router_fused_fallback() {
  update<RouterTag>([](RouterTag& r) { add(r.v.fallbacks, 1); });
}

// A path other than the two direct ones is counted under decode_post_input_metal, so a new
// enumerator needs its own branch here. The four counters of the delta are added in one update,
// which lets a caller report an attempt and its outcome together.
void record_linear_attention_fast_path(LinearAttentionFastPath path, FastPathCounters delta) {
  update<LinearAttentionProfileSnapshot>([&](LinearAttentionProfileSnapshot& r) {
    FastPathCounters& c = path == LinearAttentionFastPath::DirectInputs      ? r.direct_inputs
                          : path == LinearAttentionFastPath::DirectPostInput ? r.direct_post_input
                                                                             : r.decode_post_input_metal;
    add(c.attempts, delta.attempts);
    add(c.hits, delta.hits);
    add(c.fallbacks, delta.fallbacks);
    add(c.profile_blocked, delta.profile_blocked);
  });
}

// The delta names hits alone, so this call reports no attempt.
void record_linear_attention_direct_cpp_inputs_hit() {
  record_linear_attention_fast_path(LinearAttentionFastPath::DirectInputs, FastPathCounters{.hits = 1});
}
void record_linear_attention_direct_cpp_post_input_hit() {
  record_linear_attention_fast_path(LinearAttentionFastPath::DirectPostInput, FastPathCounters{.hits = 1});
}

void record_linear_attention_layer(std::uint64_t tokens) {
  update<LinearAttentionProfileSnapshot>([&](LinearAttentionProfileSnapshot& r) {
    add(r.layers, 1);
    add(r.tokens, tokens);
  });
}

// Padded tokens are what the batch costs once each sequence is filled up to the longest: 8
// sequences with a longest of 512 count 4096, however short the others are.
void record_embed_batch(std::uint64_t layer_count, std::uint64_t sequences, std::uint64_t longest) {
  update<EmbedProfileSnapshot>([&](EmbedProfileSnapshot& r) {
    r.enabled = 1;
    add(r.batches, 1);
    add(r.layers, layer_count);
    add(r.sequences, sequences);
    // A 64-bit product could wrap to a small number; the 128-bit one cannot, so the clamp below
    // sees the true size.
    const unsigned __int128 padded = static_cast<unsigned __int128>(sequences) * longest;
    add(r.padded_tokens, padded > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(padded));
  });
}

// Writes one JSON object with a field per line. The names are fixed identifiers, so no escaping is
// needed, and `last` drops the comma that JSON forbids after the final field.
std::string prefill_profile_dump_text(const PrefillProfileSnapshot& s) {
  std::string out = "{\n";
  auto line = [&](std::string_view name, std::uint32_t v, bool last) {
    out += "\"";
    out += name;
    out += "\": " + std::to_string(v);
    out += last ? "\n" : ",\n";
  };
  line("enabled", s.enabled, false);
  line("prefill_steps", s.prefill_steps, false);
  line("layers", s.layers, false);
  line("tokens", s.tokens, false);
  // Runs up to and including kStageLmHead; a stage with a higher index is left out of the dump,
  // though it stays in the returned snapshot.
  for (std::size_t i = 0; i <= kStageLmHead; ++i) line(kForwardProfileStageNames[i], s.stages[i], i == kStageLmHead);
  out += "}\n";
  return out;
}

// With the switch off, returns an empty snapshot and leaves the record alone. Otherwise the value
// is copied and cleared under one lock, so an update made under that lock lands in exactly one
// take. The lock is held until the dump is written, which keeps concurrent takes from writing the
// file at once.
PrefillProfileSnapshot take_prefill_profile_snapshot() {
  if (!profile_env_enabled(kPrefillProfileSwitch)) return {};
  ProfileRecord<PrefillProfileSnapshot>& r = profile_record<PrefillProfileSnapshot>();
  base::MutexLock lock(r.mu);
  PrefillProfileSnapshot out = r.value;
  r.value = {};
  // Read anew at every take (not through the once-per-process registry).
  const std::optional<std::string> path = base::env_bytes_now(kPrefillProfileDumpVariable);
  // A take with nothing recorded does not open the file, so an earlier dump survives it. Otherwise
  // the file is truncated and holds the latest take only.
  if (path && !path->empty() && out.enabled != 0) {
    std::ofstream f(*path, std::ios::binary | std::ios::trunc);
    f << prefill_profile_dump_text(out);
  }
  return out;
}

// As with the prefill take, a switch that is off means the record is not touched.
DecodeProfileSnapshot take_decode_profile_snapshot() {
  if (!profile_env_enabled(kDecodeProfileSwitch)) return {};
  return take<DecodeProfileSnapshot>();
}

MoeProfileSnapshot take_moe_profile_snapshot() {
  if (!profile_env_enabled(kMoeProfileSwitch)) return {};
  return take<MoeProfileSnapshot>();
}

// Has no switch of its own, so it returns whatever was recorded.
LinearAttentionProfileSnapshot take_linear_attention_profile_snapshot() {
  return take<LinearAttentionProfileSnapshot>();
}

DenseFfnFastpathSnapshot take_dense_ffn_fastpath_snapshot() { return take<DenseFfnTag>().v; }
MoeRouterFusedSnapshot take_moe_router_fused_snapshot() { return take<RouterTag>().v; }
EmbedProfileSnapshot take_embed_profile_snapshot() { return take<EmbedProfileSnapshot>(); }

// Resets by taking and discarding, with the side effects of a take: the prefill one may write its
// dump file, and a record behind a switch is left as it is while that switch is off.
void reset_forward_profile_records() {
  (void)take_moe_profile_snapshot();
  (void)take_linear_attention_profile_snapshot();
  (void)take_dense_ffn_fastpath_snapshot();
  (void)take_prefill_profile_snapshot();
  (void)take_decode_profile_snapshot();
}

}  // namespace zo::model
