// Build-side counters of a forward, for the direct decode pipeline's stage profile.
#pragma once

#include <cstdint>

namespace zo::model::forward {

// What the direct decode pipeline's stage profile measures of building one forward's graph:
// the decoder-layer loop and the head (final norm and LM head) in microseconds, and the array
// operations the layers added, by layer kind, with the number of layers of each kind.
struct ForwardStageCounts {
  uint64_t layer_loop_us = 0;
  uint64_t head_us = 0;
  uint64_t linear_attention_ops = 0;
  uint64_t linear_attention_layers = 0;
  uint64_t full_attention_ops = 0;
  uint64_t full_attention_layers = 0;
};

// While alive, the standard-road forwards of the calling thread add their stage counts to
// `counts` (scopes nest; the innermost one counts).
class ForwardStageScope {
 public:
  explicit ForwardStageScope(ForwardStageCounts* counts);
  ~ForwardStageScope();
  ForwardStageScope(const ForwardStageScope&) = delete;
  ForwardStageScope& operator=(const ForwardStageScope&) = delete;

 private:
  ForwardStageCounts* previous_;
};

}  // namespace zo::model::forward
