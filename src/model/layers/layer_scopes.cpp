/*
 * Holds the layer flags and the one-slot hand-over of a feed-forward output in thread_local
 * storage, so what one thread sets is not seen by another.
 */
#include "model/layers/layer_scopes.h"

#include <array>
#include <utility>

namespace zo::model::layers {
namespace {
thread_local std::array<bool, kLayerFlagCount> t_flags{};
thread_local std::optional<mlx_sys::MlxArray> t_pending_prefill_ffn;
}  // namespace

bool layer_flag(LayerFlag flag) { return t_flags[static_cast<int>(flag)]; }

// previous_ is read before the body overwrites the flag, so nested scopes unwind to the outer
// value.
ScopedLayerFlag::ScopedLayerFlag(LayerFlag flag, bool value) : flag_(flag), previous_(layer_flag(flag)) {
  t_flags[static_cast<int>(flag)] = value;
}
ScopedLayerFlag::~ScopedLayerFlag() { t_flags[static_cast<int>(flag_)] = previous_; }

std::optional<mlx_sys::MlxArray> take_pending_prefill_ffn() {
  // Moving out alone would leave the optional engaged and pending_prefill_ffn_held still true.
  return std::exchange(t_pending_prefill_ffn, std::nullopt);
}
void set_pending_prefill_ffn(mlx_sys::MlxArray ffn) { t_pending_prefill_ffn = std::move(ffn); }
bool pending_prefill_ffn_held() { return t_pending_prefill_ffn.has_value(); }
void clear_pending_prefill_ffn() { t_pending_prefill_ffn.reset(); }

}  // namespace zo::model::layers
