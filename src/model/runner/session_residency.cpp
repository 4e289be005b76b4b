/*
 * Decides whether a pack is loaded whole or streams its experts, by two separate rules that each
 * end in a plain bool. Both take the larger of two weight figures, add an eighth of it, the KV
 * pool and a fixed allowance, and compare the sum with a memory limit. Sums saturate, and a
 * missing KV size or probe reading refuses, so doubt leads to streaming. The long overloads take
 * the host and its readings as arguments, which lets tests fix every figure; the short ones at the
 * end pass the real ones.
 */
#include "model/runner/session_residency.h"

#include <algorithm>
#include <limits>

#include "base/env.h"
#include "base/file.h"
#include "base/log.h"
#include "base/saturating.h"
#include "core/manifest/kv_geometry.h"
#include "core/manifest/manifest_json.h"
#include "mlx_sys/stream.h"
#include "model/expert_stream/stream_mode.h"

namespace zo::model {
namespace {

using base::sat_add;
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Compared for equality, not as a minimum: a host reporting one byte more is refused.
constexpr std::uint64_t kHostMemory = 68719476736ull;  // 64 GiB
constexpr std::uint64_t kBudgetCap = 51539607552ull;   // 48 GiB
constexpr std::uint64_t kHalfGiB = 536870912ull;       // headroom and the active-bytes bound

// Keeps an unknown figure apart from a zero in the log: nullopt prints None, while 0 prints
// Some(0).
template <class T>
std::string debug_opt(const std::optional<T>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : "None";
}

// The pack's weights as the residency rules count them, and its KV pool of `tokens` tokens.
std::uint64_t listed_weight_bytes(const core::NativeModelArtifacts& art, std::uint64_t estimate) {
  // The larger figure wins, so a low estimate cannot make the pack look smaller than its tensors:
  // tensors of 3 and 5 GiB with an estimate of 6 GiB count as 8 GiB.
  std::uint64_t listed = 0;
  for (const auto& t : art.manifest.tensors) listed = sat_add(listed, t.length_bytes);
  return std::max(estimate, listed);
}

// The KV geometry of the loaded manifest, read back from its JSON value form (not from the file,
// which may have changed since the load).
std::optional<std::uint64_t> kv_pool_bytes(const core::NativeModelArtifacts& art, std::uint64_t tokens) {
  // A failure in either step becomes nullopt, which both rules refuse; it must not turn into a
  // pool of zero bytes.
  auto value = core::native_model_manifest_to_value(art.manifest);
  if (!value.ok()) return std::nullopt;
  auto geometry = core::manifest_kv_geometry_from_value(value.value());
  if (!geometry.ok()) return std::nullopt;
  return core::estimated_kv_pool_bytes(geometry.value(), tokens);
}

}  // namespace

ResidencyMemoryProbe ResidencyMemoryProbe::system(const ResidencyHost& host) {
  // The first closure holds its own copy of the host, so the probe stays usable after the caller's
  // reference is gone.
  return ResidencyMemoryProbe{
      [host]() -> std::optional<std::uint32_t> {
        auto v = host.sysctl("kern.memorystatus_vm_pressure_level");
        if (!v) return std::nullopt;
        auto n = base::parse_uint(*v);
        // The range check comes before the narrowing: 4294967297 cut to 32 bits would read as 1,
        // the one level the session rule accepts.
        return n && *n <= std::numeric_limits<std::uint32_t>::max() ? std::optional<std::uint32_t>(*n) : std::nullopt;
      },
      [] { return mlx_sys::max_recommended_working_set_size(); },
      [] { return mlx_sys::mempressure::device_active_bytes(); }};
}

bool session_auto_resident_fits(const core::NativeModelArtifacts& art, std::uint64_t kv_pool_tokens,
                                std::uint64_t prefill_chunk, std::uint64_t estimated_full_resident_bytes,
                                bool stream_required, const ResidencyHost& host, const ResidencyMemoryProbe& memory,
                                const RecognisedExportDigests& digests) {
  // The checks down to the host comparison return early, before the memory probe is called and
  // without a log line.
  if (stream_required) return false;
  if (!is_recognised_export(art.root_dir, digests)) return false;
  const std::optional<std::string> brand = host.cpu_brand();
  const std::optional<std::uint64_t> host_memory = host.unified_memory_bytes();
  // An unknown brand or memory size is an empty optional, which never equals a value, so it
  // refuses too.
  if (brand != "Apple M4 Pro" || host_memory != kHostMemory) return false;

  const std::optional<std::uint64_t> kv_bytes = kv_pool_bytes(art, kv_pool_tokens);
  const std::uint64_t weights = listed_weight_bytes(art, estimated_full_resident_bytes);
  const std::optional<std::uint32_t> pressure = memory.pressure_level();
  const std::uint64_t working_set = memory.working_set();
  const std::optional<std::uint64_t> active = memory.active_bytes();
  std::optional<std::uint64_t> footprint;
  // Stays unset when the KV size is unknown. With 8 GiB of weights and a 256000-byte pool it is 8
  // GiB + 1 GiB + 256000 + 512 MiB = 10200803328 bytes.
  if (kv_bytes) footprint = sat_add(sat_add(sat_add(weights, weights / 8), *kv_bytes), kHalfGiB);

  // A working set of 60 GiB gives a limit of 48 GiB, one of 40 GiB stays 40 GiB.
  const std::uint64_t cap = std::min(working_set, kBudgetCap);
  // All bounds are inclusive. The optionals are tested before they are dereferenced, so the order
  // matters. The comparison with kMax - *active guards the addition after it: a footprint
  // saturated at the maximum plus 1 active byte would wrap to 0 and pass the limit.
  const bool permitted = prefill_chunk >= 1 && prefill_chunk <= 2048 && kv_pool_tokens >= 1 &&
                         kv_pool_tokens <= 16384 && pressure == 1u && working_set != 0 && active &&
                         *active <= kHalfGiB && footprint && *footprint <= kMax - *active &&
                         *footprint + *active <= cap;
  // Logged for a refusal as well as a permit, with each input, so the failing bound can be read
  // from the line. A working set of 0 is shown as None because the probe uses 0 for unknown.
  ZO_INFO("vi_vazare_rur::runner",
          "evaluated bounded Pryn session residency policy=pryn-session-resident-v1 permitted={} kv_pool_tokens={} "
          "prefill_chunk={} footprint_bytes={} active_bytes={} working_set_bytes={} pressure_level={}",
          permitted, kv_pool_tokens, prefill_chunk, debug_opt(footprint), debug_opt(active),
          debug_opt(working_set == 0 ? std::nullopt : std::optional<std::uint64_t>(working_set)), debug_opt(pressure));
  return permitted;
}

HostResidencyFit host_resident_fit(std::optional<std::uint64_t> available, std::uint64_t weights,
                                   std::optional<std::uint64_t> kv_bytes) {
  HostResidencyFit fit;
  // Without the pool size no footprint can be formed, so it stays 0 and resident keeps its default
  // of false.
  if (!kv_bytes) {
    fit.reason = "the KV pool's size is unknown";
    return fit;
  }
  // Computed before the available memory is checked, so the caller can log the need even when the
  // host's figure is missing.
  fit.footprint = sat_add(sat_add(sat_add(weights, weights / 8), *kv_bytes), kHostResidencyMarginBytes);
  if (!available) {
    fit.reason = "the host's available memory is unknown";
    return fit;
  }
  // Equality counts as a fit.
  fit.resident = fit.footprint <= *available;
  fit.reason = fit.resident ? "weights, KV pool and margin fit the available memory"
                            : "weights, KV pool and margin exceed the available memory";
  return fit;
}

bool host_memory_resident_fits(const core::NativeModelArtifacts& art, std::uint64_t kv_pool_tokens,
                               std::uint64_t estimated_full_resident_bytes, bool stream_required,
                               const ResidencyHost& host,
                               const std::function<std::optional<std::uint64_t>()>& available_memory) {
  // The presence of a unified memory size decides here, not its amount. This keeps the rule away
  // from hosts where the GPU shares RAM.
  if (stream_required || host.unified_memory_bytes()) return false;
  const std::uint64_t weights = listed_weight_bytes(art, estimated_full_resident_bytes);
  const std::optional<std::uint64_t> kv = kv_pool_bytes(art, kv_pool_tokens);
  // Read only after the early return, so a pack that must stream never triggers the query.
  const std::optional<std::uint64_t> available = available_memory();
  const HostResidencyFit fit = host_resident_fit(available, weights, kv);
  // margin_bytes joins the eighth of the weights with the fixed part: 2 GiB of weights give 1.25
  // GiB. A footprint of 0 next to a KV size of None means it was not computed.
  ZO_INFO("vi_vazare_rur::runner",
          "expert streaming auto decision on a host without unified memory: {} ({}) weights_bytes={} "
          "kv_pool_tokens={} kv_pool_bytes={} margin_bytes={} footprint_bytes={} available_bytes={}",
          fit.resident ? "experts stay resident" : "experts page from disk", fit.reason, weights, kv_pool_tokens,
          debug_opt(kv), sat_add(weights / 8, kHostResidencyMarginBytes), fit.footprint, debug_opt(available));
  return fit.resident;
}

bool host_memory_resident_fits(const core::NativeModelArtifacts& art, std::uint64_t kv_pool_tokens,
                               std::uint64_t estimated_full_resident_bytes, bool stream_required) {
  return host_memory_resident_fits(art, kv_pool_tokens, estimated_full_resident_bytes, stream_required,
                                   ResidencyHost::system(), [] { return available_memory_bytes(); });
}

bool session_auto_resident_fits(const core::NativeModelArtifacts& art, std::uint64_t kv_pool_tokens,
                                std::uint64_t prefill_chunk, std::uint64_t estimated_full_resident_bytes,
                                bool stream_required) {
  // One host object serves both the identity checks and the pressure reading, so they come from
  // the same source.
  const ResidencyHost host = ResidencyHost::system();
  return session_auto_resident_fits(art, kv_pool_tokens, prefill_chunk, estimated_full_resident_bytes, stream_required,
                                    host, ResidencyMemoryProbe::system(host), RecognisedExportDigests::builtin());
}

}  // namespace zo::model
