// FlashNextMtpRequestState: the per-request record of the Deraz Ariz MTP driver, the family
// record of the runner's request state (execution/family_request_state.h): the draft cursor kept aligned with the
// trunk, a cursor left by a prefix-cache restore, the pause buffer of trunk rows produced while the cursor is paused,
// and the driver's counters (published as zo_mlx_flash_next_mtp_* route decisions).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "core/engine/route_metadata.h"
#include "mlx_sys/array.h"
#include "model/execution/family_request_state.h"
#include "model/speculation/mtp_telemetry.h"

namespace zo::model {

struct RequestState;

// The head's own state plus the last trunk hidden row it has not drafted from yet; defined by
// the hybrid trunk.
struct Qwen4ExpDraftCursor;

inline constexpr std::size_t kFlashNextPauseBufferMax = 256;

// Why fallback bookkeeping ran; the number is the reason counter's position.
enum class FlashNextFallbackReason : std::uint8_t {
  kNotStrictGreedy = 0,
  kThinkControl = 1,
  kPendingDirect = 2,
  kNoBudget = 3,
  kCursorUnavailable = 4,
  kComponentsUnavailable = 5,
  kStepError = 6,
};

// clang-format off
#define ZO_FLASH_NEXT_COUNTERS(X)                                                                  \
  X(cursor_initialized) X(resumed_without_cursor) X(cursor_restored) X(prefill_absorb_failures)   \
  X(cursor_dropped) X(cursor_paused_steps) X(cursor_resumed) X(cursor_pause_overflows)            \
  X(verified_steps) X(accepted_steps) X(direct_fallback_steps)
// clang-format on

struct FlashNextMtpCounters {
#define ZO_FIELD(name) std::uint32_t name = 0;
  ZO_FLASH_NEXT_COUNTERS(ZO_FIELD)
#undef ZO_FIELD
  std::array<std::uint32_t, 7> fallback_reasons{};  // by FlashNextFallbackReason
  std::uint32_t step_errors = 0;
  std::uint32_t correction_wall_us = 0, bonus_wall_us = 0, rejection_wall_us = 0;
  std::uint32_t emitted_tokens = 0;
  // The smallest correction margin (x 1000) of the successful steps; none until the first one
  // (published at rest as the 32-bit maximum).
  std::optional<std::uint32_t> min_correction_margin_milli;

  // Adds a step's correction margin: x 1000 toward zero, 0 for a margin at or below 0, the 32-bit
  // maximum for NaN, infinity or a value past the range; the minimum takes the smaller.
  void note_correction_margin(float margin);
  // Adds `other` (saturating); the minimum margin takes the smaller of the two present values.
  void merge_from(const FlashNextMtpCounters& other);
  void publish(std::vector<core::RouteDecision>& decisions) const;
};

// The counters as an item's family counters, published as above.
class FlashNextItemCounters final : public FamilyItemCounters {
 public:
  explicit FlashNextItemCounters(const FlashNextMtpCounters& counters) : counters_(counters) {}
  std::unique_ptr<FamilyItemCounters> clone() const override;
  void merge_from(const FamilyItemCounters& other) override;
  void publish(IndexedRouteDecisions& index) const override;

 private:
  FlashNextMtpCounters counters_;
};

struct FlashNextMtpRequestState final : FamilyRequestState {
  std::shared_ptr<Qwen4ExpDraftCursor> cursor;
  std::shared_ptr<Qwen4ExpDraftCursor> restored_cursor;
  // (token, trunk stream row) in decode order; absent when no step is paused.
  std::optional<std::vector<std::pair<std::uint32_t, mlx_sys::MlxArray>>> pause_buffer;
  FlashNextMtpCounters counters;
  // The request's MTP record: route and acceptance kinds, cursor steps and direct fallbacks.
  MtpTelemetry telemetry;
  std::uint32_t tokens_since_buffer_clear = 0;
  std::uint8_t fallback = 0;  // 1 once fallback bookkeeping ran

  // Releases the pause buffer (absent afterwards) and the cursor; counts a drop only when there
  // was a cursor. The restored-cursor slot is not touched.
  void drop_cursor();
  void drop_draft_cursor() override { drop_cursor(); }
  // A cursor, a restored one or a paused step keeps the decode steps.
  bool keeps_decode_steps() const override {
    return cursor != nullptr || restored_cursor != nullptr || pause_buffer.has_value();
  }
};

// The request's record, made empty on first use; the const form gives an empty record when the
// request has none.
FlashNextMtpRequestState& flash_next_state(RequestState& state);
const FlashNextMtpRequestState& flash_next_state(const RequestState& state);

}  // namespace zo::model
