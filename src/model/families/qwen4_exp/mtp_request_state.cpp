/*
 * Merges and publishes the MTP driver's counters and gives access to the per-request record that
 * holds them. Counts add up with saturation, while the correction margin keeps its minimum.
 * FlashNextItemCounters carries a copy of the counters behind the runner's family interface and
 * hands its work to FlashNextMtpCounters. The mutable flash_next_state creates the record on first
 * use; the const one leaves the request as it is.
 */
#include "model/families/qwen4_exp/mtp_request_state.h"

#include <cmath>

#include <algorithm>
#include <limits>
#include <string>

#include "base/check.h"
#include "model/execution/request_state.h"
#include "model/execution/step_telemetry.h"
#include "model/families/qwen4_exp/internal.h"

namespace zo::model {

namespace {

using qwen4_exp::detail::add_saturating;

// Indexed by FlashNextFallbackReason, so the order must match the enum: position 3 is kNoBudget. A
// swapped pair would publish counts under the wrong reason.
constexpr const char* kReasonKeys[7] = {
    "zo_mlx_flash_next_mtp_direct_fallback_not_strict_greedy",
    "zo_mlx_flash_next_mtp_direct_fallback_think_control",
    "zo_mlx_flash_next_mtp_direct_fallback_pending_direct",
    "zo_mlx_flash_next_mtp_direct_fallback_no_budget",
    "zo_mlx_flash_next_mtp_direct_fallback_cursor_unavailable",
    "zo_mlx_flash_next_mtp_direct_fallback_components_unavailable",
    "zo_mlx_flash_next_mtp_direct_fallback_step_error",
};

}  // namespace

void FlashNextMtpCounters::merge_from(const FlashNextMtpCounters& o) {
// Expands over the list that also declares the fields, so a counter added there is merged and
// published without edits here. Fields outside the list need their own line in both functions.
#define ZO_ADD(name) add_saturating(name, o.name);
  ZO_FLASH_NEXT_COUNTERS(ZO_ADD)
#undef ZO_ADD
  for (std::size_t i = 0; i < fallback_reasons.size(); ++i) add_saturating(fallback_reasons[i], o.fallback_reasons[i]);
  add_saturating(step_errors, o.step_errors);
  add_saturating(correction_wall_us, o.correction_wall_us);
  add_saturating(bonus_wall_us, o.bonus_wall_us);
  add_saturating(rejection_wall_us, o.rejection_wall_us);
  add_saturating(emitted_tokens, o.emitted_tokens);
  // An empty minimum means no margin yet, not 0, so it never wins: empty with 120 gives 120, and
  // 300 with 120 gives 120.
  if (o.min_correction_margin_milli &&
      (!min_correction_margin_milli || *o.min_correction_margin_milli < *min_correction_margin_milli)) {
    min_correction_margin_milli = o.min_correction_margin_milli;
  }
}

void FlashNextMtpCounters::note_correction_margin(float margin) {
  // Thousandths toward zero: 0 for a margin at or below 0, the 32-bit maximum for NaN, +inf or
  // anything past the range (so these leave a smaller minimum as it is).
  std::uint32_t m = UINT32_MAX;
  if (margin <= 0.0f) {
    m = 0;
  } else if (!std::isnan(margin)) {
    const double milli = static_cast<double>(margin) * 1000.0;
    // The bound is tested in double before the cast, because converting an out-of-range double to
    // a 32-bit integer is undefined. A margin of 0.0625 gives 62.5 and is stored as 62.
    m = milli >= 4294967295.0 ? UINT32_MAX : static_cast<std::uint32_t>(milli);
  }
  if (!min_correction_margin_milli || m < *min_correction_margin_milli) min_correction_margin_milli = m;
}

// In the order of the step report's Deraz Ariz group (telemetry_keys::kDerazArizKeys): the step
// counters, the walls, the emitted tokens and the minimum margin, then the seven fallback reasons.
void FlashNextMtpCounters::publish(std::vector<core::RouteDecision>& d) const {
// The key is spelled from the field name, so renaming a field renames its published key.
#define ZO_PUT(name) core::upsert_route_decision(d, "zo_mlx_flash_next_mtp_" #name, name);
  ZO_FLASH_NEXT_COUNTERS(ZO_PUT)
#undef ZO_PUT
  core::upsert_route_decision(d, "zo_mlx_flash_next_mtp_step_errors", step_errors);
  core::upsert_route_decision(d, "zo_mlx_flash_next_mtp_correction_wall_us", correction_wall_us);
  core::upsert_route_decision(d, "zo_mlx_flash_next_mtp_bonus_wall_us", bonus_wall_us);
  core::upsert_route_decision(d, "zo_mlx_flash_next_mtp_rejection_wall_us", rejection_wall_us);
  core::upsert_route_decision(d, "zo_mlx_flash_next_mtp_emitted_tokens", emitted_tokens);
  // No margin yet publishes the value at rest, the 32-bit maximum.
  core::upsert_route_decision(d, "zo_mlx_flash_next_mtp_min_correction_margin_milli",
                              min_correction_margin_milli.value_or(std::numeric_limits<std::uint32_t>::max()));
  for (std::size_t i = 0; i < fallback_reasons.size(); ++i)
    core::upsert_route_decision(d, kReasonKeys[i], fallback_reasons[i]);
}

std::unique_ptr<FamilyItemCounters> FlashNextItemCounters::clone() const {
  return std::make_unique<FlashNextItemCounters>(counters_);
}

void FlashNextItemCounters::merge_from(const FamilyItemCounters& other) {
  // The cast is unchecked: the caller must pass counters of this same family.
  counters_.merge_from(static_cast<const FlashNextItemCounters&>(other).counters_);
}

void FlashNextItemCounters::publish(IndexedRouteDecisions& index) const {
  std::vector<core::RouteDecision> d;
  counters_.publish(d);
  for (const core::RouteDecision& x : d) index.upsert(x.name, x.value);
}

FlashNextMtpRequestState& flash_next_state(RequestState& state) {
  if (state.family == nullptr) state.family = std::make_unique<FlashNextMtpRequestState>();
  // The cast yields null for another family's record, which ends the process instead of reading
  // the wrong type.
  auto* own = dynamic_cast<FlashNextMtpRequestState*>(state.family.get());
  if (own == nullptr) ZO_FATAL_TEXT("a Deraz Ariz request holds another family's record");
  return *own;
}

const FlashNextMtpRequestState& flash_next_state(const RequestState& state) {
  // One shared empty record serves all requests without their own, so the returned reference stays
  // valid and reading allocates nothing in the request.
  static const FlashNextMtpRequestState kEmpty;
  if (state.family == nullptr) return kEmpty;
  const auto* own = dynamic_cast<const FlashNextMtpRequestState*>(state.family.get());
  if (own == nullptr) ZO_FATAL_TEXT("a Deraz Ariz request holds another family's record");
  return *own;
}

void FlashNextMtpRequestState::drop_cursor() {
  pause_buffer.reset();
  // The member is emptied first; the local owner then releases the cursor on return. A second call
  // finds null and counts no drop.
  std::shared_ptr<Qwen4ExpDraftCursor> released = std::exchange(cursor, nullptr);
  if (released) add_saturating(counters.cursor_dropped, 1);
}

}  // namespace zo::model
