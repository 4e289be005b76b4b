// Group 7 of the metrics page: process memory, the attribution of device memory to each loaded
// model (weight files on disk plus the physical size of its KV cache) and how that
// attribution compares with the measured active bytes.
#include <sys/resource.h>

#include "base/saturating.h"
#include "sdk/device_memory.h"
#include "server/metrics/exposition.h"
#include "server/metrics/prometheus.h"
#include "server/state/model_files.h"

namespace zo::server::metrics {
namespace {

using base::sat_add;

// A model without a KV report counts as 0. The kv_report_available gauge below lets a reader tell
// this from a report that really says 0.
std::uint64_t physical_kv_of(const ModelMemorySample& m) { return m.kv ? m.kv->physical_kv_bytes() : 0; }

// An input that could not be found adds nothing, and a sum beyond 64 bits sticks at the maximum
// instead of wrapping to a small number.
std::uint64_t lower_bound_of(const ModelMemorySample& m) { return sat_add(m.weight_artifact_bytes, physical_kv_of(m)); }

// Share of `active` covered by `lower_bound`, in basis points, capped at 10000.
std::uint64_t coverage_basis_points(std::uint64_t lower_bound, std::uint64_t active) {
  // Nothing measured means no share to compute; the check also keeps the division below from
  // dividing by zero.
  if (active == 0) return 0;
  // The product needs 128 bits, since a 64-bit one would overflow once lower_bound passes about
  // 1.8e15. The division rounds down: 1 of 3 gives 3333.
  const unsigned __int128 q = static_cast<unsigned __int128>(lower_bound) * 10000 / active;
  // The cap is applied before narrowing, so a huge quotient cannot be cut to a small one. 3 over 2
  // gives 15000 and is reported as 10000.
  return q > 9999 ? 10000 : static_cast<std::uint64_t>(q);
}

}  // namespace

// Reads the device figures and then the host figure one after another, so they need not describe
// the same instant. When getrusage fails, host_resident_bytes is not assigned.
ProcessMemory read_process_memory() {
  ProcessMemory p;
  p.active_bytes = sdk::device_active_bytes();
  p.cache_bytes = sdk::device_cache_bytes();
  p.peak_bytes = sdk::device_peak_bytes();
  p.recommended_working_set_bytes = sdk::device_recommended_working_set_bytes();
  struct rusage usage {};
  // Linux reports ru_maxrss in KiB.
  if (getrusage(RUSAGE_SELF, &usage) == 0 && usage.ru_maxrss >= 0) {
    // 2048 KiB becomes 2097152 bytes; the multiplication saturates instead of wrapping.
    p.host_resident_bytes = base::sat_mul(static_cast<std::uint64_t>(usage.ru_maxrss), 1024);
  }
  return p;
}

// Gives one sample per live model, in the order of the live list. KV data is looked up in the step
// statistics by model id and weight bytes come from the artifact directory; a model lacking either
// source is still listed, with those fields left as constructed.
std::vector<ModelMemorySample> model_memory_samples(const std::vector<state::LiveState>& live,
                                                    const std::map<std::string, state::EngineStepStats>& steps) {
  std::vector<ModelMemorySample> out;
  out.reserve(live.size());
  for (const state::LiveState& l : live) {
    ModelMemorySample m;
    m.model_id = *l.model_id;
    if (auto it = steps.find(m.model_id); it != steps.end()) m.kv = it->second.memory;
    // Both the session config and the directory inside it are optional, so each is checked before
    // it is dereferenced.
    if (l.session_config && l.session_config->mlx_model_artifacts_dir) {
      // Size and availability flag are set together and only on success, so a size of 0 with the
      // flag set is a real result.
      if (auto bytes = state::model_weight_bytes(*l.session_config->mlx_model_artifacts_dir)) {
        m.weight_artifact_bytes = *bytes;
        m.weight_artifact_available = true;
      }
    }
    out.push_back(std::move(m));
  }
  return out;
}

// Writes the measured process figures first, then one family per model attribute, then the
// topology labels, and last the comparison of the summed attribution with the measured active
// bytes. The last step uses the same lower_bound_of as the per-model family, so the total matches
// the lines above it.
void append_memory_metrics(std::string& out, const std::vector<ModelMemorySample>& models,
                           const ProcessMemory& process) {
  // An absent reading drops its whole family, so a scraper sees a missing metric and not a
  // misleading 0.
  if (process.active_bytes) {
    append_metric(out, "zo_engine_memory_mlx_active_bytes",
                  "Process-wide active bytes measured by mlx_get_active_memory; not attributable to one model by MLX.",
                  "gauge", *process.active_bytes);
  }
  if (process.cache_bytes) {
    append_metric(out, "zo_engine_memory_mlx_cache_bytes",
                  "Process-wide reusable allocator-cache bytes measured by mlx_get_cache_memory.", "gauge",
                  *process.cache_bytes);
  }
  if (process.peak_bytes) {
    append_metric(out, "zo_engine_memory_mlx_peak_bytes",
                  "Process-wide peak active bytes measured by mlx_get_peak_memory.", "gauge", *process.peak_bytes);
  }
  // This field is a plain number, unlike the optional ones around it, and 0 is what leaves its
  // family out.
  if (process.recommended_working_set_bytes != 0) {
    append_metric(out, "zo_engine_memory_metal_recommended_working_set_bytes",
                  "Metal recommended maximum working-set size used as the server memory budget.", "gauge",
                  process.recommended_working_set_bytes);
  }
  if (process.host_resident_bytes) {
    append_metric(out, "zo_engine_memory_host_resident_bytes",
                  "Current process resident bytes from task_info; this is host RSS, not MLX-only memory.", "gauge",
                  *process.host_resident_bytes);
  }
  // Runs value_of over the models and hands the list to append_model_gauge. Every family built
  // this way lists the models in the same order, and with no models it is just the header.
  auto per_model = [&](std::string_view name, std::string_view help, auto value_of) {
    std::vector<ModelSample> samples;
    for (const ModelMemorySample& m : models) samples.emplace_back(m.model_id, value_of(m));
    append_model_gauge(out, name, help, samples);
  };
  // Makes a reader for one member of the KV report. The member pointer is captured by value
  // because the returned lambda is used after kv_field has returned.
  auto kv_field = [](std::uint64_t state::ModelMemoryGauges::*field) {
    return [field](const ModelMemorySample& m) -> std::uint64_t { return m.kv ? (*m.kv).*field : 0; };
  };
  per_model("zo_engine_model_memory_weight_artifact_bytes",
            "Exact bytes of safetensors files in each loaded model artifact directory; an on-disk attribution input, "
            "not an allocator measurement.",
            [](const ModelMemorySample& m) { return m.weight_artifact_bytes; });
  // Needed to read the byte gauge above: 0 bytes with this at 0 means the size is unknown.
  per_model("zo_engine_model_memory_weight_artifact_available",
            "Whether exact safetensors artifact bytes are available for this model.",
            [](const ModelMemorySample& m) -> std::uint64_t { return m.weight_artifact_available ? 1 : 0; });
  per_model("zo_engine_model_memory_kv_report_available",
            "Whether the model has produced a native runner KV memory report.",
            [](const ModelMemorySample& m) -> std::uint64_t { return m.kv ? 1 : 0; });
  per_model("zo_engine_model_memory_kv_logical_bytes",
            "Logical KV bytes represented by request caches in the latest native runner report.",
            kv_field(&state::ModelMemoryGauges::kv_logical_bytes));
  per_model("zo_engine_model_memory_kv_capacity_bytes",
            "Allocated contiguous KV capacity bytes in the latest native runner report; paged views may overlap the "
            "pool slab metric.",
            kv_field(&state::ModelMemoryGauges::kv_capacity_bytes));
  per_model("zo_engine_model_memory_kv_linear_state_bytes",
            "Recurrent and convolution state bytes not included in attention KV capacity.",
            kv_field(&state::ModelMemoryGauges::kv_linear_state_bytes));
  per_model("zo_engine_model_memory_kv_paged_pool_slab_bytes",
            "Real fixed-slab bytes reserved by a model's shared physical FA block pool.",
            kv_field(&state::ModelMemoryGauges::kv_paged_pool_slab_bytes));
  // Passes the very function that feeds the lower bound, so this family and the attribution below
  // agree on the KV share.
  per_model("zo_engine_model_memory_kv_physical_bytes",
            "Derived physical KV attribution: paged pool slabs or contiguous capacity, plus recurrent state, without "
            "double-counting paged views.",
            physical_kv_of);
  per_model("zo_engine_model_memory_prefix_cache_payload_bytes",
            "Portable in-memory prefix-cache payload bytes reported by the model runner; excludes disk files.",
            kv_field(&state::ModelMemoryGauges::prefix_cache_bytes));
  per_model("zo_engine_model_memory_attributed_device_lower_bound_bytes",
            "Model-attributed lower bound from exact weight artifact bytes plus non-double-counted physical KV "
            "geometry; excludes graphs, temporary tensors, and allocator overhead.",
            lower_bound_of);
  // The header waits for the first model that has a report. With no reports the family is left out
  // entirely, unlike the per_model families, which always write their header.
  bool topology_header = false;
  for (const ModelMemorySample& m : models) {
    if (!m.kv) continue;
    constexpr std::string_view kTopology = "zo_engine_model_kv_topology_info";
    if (!topology_header) {
      append_family_header(out, kTopology,
                           "Typed hybrid-KV topology and rollback contract from the latest runner report.", "gauge");
      topology_header = true;
    }
    const state::ModelMemoryGauges& kv = *m.kv;
    // Any paged slab decides for the paged pool, even when contiguous capacity is reported as
    // well.
    const char* attention = kv.kv_paged_pool_slabs != 0 ? "paged_pool" : "contiguous";
    // The tests run in order, so a model with both rotated ring layers and sliding window layers
    // is labelled rotating_ring.
    const char* sliding = kv.kv_rotated_ring_layers != 0     ? "rotating_ring"
                          : kv.kv_sliding_window_layers != 0 ? "ordered"
                                                             : "none";
    const char* recurrent = kv.kv_linear_state_layers != 0 ? "present" : "none";
    // Linear state is tested first and wins over a rotated ring. A model with 2 linear state
    // layers and 4 ring layers is labelled rotating_ring for storage but restore_replay for
    // rollback.
    const char* rollback = kv.kv_linear_state_layers != 0   ? "restore_replay"
                           : kv.kv_rotated_ring_layers != 0 ? "bounded_cursor_restore"
                                                            : "o1_trim";
    // The value is a constant 1 and the information sits in the labels. Their values are fixed
    // words chosen above, which matters because append_model_sample does not escape them.
    append_model_sample(out, kTopology, m.model_id, 1,
                        {{"attention_storage", attention},
                         {"sliding_storage", sliding},
                         {"recurrent_state", recurrent},
                         {"rollback_strategy", rollback}});
  }
  // Starts at 0 and is written even with no models loaded; the additions saturate like those
  // inside lower_bound_of.
  std::uint64_t total = 0;
  for (const ModelMemorySample& m : models) total = sat_add(total, lower_bound_of(m));
  append_metric(out, "zo_engine_memory_attributed_device_lower_bound_bytes",
                "Sum of per-model weight-artifact plus physical-KV lower-bound attribution.", "gauge", total);
  // The three families below compare against the measured bytes, so without that reading they are
  // left out while the total above stays.
  if (!process.active_bytes) return;
  const std::uint64_t active = *process.active_bytes;
  // The comparison guards the unsigned subtraction, here and in the excess gauge, so at most one
  // of the two is non-zero. With 1000 active and 700 attributed the page shows 300 unattributed, 0
  // excess and 7000 basis points; with 1200 attributed it shows 0, 200 and 10000.
  append_metric(out, "zo_engine_memory_unattributed_active_bytes",
                "Measured MLX active bytes not covered by the model lower-bound attribution (graphs, temporaries, "
                "overhead, or unavailable artifacts).",
                "gauge", active > total ? active - total : 0);
  append_metric(out, "zo_engine_memory_attribution_excess_bytes",
                "Amount by which lower-bound attribution exceeds measured MLX active bytes; non-zero flags attribution "
                "assumptions that need review.",
                "gauge", total > active ? total - active : 0);
  append_metric(out, "zo_engine_memory_attribution_coverage_basis_points",
                "Attributed lower-bound share of measured MLX active bytes, capped at 10000 basis points; inspect "
                "excess_bytes when capped.",
                "gauge", coverage_basis_points(total, active));
}

}  // namespace zo::server::metrics
