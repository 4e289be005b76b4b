#include "model/layers/layer_scopes.h"

#include <array>

namespace zo::model::layers {
namespace {
thread_local std::array<bool, kLayerFlagCount> t_flags{};
}  // namespace

bool layer_flag(LayerFlag flag) { return t_flags[static_cast<int>(flag)]; }

ScopedLayerFlag::ScopedLayerFlag(LayerFlag flag, bool value) : flag_(flag), previous_(layer_flag(flag)) {
  t_flags[static_cast<int>(flag)] = value;
}
ScopedLayerFlag::~ScopedLayerFlag() { t_flags[static_cast<int>(flag_)] = previous_; }

}  // namespace zo::model::layers
